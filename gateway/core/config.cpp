/*
 * Turns the gateway's TOML text into a CGatewayConfig and decides what a reload may change in it.
 * Rows in constant tables tie each key to a field, its limits, default and help, and the same rows
 * serve for defaults, reading, describing and comparing. LoadConfig reads the bytes and
 * ParseConfig parses them, refuses names that no registered part has described, then lets each
 * part read its own tables. The core's part takes [gateway], then the devices, then the groups,
 * since a group is checked against devices already read. On a reload, KeepRunning writes running
 * values over the new configuration where a change needs a restart.
 */
#include "config.h"

#include <algorithm>
#include <map>

#include "fetch.h"
#include "loudness.h"
#include "readfile.h"
#include "volume.h"

namespace vsagw {

namespace {

// Short names for the reload column of the rows: whether a reload takes the new value or leaves it
// to a restart.
constexpr SettingReload kApplies = SettingReload::Applies;
constexpr SettingReload kRestart = SettingReload::Restart;
using C = CCoreConfig;

// [gateway], the keys the devices' workers take. The worker processes get
// their time-out at the start: a reload leaves it to a restart.
using W = CWorkerSettings;
// The three numbers of an integer row are lowest, highest and default, in that order. The default
// may lie outside the limits: max_playing below has limits 1 to 100000 and default 0.
const CSetting<W> kWorkerRows[] = {
    IntegerSetting<W>("timeout_ms", &W::nTimeoutMs, 3000, 30000, 5000, kRestart,
                      "the library's network time-out, one value for all devices"),
    IntegerSetting<W>("lead_ms", &W::nLeadMs, 0, 10000, 200, kApplies,
                      "audio is paced at playback speed, this far ahead; a job is done when its audio has played"),
    IntegerSetting<W>("max_queue", &W::nMaxQueue, 1, 100000, 16, kApplies,
                      "jobs waiting behind the current one on a device; more are refused with 429"),
    IntegerSetting<W>("group_wait_ms", &W::nGroupWaitMs, 0, 30000, 300, kApplies,
                      "how long a group's members that are logged in wait for the others after the first one"),
    IntegerSetting<W>("probe_interval_s", &W::nProbeIntervalS, 0, 86400, 60, kApplies,
                      "how often an idle device's audio port is probed; 0: never"),
};
// Shares the section name "gateway" with kGatewayTable, so each of the two sees keys in [gateway]
// that belong to the other. Unknown keys are therefore looked for in OnlyKnownTables, over the
// rows of both together.
constexpr CSettingsTable<W> kWorkerTable = SettingsTable("gateway", false, kWorkerRows);

// [gateway], the core's other keys. The library instances, the decode
// threads and the chimes are set up at the start.
const CSetting<C> kGatewayRows[] = {
    IntegerSetting<C>("max_upload_mb", &C::nMaxUploadMb, 1, 4096, 50, kApplies,
                      "a larger request body (or fetched file) is refused with 413"),
    IntegerSetting<C>("max_talk_s", &C::nMaxTalkS, 1, 86400, 300, kApplies, "a talk that lasts longer is ended"),
    IntegerSetting<C>("talk_idle_s", &C::nTalkIdleS, 1, 3600, 30, kApplies,
                      "a talk that sends no audio this long is ended"),
    IntegerSetting<C>("max_playing", &C::nMaxPlaying, 1, 100000, 0, kRestart,
                      "devices that play at once; 0 (the default): every configured device"),
    IntegerSetting<C>("max_clip_s", &C::nMaxClipS, 1, 86400, 900, kApplies,
                      "longer audio is refused with 413 while it decodes"),
    IntegerSetting<C>("max_queued_mb", &C::nMaxQueuedMb, 1, 1048576, 256, kApplies,
                      "decoded audio held over every queue; a job beyond it is answered 503"),
    IntegerSetting<C>("decode_threads", &C::nDecodeThreads, 1, 64, 2, kRestart, "threads that decode uploads"),
    IntegerSetting<C>("decode_waiting", &C::nDecodeWaiting, 0, 10000, 64, kRestart,
                      "uploads waiting for a decode thread once every thread is busy; one more is answered 503"),
    IntegerSetting<C>("decode_share_percent", &C::nDecodeSharePercent, 1, 100, 50, kApplies,
                      "the share of decode_threads and of decode_waiting one caller may hold; one more is answered "
                      "503"),
    IntegerSetting<C>("max_decode_msamples", &C::nMaxDecodeMsamples, 1, 100000, 100, kApplies,
                      "millions of source samples (rate x channels x seconds) one upload may decode; more is refused "
                      "with 413"),
    ListSetting<C>("fetch_allow", &C::fetchAllow, IsFetchPrefix,
                   "an http:// or https:// URL prefix without query, e.g. \"https://ha.lan:8123/api/tts_proxy/\"",
                   kApplies, "URL prefixes the gateway may fetch audio from; none: play by URL is off"),
    IntegerSetting<C>("fetch_timeout_s", &C::nFetchTimeoutS, 1, 3600, 20, kApplies,
                      "a fetch, redirects included, ends failed after this long"),
    IntegerSetting<C>("fetch_max_header_kb", &C::nFetchMaxHeaderKb, 1, 1024, 16, kApplies,
                      "a fetch ends failed at once when the server's status line and headers, one chunk's size "
                      "line with its extensions, or its trailers are longer"),
    PathSetting<C>("chime_file", &C::strChimeFile, kRestart,
                   "an audio file played before each say, and before a play with ?chime=true"),
    NumberSetting<C>("loudness_lufs", &C::dSayLoudnessLufs, vsatool::kMinTargetLufs, vsatool::kMaxTargetLufs, -16,
                     kApplies, "the integrated loudness (LUFS) say brings its speech to"),
};
constexpr CSettingsTable<C> kGatewayTable = SettingsTable("gateway", false, kGatewayRows);

// Checks every name and drops repeats, keeping the first place of each: ["a", "b", "a"] gives a,
// b. value_exact does no conversion, so a number in the array is refused. GroupsNameNoDevice later
// dereferences the same nodes unchecked and relies on this having passed.
bool ReadDeviceGroups(CConfigReader &reader, const toml::node &node, CDeviceConfig &device)
{
    const toml::array *pArray = node.as_array();
    if (pArray == nullptr) return reader.FailAt(node, "groups must be an array of names");
    for (const toml::node &item : *pArray) {
        const auto value = item.value_exact<std::string>();
        if (!value || !IsValidName(*value)) return reader.FailAt(item, "a group name is 1 to 64 of A-Z a-z 0-9 . _ -");
        if (std::find(device.groups.begin(), device.groups.end(), *value) == device.groups.end())
            device.groups.push_back(*value);
    }
    return true;
}

// Shown as it is by other programs (a UPnP control point's list): no control characters.
bool IsDisplayName(const std::string &strName)
{
    // The limit counts bytes, not characters: an accented letter of two bytes in UTF-8 uses two of
    // the 64.
    if (strName.empty() || strName.size() > 64) return false;
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // hence below 0x20, and accented names would be refused.
    for (const char c : strName)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// A reload compares the devices one by one (the registry), not through these rows.
using D = CDeviceConfig;
// AddDevice dereferences the table's "name" node without a check, which holds because the row is
// Required.
const CSetting<D> kDeviceRows[] = {
    Required(TextSetting<D>("name", &D::strName, "", kApplies, "the name used in the API, unique", IsValidName,
                            "a device name is 1 to 64 of A-Z a-z 0-9 . _ -")),
    Required(TextSetting<D>("host", &D::strHost, "", kApplies, "the device's address")),
    Required(TextSetting<D>("user", &D::strUser, "", kApplies, "the user ID for the device's login")),
    Required(IntegerSetting<D>("port", &D::nPort, 1, 65535, 0, kApplies, "the device's audio port")),
    SecretSetting<D>("password_file", &D::strPassword, nullptr, kApplies,
                     "the password is the file's first line; passwords come only from files"),
    CustomSetting<D, CFields<&D::groups>>("groups", "array of names", ReadDeviceGroups, "the groups the device is in"),
    IntegerSetting<D>("volume", &D::nVolume, 0, kMaxVolume, kMaxVolume, kApplies,
                      "the device's volume at the start (0 to 100, a share of the amplitude); it then keeps the "
                      "value the API sets, across reloads, until this value changes in the file"),
    TextSetting<D>("display_name", &D::strDisplayName, "", kApplies,
                   "the name people see, such as a media renderer's; default: name", IsDisplayName,
                   "display_name is 1 to 64 printable characters"),
};
// The true marks an array of tables, [[device]], where [gateway] above is a single table.
constexpr CSettingsTable<D> kDeviceTable = SettingsTable("device", true, kDeviceRows);

// The chimes are decoded at the start: a reload leaves them to a restart,
// named as chime_file, and takes the volumes.
using G = CGroupConfig;
// These rows do not go through KeepRestartOnly, so the restart rule of chime_file is carried out
// by hand in KeepGroupChimes. As with devices, "name" must stay Required because AddGroup
// dereferences its node.
const CSetting<G> kGroupRows[] = {
    Required(TextSetting<G>("name", &G::strName, "", kApplies, "a group some [[device]] is in")),
    PathSetting<G>("chime_file", &G::strChimeFile, kRestart,
                   "the chime played before a say or a ?chime=true play on this group, instead of the gateway's"),
    IntegerSetting<G>("volume", &G::nVolume, 0, kMaxVolume, kMaxVolume, kApplies,
                      "the group's volume at the start (0 to 100); a job to the group plays at this times the "
                      "device's own volume; kept as for a device's"),
    TextSetting<G>("display_name", &G::strDisplayName, "", kApplies,
                   "the name people see, such as a media renderer's; default: name", IsDisplayName,
                   "display_name is 1 to 64 printable characters"),
};

// Groups without a chime are left out, so a [[group]] table with no chime_file compares equal to
// no table at all, and the order of the tables does not count.
std::map<std::string, std::string> ChimesByGroup(const std::vector<CGroupConfig> &groups)
{
    std::map<std::string, std::string> chimes;
    for (const CGroupConfig &group : groups)
        if (!group.strChimeFile.empty()) chimes[group.strName] = group.strChimeFile;
    return chimes;
}

// The running chimes stay with their groups; the new tables' volumes apply.
void KeepGroupChimes(const CGatewayConfig &running, CGatewayConfig &next, std::vector<std::string> &restartNeeded)
{
    // A copy that the loop uses up: what is left at the end belongs to groups whose table is gone
    // from the new file. Say a has x.wav and b has y.wav, and the new file gives a z.wav, adds c
    // with w.wav and drops b. Then a keeps x.wav, c gets none, and b comes back with y.wav.
    std::map<std::string, std::string> chimes = ChimesByGroup(running.groups);
    // Must come before the loop, which erases from chimes and overwrites the new file's paths;
    // compared afterwards, the change the user made would be lost.
    if (chimes != ChimesByGroup(next.groups)) NoteRestart("chime_file", restartNeeded);
    for (CGroupConfig &group : next.groups) {
        const auto it = chimes.find(group.strName);
        // A chime new in the file is cleared, not kept: until the restart ChimeFor falls back to
        // the gateway's chime for that group.
        group.strChimeFile = it == chimes.end() ? std::string() : it->second;
        if (it != chimes.end()) chimes.erase(it);
    }
    // The group's table is gone but its chime still runs, so a table is added for it with the full
    // volume and no display name, as if those keys had been left out. AddGroup's checks are not
    // applied to it.
    for (const auto &chime : chimes) next.groups.push_back({chime.first, chime.second, kMaxVolume, std::string()});
}
constexpr CSettingsTable<G> kGroupTable = SettingsTable("group", true, kGroupRows);

// Moves the device into the configuration once its name is known to be unique; the table is passed
// along so that the error can point at the line of the second use. Names are compared with case,
// so "Hall" and "hall" are two devices.
bool AddDevice(CGatewayConfig &config, CDeviceConfig &device, const toml::table &table, CConfigReader &reader)
{
    for (const CDeviceConfig &other : config.devices)
        if (other.strName == device.strName)
            return reader.FailAt(*table.get("name"), "device name '" + device.strName + "' is used twice");
    config.devices.push_back(std::move(device));
    return true;
}

// Once every device is read: no group may take a device's name, else a name
// in the API or a token's targets would stand for two things (a token for
// the group would reach the device, or one for the device the group).
bool GroupsNameNoDevice(const CGatewayConfig &config, const toml::node &devices, CConfigReader &reader)
{
    // Looks in the complete list, which is why this check cannot be made in AddDevice: the first
    // device may be in a group "b" while a device called "b" comes later in the file.
    const auto isDevice = [&config](const std::string &strName) {
        return std::any_of(config.devices.begin(), config.devices.end(),
                           [&strName](const CDeviceConfig &device) { return device.strName == strName; });
    };
    // Walks the TOML nodes again instead of config.devices, because the nodes know their place in
    // the file for the error. The unchecked as_array, as_table and value_exact rest on ReadArray
    // and ReadDeviceGroups having accepted the same nodes, so this may run only after they
    // succeed.
    for (const toml::node &item : *devices.as_array()) {
        const toml::node *pGroups = item.as_table()->get("groups");
        if (pGroups == nullptr) continue;
        for (const toml::node &group : *pGroups->as_array()) {
            const std::string strGroup = *group.value_exact<std::string>();
            if (isDevice(strGroup))
                return reader.FailAt(
                    group, "group '" + strGroup + "' has a device's name; a name is a device's or a group's, not both");
        }
    }
    return true;
}

// Each [[group]] names a group some device is in, once.
bool AddGroup(CGatewayConfig &config, CGroupConfig &group, const toml::table &table, CConfigReader &reader)
{
    // Taken before the checks because both errors point at the name's line.
    const toml::node &name = *table.get("name");
    const auto inGroup = [&group](const CDeviceConfig &device) {
        return std::find(device.groups.begin(), device.groups.end(), group.strName) != device.groups.end();
    };
    // With no devices none_of is true, so any [[group]] is then refused. Devices must have been
    // read before the first group, else every group would fail here.
    if (std::none_of(config.devices.begin(), config.devices.end(), inGroup))
        return reader.FailAt(name, "no [[device]] is in group '" + group.strName + "'");
    for (const CGroupConfig &other : config.groups)
        if (other.strName == group.strName)
            return reader.FailAt(name, "group '" + group.strName + "' has two [[group]] tables");
    config.groups.push_back(std::move(group));
    return true;
}

class CCoreSettingsPart final : public CSettingsPart {
public:
    int Order() const override { return 0; }

    // OnlyKnownTables judges the file by these descriptions: a table left out here would have its
    // keys refused as unknown, even if Read handles them.
    void Describe(std::vector<CSettingInfo> &infos) const override
    {
        DescribeSettings(kWorkerTable, infos);
        DescribeSettings(kGatewayTable, infos);
        DescribeSettings(kDeviceTable, infos);
        DescribeSettings(kGroupTable, infos);
    }

    // The order of reading is set here and not by the file: a [[group]] written above the
    // [[device]] tables is still checked against all of them. Tables that are absent leave the
    // defaults from the constructors and empty lists. A failure stops at once and may leave config
    // partly filled.
    bool Read(CConfigReader &reader, const toml::table &root, CGatewayConfig &config) const override
    {
        if (const toml::table *pGateway = root.get_as<toml::table>("gateway"))
            if (!reader.Read(kWorkerTable, *pGateway, static_cast<CWorkerSettings &>(config)) ||
                !reader.Read(kGatewayTable, *pGateway, static_cast<CCoreConfig &>(config)))
                return false;
        // Fetched as a plain node, whatever its type, so that a "device" which is no array reaches
        // ReadArray instead of being passed over. The || keeps GroupsNameNoDevice from running on
        // nodes that ReadArray refused.
        if (const toml::node *pDevices = root.get("device"))
            if (!reader.ReadArray(
                    kDeviceTable, *pDevices,
                    [&](D &device, const toml::table &table) { return AddDevice(config, device, table, reader); }) ||
                !GroupsNameNoDevice(config, *pDevices, reader))
                return false;
        if (const toml::node *pGroups = root.get("group"))
            return reader.ReadArray(kGroupTable, *pGroups, [&](G &group, const toml::table &table) {
                return AddGroup(config, group, table, reader);
            });
        return true;
    }

    // Changes next in place and adds the keys that wait for a restart to restartNeeded. The casts
    // give each table the base its rows point into. Devices are left as the new file has them.
    void KeepRunning(const CGatewayConfig &running, CGatewayConfig &next,
                     std::vector<std::string> &restartNeeded) const override
    {
        KeepRestartOnly(kWorkerTable, static_cast<const CWorkerSettings &>(running),
                        static_cast<CWorkerSettings &>(next), restartNeeded);
        KeepRestartOnly(kGatewayTable, static_cast<const CCoreConfig &>(running), static_cast<CCoreConfig &>(next),
                        restartNeeded);
        KeepGroupChimes(running, next, restartNeeded);
    }
};

// Defined before kRegisterCore on purpose: objects of one source file are built in the order they
// are defined, so the part exists by the time it is registered.
const CCoreSettingsPart kCoreSettings;
const CRegisterSettings kRegisterCore(kCoreSettings);

// A table's keys and the arrays of tables nested in it: [[sip.account]] is "account" of [sip].
std::vector<std::string> WithNested(const std::vector<CSettingInfo> &infos, const std::string &strName,
                                    std::vector<std::string> keys)
{
    // With strName "sip", strStart is "[sip." (5 characters). The section "[sip.account]" has 13,
    // so 13 - 5 - 1 = 7 characters are taken: "account". A nested table with several rows adds its
    // name once for each, which does no harm in a list used to look names up.
    const std::string strStart = "[" + strName + ".";
    for (const CSettingInfo &info : infos)
        if (info.strSection.rfind(strStart, 0) == 0 && info.strSection.back() == ']')
            keys.push_back(info.strSection.substr(strStart.size(), info.strSection.size() - strStart.size() - 1));
    return keys;
}

// Every table and key of the file is some part's.
bool OnlyKnownTables(CConfigReader &reader, const toml::table &root)
{
    // Works in two passes: first every top-level name must be known, then the keys within each
    // single table. A misspelt table is thus reported before a misspelt key, wherever each stands.
    const std::vector<CSettingInfo> infos = AllSettings();
    const auto inSection = [&infos](const std::string &strSection) {
        std::vector<std::string> keys;
        for (const CSettingInfo &info : infos)
            if (info.strSection == strSection) keys.push_back(info.strKey);
        return keys;
    };
    for (const auto &entry : root) {
        // A section is described under its bare name when it is a single table ("gateway") and in
        // brackets when it is an array of tables ("[device]"), so both spellings are tried. A key
        // written outside any table, such as a stray volume = 5, matches neither and is refused
        // here.
        const std::string strName(entry.first.str());
        const bool bTable = !inSection(strName).empty();
        if (!bTable && inSection("[" + strName + "]").empty())
            return reader.Fail(entry.first.source(), "unknown table or key '" + strName + "'");
    }
    for (const auto &entry : root) {
        const std::string strName(entry.first.str());
        const std::vector<std::string> keys = inSection(strName);
        if (keys.empty()) continue;  // an array of tables: its part checks each one
        // Guards the as_table dereference below, and also Read, where get_as gives null for a
        // "gateway" that is no table and would pass over it silently.
        if (!entry.second.is_table())
            return reader.FailAt(entry.second, strName + " must be a table: [" + strName + "]");
        if (!reader.OnlyKnownKeys(*entry.second.as_table(), WithNested(infos, strName, keys), "[" + strName + "]"))
            return false;
    }
    return true;
}

}  // namespace

// The numeric fields have no initialisers in the header, so their defaults come from the rows
// alone: a field added without a row would be left uninitialised.
CWorkerSettings::CWorkerSettings()
{
    ApplyDefaults(kWorkerTable, *this);
}

// Compares by rows, so a new key is covered as soon as it has its row.
bool SameWorkerSettings(const CWorkerSettings &a, const CWorkerSettings &b)
{
    return SameSettings(kWorkerTable, a, b);
}

// The base constructor has already filled the worker fields from their own table; this adds the
// rest. The device and group lists have no rows here and start empty.
CCoreConfig::CCoreConfig()
{
    ApplyDefaults(kGatewayTable, *this);
}

// With 3 devices, max_playing 0 gives 3, 2 gives 2 and 8 gives 3; without devices the result is 0.
int CCoreConfig::PlayingAtOnce() const
{
    const size_t nDevices = devices.size();
    return static_cast<int>(nMaxPlaying == 0 ? nDevices : std::min<size_t>(nMaxPlaying, nDevices));
}

// An empty strGroup matches no table, since AddGroup accepts only names some device lists and
// those are never empty. The result refers into this configuration, so it must not outlive it or a
// change to its groups.
const std::string &CCoreConfig::ChimeFor(const std::string &strGroup) const
{
    for (const CGroupConfig &group : groups)
        if (group.strName == strGroup && !group.strChimeFile.empty()) return group.strChimeFile;
    return strChimeFile;
}

// Spelled out as ASCII ranges so that the locale has no say; bytes of non-ASCII letters are
// refused.
bool IsValidName(const std::string &strName)
{
    if (strName.empty() || strName.size() > 64) return false;
    for (const char c : strName) {
        const bool bOk = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
        if (!bOk) return false;
    }
    return true;
}

// Checks length and characters, not the form of the labels. A dotted IPv4 address passes, while
// "host:80" and IPv6 addresses fail on the colon; unlike in IsValidName, '_' is refused.
bool IsServerName(const std::string &strName)
{
    if (strName.empty() || strName.size() > 253) return false;
    for (const char c : strName) {
        const bool bOk =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!bOk) return false;
    }
    return true;
}

// The limit of five digits comes before std::stoul, so the conversion cannot overflow and throw:
// the largest value it sees is 99999. Port 0 is accepted. For 65536 to 99999 the result is false
// but nPort has been written, so it counts only on true.
bool ParsePort(const std::string &strText, unsigned long &nPort)
{
    if (strText.empty() || strText.size() > 5 || strText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    nPort = std::stoul(strText);
    return nPort <= 65535;
}

// Expects a fresh config: devices and groups are appended, so reading the same file twice into one
// object would fail on a device name used twice.
bool ParseConfig(const std::string &strText, const std::string &strPath, CGatewayConfig &config, std::string &strError)
{
    CConfigReader reader(strPath, strError);
    toml::table root;
    try {
        root = toml::parse(strText, strPath);
    } catch (const toml::parse_error &error) {
        return reader.Fail(error.source(), std::string(error.description()));
    }
    // Runs before any part reads, since the parts look up just the names they know and would pass
    // over a misspelt one without a word.
    if (!OnlyKnownTables(reader, root)) return false;
    for (const CSettingsPart *pPart : SettingsParts())
        if (!pPart->Read(reader, root, config)) return false;
    return true;
}

// Stops at the first part that refuses, with that part's reason in strError. ParseConfig does not
// call this, so a configuration that loads has not yet been held against these rules.
bool ConfigAllowed(const CGatewayConfig &config, std::string &strError)
{
    for (const CSettingsPart *pPart : SettingsParts())
        if (!pPart->Allowed(config, strError)) return false;
    return true;
}

// The limit is 4 << 20 bytes, 4 MiB. A failed read returns before any parsing and leaves config
// untouched, whereas a failure in ParseConfig may leave it half filled.
bool LoadConfig(const std::string &strPath, CGatewayConfig &config, std::string &strError)
{
    // Far beyond any real configuration: a path to a device or a huge file is refused whole.
    static const size_t kMaxConfigBytes = 4u << 20;
    std::string strText;
    if (!vsatool::ReadWholeFile("configuration", strPath, kMaxConfigBytes, strText, strError)) return false;
    return ParseConfig(strText, strPath, config, strError);
}

}  // namespace vsagw
