// The gateway's SIP face: pages from a phone system. It registers the
// configured accounts, listens for direct calls from the allowed PBXs,
// answers each page at once and plays its audio as a talk does, through
// CActions::BeginTalk. Everything libre does runs on the face's own loop
// thread, shared with the paging zones; the rest of the gateway sees only its status.
#ifndef GATEWAY_SIPFACE_H
#define GATEWAY_SIPFACE_H

#include <memory>
#include <string>

#include "actions.h"
#include "registry.h"
#include "reloop.h"
#include "sipconfig.h"

namespace vsagw {

class CSipFace {
public:
    // loop: libre's, started by the caller and shared with the paging zones; it outlives the face.
    CSipFace(const CGatewayConfig &config, CDeviceRegistry &registry, CActions &actions, CReLoop &loop,
             std::string strVersion);
    ~CSipFace();
    CSipFace(const CSipFace &) = delete;
    CSipFace &operator=(const CSipFace &) = delete;

    // Binds listen (UDP and TCP) and starts the registrations; false with
    // the reason when the stack or its listener cannot be set up.
    bool Start(std::string &strError);
    // Hangs up the pages, sends each registration's REGISTER with Expires: 0
    // (bounded: a registrar that challenges it keeps the contact until it
    // expires) and lets go of everything it made on the loop.
    void Stop();

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace vsagw

#endif  // GATEWAY_SIPFACE_H
