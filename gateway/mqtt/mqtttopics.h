// The MQTT face's topics and the Home Assistant discovery messages, apart
// from any connection.
#ifndef GATEWAY_MQTT_TOPICS_H
#define GATEWAY_MQTT_TOPICS_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mqttconfig.h"
#include "volume.h"

namespace vsagw {

enum class CommandVerb { Say, Play, Stop, Volume, Mute };

// Every verb, in the order the topics are subscribed.
const std::vector<CommandVerb> &CommandVerbs();

struct CCommandTopic {
    bool bGroup = false;
    std::string strName;
    CommandVerb eVerb = CommandVerb::Say;
};

class CMqttTopics {
public:
    explicit CMqttTopics(const CMqttConfig &config);

    const std::string &GatewayId() const { return m_strGatewayId; }
    bool HasDiscovery() const { return !m_strDiscoveryPrefix.empty(); }

    std::string Availability() const;  // online / offline, retained
    std::string Error() const;         // commands that cannot be carried out
    std::string DeviceState(const std::string &strDevice) const;
    std::string DeviceResult(const std::string &strDevice) const;
    // This gateway's members of a group: groups span gateways, their state does not.
    std::string GroupState(const std::string &strGroup) const;
    std::string Command(bool bGroup, const std::string &strName, CommandVerb eVerb) const;
    // Home Assistant says "online" here when it (re)starts.
    std::string HomeAssistantStatus() const;
    // Every discovery topic this gateway may have published, as a subscription.
    std::string OwnDiscoveryFilter() const;
    bool IsOwnDiscoveryTopic(const std::string &strTopic) const;

    // A say, play, stop, volume or mute topic of a device or group; false for anything else.
    bool ParseCommand(const std::string &strTopic, CCommandTopic &command) const;

    std::string DiscoveryTopic(const char *szComponent, const std::string &strObject) const;
    std::string NodeId() const { return "vexan_" + m_strGatewayId; }

private:
    std::string m_strPrefix;
    std::string m_strGatewayId;
    std::string m_strDiscoveryPrefix;
};

const char *VerbName(CommandVerb eVerb);

// Device and group names may hold '.', which discovery ids may not; '_'
// and '.' are escaped so that two names never share an id.
std::string ObjectIdPart(const std::string &strName);

struct CRetainedMessage {
    std::string strTopic;
    std::string strPayload;
};

// The gateway's own entry, then per device and per group a notify (say), a
// button (stop), a sensor (state, the row as attributes), a number (volume,
// 0 to 100) and a switch (mute).
std::vector<CRetainedMessage> DiscoveryMessages(const CMqttTopics &topics, const std::vector<std::string> &devices,
                                                const std::vector<std::string> &groups, const std::string &strVersion,
                                                unsigned nQos);

// A group's state on this gateway: the busiest member's, the group's volume, and every member's row.
nlohmann::json GroupStateJson(const std::vector<nlohmann::json> &rows, const CVolume &volume = CVolume());

// A volume payload: a whole number 0 to 100 ("50", or "50.0" as Home
// Assistant's number may send it); false with the reason.
bool ParseVolumePayload(const std::string &strPayload, unsigned &nVolume, std::string &strReason);
// A mute payload: ON/OFF (Home Assistant's switch), true/false or 1/0; false with the reason.
bool ParseMutePayload(const std::string &strPayload, bool &bMuted, std::string &strReason);

}  // namespace vsagw

#endif  // GATEWAY_MQTT_TOPICS_H
