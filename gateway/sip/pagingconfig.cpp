/*
 * Reads the paging settings out of the TOML file, checks them and supplies their defaults. Two
 * tables of rows, one for [paging] and one for its zones, drive the reading, the descriptions, the
 * comparison and the constructors' defaults, so a setting is changed in its row. Reading fills the
 * shared values first, then passes each parsed zone through a check against the zones before it
 * and against the configured devices. That check needs the devices to be in the configuration
 * already. At a reload, new values pass through unless paging as a whole would switch on or off.
 */
#include "pagingconfig.h"

#include <algorithm>

#include "rtpsocket.h"

namespace vsagw {

namespace {

using Z = CPagingZone;
using P = CPagingConfig;

constexpr SettingReload kApplies = SettingReload::Applies;

bool ParseAddressRow(const std::string *pText, Z &zone, std::string &strReason)
{
    if (pText->empty()) {  // the default: none yet (the row is required)
        zone.strGroup.clear();
        zone.nPort = 0;
        return true;
    }
    if (!ParseGroupAddress(*pText, zone.strGroup, zone.nPort, strReason)) return false;
    zone.strAddress = *pText;
    return true;
}

// The reason is set before the test and counts only when false is returned. The format goes
// through a local, so a refused name leaves the zone as it was.
bool ParseCodecRow(const std::string *pText, Z &zone, std::string &strReason)
{
    CRtpFormat format;
    strReason = "codec must be PCMU, PCMA, G722 or opus, or a static payload type (0, 8, 9)";
    if (!RtpFormatByName(*pText, format)) return false;
    zone.strCodec = *pText;
    zone.format = format;
    return true;
}

// A number from 0 to 100, or "normal" (0) or "alarm" (100).
bool ReadPriority(CConfigReader &reader, const toml::node &node, Z &zone)
{
    // value_exact converts nothing: 50.0 or true is refused, not turned into a number. Any other
    // text, such as "high", falls through to the error at the end.
    if (const auto text = node.value_exact<std::string>()) {
        if (*text == "normal" || *text == "alarm") {
            zone.nPriority = *text == "alarm" ? kPagingAlarmPriority : 0;
            return true;
        }
    } else if (const auto number = node.value_exact<int64_t>()) {
        // The range is checked on the signed 64-bit value; after the cast, -1 would be a huge
        // priority.
        if (*number >= 0 && *number <= kPagingAlarmPriority) {
            zone.nPriority = static_cast<uint32_t>(*number);
            return true;
        }
    }
    return reader.FailAt(node, "priority must be a whole number from 0 to 100, \"normal\" (0) or \"alarm\" (100)");
}

// Checks the form only: "group:hall" tests "hall", and "hall" tests itself. Whether such a device
// or group exists is left to AddZone, which sees the whole configuration. The prefix and its
// length 6 are repeated in CPagingZone::TargetIsGroup and TargetName and must change together.
bool IsTarget(const std::string &strTarget)
{
    const bool bGroup = strTarget.rfind("group:", 0) == 0;
    return IsValidName(bGroup ? strTarget.substr(6) : strTarget);
}

// Rows see one zone at a time, so rules between zones, or between a zone and the devices, belong
// in AddZone. The priority row carries no default value; the constructor of CPagingZone sets it.
const CSetting<Z> kZoneRows[] = {
    TextSetting<Z>("name", &Z::strName, "", kApplies, "the zone in GET /api/paging and the log; default: its address",
                   IsValidName, "name must be 1 to 64 of A-Z a-z 0-9 . _ -"),
    Required(ParsedSetting<Z, CFields<&Z::strAddress, &Z::strGroup, &Z::nPort>>(
        "address", ParseAddressRow, "", kApplies,
        "the multicast group and port the phones page to: \"239.1.1.1:5004\"")),
    TextSetting<Z>("interface", &Z::strInterface, "", kApplies,
                   "the interface the group is joined on: its address or its name (\"eth0\"); default: the system's"),
    Required(TextSetting<Z>("target", &Z::strTarget, "", kApplies,
                            "who hears the zone: a [[device]]'s name, or group:NAME", IsTarget,
                            "target must be a device's name or group:NAME")),
    CustomSetting<Z, CFields<&Z::nPriority>>(
        "priority", "integer or string", ReadPriority,
        "0 to 100, normal (0) or alarm (100); default normal. A page interrupts one of lower priority on its devices; "
        "alarm also ends another face's talk"),
    ParsedSetting<Z, CFields<&Z::strCodec, &Z::format>>(
        "codec", ParseCodecRow, "PCMU", kApplies,
        "the payload the phones send: PCMU, PCMA, G722, opus (payload type 96), or a static payload type"),
    IntegerSetting<Z>("idle_ms", &Z::nIdleMs, 100, 60000, 1000, kApplies,
                      "the page ends after this long without a packet"),
};
constexpr CSettingsTable<Z> kZoneTable = SettingsTable("paging.zone", true, kZoneRows);

// Takes a zone whose rows have been read and adds it only after every check has passed, so
// paging.zones holds no two zones with the same name or the same group and port.
bool AddZone(CConfigReader &reader, const CGatewayConfig &config, P &paging, Z &zone, const toml::table &table)
{
    // Done before the comparison, so that a zone without a name also takes part in it, under its
    // address.
    if (zone.strName.empty()) zone.strName = zone.strAddress;
    for (const Z &other : paging.zones) {
        if (other.strName == zone.strName)
            return reader.FailAt(table, "paging zone '" + zone.strName + "' is named twice");
        // Compares the parsed parts, not the text, so two spellings of one group and port still
        // collide. The interface is not looked at: the same group and port on two interfaces is
        // refused.
        if (other.strGroup == zone.strGroup && other.nPort == zone.nPort)
            return reader.FailAt(*table.get("address"), "two paging zones listen on " + zone.strAddress);
    }
    const std::string strName = zone.TargetName();
    // A group exists only through the devices that list it, so one member is enough to make the
    // target valid.
    const bool bFound = std::any_of(config.devices.begin(), config.devices.end(), [&](const CDeviceConfig &device) {
        return zone.TargetIsGroup()
                   ? std::find(device.groups.begin(), device.groups.end(), strName) != device.groups.end()
                   : device.strName == strName;
    });
    if (!bFound)
        return reader.FailAt(*table.get("target"), std::string(zone.TargetIsGroup() ? "no [[device]] is in group '"
                                                                                    : "no [[device]] named '") +
                                                       strName + "'");
    paging.zones.push_back(std::move(zone));
    return true;
}

// The zones need the devices to check their targets: the part's Read reads them, after the row's turn.
bool ZonesReadApart(CConfigReader &, const toml::node &, P &)
{
    return true;
}

// Starts from an empty list, so zones already in the configuration are replaced and not added to.
// Without a [[paging.zone]] the list stays empty, which is valid and leaves paging off.
bool ReadZones(CConfigReader &reader, const toml::table &table, const CGatewayConfig &config, P &paging)
{
    paging.zones.clear();
    const toml::node *pZones = table.get("zone");
    if (pZones == nullptr) return true;
    return reader.ReadArray(kZoneTable, *pZones, [&](Z &zone, const toml::table &zoneTable) {
        return AddZone(reader, config, paging, zone, zoneTable);
    });
}

bool SameZones(const P &a, const P &b)
{
    return SameSettingLists(kZoneTable, a.zones, b.zones);
}

// Stands where the other rows name their members with CFields: the list is compared zone by zone
// through kZoneTable and copied as a whole.
struct CZoneFields {
    template <class T>
    static bool Same(const T &a, const T &b)
    {
        return SameZones(a, b);
    }
    template <class T>
    static void Keep(const T &from, T &to)
    {
        to.zones = from.zones;
    }
};

const CSetting<P> kPagingRows[] = {
    IntegerSetting<P>("jitter_ms", &P::nJitterMs, 20, 500, 60, kApplies,
                      "how long a page's packets are held to put them in order and even out their pace"),
    CustomSetting<P, CZoneFields>("zone", "array of tables", ZonesReadApart,
                                  "the multicast paging zones: [[paging.zone]] below"),
};
constexpr CSettingsTable<P> kPagingTable = SettingsTable("paging", false, kPagingRows);

class CPagingSettingsPart final : public CSettingsPart {
public:
    int Order() const override { return 40; }

    void Describe(std::vector<CSettingInfo> &infos) const override
    {
        DescribeSettings(kPagingTable, infos);
        DescribeSettings(kZoneTable, infos);
    }

    // Without a [paging] table the configuration is not touched, and the defaults hold. Otherwise
    // the shared rows come first, and the zones are read only when those were accepted.
    bool Read(CConfigReader &reader, const toml::table &root, CGatewayConfig &config) const override
    {
        const toml::table *pTable = root.get_as<toml::table>("paging");
        if (pTable == nullptr) return true;
        CPagingConfig &paging = PagingOf(config);
        if (!reader.Read(kPagingTable, *pTable, paging) || !ReadZones(reader, *pTable, config, paging)) return false;
        // Derived, not a setting: a [paging] table with only jitter_ms in it leaves the face off.
        paging.bEnabled = !paging.zones.empty();
        return true;
    }

    // Zones and the jitter apply at a reload (the face opens its zones
    // again); the face itself comes and goes with a restart.
    void KeepRunning(const CGatewayConfig &running, CGatewayConfig &next,
                     std::vector<std::string> &restartNeeded) const override
    {
        const CPagingConfig &was = PagingOf(running);
        CPagingConfig &paging = PagingOf(next);
        // Going from no zone to one, or from some to none, flips bEnabled: the restart is noted
        // and the running values, jitter included, replace the new ones. Going from two zones to
        // three leaves it true on both sides, so the new list stays in next.
        if (was.bEnabled != paging.bEnabled) {
            NoteRestart("paging", restartNeeded);
            paging = was;
        }
    }
};

// Defined before the registration that uses it, because objects of one source file are constructed
// from top to bottom.
const CPagingSettingsPart kPagingSettings;
const CRegisterSettings kRegisterPaging(kPagingSettings);

}  // namespace

// Numbers without an initialiser in the struct get their first value here, nIdleMs 1000 from its
// row for example. The priority is set by hand because its row has no default to apply.
CPagingZone::CPagingZone()
{
    ApplyDefaults(kZoneTable, *this);
    nPriority = 0;
}

CPagingConfig::CPagingConfig()
{
    ApplyDefaults(kPagingTable, *this);
}

const CPagingConfig &PagingOf(const CGatewayConfig &config)
{
    return config.faces.Get<CPagingConfig>();
}

CPagingConfig &PagingOf(CGatewayConfig &config)
{
    return config.faces.Edit<CPagingConfig>();
}

// The outputs are written only on success. The error text is set in advance and has a meaning only
// when false is returned.
bool ParseGroupAddress(const std::string &strText, std::string &strGroup, uint32_t &nPort, std::string &strError)
{
    strError = "address must be a multicast group and a port: \"239.1.1.1:5004\" or \"[ff05::1]:5004\"";
    // The last colon separates the port, since an IPv6 group has colons of its own:
    // "[ff05::1]:5004" splits into "[ff05::1]" and "5004", and the brackets then come off. A text
    // without a colon, or with nothing before it, is refused.
    const size_t nColon = strText.rfind(':');
    if (nColon == std::string::npos || nColon == 0) return false;
    std::string strHost = strText.substr(0, nColon);
    if (strHost.size() >= 2 && strHost.front() == '[' && strHost.back() == ']')
        strHost = strHost.substr(1, strHost.size() - 2);
    unsigned long nValue = 0;
    if (!ParsePort(strText.substr(nColon + 1), nValue) || nValue == 0 || !IsMulticastAddress(strHost)) return false;
    strGroup = strHost;
    nPort = static_cast<uint32_t>(nValue);
    return true;
}

}  // namespace vsagw
