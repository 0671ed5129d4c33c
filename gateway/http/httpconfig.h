// The HTTP face's settings: the listeners, TLS, the tokens and what a client
// may hold. Its rows in httpconfig.cpp give each key, default and limits; the
// core carries the values (CGatewayConfig::faces) without knowing them.
#ifndef GATEWAY_HTTPCONFIG_H
#define GATEWAY_HTTPCONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"

namespace vsagw {

// What a token may do: any of these, or-ed.
enum TokenRight : unsigned {
    kRightRead = 1,    // the device list, jobs, metrics
    kRightPlay = 2,    // plays
    kRightSay = 4,     // text to speech
    kRightTalk = 8,    // live talk, and its tickets
    kRightStop = 16,   // DELETE on a device or group
    kRightAdmin = 32,  // the gateway itself (reload)
    kRightsAll = 63,
};

// One [[token]] table; its secret from its file, kept in memory alone.
struct CTokenConfig {
    std::string strName;
    std::string strSecret;
    unsigned nRights = 0;
    std::vector<std::string> targets;  // devices and groups; empty: every one
};

// The name token_file's token goes by in log lines; no [[token]] may take it.
constexpr const char *kFullTokenName = "token_file";

struct CHttpConfig {
    CHttpConfig();

    std::string strListenHost;
    uint16_t nListenPort;
    std::string strToken;  // from token_file; empty when there is none
    bool bHasToken;
    std::string strTlsCert;  // resolved
    std::string strTlsKey;
    uint32_t nMaxConnections;
    uint32_t nHeaderTimeoutMs;
    uint32_t nBodyTimeoutMs;
    uint32_t nReservedConnections;
    uint32_t nReservedHeaderTimeoutMs;  // header_timeout_ms for a connection in the reserve
    uint32_t nTalkUnreadMax;
    uint32_t nTalkCloseWaitS;
    uint32_t nWrongTokenLimit;
    uint32_t nWrongTokenWindowS;
    uint32_t nMaxConnectionsPerClient;
    uint32_t nMaxTicketsPerToken;
    std::vector<std::string> allowedOrigins;
    std::vector<std::string> serverNames;
    // tls_listen: a second listener for HTTPS and WSS beside the plain one on
    // listen. Without it, tls_cert makes the one listener on listen HTTPS.
    std::string strTlsListenHost;
    uint16_t nTlsListenPort;
    bool bHasTlsListen;
    std::vector<CTokenConfig> tokens;  // [[token]]

    bool HasTls() const { return !strTlsCert.empty(); }
    // Some token is configured: the API is closed to requests without one.
    bool TokensRequired() const { return bHasToken || !tokens.empty(); }

    struct CListener {
        std::string strHost;
        uint16_t nPort = 0;
        bool bTls = false;
    };
    // What the gateway listens on: the plain listener first.
    std::vector<CListener> Listeners() const;
};

const CHttpConfig &HttpOf(const CGatewayConfig &config);
CHttpConfig &HttpOf(CGatewayConfig &config);

// "host:port" or "[v6]:port"; the host must be an IP address (or localhost).
bool ParseListen(const std::string &strText, std::string &strHost, uint16_t &nPort, std::string &strError);
bool IsLoopbackHost(const std::string &strHost);

// Only loopback may go without a token: each listener by its own address.
bool ListenAllowed(const CGatewayConfig &config, std::string &strError);

// "http://host[:port]" or "https://...", as a browser sends it in Origin.
bool IsOriginText(const std::string &strOrigin);

// "read", "play", ...; 0 for an unknown word.
unsigned TokenRightFromName(const std::string &strWord);

}  // namespace vsagw

#endif  // GATEWAY_HTTPCONFIG_H
