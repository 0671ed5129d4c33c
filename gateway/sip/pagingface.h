// Multicast paging zones: each [[paging.zone]] listens on its group; the
// first packet of a page claims the zone's target as a talk does
// (CActions::BeginTalk), the RTP plays through it, and idle_ms without
// packets ends it. A zone of higher priority interrupts a lower one on the
// devices they share (the lower one resumes when the higher ends and it
// still pages); an alarm zone also ends another face's talk. Its state is
// told to the core for GET /api/paging.
//
// Everything of the zones runs on the CReLoop's thread; Start, Reconfigure
// and Stop are called from the gateway's main thread.
#ifndef GATEWAY_PAGINGFACE_H
#define GATEWAY_PAGINGFACE_H

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions.h"
#include "pagingconfig.h"
#include "registry.h"
#include "reloop.h"
#include "runningconfig.h"

namespace vsagw {

class CPagingZoneRun;

class CPagingFace {
public:
    CPagingFace(CRunningConfig &running, CDeviceRegistry &registry, CActions &actions, CReLoop &loop);
    ~CPagingFace();
    CPagingFace(const CPagingFace &) = delete;
    CPagingFace &operator=(const CPagingFace &) = delete;

    // Opens every zone; false with the first that cannot be (its group or port).
    bool Start(std::string &strError);
    // The configuration was reloaded: zones that changed are opened again
    // (their pages end). A zone that cannot be opened is shown failed.
    void Reconfigure();
    // Ends the pages and closes the zones; returns when they are.
    void Stop();

    // {"jitter_ms", "zones": [{"name", "address", "target", "priority", "codec", "state", ...}]}
    nlohmann::json Status();

private:
    friend class CPagingZoneRun;
    bool OpenZones(const CPagingConfig &paging, std::string &strError);  // on the loop
    void CloseZones(const char *szReason);                               // on the loop
    void ZoneChanged();                                                  // on the loop: the status again
    void OfferDevices();  // on the loop: waiting zones try again, highest first
    bool RunOnLoop(const std::function<void()> &fn);

    CRunningConfig &m_running;
    CDeviceRegistry &m_registry;
    CActions &m_actions;
    CReLoop &m_loop;
    CPagingConfig m_paging;                                // the zones open; the loop's
    std::vector<std::shared_ptr<CPagingZoneRun>> m_zones;  // the loop's
    mutable std::mutex m_statusMutex;
    nlohmann::json m_status;
    bool m_bStarted = false;
};

}  // namespace vsagw

#endif  // GATEWAY_PAGINGFACE_H
