/*
 * Turns the [gateway] table and the [[token]] tables of the configuration into a CHttpConfig, and
 * judges whether the result may be put to use. Two static row tables drive the work: the same rows
 * fill the defaults, read the keys, describe them and mark which ones a reload leaves alone. A
 * settings part registered at program start links them to the core. Reading goes from the
 * [gateway] keys to the checks between them, then to the tokens one by one, since each token is
 * compared with the devices, token_file and the tokens before it. The small parsers further down
 * serve as the rows' validators.
 */
#include "httpconfig.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace vsagw {

namespace {

constexpr SettingReload kApplies = SettingReload::Applies;
constexpr SettingReload kRestart = SettingReload::Restart;
using H = CHttpConfig;

// Fits ParseListen to the form a row calls. The text is dereferenced unchecked, so the pointer
// must not be null.
bool ParseListenRow(const std::string *pText, H &http, std::string &strReason)
{
    return ParseListen(*pText, http.strListenHost, http.nListenPort, strReason);
}

// Empty text is a valid value here and means there is no second listener. Host and port are then
// reset, so nothing from an earlier value stays behind the cleared flag.
bool ParseTlsListenRow(const std::string *pText, H &http, std::string &strReason)
{
    http.bHasTlsListen = !pText->empty();
    if (!http.bHasTlsListen) {
        http.strTlsListenHost.clear();
        http.nTlsListenPort = 0;
        return true;
    }
    if (ParseListen(*pText, http.strTlsListenHost, http.nTlsListenPort, strReason)) return true;
    // ParseListen words its errors for the key "listen", and each begins with that word, so the
    // prefix turns "listen must be host:port" into "tls_listen must be host:port". An error text
    // added there has to begin the same way.
    strReason = "tls_" + strReason;
    return false;
}

// [gateway], the HTTP face's keys. The reload notes: the listeners and their
// TLS files are bound at the start, and the wrong-token throttle counts
// across a reload.
const CSetting<H> kGatewayRows[] = {
    ParsedSetting<H, CFields<&H::strListenHost, &H::nListenPort>>(
        "listen", ParseListenRow, "127.0.0.1:8780", kRestart,
        "host:port to listen on (an IP address or localhost); port 0 picks a free one"),
    SecretSetting<H>("token_file", &H::strToken, &H::bHasToken, kApplies,
                     "the API token is its first line; required unless every listener is a loopback address",
                     "the token file's first line is empty", "token"),
    IntegerSetting<H>("max_connections", &H::nMaxConnections, 1, 100000, 64, kApplies,
                      "HTTP and WebSocket connections served at once"),
    IntegerSetting<H>("header_timeout_ms", &H::nHeaderTimeoutMs, 100, 3600000, 10000, kApplies,
                      "a request's header must be in within this time, else the connection is closed"),
    IntegerSetting<H>("body_timeout_ms", &H::nBodyTimeoutMs, 100, 3600000, 60000, kApplies, "the same for its body"),
    PathSetting<H>("tls_cert", &H::strTlsCert, kRestart,
                   "a PEM certificate; with tls_key and no tls_listen the one listener serves HTTPS and WSS only"),
    PathSetting<H>("tls_key", &H::strTlsKey, kRestart, "its PEM private key; tls_cert and tls_key go together"),
    IntegerSetting<H>("reserved_connections", &H::nReservedConnections, 0, 10000, 4, kApplies,
                      "connections beyond max_connections kept for /healthz and DELETE alone"),
    IntegerSetting<H>("reserved_header_timeout_ms", &H::nReservedHeaderTimeoutMs, 100, 3600000, 5000, kApplies,
                      "header_timeout_ms for a connection taken beyond max_connections, which also gives up its "
                      "slot to a newer one until its request's path is known"),
    IntegerSetting<H>("talk_unread_max", &H::nTalkUnreadMax, 1, 100000, 64, kApplies,
                      "messages a talk client may leave unread; one more closes it with 1008"),
    IntegerSetting<H>("talk_close_wait_s", &H::nTalkCloseWaitS, 1, 300, 5, kApplies,
                      "how long such a client's closing handshake may take before it is cut off"),
    IntegerSetting<H>("wrong_token_limit", &H::nWrongTokenLimit, 1, 100000, 10, kRestart,
                      "wrong tokens (or talk tickets) from one address within wrong_token_window_s before it gets 429"),
    IntegerSetting<H>("wrong_token_window_s", &H::nWrongTokenWindowS, 1, 86400, 60, kRestart,
                      "that window, and how long the address then gets 429"),
    IntegerSetting<H>("max_tickets_per_token", &H::nMaxTicketsPerToken, 1, 100000, 8, kApplies,
                      "talk tickets one token (one address while the API is open) may have waiting; more get 503"),
    IntegerSetting<H>("max_connections_per_client", &H::nMaxConnectionsPerClient, 1, 100000, 16, kApplies,
                      "connections from one address at once; more are answered 503"),
    ListSetting<H>("allowed_origins", &H::allowedOrigins, IsOriginText, "an origin such as \"https://ha.example:8123\"",
                   kApplies, "web page origins allowed besides the gateway's own"),
    ListSetting<H>("server_names", &H::serverNames, IsServerName, "a host name such as \"gateway.lan\"", kApplies,
                   "host names accepted in Host while the API is open, besides IP addresses and localhost"),
    ParsedSetting<H, CFields<&H::bHasTlsListen, &H::strTlsListenHost, &H::nTlsListenPort>>(
        "tls_listen", ParseTlsListenRow, "", kRestart,
        "a second listener, HTTPS and WSS, beside the plain one on listen; needs tls_cert and tls_key"),
};
constexpr CSettingsTable<H> kGatewayTable = SettingsTable("gateway", false, kGatewayRows);

// The extra name is refused because log lines already use it for the token from token_file; a
// second holder would make those lines ambiguous.
bool IsTokenName(const std::string &strName)
{
    return IsValidName(strName) && strName != kFullTokenName;
}

// Ors each word's bit into the token, so order and repeats do not matter: ["read", "stop", "read"]
// gives 1 | 16 = 17.
bool ReadRights(CConfigReader &reader, const toml::node &node, CTokenConfig &token)
{
    const toml::array *pArray = node.as_array();
    if (pArray == nullptr || pArray->empty())
        return reader.FailAt(node, "allow must be a non-empty array of read, play, say, talk, stop, admin");
    for (const toml::node &item : *pArray) {
        const auto value = item.value_exact<std::string>();
        // Zero stands for both failures, an entry that is not a string and a word that is no
        // right, so one test below covers them.
        const unsigned nRight = value ? TokenRightFromName(*value) : 0;
        if (nRight == 0) return reader.FailAt(item, "allow: each entry is one of read, play, say, talk, stop, admin");
        token.nRights |= nRight;
    }
    return true;
}

// Checks only the form of the names; whether they exist is left to AddToken. An empty array is
// refused because an empty target list means every device: "targets = []" would otherwise grant
// the most while looking like the least.
bool ReadTargets(CConfigReader &reader, const toml::node &node, CTokenConfig &token)
{
    const toml::array *pArray = node.as_array();
    if (pArray == nullptr || pArray->empty())
        return reader.FailAt(node, "targets must be a non-empty array of device and group names");
    for (const toml::node &item : *pArray) {
        const auto value = item.value_exact<std::string>();
        if (!value || !IsValidName(*value)) return reader.FailAt(item, "targets: each entry is a device or group name");
        // One push for each entry, in order, keeps targets[i] matching entry i of the array.
        // AddToken relies on this to point its error at the right entry.
        token.targets.push_back(*value);
    }
    return true;
}

// A reload puts the new tokens in force whole.
using T = CTokenConfig;
const CSetting<T> kTokenRows[] = {
    Required(TextSetting<T>("name", &T::strName, "", kApplies, "the token's name in log lines, unique", IsTokenName,
                            "a token name is 1 to 64 of A-Z a-z 0-9 . _ -, not token_file")),
    Required(SecretSetting<T>("file", &T::strSecret, nullptr, kApplies,
                              "the token is the file's first line; no two tokens may be the same",
                              "the token file's first line is empty", "token")),
    Required(CustomSetting<T, CFields<&T::nRights>>("allow", "array of rights", ReadRights,
                                                    "any of read, play, say, talk, stop, admin")),
    CustomSetting<T, CFields<&T::targets>>("targets", "array of names", ReadTargets,
                                           "the devices and groups it may use; without it, every one"),
};
constexpr CSettingsTable<T> kTokenTable = SettingsTable("token", true, kTokenRows);

// The checks between keys, once the [gateway] keys are read.
bool CheckListeners(CConfigReader &reader, const toml::table &table, const CHttpConfig &http)
{
    // The two sides differ just when one of the files is given without the other.
    if (http.strTlsCert.empty() != http.strTlsKey.empty())
        return reader.Fail(table.source(), "tls_cert and tls_key go together: give both or neither");
    if (!http.bHasTlsListen) return true;
    // The dereference relies on the flag tested above: the row's default is empty, so the flag is
    // set only by a value given in this table.
    const toml::node &node = *table.get("tls_listen");
    if (!http.HasTls()) return reader.FailAt(node, "tls_listen needs tls_cert and tls_key");
    const bool bSame = http.strTlsListenHost == http.strListenHost && http.nTlsListenPort == http.nListenPort;
    if (bSame && http.nListenPort != 0)
        return reader.FailAt(node, "tls_listen and listen name the same address; give each its own port");
    return true;
}

// Groups have no list of their own: one exists as soon as some device names it. The match is
// exact, including case.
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
bool AddToken(const CGatewayConfig &config, CHttpConfig &http, CTokenConfig &token, const toml::table &table,
              CConfigReader &reader)
{
    // The lookup of "targets" in the error path needs no null check, since the loop body runs only
    // when that key gave at least one name.
    for (size_t i = 0; i < token.targets.size(); ++i)
        if (!NamesDeviceOrGroup(config, token.targets[i]))
            return reader.FailAt(*table.get("targets")->as_array()->get(i),
                                 "targets: no device or group is named " + token.targets[i]);
    // Only tokens already accepted are in the list, so of two that clash the later one in the file
    // is reported.
    for (const CTokenConfig &other : http.tokens) {
        if (other.strName == token.strName)
            return reader.FailAt(*table.get("name"), "token name '" + token.strName + "' is used twice");
        if (other.strSecret == token.strSecret)
            return reader.FailAt(*table.get("file"),
                                 "token '" + token.strName + "' has the same secret as '" + other.strName + "'");
    }
    // Works only if token_file has been read by now, which is why Read handles [gateway] before
    // the tokens.
    if (http.bHasToken && http.strToken == token.strSecret)
        return reader.FailAt(*table.get("file"), "token '" + token.strName + "' has the same secret as token_file");
    // The token is moved from here, so it must stay the last use, after every check.
    http.tokens.push_back(std::move(token));
    return true;
}

// Holds no state of its own; the values live in the CGatewayConfig passed to each call.
class CHttpSettingsPart final : public CSettingsPart {
public:
    // Read looks targets up in config.devices, so the devices must be filled in before this part's
    // turn, or every named target would be refused.
    int Order() const override { return 10; }

    void Describe(std::vector<CSettingInfo> &infos) const override
    {
        DescribeSettings(kGatewayTable, infos);
        DescribeSettings(kTokenTable, infos);
    }

    // Both tables may be absent: the defaults then stand and the call succeeds. The first failure
    // ends the reading, and what was read until then stays in config.
    bool Read(CConfigReader &reader, const toml::table &root, CGatewayConfig &config) const override
    {
        CHttpConfig &http = HttpOf(config);
        // CheckListeners runs only if every row was read, so it compares values that have passed
        // their own checks.
        if (const toml::table *pGateway = root.get_as<toml::table>("gateway"))
            if (!reader.Read(kGatewayTable, *pGateway, http) || !CheckListeners(reader, *pGateway, http)) return false;
        if (const toml::node *pTokens = root.get("token"))
            return reader.ReadArray(kTokenTable, *pTokens, [&](T &token, const toml::table &table) {
                return AddToken(config, http, token, table, reader);
            });
        return true;
    }

    // Only the [gateway] table is passed on, as no token row is marked kRestart. A token row that
    // needs a restart would have to be added here too.
    void KeepRunning(const CGatewayConfig &running, CGatewayConfig &next,
                     std::vector<std::string> &restartNeeded) const override
    {
        KeepRestartOnly(kGatewayTable, HttpOf(running), HttpOf(next), restartNeeded);
    }

    bool Allowed(const CGatewayConfig &config, std::string &strError) const override
    {
        return ListenAllowed(config, strError);
    }
};

// The part must be defined before the object that registers it: statics in one source file are
// initialised from top to bottom.
const CHttpSettingsPart kHttpSettings;
const CRegisterSettings kRegisterHttp(kHttpSettings);

}  // namespace

// The numbers and flags in the struct have no initialisers and rely on the rows for their first
// value. A new one needs a row or an initialiser, or it starts out indeterminate.
CHttpConfig::CHttpConfig()
{
    ApplyDefaults(kGatewayTable, *this);
}

const CHttpConfig &HttpOf(const CGatewayConfig &config)
{
    return config.faces.Get<CHttpConfig>();
}

// Overload choice follows the argument's constness, so a caller that only reads should hold the
// configuration as const to avoid going through Edit.
CHttpConfig &HttpOf(CGatewayConfig &config)
{
    return config.faces.Edit<CHttpConfig>();
}

// Writes strHost and nPort only on success, so a refused text leaves the caller's values as they
// were. "[::1]:8780" gives the host "::1", without brackets, and port 8780.
bool ParseListen(const std::string &strText, std::string &strHost, uint16_t &nPort, std::string &strError)
{
    // The last colon is the one before the port; an IPv6 address has others in front of it.
    const size_t nColon = strText.rfind(':');
    if (nColon == std::string::npos || nColon + 1 == strText.size()) {
        strError = "listen must be host:port, e.g. 127.0.0.1:8780";
        return false;
    }
    std::string strAddress = strText.substr(0, nColon);
    // The size test keeps front() and back() from being called on an empty string, which ":8780"
    // produces; that text is then refused as no IP address.
    if (strAddress.size() >= 2 && strAddress.front() == '[' && strAddress.back() == ']')
        strAddress = strAddress.substr(1, strAddress.size() - 2);
    // No name is looked up: localhost is the one accepted, and it means the IPv4 loopback alone.
    if (strAddress == "localhost") strAddress = "127.0.0.1";
    boost::system::error_code ec;
    // Called just for its verdict; the overload with an error code reports bad text without
    // throwing. The host is kept as written, not in a normalised spelling.
    boost::asio::ip::make_address(strAddress, ec);
    if (ec) {
        strError = "listen: '" + strAddress + "' is not an IP address";
        return false;
    }
    unsigned long nValue = 0;
    if (!ParsePort(strText.substr(nColon + 1), nValue)) {
        strError = "listen: the port must be a number from 0 to 65535";
        return false;
    }
    strHost = strAddress;
    nPort = static_cast<uint16_t>(nValue);
    return true;
}
// The scheme must be in lower case. The rest may hold no path, query, fragment, user part or
// space, so even a trailing slash is refused; a browser sends none in Origin.
bool IsOriginText(const std::string &strOrigin)
{
    const size_t nScheme = strOrigin.find("://");
    if (nScheme == std::string::npos) return false;
    const std::string strScheme = strOrigin.substr(0, nScheme);
    const std::string strRest = strOrigin.substr(nScheme + 3);
    if (strScheme != "http" && strScheme != "https") return false;
    return !strRest.empty() && strRest.find_first_of("/?#@ ") == std::string::npos;
}
unsigned TokenRightFromName(const std::string &strWord)
{
    // A new right needs an entry here besides its bit in TokenRight and kRightsAll. No right may
    // have the value 0, which is the answer for an unknown word.
    static const struct {
        const char *szName;
        unsigned nRight;
    } kRights[] = {{"read", kRightRead}, {"play", kRightPlay}, {"say", kRightSay},
                   {"talk", kRightTalk}, {"stop", kRightStop}, {"admin", kRightAdmin}};
    for (const auto &right : kRights)
        if (strWord == right.szName) return right.nRight;
    return 0;
}
// Takes address literals only: a host name fails to parse and counts as not loopback, so doubt
// leads to refusal. Hosts from ParseListen are already literals.
bool IsLoopbackHost(const std::string &strHost)
{
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(strHost, ec);
    return !ec && address.is_loopback();
}
// Needs the finished configuration, tokens included, because a single token of either kind lifts
// the restriction.
bool ListenAllowed(const CGatewayConfig &config, std::string &strError)
{
    const CHttpConfig &http = HttpOf(config);
    if (http.TokensRequired()) return true;
    for (const CHttpConfig::CListener &listener : http.Listeners()) {
        if (IsLoopbackHost(listener.strHost)) continue;
        strError = "refusing to listen on " + listener.strHost +
                   ", which is not a loopback address, without a token_file or [[token]]";
        return false;
    }
    return true;
}
// The certificate changes sides with tls_listen: alone, the one listener uses TLS if a certificate
// is set; with tls_listen, the first is plain even though the certificate is there, and only the
// second uses it.
std::vector<CHttpConfig::CListener> CHttpConfig::Listeners() const
{
    if (!bHasTlsListen) return {{strListenHost, nListenPort, HasTls()}};
    return {{strListenHost, nListenPort, false}, {strTlsListenHost, nTlsListenPort, true}};
}

}  // namespace vsagw
