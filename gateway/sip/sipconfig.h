// The SIP face's settings: off unless the file has a [sip] table (or a
// [[sip.account]] or [[sip.extension]]). Its rows in sipconfig.cpp give each
// key, default and limits; the core carries the values without knowing them.
#ifndef GATEWAY_SIPCONFIG_H
#define GATEWAY_SIPCONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "jobs.h"

namespace vsagw {

// Where a page plays: one device, or every device of a group.
struct CSipTarget {
    std::string strName;
    bool bGroup = false;
    std::string ToText() const { return bGroup ? "group:" + strName : strName; }
};

// "NAME" or "group:NAME"; false with the reason when it is neither.
bool ParseSipTarget(const std::string &strText, CSipTarget &target, std::string &strReason);

// A page's routing: who it plays on and how.
struct CSipRoute {
    std::string strUser;  // the SIP user the call is addressed to
    std::string strTargetText;
    CSipTarget target;
    std::string strPriority;
    JobPriority ePriority = JobPriority::Normal;
    bool bChime = false;
};

enum class SipTransport { Udp, Tcp };

struct CSipAccount : CSipRoute {
    CSipAccount();
    std::string strRegistrar;  // sip:host[:port]
    std::string strPassword;   // from password_file; never logged or returned
    bool bHasPassword = false;
    std::string strAuthUser;  // empty: user
    std::string strTransport;
    SipTransport eTransport = SipTransport::Udp;
    uint32_t nExpires = 0;
};

struct CSipExtension : CSipRoute {
    CSipExtension();
};

// An address or CIDR prefix a PBX may call from without an account.
struct CSipAllow {
    std::vector<uint8_t> prefix;  // 4 or 16 bytes
    unsigned nBits = 0;
};

// "192.0.2.7", "10.0.0.0/8", "2001:db8::/32"; false when it is none.
bool ParseSipAllow(const std::string &strText, CSipAllow &allow);
// The address (as text) within one of the prefixes.
bool SipAllowed(const std::vector<CSipAllow> &allow, const std::string &strAddress);

enum class SipBusy { Refuse, Queue };

struct CSipConfig {
    CSipConfig();

    bool bEnabled = false;
    std::string strListen;  // host:port, UDP and TCP; empty: no listener of its own
    std::string strListenHost;
    uint16_t nListenPort = 0;
    std::vector<std::string> allowText;
    std::vector<CSipAllow> allow;
    uint32_t nMaxCalls;
    uint32_t nMaxPageS;
    uint32_t nPageIdleS;
    std::string strBusy;
    SipBusy eBusy = SipBusy::Refuse;
    uint32_t nQueueWaitS;
    uint32_t nMaxMessageBytes;
    uint32_t nMaxHeaders;
    uint32_t nMaxBodyBytes;
    std::vector<CSipAccount> accounts;
    std::vector<CSipExtension> extensions;
};

const CSipConfig &SipOf(const CGatewayConfig &config);
CSipConfig &SipOf(CGatewayConfig &config);

// "host:port" or "[v6]:port" with an IP address; false with the reason.
bool ParseSipListen(const std::string &strText, std::string &strHost, uint16_t &nPort, std::string &strReason);

}  // namespace vsagw

#endif  // GATEWAY_SIPCONFIG_H
