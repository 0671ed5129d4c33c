/*
 * Turns the gateway's TOML configuration text into a CGatewayConfig, refusing the first problem it
 * meets with a message that names the file and, where known, the line. LoadConfig reads the file
 * and hands the text to ParseConfig, which passes each top-level table to its own Read function;
 * these share one CConfigReader, which does the typed lookups and writes the message. The tables
 * are read in a fixed order, because tokens and groups are checked against the devices already
 * stored. Values go straight into the caller's config, so after a false result it may be partly
 * filled. ListenAllowed is a separate check that loading does not make.
 */
#include "config.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "fetch.h"
#include "loudness.h"
#include "toolcommon.h"

namespace vsagw {

namespace {

// A key must stand here or in kMoreGatewayKeys as well as be read by one of the functions below: a
// key that is read but not listed is refused as unknown, and one that is listed but not read is
// accepted without effect.
const char *const kGatewayKeys[] = {"listen",          "token_file",        "timeout_ms",     "max_upload_mb",
                                    "lead_ms",         "tls_cert",          "tls_key",        "max_queue",
                                    "max_connections", "header_timeout_ms", "body_timeout_ms"};
const char *const kDeviceKeys[] = {"name", "host", "port", "user", "password_file", "groups"};

// The [gateway] keys of the worker processes, a group's start, the service's
// limits and what a client may hold.
const char *const kMoreGatewayKeys[] = {"max_playing",
                                        "group_wait_ms",
                                        "probe_interval_s",
                                        "max_talk_s",
                                        "talk_idle_s",
                                        "max_clip_s",
                                        "decode_threads",
                                        "decode_waiting",
                                        "allowed_origins",
                                        "server_names",
                                        "max_connections_per_client",
                                        "reserved_connections",
                                        "talk_unread_max",
                                        "talk_close_wait_s",
                                        "wrong_token_limit",
                                        "wrong_token_window_s",
                                        "fetch_allow",
                                        "fetch_timeout_s",
                                        "chime_file",
                                        "loudness_lufs",
                                        "tls_listen"};

// Stream formatting drops trailing zeros, so a limit of -16 shows as "-16" in a message where
// std::to_string would give "-16.000000".
std::string ShortNumber(double dValue)
{
    std::ostringstream text;
    text << dValue;
    return text.str();
}

// Reads one table's values, turning every problem into "FILE:LINE: reason".
class CConfigReader {
public:
    // Both arguments are kept as references, so the path and the error string must outlive the
    // reader.
    CConfigReader(const std::string &strPath, std::string &strError) : m_strPath(strPath), m_strError(strError) {}

    // Returns false in every case, so that a caller can write "return reader.Fail(...)" and set
    // the message and the result in one step.
    bool Fail(const toml::source_region &where, const std::string &strReason)
    {
        m_strError = m_strPath + (where.begin.line > 0 ? ":" + std::to_string(where.begin.line) : std::string()) +
                     ": " + strReason;
        return false;
    }

    bool FailAt(const toml::node &node, const std::string &strReason) { return Fail(node.source(), strReason); }

    // pMoreKeys: a second list of keys allowed in the same table.
    bool OnlyKnownKeys(const toml::table &table, const char *const *pKeys, size_t nKeys, const std::string &strWhere,
                       const char *const *pMoreKeys = nullptr, size_t nMoreKeys = 0)
    {
        // A misspelt optional key would otherwise go unnoticed and leave its default in force, so
        // each key of the table has to match one of the two lists exactly, case included.
        for (const auto &entry : table) {
            bool bKnown = false;
            for (size_t i = 0; i < nKeys; ++i) bKnown = bKnown || entry.first.str() == pKeys[i];
            for (size_t i = 0; i < nMoreKeys; ++i) bKnown = bKnown || entry.first.str() == pMoreKeys[i];
            if (!bKnown)
                return Fail(entry.first.source(),
                            "unknown key '" + std::string(entry.first.str()) + "' in " + strWhere);
        }
        return true;
    }

    // A number, whole or not, within dMin..dMax.
    bool Number(const toml::table &table, const char *szKey, double dMin, double dMax, double &dValue)
    {
        const toml::node *pNode = table.get(szKey);
        // An absent key is no error and leaves dValue as it was, so the default is whatever the
        // caller's field already holds.
        if (pNode == nullptr) return true;
        // value<double> also takes a TOML integer, so both -16 and -16.5 are accepted.
        const auto value = pNode->value<double>();
        // The range test is written as a negated "inside" test because TOML allows nan: a
        // comparison with nan is false, so nan is refused here, while "less than dMin or greater
        // than dMax" would let it through.
        if (!value || !(*value >= dMin && *value <= dMax))
            return FailAt(*pNode, std::string(szKey) + " must be a number from " + ShortNumber(dMin) + " to " +
                                      ShortNumber(dMax));
        dValue = *value;
        return true;
    }

    // Like Number, an absent key succeeds and keeps the old value; a key that must be given has to
    // be looked for by the caller first, as ReadDevice does for port.
    bool Integer(const toml::table &table, const char *szKey, long long nMin, long long nMax, uint32_t &nValue)
    {
        const toml::node *pNode = table.get(szKey);
        if (pNode == nullptr) return true;
        // value_exact does no conversion, so 5.0 and "5" are refused where 5 is accepted.
        const auto value = pNode->value_exact<int64_t>();
        if (!value || *value < nMin || *value > nMax)
            return FailAt(*pNode, std::string(szKey) + " must be a whole number from " + std::to_string(nMin) + " to " +
                                      std::to_string(nMax));
        // The cast loses nothing as long as callers pass limits within 0 to 4294967295; the
        // largest used here is 3600000.
        nValue = static_cast<uint32_t>(*value);
        return true;
    }

    // A text value; bRequired makes a missing one an error at the table's line.
    bool Text(const toml::table &table, const char *szKey, bool bRequired, std::string &strValue)
    {
        const toml::node *pNode = table.get(szKey);
        if (pNode == nullptr) return bRequired ? Fail(table.source(), std::string(szKey) + " is required") : true;
        const auto value = pNode->value_exact<std::string>();
        // An empty string is refused, so a caller that starts with an empty strValue can take a
        // still empty result to mean that the key is absent. The checks of tls_listen, listen and
        // ca_file below rely on this.
        if (!value || value->empty()) return FailAt(*pNode, std::string(szKey) + " must be a non-empty string");
        strValue = *value;
        return true;
    }

    // The first line of the file a key names, relative to the configuration's folder.
    bool SecretFromFile(const toml::table &table, const char *szKey, std::string &strSecret, bool &bPresent)
    {
        std::string strFile;
        bPresent = false;
        // bPresent tells "no such key" from "file read, but the secret is empty". Both return
        // true, and callers that cannot accept an empty secret test for it themselves.
        if (!Text(table, szKey, false, strFile)) return false;
        if (strFile.empty()) return true;
        std::string strReason;
        // The message points at the key that names the file, since the trouble lies in that other
        // file and has no line in the configuration.
        if (!vsatool::ReadSecret(Resolve(strFile), nullptr, strSecret, strReason))
            return FailAt(*table.get(szKey), strReason);
        bPresent = true;
        return true;
    }

    // With the configuration at "/etc/gw/gateway.toml", "token" becomes "/etc/gw/token" and
    // "/run/token" stays as it is. If the configuration's own path has no slash, the name is
    // returned unchanged and so is relative to the working directory.
    std::string Resolve(const std::string &strFile) const
    {
        // Empty stays empty, which lets callers resolve an optional path without asking whether it
        // was set; otherwise an unset chime_file would turn into the name of the folder.
        if (strFile.empty() || strFile[0] == '/') return strFile;
        const size_t nSlash = m_strPath.find_last_of('/');
        return nSlash == std::string::npos ? strFile : m_strPath.substr(0, nSlash + 1) + strFile;
    }

private:
    const std::string &m_strPath;
    std::string &m_strError;
};

// ---- worker processes ----
bool ReadWorkerSettings(CConfigReader &reader, const toml::table &table, CGatewayConfig &config)
{
    // The least value a file can give is 1; PlayingAtOnce treats 0 as no limit of its own, which
    // can therefore only come from the field's initial value.
    return reader.Integer(table, "max_playing", 1, 100000, config.nMaxPlaying);
}
// ---- end of worker processes ----

// ---- hostile clients ----
// A list of non-empty strings; each must pass bValid, else the reason names what it must be.
bool ReadTextList(CConfigReader &reader, const toml::table &table, const char *szKey,
                  bool (*bValid)(const std::string &), const char *szWhat, std::vector<std::string> &values)
{
    const toml::node *pNode = table.get(szKey);
    if (pNode == nullptr) return true;
    const toml::array *pArray = pNode->as_array();
    if (pArray == nullptr) return reader.FailAt(*pNode, std::string(szKey) + " must be an array of strings");
    for (const toml::node &item : *pArray) {
        const auto value = item.value_exact<std::string>();
        if (!value || !bValid(*value))
            return reader.FailAt(item, std::string(szKey) + ": each entry must be " + szWhat);
        // Entries are appended to what the list already holds, and an empty array is accepted and
        // adds nothing.
        values.push_back(*value);
    }
    return true;
}

// The && chain stops at the first failure, so strError keeps the reason of the first bad key. The
// other settings functions are built the same way.
bool ReadClientLimits(CConfigReader &reader, const toml::table &table, CGatewayConfig &config)
{
    return reader.Integer(table, "max_clip_s", 1, 86400, config.nMaxClipS) &&
           reader.Integer(table, "decode_threads", 1, 64, config.nDecodeThreads) &&
           reader.Integer(table, "decode_waiting", 0, 10000, config.nDecodeWaiting) &&
           reader.Integer(table, "max_connections_per_client", 1, 100000, config.nMaxConnectionsPerClient) &&
           ReadTextList(reader, table, "allowed_origins", IsOriginText, "an origin such as \"https://ha.example:8123\"",
                        config.allowedOrigins) &&
           ReadTextList(reader, table, "server_names", IsServerName, "a host name such as \"gateway.lan\"",
                        config.serverNames);
}
// ---- end of hostile clients ----

// ---- two listeners ----
bool ReadTlsListen(CConfigReader &reader, const toml::table &table, CGatewayConfig &config)
{
    // Needs listen, tls_cert and tls_key to be in config already, which is why ReadGateway calls
    // it last.
    std::string strListen;
    if (!reader.Text(table, "tls_listen", false, strListen)) return false;
    if (strListen.empty()) return true;
    const toml::node &node = *table.get("tls_listen");
    std::string strReason;
    if (!ParseListen(strListen, config.strTlsListenHost, config.nTlsListenPort, strReason))
        return reader.FailAt(node, "tls_" + strReason);
    if (!config.HasTls()) return reader.FailAt(node, "tls_listen needs tls_cert and tls_key");
    const bool bSame = config.strTlsListenHost == config.strListenHost && config.nTlsListenPort == config.nListenPort;
    if (bSame && config.nListenPort != 0)
        return reader.FailAt(node, "tls_listen and listen name the same address; give each its own port");
    // Set only after all checks have passed; Listeners looks at this flag and not at the host.
    config.bHasTlsListen = true;
    return true;
}
// ---- end of two listeners ----

// ---- mqtt ----
const char *const kMqttKeys[] = {"url",        "ca_file", "username",         "password_file",
                                 "gateway_id", "prefix",  "discovery_prefix", "qos"};

// Stricter than IsValidName: the dot is not allowed here. GatewayIdFromHostName must keep to the
// same characters and length, because its result is not checked again.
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
    // The length counts bytes, not characters, so a prefix with multi-byte UTF-8 letters reaches
    // 128 sooner.
    if (strPrefix.empty() || strPrefix.size() > 128 || strPrefix.front() == '$') return false;
    // "/a", "a/" and "a//b" each contain an empty level, and these three tests cover the start,
    // the end and the middle.
    if (strPrefix.front() == '/' || strPrefix.back() == '/' || strPrefix.find("//") != std::string::npos) return false;
    for (const char c : strPrefix)
        if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

bool ReadMqttTopics(CConfigReader &reader, const toml::table &table, CMqttConfig &mqtt)
{
    if (!reader.Text(table, "prefix", false, mqtt.strPrefix)) return false;
    if (!IsTopicPrefix(mqtt.strPrefix))
        return reader.FailAt(*table.get("prefix"),
                             "prefix must be topic levels such as \"vexan\", no + # or empty level");
    // Read by hand instead of through Text, because Text refuses an empty string and here "" is a
    // valid choice meaning no discovery prefix. An absent key keeps the value already in mqtt.
    if (const toml::node *pNode = table.get("discovery_prefix")) {
        const auto value = pNode->value_exact<std::string>();
        if (!value || (!value->empty() && !IsTopicPrefix(*value)))
            return reader.FailAt(*pNode,
                                 "discovery_prefix must be topic levels such as \"homeassistant\", or \"\" for none");
        mqtt.strDiscoveryPrefix = *value;
    }
    if (!reader.Text(table, "gateway_id", false, mqtt.strGatewayId)) return false;
    // An id given in the file is checked and refused if wrong, whereas one derived from the host
    // name is made to fit, so a host called "pi.lan" works without a setting and becomes "pi_lan".
    if (mqtt.strGatewayId.empty())
        mqtt.strGatewayId = GatewayIdFromHostName(boost::asio::ip::host_name());
    else if (!IsGatewayId(mqtt.strGatewayId))
        return reader.FailAt(*table.get("gateway_id"), "gateway_id is 1 to 64 of A-Z a-z 0-9 _ -");
    return true;
}

bool ReadMqtt(CConfigReader &reader, const toml::table &table, CMqttConfig &mqtt)
{
    if (!reader.OnlyKnownKeys(table, kMqttKeys, std::size(kMqttKeys), "[mqtt]")) return false;
    std::string strUrl;
    if (!reader.Text(table, "url", true, strUrl)) return false;
    std::string strReason;
    // Comes before ca_file because it sets bTls, which the ca_file check needs.
    if (!ParseMqttUrl(strUrl, mqtt, strReason)) return reader.FailAt(*table.get("url"), strReason);
    if (!reader.Text(table, "ca_file", false, mqtt.strCaFile)) return false;
    if (!mqtt.strCaFile.empty() && !mqtt.bTls)
        return reader.FailAt(*table.get("ca_file"), "ca_file goes with an mqtts:// url");
    mqtt.strCaFile = reader.Resolve(mqtt.strCaFile);
    if (!reader.Text(table, "username", false, mqtt.strUsername)) return false;
    if (!reader.SecretFromFile(table, "password_file", mqtt.strPassword, mqtt.bHasPassword)) return false;
    // Only this direction is refused: a username without a password_file is accepted.
    if (mqtt.bHasPassword && mqtt.strUsername.empty())
        return reader.FailAt(*table.get("password_file"), "password_file goes with a username");
    if (!reader.Integer(table, "qos", 0, 2, mqtt.nQos)) return false;
    if (!ReadMqttTopics(reader, table, mqtt)) return false;
    // Set last, so that a table refused half way does not leave MQTT marked as enabled.
    mqtt.bEnabled = true;
    return true;
}
// ---- end of mqtt ----

// ---- client limits as settings ----
bool ReadClientSettings(CConfigReader &reader, const toml::table &table, CGatewayConfig &config)
{
    return reader.Integer(table, "reserved_connections", 0, 10000, config.nReservedConnections) &&
           reader.Integer(table, "talk_unread_max", 1, 100000, config.nTalkUnreadMax) &&
           reader.Integer(table, "talk_close_wait_s", 1, 300, config.nTalkCloseWaitS) &&
           reader.Integer(table, "wrong_token_limit", 1, 100000, config.nWrongTokenLimit) &&
           reader.Integer(table, "wrong_token_window_s", 1, 86400, config.nWrongTokenWindowS);
}
// ---- end of client limits as settings ----

// ---- scoped tokens ----
const char *const kTokenKeys[] = {"name", "file", "allow", "targets"};

// Combines the listed words into one bit mask, so order and repetition do not matter: ["play",
// "stop", "play"] gives kRightPlay | kRightStop.
bool ReadRights(CConfigReader &reader, const toml::table &table, CTokenConfig &token)
{
    const toml::node *pNode = table.get("allow");
    if (pNode == nullptr) return reader.Fail(table.source(), "allow is required");
    const toml::array *pArray = pNode->as_array();
    if (pArray == nullptr || pArray->empty())
        return reader.FailAt(*pNode, "allow must be a non-empty array of read, play, say, talk, stop, admin");
    for (const toml::node &item : *pArray) {
        const auto value = item.value_exact<std::string>();
        // An entry that is not a string is given 0, the value TokenRightFromName returns for an
        // unknown word, so one test below catches both.
        const unsigned nRight = value ? TokenRightFromName(*value) : 0;
        if (nRight == 0) return reader.FailAt(item, "allow: each entry is one of read, play, say, talk, stop, admin");
        token.nRights |= nRight;
    }
    return true;
}

bool ReadToken(CConfigReader &reader, const toml::table &table, CTokenConfig &token)
{
    if (!reader.OnlyKnownKeys(table, kTokenKeys, std::size(kTokenKeys), "[[token]]")) return false;
    if (!reader.Text(table, "name", true, token.strName)) return false;
    // kFullTokenName is reserved so that a [[token]] cannot go by that name.
    if (!IsValidName(token.strName) || token.strName == kFullTokenName)
        return reader.FailAt(*table.get("name"),
                             std::string("a token name is 1 to 64 of A-Z a-z 0-9 . _ -, not ") + kFullTokenName);
    // SecretFromFile takes a missing key as fine, so a required one has to be tested for here. The
    // error then points at the table, there being no key to point at.
    if (table.get("file") == nullptr) return reader.Fail(table.source(), "file is required");
    bool bPresent = false;
    if (!reader.SecretFromFile(table, "file", token.strSecret, bPresent)) return false;
    if (token.strSecret.empty()) return reader.FailAt(*table.get("file"), "the token file's first line is empty");
    if (!ReadRights(reader, table, token)) return false;
    const toml::node *pTargets = table.get("targets");
    // Without the key, targets stays empty. An empty array is refused below, so an empty list in
    // the result can only mean that the key was left out.
    if (pTargets == nullptr) return true;
    const toml::array *pArray = pTargets->as_array();
    if (pArray == nullptr || pArray->empty())
        return reader.FailAt(*pTargets, "targets must be a non-empty array of device and group names");
    for (const toml::node &item : *pArray) {
        const auto value = item.value_exact<std::string>();
        if (!value || !IsValidName(*value)) return reader.FailAt(item, "targets: each entry is a device or group name");
        token.targets.push_back(*value);
    }
    return true;
}

// Compares names exactly, case included. Groups have no list of their own here: one exists as soon
// as a device names it, with or without a [[group]] table.
bool NamesDeviceOrGroup(const CGatewayConfig &config, const std::string &strName)
{
    for (const CDeviceConfig &device : config.devices)
        if (device.strName == strName ||
            std::find(device.groups.begin(), device.groups.end(), strName) != device.groups.end())
            return true;
    return false;
}

// After the devices: a target must name one of them or one of their groups,
// and no two tokens may share a secret (a request could not tell them apart).
bool ReadTokens(CConfigReader &reader, const toml::node &node, CGatewayConfig &config)
{
    const toml::array *pArray = node.as_array();
    if (pArray == nullptr) return reader.FailAt(node, "token must be an array of tables: [[token]]");
    for (const toml::node &item : *pArray) {
        const toml::table *pTable = item.as_table();
        if (pTable == nullptr) return reader.FailAt(item, "each [[token]] must be a table");
        CTokenConfig token;
        if (!ReadToken(reader, *pTable, token)) return false;
        // ReadToken stores one target for each array entry, in order and without dropping repeats,
        // so index i finds the same entry in the TOML array and the message can give its line.
        for (size_t i = 0; i < token.targets.size(); ++i)
            if (!NamesDeviceOrGroup(config, token.targets[i]))
                return reader.FailAt(*pTable->get("targets")->as_array()->get(i),
                                     "targets: no device or group is named " + token.targets[i]);
        // Each token is compared with those stored before it, which covers every pair once the
        // loop is done. The message names the tokens and never shows the secret.
        for (const CTokenConfig &other : config.tokens) {
            if (other.strName == token.strName)
                return reader.FailAt(*pTable->get("name"), "token name '" + token.strName + "' is used twice");
            if (other.strSecret == token.strSecret)
                return reader.FailAt(*pTable->get("file"),
                                     "token '" + token.strName + "' has the same secret as '" + other.strName + "'");
        }
        // token_file's secret is not in config.tokens and needs its own comparison; it is known by
        // now because ParseConfig reads [gateway] first.
        if (config.bHasToken && config.strToken == token.strSecret)
            return reader.FailAt(*pTable->get("file"),
                                 "token '" + token.strName + "' has the same secret as token_file");
        config.tokens.push_back(std::move(token));
    }
    return true;
}
// ---- end of scoped tokens ----

// ---- group start ----
bool ReadGroupStart(CConfigReader &reader, const toml::table &table, CGatewayConfig &config)
{
    return reader.Integer(table, "group_wait_ms", 0, 30000, config.nGroupWaitMs);
}
// ---- end of group start ----

// ---- service ----
bool ReadServiceSettings(CConfigReader &reader, const toml::table &table, CGatewayConfig &config)
{
    return reader.Integer(table, "probe_interval_s", 0, 86400, config.nProbeIntervalS) &&
           reader.Integer(table, "max_talk_s", 1, 86400, config.nMaxTalkS) &&
           reader.Integer(table, "talk_idle_s", 1, 3600, config.nTalkIdleS);
}
// ---- end of service ----

// ---- play from a URL ----
bool ReadFetchSettings(CConfigReader &reader, const toml::table &table, CGatewayConfig &config)
{
    return ReadTextList(reader, table, "fetch_allow", IsFetchPrefix,
                        "an http:// or https:// URL prefix without query, e.g. \"https://ha.lan:8123/api/tts_proxy/\"",
                        config.fetchAllow) &&
           reader.Integer(table, "fetch_timeout_s", 1, 3600, config.nFetchTimeoutS);
}
// ---- end of play from a URL ----
// ---- speech and loudness ----
const char *const kGroupKeys[] = {"name", "chime_file"};

// Both keys are optional. The limits of loudness_lufs come from the shared loudness constants, so
// the message for a value out of range follows them if they change.
bool ReadSpeechSettings(CConfigReader &reader, const toml::table &table, CGatewayConfig &config)
{
    if (!reader.Text(table, "chime_file", false, config.strChimeFile)) return false;
    config.strChimeFile = reader.Resolve(config.strChimeFile);
    return reader.Number(table, "loudness_lufs", vsatool::kMinTargetLufs, vsatool::kMaxTargetLufs,
                         config.dSayLoudnessLufs);
}

// Each [[group]] names a group some device is in, once.
bool ReadGroupTables(CConfigReader &reader, const toml::node &node, CGatewayConfig &config)
{
    const toml::array *pArray = node.as_array();
    if (pArray == nullptr) return reader.FailAt(node, "group must be an array of tables: [[group]]");
    for (const toml::node &item : *pArray) {
        const toml::table *pTable = item.as_table();
        if (pTable == nullptr) return reader.FailAt(item, "each [[group]] must be a table");
        if (!reader.OnlyKnownKeys(*pTable, kGroupKeys, std::size(kGroupKeys), "[[group]]")) return false;
        CGroupConfig group;
        if (!reader.Text(*pTable, "name", true, group.strName) ||
            !reader.Text(*pTable, "chime_file", false, group.strChimeFile))
            return false;
        const toml::node &name = *pTable->get("name");
        // The name is not run through IsValidName: it has to equal a group that ReadGroups already
        // checked, so a malformed name fails here as a group without devices.
        const auto inGroup = [&group](const CDeviceConfig &device) {
            return std::find(device.groups.begin(), device.groups.end(), group.strName) != device.groups.end();
        };
        if (std::none_of(config.devices.begin(), config.devices.end(), inGroup))
            return reader.FailAt(name, "no [[device]] is in group '" + group.strName + "'");
        for (const CGroupConfig &other : config.groups)
            if (other.strName == group.strName)
                return reader.FailAt(name, "group '" + group.strName + "' has two [[group]] tables");
        // A [[group]] table without chime_file is valid; its path stays empty and ChimeFor then
        // falls back to the gateway's own chime.
        group.strChimeFile = reader.Resolve(group.strChimeFile);
        config.groups.push_back(std::move(group));
    }
    return true;
}
// ---- end of speech and loudness ----

bool ReadGateway(CConfigReader &reader, const toml::table &table, CGatewayConfig &config)
{
    if (!reader.OnlyKnownKeys(table, kGatewayKeys, std::size(kGatewayKeys), "[gateway]", kMoreGatewayKeys,
                              std::size(kMoreGatewayKeys)))
        return false;
    if (!ReadGroupStart(reader, table, config) || !ReadServiceSettings(reader, table, config)) return false;
    std::string strListen;
    if (!reader.Text(table, "listen", false, strListen)) return false;
    // When listen is absent, the host and port already in config remain in force.
    if (!strListen.empty()) {
        std::string strReason;
        if (!ParseListen(strListen, config.strListenHost, config.nListenPort, strReason))
            return reader.FailAt(*table.get("listen"), strReason);
    }
    if (!reader.SecretFromFile(table, "token_file", config.strToken, config.bHasToken)) return false;
    // A token file that was named but holds an empty secret is an error, not the same as having no
    // token: bHasToken would be true with nothing to compare a request against.
    if (config.bHasToken && config.strToken.empty())
        return reader.FailAt(*table.get("token_file"), "the token file's first line is empty");
    if (!reader.Integer(table, "timeout_ms", 3000, 30000, config.nTimeoutMs) ||
        !reader.Integer(table, "max_upload_mb", 1, 4096, config.nMaxUploadMb) ||
        !reader.Integer(table, "lead_ms", 0, 10000, config.nLeadMs) ||
        !reader.Integer(table, "max_queue", 1, 100000, config.nMaxQueue) ||
        !reader.Integer(table, "max_connections", 1, 100000, config.nMaxConnections) ||
        !reader.Integer(table, "header_timeout_ms", 100, 3600000, config.nHeaderTimeoutMs) ||
        !reader.Integer(table, "body_timeout_ms", 100, 3600000, config.nBodyTimeoutMs))
        return false;
    if (!reader.Text(table, "tls_cert", false, config.strTlsCert) ||
        !reader.Text(table, "tls_key", false, config.strTlsKey))
        return false;
    // True when exactly one of the two is empty. It is tested before Resolve, although Resolve
    // would keep the empty ones empty.
    if (config.strTlsCert.empty() != config.strTlsKey.empty())
        return reader.Fail(table.source(), "tls_cert and tls_key go together: give both or neither");
    config.strTlsCert = reader.Resolve(config.strTlsCert);
    config.strTlsKey = reader.Resolve(config.strTlsKey);
    // ReadTlsListen has to stay after the listen, tls_cert and tls_key steps above, since it
    // compares its address with theirs and asks HasTls.
    return ReadWorkerSettings(reader, table, config) && ReadClientLimits(reader, table, config) &&
           ReadClientSettings(reader, table, config) && ReadFetchSettings(reader, table, config) &&
           ReadSpeechSettings(reader, table, config) && ReadTlsListen(reader, table, config);
}

bool ReadGroups(CConfigReader &reader, const toml::table &table, CDeviceConfig &device)
{
    const toml::node *pNode = table.get("groups");
    if (pNode == nullptr) return true;
    const toml::array *pArray = pNode->as_array();
    if (pArray == nullptr) return reader.FailAt(*pNode, "groups must be an array of names");
    for (const toml::node &item : *pArray) {
        const auto value = item.value_exact<std::string>();
        if (!value || !IsValidName(*value)) return reader.FailAt(item, "a group name is 1 to 64 of A-Z a-z 0-9 . _ -");
        // A group listed twice is dropped quietly, so each group appears once per device: ["hall",
        // "yard", "hall"] is stored as hall, yard.
        if (std::find(device.groups.begin(), device.groups.end(), *value) == device.groups.end())
            device.groups.push_back(*value);
    }
    return true;
}

bool ReadDevice(CConfigReader &reader, const toml::table &table, CDeviceConfig &device)
{
    if (!reader.OnlyKnownKeys(table, kDeviceKeys, std::size(kDeviceKeys), "[[device]]")) return false;
    if (!reader.Text(table, "name", true, device.strName)) return false;
    if (!IsValidName(device.strName))
        return reader.FailAt(*table.get("name"), "a device name is 1 to 64 of A-Z a-z 0-9 . _ -");
    if (!reader.Text(table, "host", true, device.strHost) || !reader.Text(table, "user", true, device.strUser))
        return false;
    // Integer would accept a missing port and keep the old value, so its presence is checked
    // first.
    if (table.get("port") == nullptr) return reader.Fail(table.source(), "port is required");
    if (!reader.Integer(table, "port", 1, 65535, device.nPort)) return false;
    // password_file is optional for a device and the flag is not looked at further: without the
    // key the password stays empty and the device is still accepted.
    bool bPassword = false;
    if (!reader.SecretFromFile(table, "password_file", device.strPassword, bPassword)) return false;
    return ReadGroups(reader, table, device);
}

bool ReadDevices(CConfigReader &reader, const toml::node &node, CGatewayConfig &config)
{
    const toml::array *pArray = node.as_array();
    if (pArray == nullptr) return reader.FailAt(node, "device must be an array of tables: [[device]]");
    // Finds repeated names within this document only; names differing in case, such as "Door" and
    // "door", count as two devices.
    std::set<std::string> names;
    for (const toml::node &item : *pArray) {
        const toml::table *pTable = item.as_table();
        if (pTable == nullptr) return reader.FailAt(item, "each [[device]] must be a table");
        CDeviceConfig device;
        if (!ReadDevice(reader, *pTable, device)) return false;
        if (!names.insert(device.strName).second)
            return reader.FailAt(*pTable->get("name"), "device name '" + device.strName + "' is used twice");
        config.devices.push_back(std::move(device));
    }
    return true;
}

// Digits only, within 0..65535: "80x", "+80" and "" are refused.
bool ParsePort(const std::string &strText, unsigned long &nPort)
{
    // At most five digits means std::stoul cannot overflow or throw here. Leading zeros are
    // allowed, so "00080" gives 80, while "65536" passes this test and is refused by the range
    // check below.
    if (strText.empty() || strText.size() > 5 || strText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    nPort = std::stoul(strText);
    return nPort <= 65535;
}

}  // namespace

// ---- mqtt ----
bool ParseMqttUrl(const std::string &strUrl, CMqttConfig &mqtt, std::string &strError)
{
    const size_t nScheme = strUrl.find("://");
    const std::string strScheme = nScheme == std::string::npos ? std::string() : strUrl.substr(0, nScheme);
    if (strScheme != "mqtt" && strScheme != "mqtts") {
        strError = "url must be mqtt://host[:port] or mqtts://host[:port]";
        return false;
    }
    std::string strRest = strUrl.substr(nScheme + 3);
    // Just one closing slash is dropped. A longer path such as "host/x" remains in the host and is
    // refused further down.
    if (!strRest.empty() && strRest.back() == '/') strRest.pop_back();
    std::string strHost = strRest;
    unsigned long nPort = strScheme == "mqtts" ? 8883 : 1883;
    const size_t nColon = strRest.rfind(':');
    const size_t nBracket = strRest.rfind(']');
    // A colon counts as the port separator only when it comes after a closing bracket, if there is
    // one. In "[::1]:8884" the last colon is at 5 and the bracket at 4, so the port is 8884; in
    // "[::1]" the last colon is at 2, inside the brackets, and the scheme's default port stays.
    if (nColon != std::string::npos && (nBracket == std::string::npos || nColon > nBracket)) {
        strHost = strRest.substr(0, nColon);
        // ParsePort accepts 0, which means something when listening but is no port to connect to,
        // so it is refused here.
        if (!ParsePort(strRest.substr(nColon + 1), nPort) || nPort == 0) {
            strError = "url: the port must be a number from 1 to 65535";
            return false;
        }
    }
    if (strHost.size() >= 2 && strHost.front() == '[' && strHost.back() == ']')
        strHost = strHost.substr(1, strHost.size() - 2);
    boost::system::error_code ec;
    boost::asio::ip::make_address(strHost, ec);
    // A host may be an address or a name. The name test also turns away an empty host and
    // "user@host", since '@' is not among its characters; credentials have their own keys.
    if (ec && !IsServerName(strHost)) {
        strError = "url: '" + strHost + "' is neither an IP address nor a host name";
        return false;
    }
    // The results are written only once everything has been checked, so a refused url leaves mqtt
    // unchanged.
    mqtt.strHost = strHost;
    mqtt.nPort = static_cast<uint16_t>(nPort);
    mqtt.bTls = strScheme == "mqtts";
    return true;
}

// Cuts to 64 bytes and replaces each byte outside A-Z a-z 0-9 _ - with '_', so the result
// satisfies IsGatewayId. An empty host name gives "gateway". Hosts whose names differ only in
// replaced characters, such as "pi.lan" and "pi_lan", get the same id and need gateway_id set.
std::string GatewayIdFromHostName(const std::string &strHostName)
{
    std::string strId = strHostName.substr(0, 64);
    for (char &c : strId)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            c = '_';
    return strId.empty() ? "gateway" : strId;
}
// ---- end of mqtt ----

// ---- worker processes ----
int CGatewayConfig::PlayingAtOnce() const
{
    // Never more than the number of devices: a limit of 8 with 3 devices gives 3, a limit of 2
    // gives 2, and 0 gives 3. Without devices the result is 0.
    const size_t nDevices = devices.size();
    return static_cast<int>(nMaxPlaying == 0 ? nDevices : std::min<size_t>(nMaxPlaying, nDevices));
}
// ---- end of worker processes ----

// ---- speech and loudness ----
const std::string &CGatewayConfig::ChimeFor(const std::string &strGroup) const
{
    // Returns a reference into this configuration, so it must not be kept longer than the
    // configuration itself. An empty strGroup matches no group, as group names cannot be empty,
    // and gets the gateway's chime; the result is empty when neither is set.
    for (const CGroupConfig &group : groups)
        if (group.strName == strGroup && !group.strChimeFile.empty()) return group.strChimeFile;
    return strChimeFile;
}
// ---- end of speech and loudness ----

bool IsValidName(const std::string &strName)
{
    // Shared by device, group and token names. The letters are compared by range instead of with
    // isalnum, so the result does not depend on the locale and other bytes are refused.
    if (strName.empty() || strName.size() > 64) return false;
    for (const char c : strName) {
        const bool bOk = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
        if (!bOk) return false;
    }
    return true;
}

bool ParseListen(const std::string &strText, std::string &strHost, uint16_t &nPort, std::string &strError)
{
    const size_t nColon = strText.rfind(':');
    if (nColon == std::string::npos || nColon + 1 == strText.size()) {
        strError = "listen must be host:port, e.g. 127.0.0.1:8780";
        return false;
    }
    std::string strAddress = strText.substr(0, nColon);
    if (strAddress.size() >= 2 && strAddress.front() == '[' && strAddress.back() == ']')
        strAddress = strAddress.substr(1, strAddress.size() - 2);
    // The one name that is accepted; other host names fail make_address below, which looks nothing
    // up. Storing the number also lets IsLoopbackHost recognise it later.
    if (strAddress == "localhost") strAddress = "127.0.0.1";
    boost::system::error_code ec;
    boost::asio::ip::make_address(strAddress, ec);
    if (ec) {
        strError = "listen: '" + strAddress + "' is not an IP address";
        return false;
    }
    unsigned long nValue = 0;
    // 0 is allowed here, unlike in an MQTT url, because a listener can have the system choose its
    // port.
    if (!ParsePort(strText.substr(nColon + 1), nValue)) {
        strError = "listen: the port must be a number from 0 to 65535";
        return false;
    }
    // The outputs are set only on success, so a failed parse leaves the caller's host and port as
    // they were.
    strHost = strAddress;
    nPort = static_cast<uint16_t>(nValue);
    return true;
}

// ---- hostile clients ----
bool IsOriginText(const std::string &strOrigin)
{
    const size_t nScheme = strOrigin.find("://");
    if (nScheme == std::string::npos) return false;
    const std::string strScheme = strOrigin.substr(0, nScheme);
    const std::string strRest = strOrigin.substr(nScheme + 3);
    if (strScheme != "http" && strScheme != "https") return false;
    return !strRest.empty() && strRest.find_first_of("/?#@ ") == std::string::npos;
}

bool IsServerName(const std::string &strName)
{
    // 253 is the longest a DNS name can be in text form. A colon is not among the allowed
    // characters, so "gateway.lan:8443" is refused: names are given without a port.
    if (strName.empty() || strName.size() > 253) return false;
    for (const char c : strName) {
        const bool bOk =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!bOk) return false;
    }
    return true;
}
// ---- end of hostile clients ----

// ---- scoped tokens ----
unsigned TokenRightFromName(const std::string &strWord)
{
    static const struct {
        const char *szName;
        unsigned nRight;
    } kRights[] = {{"read", kRightRead}, {"play", kRightPlay}, {"say", kRightSay},
                   {"talk", kRightTalk}, {"stop", kRightStop}, {"admin", kRightAdmin}};
    for (const auto &right : kRights)
        if (strWord == right.szName) return right.nRight;
    // 0 means an unknown word, so each right in the table has to be a non-zero bit. ReadRights
    // depends on that to spot a wrong entry.
    return 0;
}
// ---- end of scoped tokens ----

bool IsLoopbackHost(const std::string &strHost)
{
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(strHost, ec);
    return !ec && address.is_loopback();
}

// strPath is used for messages and for resolving relative file names; the text itself comes from
// strText. Pass a fresh config, since devices, tokens, groups and the text lists are appended to
// what it already holds.
bool ParseConfig(const std::string &strText, const std::string &strPath, CGatewayConfig &config, std::string &strError)
{
    CConfigReader reader(strPath, strError);
    toml::table root;
    try {
        root = toml::parse(strText, strPath);
    } catch (const toml::parse_error &error) {
        // The parser reports syntax errors by throwing; they are turned into the same "FILE:LINE:
        // reason" form and false result as the other problems.
        return reader.Fail(error.source(), std::string(error.description()));
    }
    // Checked before the tables are read, so a misspelt [gatway] is reported instead of leaving
    // the gateway on its defaults. Each of the five names is optional here, and an empty document
    // is accepted.
    for (const auto &entry : root) {
        const std::string_view strKey = entry.first.str();
        if (strKey != "gateway" && strKey != "device" && strKey != "token" && strKey != "group" && strKey != "mqtt")
            return reader.Fail(entry.first.source(), "unknown table or key '" + std::string(strKey) + "'");
    }
    if (const toml::node *pGateway = root.get("gateway")) {
        if (!pGateway->is_table()) return reader.FailAt(*pGateway, "gateway must be a table: [gateway]");
        if (!ReadGateway(reader, *pGateway->as_table(), config)) return false;
    }
    // Has to come before token and group, whatever their order in the file: both are checked
    // against config.devices and would find no names in an empty list.
    if (const toml::node *pDevices = root.get("device"))
        if (!ReadDevices(reader, *pDevices, config)) return false;
    // ---- mqtt ----
    if (const toml::node *pMqtt = root.get("mqtt")) {
        if (!pMqtt->is_table()) return reader.FailAt(*pMqtt, "mqtt must be a table: [mqtt]");
        if (!ReadMqtt(reader, *pMqtt->as_table(), config.mqtt)) return false;
    }
    // ---- end of mqtt ----

    if (const toml::node *pTokens = root.get("token"))
        if (!ReadTokens(reader, *pTokens, config)) return false;
    if (const toml::node *pGroups = root.get("group"))
        if (!ReadGroupTables(reader, *pGroups, config)) return false;
    return true;
}

bool ListenAllowed(const CGatewayConfig &config, std::string &strError)
{
    // When tokens are required, the addresses do not matter. Otherwise each listener, including
    // the one from tls_listen, must be on a loopback address, and the first that is not is named
    // in the error.
    if (config.TokensRequired()) return true;
    for (const CGatewayConfig::CListener &listener : config.Listeners()) {
        if (IsLoopbackHost(listener.strHost)) continue;
        strError = "refusing to listen on " + listener.strHost +
                   ", which is not a loopback address, without a token_file or [[token]]";
        return false;
    }
    return true;
}

// ---- two listeners ----
std::vector<CGatewayConfig::CListener> CGatewayConfig::Listeners() const
{
    // A single listener uses TLS if a certificate is configured. Once tls_listen is given, the
    // listen address becomes the plain one and TLS moves to the second, so adding that key changes
    // what clients of the first address must speak.
    if (!bHasTlsListen) return {{strListenHost, nListenPort, HasTls()}};
    return {{strListenHost, nListenPort, false}, {strTlsListenHost, nTlsListenPort, true}};
}
// ---- end of two listeners ----

bool LoadConfig(const std::string &strPath, CGatewayConfig &config, std::string &strError)
{
    // Opened in binary so the parser sees the bytes as they are in the file. The whole text is
    // read before parsing starts, so the parser never works on the file directly.
    std::ifstream in(strPath, std::ios::binary);
    if (!in) {
        strError = strPath + ": cannot read the configuration file";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseConfig(text.str(), strPath, config, strError);
}

}  // namespace vsagw
