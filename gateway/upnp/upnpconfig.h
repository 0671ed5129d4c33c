// The UPnP face's settings: off unless [upnp] names interfaces. Its rows in
// upnpconfig.cpp give each key, default and limits; the core carries the
// values (CGatewayConfig::faces) without knowing them.
#ifndef GATEWAY_UPNPCONFIG_H
#define GATEWAY_UPNPCONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"

namespace vsagw {

struct CUpnpConfig {
    CUpnpConfig();

    bool Enabled() const { return !interfaces.empty(); }

    std::vector<std::string> interfaces;  // names (eth0) or addresses
    uint32_t nPort;                       // descriptions, control and events; 0: one the system picks
    std::vector<std::string> clients;     // addresses or CIDR prefixes; empty: the interfaces' subnets
    uint32_t nMaxAgeS;
    std::string strGatewayId;  // the renderers' UDNs derive from it and their names
    uint32_t nMaxSubscribers;  // per service of a renderer
    uint32_t nMaxBodyKb;       // a request body (SOAP, events) larger than this is refused
};

const CUpnpConfig &UpnpOf(const CGatewayConfig &config);
CUpnpConfig &UpnpOf(CGatewayConfig &config);

}  // namespace vsagw

#endif  // GATEWAY_UPNPCONFIG_H
