/*
 * Turns the [sip] table and its account and extension arrays into a CSipConfig, and answers
 * whether a peer's address may call directly. Tables of rows give the keys, limits, defaults and
 * help texts; the reader fills the text fields from them, and CSipSettingsPart then derives the
 * parsed fields (targets, priorities, prefixes, enums) from those texts. Accounts and extensions
 * are checked against the devices already in the configuration, so these must be read first. The
 * static object near the end registers the part, and a reload keeps the running values and only
 * notes that a restart is needed.
 */
#include "sipconfig.h"

#include <boost/asio/ip/address.hpp>

#include "actions.h"

namespace vsagw {

namespace {

constexpr SettingReload kRestart = SettingReload::Restart;

// A row the face reads once, at its start.
template <class T>
constexpr CSetting<T> AtStart(CSetting<T> row)
{
    row.eReload = kRestart;
    return row;
}

// Only the verdict counts here: the parsed prefix is dropped, and Read parses the same text again
// to keep it.
bool IsAllowEntry(const std::string &strText)
{
    CSipAllow allow;
    return ParseSipAllow(strText, allow);
}

// The match is exact, case included. Read maps whatever is not "queue" to Refuse, so a third rule
// needs a change there as well as here.
bool IsBusyRule(const std::string &strText)
{
    return strText == "refuse" || strText == "queue";
}

// AddAccount acts on "tcp" alone and leaves the Udp initialiser otherwise; a new transport must be
// added in both places.
bool IsTransport(const std::string &strText)
{
    return strText == "udp" || strText == "tcp";
}

bool IsPriorityName(const std::string &strText)
{
    JobPriority ePriority;
    return ParsePriority(strText, ePriority);
}

// A SIP user part: what a phone system dials; no character that needs escaping.
bool IsSipUser(const std::string &strText)
{
    // An empty user would match a request URI that has no user part, since RouteOf compares the
    // texts as they are.
    if (strText.empty() || strText.size() > 64) return false;
    // Explicit ranges keep the test independent of the locale, unlike isalnum.
    for (const char c : strText)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '+' || c == '*' || c == '#'))
            return false;
    return true;
}

// sip:host[:port] or sips:host[:port]; host an address or a DNS name.
bool IsRegistrarUri(const std::string &strText)
{
    // The first colon ends the scheme and a later one belongs to the port: "sip:pbx:5060" gives
    // "sip" and "pbx:5060". The scheme must be in lower case.
    const size_t nColon = strText.find(':');
    if (nColon == std::string::npos) return false;
    const std::string strScheme = strText.substr(0, nColon);
    if (strScheme != "sip" && strScheme != "sips") return false;
    const std::string strRest = strText.substr(nColon + 1);
    if (strRest.empty() || strRest.size() > 255) return false;
    // '@' is refused because Register puts the account's user and an '@' in front of this part to
    // form the address of record. Blanks, quotes and angle brackets would end or break the URI
    // inside a SIP header.
    for (const char c : strRest)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '<' || c == '>' || c == '@' || c == '\\')
            return false;
    return true;
}

using S = CSipConfig;

// Keeps the text and its two parsed fields in step: an empty text clears all three, and a failed
// parse changes none of them, because ParseSipListen writes its results only at the end.
bool ParseListenRow(const std::string *pText, S &sip, std::string &strReason)
{
    if (pText->empty()) {
        sip.strListen.clear();
        sip.strListenHost.clear();
        sip.nListenPort = 0;
        return true;
    }
    if (!ParseSipListen(*pText, sip.strListenHost, sip.nListenPort, strReason)) return false;
    sip.strListen = *pText;
    return true;
}

// The numbers of an integer row are its least value, its greatest and its default: max_calls takes
// 1 to 1000 and is 8 when the key is absent. Each row carries kRestart, in line with KeepRunning,
// which never lets a new value into a running face.
const CSetting<S> kSipRows[] = {
    ParsedSetting<S, CFields<&S::strListen, &S::strListenHost, &S::nListenPort>>(
        "listen", ParseListenRow, "", kRestart,
        "host:port (or [v6]:port), an IP address: where calls come in and registrations go out from, UDP and "
        "TCP; needed by any account or extension"),
    ListSetting<S>("allow", &S::allowText, IsAllowEntry, "an IP address or a CIDR prefix such as 10.1.0.0/16", kRestart,
                   "addresses or CIDR prefixes of phone systems that may call `listen` without an account; "
                   "default none: every direct call is refused 403"),
    IntegerSetting<S>("max_calls", &S::nMaxCalls, 1, 1000, 8, kRestart,
                      "calls at once, direct and through accounts; one more is answered 486"),
    IntegerSetting<S>("max_page_s", &S::nMaxPageS, 1, 86400, 300, kRestart,
                      "a page that lasts longer is hung up (BYE)"),
    IntegerSetting<S>("page_idle_s", &S::nPageIdleS, 1, 3600, 10, kRestart,
                      "a page that brings no audio this long is hung up"),
    TextSetting<S>("busy", &S::strBusy, "refuse", kRestart,
                   "a normal page to a target that is talking already: `refuse` answers 486 Busy Here, `queue` rings "
                   "until the target is free (at most `queue_wait_s`); an alarm page interrupts either way",
                   IsBusyRule, "busy must be \"refuse\" or \"queue\""),
    IntegerSetting<S>("queue_wait_s", &S::nQueueWaitS, 1, 300, 30, kRestart,
                      "with busy = \"queue\": how long a page rings for a busy target before 486"),
    IntegerSetting<S>("max_message_bytes", &S::nMaxMessageBytes, 1024, 65535, 8192, kRestart,
                      "a larger SIP request is answered 400 and goes no further"),
    IntegerSetting<S>("max_headers", &S::nMaxHeaders, 8, 1000, 64, kRestart,
                      "a request with more header lines is answered 400"),
    IntegerSetting<S>("max_body_bytes", &S::nMaxBodyBytes, 0, 65535, 4096, kRestart,
                      "a request with a larger body (the SDP offer) is answered 400"),
};
// The flag is false for the single [sip] table, read with Read, and true for the two tables below,
// which are read with ReadArray.
constexpr CSettingsTable<S> kSipTable = SettingsTable("sip", false, kSipRows);

// A template, so that accounts and extensions share it. value_exact takes a TOML boolean and
// converts nothing: chime = 1 or chime = "true" is an error.
template <class T>
bool ReadChime(CConfigReader &reader, const toml::node &node, T &route)
{
    const auto value = node.value_exact<bool>();
    if (!value) return reader.FailAt(node, "chime must be true or false");
    route.bChime = *value;
    return true;
}

// Stores the text alone. Whether it names a configured device or group is settled in CheckRoute,
// which has the whole configuration at hand.
template <class T>
constexpr CSetting<T> TargetRow()
{
    return Required(TextSetting<T>("target", &T::strTargetText, "", kRestart,
                                   "where its pages play: a device's name or `group:NAME`"));
}
// IsPriorityName guards the text here, which is why CheckRoute can parse it later without looking
// at the result.
template <class T>
constexpr CSetting<T> PriorityRow()
{
    return TextSetting<T>("priority", &T::strPriority, "normal", kRestart,
                          "`normal`, or `alarm`: its pages interrupt what the target plays, as alarms do",
                          IsPriorityName, "priority must be normal or alarm");
}
template <class T>
constexpr CSetting<T> ChimeRow()
{
    // CustomSetting is given no reload argument, so AtStart sets it on the finished row.
    return AtStart(CustomSetting<T, CFields<&T::bChime>>("chime", "boolean", ReadChime<T>,
                                                         "the chime plays first, then the page; default false"));
}

using A = CSipAccount;
// The rows fill texts and numbers; AddAccount derives eTransport, the target, the priority and the
// default of auth_user from them. A new key with a parsed form needs a row here and a step there.
const CSetting<A> kAccountRows[] = {
    Required(TextSetting<A>("registrar", &A::strRegistrar, "", kRestart, "the registrar's SIP URI: sip:host[:port]",
                            IsRegistrarUri, "registrar must be a SIP URI: sip:host[:port]")),
    Required(TextSetting<A>("user", &A::strUser, "", kRestart, "the account's user: the number the PBX dials",
                            IsSipUser, "user must be 1 to 64 of A-Z a-z 0-9 . _ - + * #")),
    SecretSetting<A>("password_file", &A::strPassword, &A::bHasPassword, kRestart,
                     "its password is the file's first line; never logged"),
    TextSetting<A>("auth_user", &A::strAuthUser, "", kRestart, "the name it authenticates with; default: user"),
    TextSetting<A>("transport", &A::strTransport, "udp", kRestart, "`udp` or `tcp`, to the registrar and for its calls",
                   IsTransport, "transport must be udp or tcp"),
    IntegerSetting<A>("expires", &A::nExpires, 60, 86400, 600, kRestart,
                      "the registration's asked life in seconds; it is renewed before it ends, and retried with a "
                      "growing wait after a failure"),
    TargetRow<A>(),
    PriorityRow<A>(),
    ChimeRow<A>(),
};
constexpr CSettingsTable<A> kAccountTable = SettingsTable("sip.account", true, kAccountRows);

using E = CSipExtension;
const CSetting<E> kExtensionRows[] = {
    Required(TextSetting<E>("user", &E::strUser, "", kRestart, "the user a direct call is addressed to", IsSipUser,
                            "user must be 1 to 64 of A-Z a-z 0-9 . _ - + * #")),
    TargetRow<E>(),
    PriorityRow<E>(),
    ChimeRow<E>(),
};
constexpr CSettingsTable<E> kExtensionTable = SettingsTable("sip.extension", true, kExtensionRows);

// A group exists when at least one device lists it. Device names and group names are kept apart: a
// device called hall does not satisfy group:hall, nor does a group called hall satisfy plain hall.
bool TargetConfigured(const CGatewayConfig &config, const CSipTarget &target)
{
    for (const CDeviceConfig &device : config.devices) {
        if (!target.bGroup && device.strName == target.strName) return true;
        for (const std::string &strGroup : device.groups)
            if (target.bGroup && strGroup == target.strName) return true;
    }
    return false;
}

// The route's target and priority checked against the devices read before.
bool CheckRoute(CConfigReader &reader, const toml::table &table, const CGatewayConfig &config, CSipRoute &route)
{
    std::string strReason;
    // The node is dereferenced without a test because the target row is Required, so a table
    // without the key should not get this far.
    if (!ParseSipTarget(route.strTargetText, route.target, strReason))
        return reader.FailAt(*table.get("target"), strReason);
    if (!TargetConfigured(config, route.target))
        return reader.FailAt(*table.get("target"), "target '" + route.strTargetText + "' is no configured " +
                                                       (route.target.bGroup ? "group" : "device"));
    // The result can be ignored: the priority row has already checked the text with the same
    // parser.
    ParsePriority(route.strPriority, route.ePriority);
    return true;
}

bool SameUser(const std::vector<CSipAccount> &accounts, const std::vector<CSipExtension> &extensions,
              const std::string &strUser)
{
    for (const CSipAccount &account : accounts)
        if (account.strUser == strUser) return true;
    for (const CSipExtension &extension : extensions)
        if (extension.strUser == strUser) return true;
    return false;
}

// Runs once for each [[sip.account]] table, after its rows were read. The checks come before the
// move, so a refused account never enters the list.
bool AddAccount(CConfigReader &reader, const toml::table &table, const CGatewayConfig &config, CSipConfig &sip,
                CSipAccount &account)
{
    if (!CheckRoute(reader, table, config, account)) return false;
    if (account.strTransport == "tcp") account.eTransport = SipTransport::Tcp;
    // RFC-style digest login needs some name, and OnAuth hands out strAuthUser as it stands, so
    // the fallback to the user is made here once.
    if (account.strAuthUser.empty()) account.strAuthUser = account.strUser;
    // The same user may appear at two registrars, which RouteOf tells apart by the caller's
    // address. The registrars are compared as texts: "sip:pbx" and "sip:pbx:5060" count as
    // different.
    for (const CSipAccount &other : sip.accounts)
        if (other.strUser == account.strUser && other.strRegistrar == account.strRegistrar)
            return reader.FailAt(*table.get("user"),
                                 "account '" + account.strUser + "' at " + account.strRegistrar + " is there twice");
    sip.accounts.push_back(std::move(account));
    return true;
}

bool AddExtension(CConfigReader &reader, const toml::table &table, const CGatewayConfig &config, CSipConfig &sip,
                  CSipExtension &extension)
{
    if (!CheckRoute(reader, table, config, extension)) return false;
    // The empty first list leaves accounts out of the search on purpose of the rule: an extension
    // may share its user with an account, and RouteOf then tries the account first.
    if (SameUser({}, sip.extensions, extension.strUser))
        return reader.FailAt(*table.get("user"), "extension '" + extension.strUser + "' is there twice");
    sip.extensions.push_back(std::move(extension));
    return true;
}

// Compares both lists through their rows, so a setting added to a row table takes part in the
// reload check without a change here.
bool SameRoutes(const CSipConfig &a, const CSipConfig &b)
{
    return SameSettingLists(kAccountTable, a.accounts, b.accounts) &&
           SameSettingLists(kExtensionTable, a.extensions, b.extensions);
}

// The SIP part of the gateway's configuration: Describe lists the rows, Read fills CSipConfig from
// the file, and KeepRunning decides what a reload may change, which is nothing.
class CSipSettingsPart final : public CSettingsPart {
public:
    // Places this part among the others. CheckRoute looks into config.devices, so the devices have
    // to be read by the time this part's turn comes.
    int Order() const override { return 30; }

    void Describe(std::vector<CSettingInfo> &infos) const override
    {
        DescribeSettings(kSipTable, infos);
        DescribeSettings(kAccountTable, infos);
        DescribeSettings(kExtensionTable, infos);
    }

    bool Read(CConfigReader &reader, const toml::table &root, CGatewayConfig &config) const override
    {
        const toml::table *pTable = root.get_as<toml::table>("sip");
        // No sip key at all is a success that leaves bEnabled false; a key of another type, such
        // as sip = true, is an error.
        if (pTable == nullptr)
            return root.get("sip") == nullptr || reader.FailAt(*root.get("sip"), "sip must be a table: [sip]");
        CSipConfig &sip = SipOf(config);
        if (!reader.Read(kSipTable, *pTable, sip)) return false;
        // Rebuilt from allowText in the same order. ParseSipAllow's result needs no test, as the
        // row named IsAllowEntry as the check of each entry.
        sip.allow.clear();
        for (const std::string &strAllow : sip.allowText) {
            CSipAllow allow;
            ParseSipAllow(strAllow, allow);
            sip.allow.push_back(allow);
        }
        sip.eBusy = sip.strBusy == "queue" ? SipBusy::Queue : SipBusy::Refuse;
        if (const toml::node *pAccounts = pTable->get("account"))
            if (!reader.ReadArray(kAccountTable, *pAccounts, [&](A &account, const toml::table &table) {
                    return AddAccount(reader, table, config, sip, account);
                }))
                return false;
        if (const toml::node *pExtensions = pTable->get("extension"))
            if (!reader.ReadArray(kExtensionTable, *pExtensions, [&](E &extension, const toml::table &table) {
                    return AddExtension(reader, table, config, sip, extension);
                }))
                return false;
        // Can only be tested once both arrays are read. A [sip] table with neither accounts nor
        // extensions passes without listen.
        if ((!sip.extensions.empty() || !sip.accounts.empty()) && sip.strListen.empty())
            return reader.FailAt(*pTable, "[[sip.account]] and [[sip.extension]] need [sip] listen");
        // Set last, so a Read that fails on the way does not switch the face on.
        sip.bEnabled = true;
        return true;
    }

    // The face's stack, registrations and listener are made once: a reload
    // leaves the whole of it to a restart, named as sip.
    void KeepRunning(const CGatewayConfig &running, CGatewayConfig &next,
                     std::vector<std::string> &restartNeeded) const override
    {
        const CSipConfig &was = SipOf(running);
        CSipConfig &sip = SipOf(next);
        // The rows do not cover bEnabled, so adding or removing the whole [sip] table is compared
        // separately.
        if (was.bEnabled != sip.bEnabled || !SameSettings(kSipTable, was, sip) || !SameRoutes(was, sip))
            NoteRestart("sip", restartNeeded);
        // Copied whether or not something changed, so next always describes what is running: with
        // max_calls edited from 8 to 16, sip is noted for a restart and 8 stays in force.
        sip = was;
    }
};

// Defined before kRegisterSip, which takes a reference to it: objects of one source file are
// constructed in the order of their definitions.
const CSipSettingsPart kSipSettings;
const CRegisterSettings kRegisterSip(kSipSettings);

}  // namespace

// The integer limits have no initialisers in the header, so a CSipConfig made without a [sip]
// table gets its values here, from the same rows that document them.
CSipConfig::CSipConfig()
{
    ApplyDefaults(kSipTable, *this);
}

// Covers the inherited CSipRoute fields too, since the target, priority and chime rows point at
// them.
CSipAccount::CSipAccount()
{
    ApplyDefaults(kAccountTable, *this);
}

CSipExtension::CSipExtension()
{
    ApplyDefaults(kExtensionTable, *this);
}

const CSipConfig &SipOf(const CGatewayConfig &config)
{
    return config.faces.Get<CSipConfig>();
}

CSipConfig &SipOf(CGatewayConfig &config)
{
    return config.faces.Edit<CSipConfig>();
}

// "group:hall" gives bGroup true and the name hall; plain "hall" gives false and hall. The prefix
// is case-sensitive. strReason is set before the verdict, so it means something only when the
// result is false.
bool ParseSipTarget(const std::string &strText, CSipTarget &target, std::string &strReason)
{
    static const std::string kGroup = "group:";
    target.bGroup = strText.compare(0, kGroup.size(), kGroup) == 0;
    target.strName = target.bGroup ? strText.substr(kGroup.size()) : strText;
    strReason = "target must be a device's name or group:NAME";
    return IsValidName(target.strName);
}

bool ParseSipAllow(const std::string &strText, CSipAllow &allow)
{
    const size_t nSlash = strText.find('/');
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(strText.substr(0, nSlash), ec);
    if (ec) return false;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        allow.prefix.assign(bytes.begin(), bytes.end());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        allow.prefix.assign(bytes.begin(), bytes.end());
    }
    // 32 for IPv4 and 128 for IPv6; without a slash the entry keeps this full length and matches a
    // single address.
    const unsigned nMax = static_cast<unsigned>(allow.prefix.size() * 8);
    allow.nBits = nMax;
    if (nSlash == std::string::npos) return true;
    const std::string strBits = strText.substr(nSlash + 1);
    // Digits only, three at most, which rules out signs and blanks and means std::stoul can
    // neither throw nor overflow.
    if (strBits.empty() || strBits.size() > 3 || strBits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    allow.nBits = static_cast<unsigned>(std::stoul(strBits));
    return allow.nBits <= nMax;
}

namespace {

// Compares the first nBits bits, highest bit of each byte first. For a /16 these are bytes 0 and
// 1; bit 9, for one, is byte 1 with mask 0x40. Bits after the prefix are ignored, and a length of
// 0 matches every address of that family. The indexing depends on nBits being at most eight times
// the prefix size, as ParseSipAllow ensures.
bool WithinPrefix(const CSipAllow &allow, const std::vector<uint8_t> &address)
{
    // IPv4 has 4 bytes and IPv6 has 16, so an entry of one family never matches a peer of the
    // other.
    if (address.size() != allow.prefix.size()) return false;
    for (unsigned nBit = 0; nBit < allow.nBits; ++nBit) {
        const uint8_t nMask = static_cast<uint8_t>(0x80u >> (nBit % 8));
        if ((address[nBit / 8] & nMask) != (allow.prefix[nBit / 8] & nMask)) return false;
    }
    return true;
}

}  // namespace

// One matching entry is enough, whatever the order. An empty list, or a text that is no address,
// gives false.
bool SipAllowed(const std::vector<CSipAllow> &allow, const std::string &strAddress)
{
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(strAddress, ec);
    if (ec) return false;
    // A v4 peer on a v6 socket is still the v4 address the setting names.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    std::vector<uint8_t> bytes;
    if (address.is_v4()) {
        const auto v4 = address.to_v4().to_bytes();
        bytes.assign(v4.begin(), v4.end());
    } else {
        const auto v6 = address.to_v6().to_bytes();
        bytes.assign(v6.begin(), v6.end());
    }
    for (const CSipAllow &entry : allow)
        if (WithinPrefix(entry, bytes)) return true;
    return false;
}

bool ParseSipListen(const std::string &strText, std::string &strHost, uint16_t &nPort, std::string &strReason)
{
    strReason = "listen must be host:port or [v6]:port, the host an IP address";
    // The last colon is the one before the port, since an IPv6 host has colons of its own:
    // "[::1]:5060" splits into "[::1]" and "5060", and the brackets are then taken off.
    const size_t nColon = strText.rfind(':');
    if (nColon == std::string::npos) return false;
    std::string strAddress = strText.substr(0, nColon);
    if (strAddress.size() >= 2 && strAddress.front() == '[' && strAddress.back() == ']')
        strAddress = strAddress.substr(1, strAddress.size() - 2);
    unsigned long nValue = 0;
    if (!ParsePort(strText.substr(nColon + 1), nValue)) return false;
    boost::system::error_code ec;
    // Called for its error code alone; it refuses DNS names, which the listener could not bind to.
    boost::asio::ip::make_address(strAddress, ec);
    if (ec) return false;
    // Nothing is written to the outputs before this point. The cast relies on ParsePort to accept
    // only what fits a port.
    strHost = strAddress;
    nPort = static_cast<uint16_t>(nValue);
    return true;
}

}  // namespace vsagw
