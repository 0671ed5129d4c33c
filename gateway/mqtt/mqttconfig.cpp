/*
 * Reads the [mqtt] table into a CMqttConfig and checks it. One set of rows, kMqttRows, serves the
 * constructor's defaults, the reading, the description and the comparison at a reload. The
 * settings part reads the rows first, then lets CheckMqtt judge the keys that depend on each
 * other, and sets bEnabled last. At a reload the running values win over the new ones, since the
 * client keeps the connection it was started with.
 */
#include "mqttconfig.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>

namespace vsagw {

namespace {

// Refuses what does not fit, where GatewayIdFromHostName replaces it. Both must keep the same
// length and characters, so that a derived id would pass here too.
bool IsGatewayId(const std::string &strId)
{
    if (strId.empty() || strId.size() > 64) return false;
    for (const char c : strId)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}
// A topic prefix of levels joined by '/': no wildcard, no empty level, no
// '$' first (the broker's own topics).
bool IsTopicPrefix(const std::string &strPrefix)
{
    // Emptiness is tested first: front() and back() need a character.
    if (strPrefix.empty() || strPrefix.size() > 128 || strPrefix.front() == '$') return false;
    // "site/vexan" passes; "/vexan", "vexan/" and "site//vexan" would each make an empty level.
    if (strPrefix.front() == '/' || strPrefix.back() == '/' || strPrefix.find("//") != std::string::npos) return false;
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and be
    // refused as control characters.
    for (const char c : strPrefix)
        if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

using M = CMqttConfig;

// "": the fields a missing url leaves, for the defaults.
bool ParseUrlRow(const std::string *pText, M &mqtt, std::string &strReason)
{
    if (!pText->empty()) return ParseMqttUrl(*pText, mqtt, strReason);
    mqtt.strHost.clear();
    mqtt.nPort = 1883;
    mqtt.bTls = false;
    return true;
}

bool ParseGatewayIdRow(const std::string *pText, M &mqtt, std::string &strReason)
{
    if (pText->empty()) {
        mqtt.strGatewayId = GatewayIdFromHostName(boost::asio::ip::host_name());
        return true;
    }
    // Set ahead of the test; it counts only when false is returned.
    strReason = "gateway_id is 1 to 64 of A-Z a-z 0-9 _ -";
    if (!IsGatewayId(*pText)) return false;
    mqtt.strGatewayId = *pText;
    return true;
}

bool ParseDiscoveryRow(const std::string *pText, M &mqtt, std::string &strReason)
{
    strReason = "discovery_prefix must be topic levels such as \"homeassistant\", or \"\" for none";
    // "" must get past IsTopicPrefix, which refuses an empty string: it is how discovery is turned
    // off.
    if (pText == nullptr || (!pText->empty() && !IsTopicPrefix(*pText))) return false;
    mqtt.strDiscoveryPrefix = *pText;
    return true;
}

constexpr SettingReload kRestart = SettingReload::Restart;

// [mqtt]. Its client connects once, at the start: a reload leaves the whole
// table to a restart, named as mqtt.
const CSetting<M> kMqttRows[] = {
    Required(ParsedSetting<M, CFields<&M::strHost, &M::nPort, &M::bTls>>(
        "url", ParseUrlRow, "", kRestart, "the broker: mqtt://host[:port] (1883) or mqtts://host[:port] (8883)")),
    PathSetting<M>("ca_file", &M::strCaFile, kRestart,
                   "the CA certificates an mqtts:// broker is checked against; default: the system's"),
    TextSetting<M>("username", &M::strUsername, "", kRestart, "the user name at the broker"),
    SecretSetting<M>("password_file", &M::strPassword, &M::bHasPassword, kRestart,
                     "its password is the file's first line; goes with a username", nullptr, "MQTT password"),
    IntegerSetting<M>("qos", &M::nQos, 0, 2, 1, kRestart, "of what the gateway publishes and subscribes to"),
    TextSetting<M>("prefix", &M::strPrefix, "vexan", kRestart, "every topic starts with it", IsTopicPrefix,
                   "prefix must be topic levels such as \"vexan\", no + # or empty level"),
    AnyText(ParsedSetting<M, CFields<&M::strDiscoveryPrefix>>(
        "discovery_prefix", ParseDiscoveryRow, "homeassistant", kRestart,
        "the Home Assistant discovery prefix; \"\" turns discovery off")),
    ParsedSetting<M, CFields<&M::strGatewayId>>(
        "gateway_id", ParseGatewayIdRow, "", kRestart,
        "this gateway in topics and client id, 1 to 64 of A-Z a-z 0-9 _ -; default: the host name"),
};
constexpr CSettingsTable<M> kMqttTable = SettingsTable("mqtt", false, kMqttRows);

// Runs once all rows are read, so the order of the keys in the file does not matter.
bool CheckMqtt(CConfigReader &reader, const toml::table &table, const CMqttConfig &mqtt)
{
    // get() gives null for an absent key, so the dereference relies on a path being set only by a
    // ca_file in this table.
    if (!mqtt.strCaFile.empty() && !mqtt.bTls)
        return reader.FailAt(*table.get("ca_file"), "ca_file goes with an mqtts:// url");
    if (mqtt.bHasPassword && mqtt.strUsername.empty())
        return reader.FailAt(*table.get("password_file"), "password_file goes with a username");
    return true;
}

class CMqttSettingsPart final : public CSettingsPart {
public:
    int Order() const override { return 20; }

    void Describe(std::vector<CSettingInfo> &infos) const override { DescribeSettings(kMqttTable, infos); }

    bool Read(CConfigReader &reader, const toml::table &root, CGatewayConfig &config) const override
    {
        const toml::table *pTable = root.get_as<toml::table>("mqtt");
        // No [mqtt] table is no error: the defaults stay and bEnabled remains false.
        if (pTable == nullptr) return true;
        CMqttConfig &mqtt = MqttOf(config);
        if (!reader.Read(kMqttTable, *pTable, mqtt) || !CheckMqtt(reader, *pTable, mqtt)) return false;
        // Last, so a table that failed a row or a check never turns the face on.
        mqtt.bEnabled = true;
        return true;
    }

    void KeepRunning(const CGatewayConfig &running, CGatewayConfig &next,
                     std::vector<std::string> &restartNeeded) const override
    {
        const CMqttConfig &was = MqttOf(running);
        CMqttConfig &mqtt = MqttOf(next);
        // bEnabled is not a row, so it is compared by itself: a table added to or taken from the
        // file is noted as well.
        if (was.bEnabled != mqtt.bEnabled || !SameSettings(kMqttTable, was, mqtt)) NoteRestart("mqtt", restartNeeded);
        // Only after the comparison, which needs the new values. From here on the next
        // configuration says what the client really runs with.
        mqtt = was;
    }
};

// Objects of one file are built in the order written, so the part exists before kRegisterMqtt is
// given it.
const CMqttSettingsPart kMqttSettings;
const CRegisterSettings kRegisterMqtt(kMqttSettings);

}  // namespace

CMqttConfig::CMqttConfig()
{
    // nPort, bTls, bHasPassword and nQos have no initialiser in the struct; a new field of that
    // kind needs a row or an initialiser of its own.
    ApplyDefaults(kMqttTable, *this);
}

const CMqttConfig &MqttOf(const CGatewayConfig &config)
{
    return config.faces.Get<CMqttConfig>();
}

CMqttConfig &MqttOf(CGatewayConfig &config)
{
    return config.faces.Edit<CMqttConfig>();
}

bool ParseMqttUrl(const std::string &strUrl, CMqttConfig &mqtt, std::string &strError)
{
    const size_t nScheme = strUrl.find("://");
    // Without "://" the scheme is empty and refused below, so nScheme is a real position by the
    // time the rest is cut out.
    const std::string strScheme = nScheme == std::string::npos ? std::string() : strUrl.substr(0, nScheme);
    if (strScheme != "mqtt" && strScheme != "mqtts") {
        strError = "url must be mqtt://host[:port] or mqtts://host[:port]";
        return false;
    }
    std::string strRest = strUrl.substr(nScheme + 3);
    if (!strRest.empty() && strRest.back() == '/') strRest.pop_back();
    std::string strHost = strRest;
    unsigned long nPort = strScheme == "mqtts" ? 8883 : 1883;
    const size_t nColon = strRest.rfind(':');
    const size_t nBracket = strRest.rfind(']');
    // A colon inside the brackets belongs to the address: in "[::1]" the last colon comes before
    // the ']', and the default port stays. An IPv6 address without brackets would have its last
    // group read as a port.
    if (nColon != std::string::npos && (nBracket == std::string::npos || nColon > nBracket)) {
        strHost = strRest.substr(0, nColon);
        if (!ParsePort(strRest.substr(nColon + 1), nPort) || nPort == 0) {
            strError = "url: the port must be a number from 1 to 65535";
            return false;
        }
    }
    if (strHost.size() >= 2 && strHost.front() == '[' && strHost.back() == ']')
        strHost = strHost.substr(1, strHost.size() - 2);
    boost::system::error_code ec;
    // A host name is no address, and the error_code form reports that without throwing.
    boost::asio::ip::make_address(strHost, ec);
    if (ec && !IsServerName(strHost)) {
        strError = "url: '" + strHost + "' is neither an IP address nor a host name";
        return false;
    }
    mqtt.strHost = strHost;
    mqtt.nPort = static_cast<uint16_t>(nPort);
    mqtt.bTls = strScheme == "mqtts";
    return true;
}
std::string GatewayIdFromHostName(const std::string &strHostName)
{
    // Cut first; replacing keeps the length, so the result stays within 64. "gw.site-1" becomes
    // "gw_site-1".
    std::string strId = strHostName.substr(0, 64);
    for (char &c : strId)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            c = '_';
    return strId.empty() ? "gateway" : strId;
}

}  // namespace vsagw
