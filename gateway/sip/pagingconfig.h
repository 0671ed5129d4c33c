// The paging face's settings: multicast paging zones ([[paging.zone]]) and
// what they share ([paging]). Off unless the file has a zone. Rows in
// pagingconfig.cpp; the core carries the values (CGatewayConfig::faces).
#ifndef GATEWAY_PAGINGCONFIG_H
#define GATEWAY_PAGINGCONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "rtpdecoder.h"

namespace vsagw {

// A page at this priority interrupts as an alarm does: it ends another
// face's talk on its devices too. "normal" is 0.
constexpr uint32_t kPagingAlarmPriority = 100;

struct CPagingZone {
    CPagingZone();

    std::string strName;     // the zone in the status answer and the log; default: its address
    std::string strAddress;  // "239.1.1.1:5004" as written
    std::string strGroup;    // the multicast group
    uint32_t nPort;
    std::string strInterface;  // an address or an interface's name; "": the system's choice
    std::string strTarget;     // a device's name or "group:NAME"
    uint32_t nPriority;
    std::string strCodec;  // a name or a static payload type
    CRtpFormat format;     // what strCodec stands for
    uint32_t nIdleMs;

    bool TargetIsGroup() const { return strTarget.rfind("group:", 0) == 0; }
    std::string TargetName() const { return TargetIsGroup() ? strTarget.substr(6) : strTarget; }
};

struct CPagingConfig {
    CPagingConfig();

    bool bEnabled = false;  // a zone is configured
    uint32_t nJitterMs;
    std::vector<CPagingZone> zones;
};

const CPagingConfig &PagingOf(const CGatewayConfig &config);
CPagingConfig &PagingOf(CGatewayConfig &config);

// "239.1.1.1:5004" or "[ff02::1]:5004": a multicast group and a port.
bool ParseGroupAddress(const std::string &strText, std::string &strGroup, uint32_t &nPort, std::string &strError);

}  // namespace vsagw

#endif  // GATEWAY_PAGINGCONFIG_H
