// The MQTT face's settings: off unless the file has an [mqtt] table. Its rows
// in mqttconfig.cpp give each key, default and limits; the core carries the
// values (CGatewayConfig::faces) without knowing them.
#ifndef GATEWAY_MQTTCONFIG_H
#define GATEWAY_MQTTCONFIG_H

#include <cstdint>
#include <string>

#include "config.h"

namespace vsagw {

struct CMqttConfig {
    CMqttConfig();

    bool bEnabled = false;  // the file has an [mqtt] table
    std::string strHost;
    uint16_t nPort;
    bool bTls;              // mqtts://
    std::string strCaFile;  // resolved
    std::string strUsername;
    std::string strPassword;  // from password_file; never logged or returned
    bool bHasPassword;
    std::string strGatewayId;  // [A-Za-z0-9_-]; from the host name when not given
    std::string strPrefix;
    std::string strDiscoveryPrefix;  // empty: no discovery
    uint32_t nQos;
};

const CMqttConfig &MqttOf(const CGatewayConfig &config);
CMqttConfig &MqttOf(CGatewayConfig &config);

// "mqtt://host[:port]" or "mqtts://host[:port]"; the host an IP address or a DNS name.
bool ParseMqttUrl(const std::string &strUrl, CMqttConfig &mqtt, std::string &strError);
// The host name made into a gateway id: every other character becomes '_'.
std::string GatewayIdFromHostName(const std::string &strHostName);

}  // namespace vsagw

#endif  // GATEWAY_MQTTCONFIG_H
