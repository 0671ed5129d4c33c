/*
 * Reads the [upnp] table into a CUpnpConfig and checks it on the way. The rows of kUpnpRows drive
 * it all: the constructor takes the defaults from them, Read parses by them, Describe lists them
 * and KeepRunning compares by them. A new key therefore needs a field in the struct and a row
 * here. The values live in CGatewayConfig::faces and are reached through the two UpnpOf functions.
 */
#include "upnpconfig.h"

#include <boost/asio/ip/host_name.hpp>

#include "upnpargs.h"

namespace vsagw {

namespace {

using U = CUpnpConfig;
constexpr SettingReload kRestart = SettingReload::Restart;

// Looks at length and characters alone: "eth0" and "fd00::1" pass, "fe80::1%eth0" fails on its
// '%'. Whether the interface exists shows when the face binds it.
bool IsInterface(const std::string &strText)
{
    if (strText.empty() || strText.size() > 64) return false;
    for (const char c : strText)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
              c == '_' || c == '-'))
            return false;
    return true;
}

bool IsClient(const std::string &strText)
{
    CClientPrefix prefix;
    return ParseClientPrefix(strText, prefix);
}

// An empty text stands for the default, the host name, with "gateway" when that is empty too.
bool ParseGatewayIdRow(const std::string *pText, U &upnp, std::string &strReason)
{
    if (pText->empty()) {
        upnp.strGatewayId = boost::asio::ip::host_name();
        if (upnp.strGatewayId.empty()) upnp.strGatewayId = "gateway";
        return true;
    }
    // Set ahead of the checks so that both failing returns carry it.
    strReason = "gateway_id is 1 to 64 of A-Z a-z 0-9 _ -";
    if (pText->size() > 64) return false;
    for (const char c : *pText)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    upnp.strGatewayId = *pText;
    return true;
}

// [upnp]. Its sockets are bound once, at the start: a reload leaves the
// whole table to a restart, named as upnp; the renderers follow the devices.
const CSetting<U> kUpnpRows[] = {
    ListSetting<U>("interfaces", &U::interfaces, IsInterface, "an interface name such as \"eth0\" or an address",
                   kRestart, "the interfaces the renderers are announced and answer on; none: the face is off"),
    IntegerSetting<U>("port", &U::nPort, 0, 65535, 0, kRestart,
                      "the renderers' HTTP port (descriptions, control, events); 0: one the system picks"),
    ListSetting<U>("clients", &U::clients, IsClient, "an address or a CIDR prefix such as 10.0.0.0/24", kRestart,
                   "who may fetch descriptions, control and subscribe; default: the interfaces' subnets"),
    IntegerSetting<U>("max_age_s", &U::nMaxAgeS, 60, 86400, 1800, kRestart,
                      "how long an announcement holds; it is sent again at half of it"),
    ParsedSetting<U, CFields<&U::strGatewayId>>(
        "gateway_id", ParseGatewayIdRow, "", kRestart,
        "the renderers' UDNs are made from it and their names, 1 to 64 of A-Z a-z 0-9 _ -; default: the host name"),
    IntegerSetting<U>("max_subscribers", &U::nMaxSubscribers, 1, 1000, 16, kRestart,
                      "event subscriptions a renderer's service holds; more are refused"),
    IntegerSetting<U>("max_body_kb", &U::nMaxBodyKb, 1, 1024, 64, kRestart,
                      "a larger request body (an action, its metadata) is refused with 413"),
};
constexpr CSettingsTable<U> kUpnpTable = SettingsTable("upnp", false, kUpnpRows);

class CUpnpSettingsPart final : public CSettingsPart {
public:
    int Order() const override { return 30; }

    void Describe(std::vector<CSettingInfo> &infos) const override { DescribeSettings(kUpnpTable, infos); }

    // Without an [upnp] table the defaults set by the constructor stand, which leaves interfaces
    // empty and the face off.
    bool Read(CConfigReader &reader, const toml::table &root, CGatewayConfig &config) const override
    {
        const toml::table *pTable = root.get_as<toml::table>("upnp");
        if (pTable == nullptr) return true;
        return reader.Read(kUpnpTable, *pTable, UpnpOf(config));
    }

    // Compare first, then overwrite: once next holds the running values, the difference that asks
    // for a restart can no longer be seen.
    void KeepRunning(const CGatewayConfig &running, CGatewayConfig &next,
                     std::vector<std::string> &restartNeeded) const override
    {
        const CUpnpConfig &was = UpnpOf(running);
        CUpnpConfig &upnp = UpnpOf(next);
        if (!SameSettings(kUpnpTable, was, upnp)) NoteRestart("upnp", restartNeeded);
        upnp = was;
    }
};

// Statics of one file are built in the order they are defined, so the part has to come before the
// object that registers it.
const CUpnpSettingsPart kUpnpSettings;
const CRegisterSettings kRegisterUpnp(kUpnpSettings);

}  // namespace

// The numeric fields have no initialisers of their own and get their first values here.
CUpnpConfig::CUpnpConfig()
{
    ApplyDefaults(kUpnpTable, *this);
}

const CUpnpConfig &UpnpOf(const CGatewayConfig &config)
{
    return config.faces.Get<CUpnpConfig>();
}

CUpnpConfig &UpnpOf(CGatewayConfig &config)
{
    return config.faces.Edit<CUpnpConfig>();
}

}  // namespace vsagw
