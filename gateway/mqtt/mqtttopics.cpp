/*
 * Builds the MQTT topic names, reads command topics and payloads back into values, and composes
 * the Home Assistant discovery configs and a group's state row. Every topic comes from
 * CMqttTopics, so the topics a config announces are the same ones ParseCommand accepts.
 * DiscoveryMessages runs a CDiscoveryWriter once: the gateway's entry, then each device, then each
 * group, and finally Take hands over the finished list. The parsers return false for input they
 * don't accept and leave their result untouched.
 */
#include "mqtttopics.h"

#include <algorithm>

namespace vsagw {

namespace {

// Paired by index with kVerbValues: ParseCommand and VerbName walk both arrays with one counter,
// so a new verb goes at the same position in each.
const char *const kVerbs[] = {"say", "play", "stop", "volume", "mute"};
const CommandVerb kVerbValues[] = {CommandVerb::Say, CommandVerb::Play, CommandVerb::Stop, CommandVerb::Volume,
                                   CommandVerb::Mute};

// From the busiest to the most at rest: a group shows its busiest member.
const char *const kStateOrder[] = {"talking", "playing", "connecting", "waiting", "error", "unreachable", "idle"};

// Cuts out the text from nFrom up to the next slash and sets nNext just past it: "a/b/c" from 0
// gives "a" and 2. nFrom is a copy, so callers may pass one variable for both positions and chain
// calls. Without a further slash it returns false and changes neither output; two adjacent slashes
// give an empty part.
bool SplitAtSlash(const std::string &strText, size_t nFrom, std::string &strPart, size_t &nNext)
{
    const size_t nSlash = strText.find('/', nFrom);
    if (nSlash == std::string::npos) return false;
    strPart = strText.substr(nFrom, nSlash - nFrom);
    nNext = nSlash + 1;
    return true;
}

nlohmann::json Origin(const std::string &strVersion)
{
    return {{"name", "vexan-gateway"}, {"sw_version", strVersion}};
}

struct CEntityOwner {
    bool bGroup;
    std::string strName;
};

// Collects discovery messages in call order. It keeps references to the topics and the version
// string, so both must outlive it.
class CDiscoveryWriter {
public:
    CDiscoveryWriter(const CMqttTopics &topics, const std::string &strVersion, unsigned nQos) :
        m_topics(topics), m_strVersion(strVersion), m_nQos(nQos)
    {}

    void Gateway()
    {
        // The node id is also this device's identifier, which the via_device of every speaker and
        // group refers to.
        const std::string strNode = m_topics.NodeId();
        nlohmann::json config = Common(strNode + "_status", "Status");
        // The availability topic is the sensor's state here, so Available is left out: with it,
        // Home Assistant would show the entity as unavailable instead of "offline".
        config["state_topic"] = m_topics.Availability();
        config["device"] = {{"identifiers", {strNode}},
                            {"name", "vexan-gateway " + m_topics.GatewayId()},
                            {"model", "vexan-gateway"},
                            {"manufacturer", "VexanSendAudio"},
                            {"sw_version", m_strVersion}};
        Add("sensor", "gateway_status", config);
    }

    void Owner(const CEntityOwner &owner)
    {
        // The prefix keeps a device and a group of the same name apart. Since ObjectIdPart leaves
        // every '_' followed by 'u' or 'd', suffixes such as "_stop" can't be mistaken for part of
        // a name; a new suffix should not begin with "_u" or "_d".
        const std::string strBase = (owner.bGroup ? "grp_" : "dev_") + ObjectIdPart(owner.strName);
        const std::string strId = m_topics.NodeId() + "_" + strBase;
        const nlohmann::json device = {{"identifiers", {strId}},
                                       {"name", owner.strName},
                                       {"model", owner.bGroup ? "speaker group" : "network camera speaker"},
                                       {"manufacturer", "VexanSendAudio"},
                                       {"sw_version", m_strVersion},
                                       {"via_device", m_topics.NodeId()}};
        // No name of its own: the entity is called as its speaker or group is (notify.yard).
        nlohmann::json say = Available(Common(strId + "_say", nullptr));
        say["command_topic"] = m_topics.Command(owner.bGroup, owner.strName, CommandVerb::Say);
        say["device"] = device;
        Add("notify", strBase, say);

        nlohmann::json stop = Available(Common(strId + "_stop", "Stop"));
        stop["command_topic"] = m_topics.Command(owner.bGroup, owner.strName, CommandVerb::Stop);
        stop["payload_press"] = "stop";
        stop["device"] = device;
        Add("button", strBase + "_stop", stop);

        nlohmann::json state = Available(Common(strId + "_state", "State"));
        const std::string strStateTopic =
            owner.bGroup ? m_topics.GroupState(owner.strName) : m_topics.DeviceState(owner.strName);
        // One JSON row serves twice: the template picks its "state" field as the value, and the
        // whole row becomes the attributes.
        state["state_topic"] = strStateTopic;
        state["value_template"] = "{{ value_json.state }}";
        state["json_attributes_topic"] = strStateTopic;
        state["device"] = device;
        Add("sensor", strBase + "_state", state);

        // The state topic's row carries volume and muted: no topic of their own.
        nlohmann::json volume = Available(Common(strId + "_volume", "Volume"));
        volume["command_topic"] = m_topics.Command(owner.bGroup, owner.strName, CommandVerb::Volume);
        volume["state_topic"] = strStateTopic;
        volume["value_template"] = "{{ value_json.volume }}";
        volume["min"] = 0;
        // The same limit that ParseVolumePayload enforces, so the slider offers nothing the parser
        // would reject as too large.
        volume["max"] = kMaxVolume;
        volume["step"] = 1;
        volume["mode"] = "slider";
        volume["device"] = device;
        Add("number", strBase + "_volume", volume);

        nlohmann::json mute = Available(Common(strId + "_mute", "Mute"));
        mute["command_topic"] = m_topics.Command(owner.bGroup, owner.strName, CommandVerb::Mute);
        mute["state_topic"] = strStateTopic;
        // The template has to yield exactly payload_on or payload_off, as Home Assistant compares
        // its result with them; ParseMutePayload accepts the same two words as commands.
        mute["value_template"] = "{{ 'ON' if value_json.muted else 'OFF' }}";
        mute["payload_on"] = "ON";
        mute["payload_off"] = "OFF";
        mute["device"] = device;
        Add("switch", strBase + "_mute", mute);
    }

    // Moves the list out, so this is the last call on a writer.
    std::vector<CRetainedMessage> Take() { return std::move(m_messages); }

private:
    nlohmann::json Common(const std::string &strUniqueId, const nlohmann::json &name) const
    {
        return {{"unique_id", strUniqueId}, {"name", name}, {"qos", m_nQos}, {"origin", Origin(m_strVersion)}};
    }

    // Works on its own copy of the config and returns it with the availability keys added. An
    // entity then becomes unavailable when the gateway's topic says "offline".
    nlohmann::json Available(nlohmann::json config) const
    {
        config["availability_topic"] = m_topics.Availability();
        config["payload_available"] = "online";
        config["payload_not_available"] = "offline";
        return config;
    }

    // Serialises the config at once; changes made to it after this call don't reach the message.
    void Add(const char *szComponent, const std::string &strObject, const nlohmann::json &config)
    {
        m_messages.push_back({m_topics.DiscoveryTopic(szComponent, strObject), config.dump()});
    }

    const CMqttTopics &m_topics;
    const std::string &m_strVersion;
    const unsigned m_nQos;
    std::vector<CRetainedMessage> m_messages;
};

}  // namespace

// Copies the three strings, so a later change to the configuration needs a new CMqttTopics to take
// effect.
CMqttTopics::CMqttTopics(const CMqttConfig &config) :
    m_strPrefix(config.strPrefix), m_strGatewayId(config.strGatewayId), m_strDiscoveryPrefix(config.strDiscoveryPrefix)
{}

std::string CMqttTopics::Availability() const
{
    return m_strPrefix + "/gateway/" + m_strGatewayId + "/availability";
}

std::string CMqttTopics::Error() const
{
    return m_strPrefix + "/gateway/" + m_strGatewayId + "/error";
}

// Carries no gateway id, unlike GroupState: two gateways with the same prefix and device name
// would publish to the same topic.
std::string CMqttTopics::DeviceState(const std::string &strDevice) const
{
    return m_strPrefix + "/device/" + strDevice + "/state";
}

std::string CMqttTopics::DeviceResult(const std::string &strDevice) const
{
    return m_strPrefix + "/device/" + strDevice + "/result";
}

std::string CMqttTopics::GroupState(const std::string &strGroup) const
{
    return m_strPrefix + "/gateway/" + m_strGatewayId + "/group/" + strGroup + "/state";
}

// Group commands carry no gateway id either, so one message reaches every gateway subscribed for
// that group.
std::string CMqttTopics::Command(bool bGroup, const std::string &strName, CommandVerb eVerb) const
{
    return m_strPrefix + (bGroup ? "/group/" : "/device/") + strName + "/" + VerbName(eVerb);
}

std::string CMqttTopics::HomeAssistantStatus() const
{
    return m_strDiscoveryPrefix + "/status";
}

// Each '+' matches exactly one level, here the component and the object, while the node id limits
// the match to this gateway. Ask HasDiscovery first, as an empty prefix gives no useful filter.
std::string CMqttTopics::OwnDiscoveryFilter() const
{
    return m_strDiscoveryPrefix + "/+/" + NodeId() + "/+/config";
}

// Applies the test of OwnDiscoveryFilter to a single topic. The splits must run left to right,
// since each moves nNext on for the next; what remains must be exactly "config", so a topic with
// an extra level fails.
bool CMqttTopics::IsOwnDiscoveryTopic(const std::string &strTopic) const
{
    const std::string strHead = m_strDiscoveryPrefix + "/";
    if (!HasDiscovery() || strTopic.compare(0, strHead.size(), strHead) != 0) return false;
    std::string strComponent, strNode, strObject;
    size_t nNext = strHead.size();
    return SplitAtSlash(strTopic, nNext, strComponent, nNext) && SplitAtSlash(strTopic, nNext, strNode, nNext) &&
           SplitAtSlash(strTopic, nNext, strObject, nNext) && strNode == NodeId() && strTopic.substr(nNext) == "config";
}

// Reverses Command. With the prefix "vsa", "vsa/device/yard/volume" splits into "device" and
// "yard", leaving "volume" as the verb. The prefix is compared whole and may itself contain
// slashes. State and result topics end in no known verb and give false, and command is written
// only on a full match.
bool CMqttTopics::ParseCommand(const std::string &strTopic, CCommandTopic &command) const
{
    const std::string strHead = m_strPrefix + "/";
    if (strTopic.compare(0, strHead.size(), strHead) != 0) return false;
    std::string strKind, strName;
    size_t nNext = strHead.size();
    if (!SplitAtSlash(strTopic, nNext, strKind, nNext) || !SplitAtSlash(strTopic, nNext, strName, nNext)) return false;
    if ((strKind != "device" && strKind != "group") || !IsValidName(strName)) return false;
    const std::string strVerb = strTopic.substr(nNext);
    for (size_t i = 0; i < std::size(kVerbs); ++i) {
        if (strVerb != kVerbs[i]) continue;
        command.bGroup = strKind == "group";
        command.strName = strName;
        command.eVerb = kVerbValues[i];
        return true;
    }
    return false;
}

std::string CMqttTopics::DiscoveryTopic(const char *szComponent, const std::string &strObject) const
{
    return m_strDiscoveryPrefix + "/" + szComponent + "/" + NodeId() + "/" + strObject + "/config";
}

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::vector<CommandVerb> &CommandVerbs()
{
    static const std::vector<CommandVerb> kAll(std::begin(kVerbValues), std::end(kVerbValues));
    return kAll;
}

const char *VerbName(CommandVerb eVerb)
{
    for (size_t i = 0; i < std::size(kVerbs); ++i)
        if (kVerbValues[i] == eVerb) return kVerbs[i];
    // Reached only by a value absent from kVerbValues; a verb added to the enum alone would
    // therefore be named "say".
    return "say";
}

// Escaping '_' as well as '.' is what keeps ids distinct: "a.b" becomes "a_db", while a name that
// is already "a_db" becomes "a_udb".
std::string ObjectIdPart(const std::string &strName)
{
    std::string strId;
    for (const char c : strName) {
        if (c == '_')
            strId += "_u";
        else if (c == '.')
            strId += "_d";
        else
            strId += c;
    }
    return strId;
}

std::vector<CRetainedMessage> DiscoveryMessages(const CMqttTopics &topics, const std::vector<std::string> &devices,
                                                const std::vector<std::string> &groups, const std::string &strVersion,
                                                unsigned nQos)
{
    CDiscoveryWriter writer(topics, strVersion, nQos);
    writer.Gateway();
    for (const std::string &strDevice : devices) writer.Owner({false, strDevice});
    for (const std::string &strGroup : groups) writer.Owner({true, strGroup});
    return writer.Take();
}

nlohmann::json GroupStateJson(const std::vector<nlohmann::json> &rows, const CVolume &volume)
{
    // Starts at "idle", the last entry, and only moves towards the front. For "waiting",
    // "playing", "error" the index goes from 6 to 3 to 1 and stays there, giving "playing". No
    // rows, a row without a state and an unknown state all count as idle.
    size_t nBusiest = std::size(kStateOrder) - 1;
    for (const nlohmann::json &row : rows) {
        const std::string strState = row.value("state", "idle");
        for (size_t i = 0; i < nBusiest; ++i)
            if (strState == kStateOrder[i]) nBusiest = i;
    }
    return {{"state", kStateOrder[nBusiest]}, {"volume", volume.nVolume}, {"muted", volume.bMuted}, {"devices", rows}};
}

bool ParseVolumePayload(const std::string &strPayload, unsigned &nVolume, std::string &strReason)
{
    const size_t nBegin = strPayload.find_first_not_of(" \t\r\n");
    const size_t nEnd = strPayload.find_last_not_of(" \t\r\n");
    const std::string strText =
        nBegin == std::string::npos ? std::string() : strPayload.substr(nBegin, nEnd - nBegin + 1);
    // Position of the first character that isn't a digit, or npos if there is none. For "50.0" it
    // is 2, so strWhole is "50"; for "-5" it is 0, which leaves strWhole empty and the payload
    // refused.
    const size_t nDigits = strText.find_first_not_of("0123456789");
    const std::string strWhole = strText.substr(0, nDigits);
    // Only zeros may follow a point: 50.0 is 50, 50.5 is no whole volume.
    const bool bFraction = nDigits != std::string::npos && strText[nDigits] == '.' &&
                           strText.find_first_not_of('0', nDigits + 1) == std::string::npos;
    // The limit of six digits keeps std::stoul below from throwing on a huge number, and the check
    // for an empty string keeps it from throwing on no digits. Both rely on the || in the next
    // condition stopping early.
    const bool bWhole = !strWhole.empty() && strWhole.size() <= 6 && (nDigits == std::string::npos || bFraction);
    if (!bWhole || std::stoul(strWhole) > kMaxVolume) {
        // The range is spelled out in the text, so it must be changed along with kMaxVolume.
        strReason = "volume takes a whole number from 0 to 100";
        return false;
    }
    nVolume = static_cast<unsigned>(std::stoul(strWhole));
    return true;
}

// Compares the payload exactly, without the trimming that ParseVolumePayload does: "On" or "ON"
// with a trailing space is refused.
bool ParseMutePayload(const std::string &strPayload, bool &bMuted, std::string &strReason)
{
    static const struct {
        const char *szText;
        bool bMuted;
    } kPayloads[] = {{"ON", true},   {"OFF", false},   {"on", true}, {"off", false},
                     {"true", true}, {"false", false}, {"1", true},  {"0", false}};
    for (const auto &payload : kPayloads)
        if (strPayload == payload.szText) {
            bMuted = payload.bMuted;
            return true;
        }
    strReason = "mute takes ON or OFF (or true/false, 1/0)";
    return false;
}

}  // namespace vsagw
