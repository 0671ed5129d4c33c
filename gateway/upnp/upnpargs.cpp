/*
 * Turns the text arguments of UPnP actions into checked values and builds the text that goes back:
 * times, escaped XML, change events and UUIDs. The parsers return a UPnP code or a bool and hand
 * results back through reference parameters. The client list and the check on playable URLs both
 * reduce addresses to the same 16-byte form, so they compare alike. Apart from the XML error
 * handler that QuietXmlErrors sets, no call leaves state for the next.
 */
#include "upnpargs.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <libgupnp-av/gupnp-av.h>
#include <libxml/xmlerror.h>

#include "fetch.h"

namespace vsagw {

namespace {

struct CErrorText {
    unsigned nCode;
    const char *szText;
};
static const CErrorText kErrorTexts[] = {
    {kUpnpInvalidAction, "Invalid Action"},
    {kUpnpInvalidArgs, "Invalid Args"},
    {kUpnpActionFailed, "Action Failed"},
    {kUpnpOutOfRange, "Argument Value Out of Range"},
    {kUpnpTransitionUnavailable, "Transition not available"},
    {kUpnpIllegalMimeType, "Illegal MIME-type"},
    {kUpnpInvalidConnection, "Invalid connection reference"},
    {kUpnpResourceNotFound, "Resource not found"},
    {kUpnpInvalidInstance, "Invalid InstanceID"},
};

// Digits only, at most nMaxDigits of them.
bool ParseDigits(const char *szText, size_t nMaxDigits, unsigned long &nValue)
{
    // Empty text is refused, and nValue stays untouched on failure. The digit loop also keeps out
    // the signs and leading blanks that strtoul would accept.
    const size_t nLength = std::strlen(szText);
    if (nLength == 0 || nLength > nMaxDigits) return false;
    for (size_t i = 0; i < nLength; ++i)
        if (szText[i] < '0' || szText[i] > '9') return false;
    nValue = std::strtoul(szText, nullptr, 10);
    return true;
}

// szText must not be null, so callers with an optional argument test it first. Blanks inside the
// text stay.
std::string Trimmed(const char *szText)
{
    std::string strText = szText;
    const size_t nFirst = strText.find_first_not_of(" \t\r\n");
    if (nFirst == std::string::npos) return std::string();
    return strText.substr(nFirst, strText.find_last_not_of(" \t\r\n") - nFirst + 1);
}

// Takes literal addresses only; a host name fails and is not looked up. IPv4 fills the first four
// bytes and the rest stay zero, so whole arrays can be compared.
bool AddressBytes(const std::string &strText, bool &bV6, std::array<uint8_t, 16> &bytes)
{
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(strText, ec);
    if (ec) return false;
    // An IPv4 client seen through an IPv6 socket arrives in mapped form; unwrapping it lets IPv4
    // prefixes match it.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    bytes.fill(0);
    bV6 = address.is_v6();
    if (bV6) {
        const auto v6 = address.to_v6().to_bytes();
        std::copy(v6.begin(), v6.end(), bytes.begin());
    } else {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), bytes.begin());
    }
    return true;
}

// Compares bit by bit from the top of each byte. With nBits 20 the last bit is 19: byte 2, mask
// 0x10, so the low half of that byte is ignored. Zero bits match every address of the same family.
// nBits must not exceed 128, or the index leaves the array.
bool PrefixMatches(const CClientPrefix &prefix, bool bV6, const std::array<uint8_t, 16> &bytes)
{
    if (prefix.bV6 != bV6) return false;
    for (unsigned nBit = 0; nBit < prefix.nBits; ++nBit) {
        const uint8_t nMask = static_cast<uint8_t>(0x80u >> (nBit % 8));
        if ((prefix.bytes[nBit / 8] & nMask) != (bytes[nBit / 8] & nMask)) return false;
    }
    return true;
}

void IgnoreXmlError(void *, const char *, ...) {}

// Only the first item counts. The flag records that an item was seen even if it has no title,
// which ParseMetadata needs to tell the two cases apart.
void OnItem(GUPnPDIDLLiteParser *, GUPnPDIDLLiteItem *pItem, gpointer pData)
{
    auto &title = *static_cast<std::pair<bool, std::string> *>(pData);
    if (title.first) return;
    title.first = true;
    const char *szTitle = gupnp_didl_lite_object_get_title(GUPNP_DIDL_LITE_OBJECT(pItem));
    if (szTitle != nullptr) title.second = szTitle;
}

}  // namespace

// libxml2 may keep this handler per thread, so it has to be set on the thread that parses.
void QuietXmlErrors()
{
    xmlSetGenericErrorFunc(nullptr, IgnoreXmlError);
}

// A code outside the table gets the general failure text, so the result is never null.
const char *UpnpErrorText(unsigned nCode)
{
    for (const CErrorText &entry : kErrorTexts)
        if (entry.nCode == nCode) return entry.szText;
    return "Action Failed";
}

// Without a slash the whole address must match: 32 bits for IPv4, 128 for IPv6. A slash with
// nothing after it is refused. On failure prefix may already be partly written.
bool ParseClientPrefix(const std::string &strText, CClientPrefix &prefix)
{
    const size_t nSlash = strText.find('/');
    if (!AddressBytes(strText.substr(0, nSlash), prefix.bV6, prefix.bytes)) return false;
    const unsigned nMax = prefix.bV6 ? 128 : 32;
    prefix.nBits = nMax;
    if (nSlash == std::string::npos) return true;
    unsigned long nBits = 0;
    if (!ParseDigits(strText.c_str() + nSlash + 1, 3, nBits) || nBits > nMax) return false;
    prefix.nBits = static_cast<unsigned>(nBits);
    return true;
}

// An address that doesn't parse is refused, and an empty list admits nobody.
bool ClientAllowed(const std::string &strAddress, const std::vector<CClientPrefix> &prefixes)
{
    bool bV6 = false;
    std::array<uint8_t, 16> bytes{};
    if (!AddressBytes(strAddress, bV6, bytes)) return false;
    for (const CClientPrefix &prefix : prefixes)
        if (PrefixMatches(prefix, bV6, bytes)) return true;
    return false;
}

// Malformed text and a well-formed number other than 0 give different codes. "00" passes as 0.
unsigned ParseInstanceId(const char *szText)
{
    unsigned long nId = 0;
    if (szText == nullptr || !ParseDigits(Trimmed(szText).c_str(), 10, nId)) return kUpnpInvalidArgs;
    return nId == 0 ? kUpnpOk : kUpnpInvalidInstance;
}

// "250" is out of range, while "-1" or six digits are invalid arguments. nVolume changes only on
// success.
unsigned ParseVolume(const char *szText, unsigned &nVolume)
{
    unsigned long nValue = 0;
    if (szText == nullptr || !ParseDigits(Trimmed(szText).c_str(), 5, nValue)) return kUpnpInvalidArgs;
    if (nValue > 100) return kUpnpOutOfRange;
    nVolume = static_cast<unsigned>(nValue);
    return kUpnpOk;
}

unsigned ParseChannel(const char *szText)
{
    if (szText == nullptr) return kUpnpInvalidArgs;
    return Trimmed(szText) == "Master" ? kUpnpOk : kUpnpInvalidArgs;
}

unsigned ParseBoolean(const char *szText, bool &bValue)
{
    if (szText == nullptr) return kUpnpInvalidArgs;
    const std::string strText = Trimmed(szText);
    static const char *const kTrue[] = {"1", "true", "yes"};
    static const char *const kFalse[] = {"0", "false", "no"};
    // The comma expression stores the value first and then returns kUpnpOk.
    for (const char *szWord : kTrue)
        if (g_ascii_strcasecmp(strText.c_str(), szWord) == 0) return bValue = true, kUpnpOk;
    for (const char *szWord : kFalse)
        if (g_ascii_strcasecmp(strText.c_str(), szWord) == 0) return bValue = false, kUpnpOk;
    return kUpnpInvalidArgs;
}

// A URL passes through the fetch list or because its host is the client's own address. The list is
// asked first, and strPrefix then stays empty; only the second way fills it, with scheme and
// authority.
unsigned PlayableUri(const std::string &strUri, const std::string &strClient,
                     const std::vector<std::string> &fetchAllow, std::string &strPrefix, std::string &strReason)
{
    strPrefix.clear();
    CUrl url;
    if (!ParseUrl(Trimmed(strUri.c_str()), url, strReason)) return kUpnpResourceNotFound;
    if (UrlAllowed(url, fetchAllow)) return kUpnpOk;
    bool bClientV6 = false, bHostV6 = false;
    std::array<uint8_t, 16> client{}, host{};
    const bool bClient = AddressBytes(strClient, bClientV6, client);
    // The families must agree as well as the bytes, since a zero-padded IPv4 address could equal
    // an IPv6 one. A URL that names its host by name fails here.
    if (bClient && AddressBytes(url.BareHost(), bHostV6, host) && bClientV6 == bHostV6 && client == host) {
        strPrefix = url.strScheme + "://" + url.Authority() + "/";
        return kUpnpOk;
    }
    strReason = url.Shown() + " is neither on the asking client's host nor under fetch_allow";
    return kUpnpResourceNotFound;
}

// Blank metadata is accepted with an empty title. Otherwise the text must parse and hold at least
// one item, though that item may lack a title.
bool ParseMetadata(const std::string &strDidl, std::string &strTitle)
{
    strTitle.clear();
    if (Trimmed(strDidl.c_str()).empty()) return true;
    // The parser takes a C string and would silently stop at an embedded NUL.
    if (strDidl.find('\0') != std::string::npos) return false;
    QuietXmlErrors();
    std::pair<bool, std::string> title(false, std::string());
    GUPnPDIDLLiteParser *pParser = gupnp_didl_lite_parser_new();
    g_signal_connect(pParser, "item-available", G_CALLBACK(OnItem), &title);
    GError *pError = nullptr;
    // Items are reported through OnItem during this call, so the pointer to the local title stays
    // valid.
    const bool bParsed = gupnp_didl_lite_parser_parse_didl(pParser, strDidl.c_str(), &pError) != FALSE;
    if (pError != nullptr) g_error_free(pError);
    g_object_unref(pParser);
    strTitle = title.second;
    return bParsed && title.first;
}

// Fractions are cut off, and negative or NaN input gives zero. 3725.9 becomes 1:02:05; hours are
// neither padded nor wrapped.
std::string UpnpTime(double dSeconds)
{
    const unsigned long long nSeconds = dSeconds > 0 ? static_cast<unsigned long long>(dSeconds) : 0;
    char szText[32];
    std::snprintf(szText, sizeof(szText), "%llu:%02llu:%02llu", nSeconds / 3600, nSeconds / 60 % 60, nSeconds % 60);
    return szText;
}

// One pass over the input, so the ampersands it writes are not escaped again.
std::string XmlEscape(const std::string &strText)
{
    std::string strOut;
    strOut.reserve(strText.size());
    for (const char c : strText) {
        switch (c) {
        case '&':
            strOut += "&amp;";
            break;
        case '<':
            strOut += "&lt;";
            break;
        case '>':
            strOut += "&gt;";
            break;
        case '"':
            strOut += "&quot;";
            break;
        case '\'':
            strOut += "&apos;";
            break;
        default:
            strOut += c;
        }
    }
    return strOut;
}

// Values are escaped, but szService and the value names go in as they are and must be valid XML
// already. Names listed in channelBound also get the Master channel attribute.
std::string LastChangeXml(const char *szService, const std::vector<std::pair<std::string, std::string>> &values,
                          const std::vector<std::string> &channelBound)
{
    std::string strXml =
        std::string("<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/") + szService + "/\"><InstanceID val=\"0\">";
    for (const auto &value : values) {
        const bool bChannel = std::find(channelBound.begin(), channelBound.end(), value.first) != channelBound.end();
        strXml +=
            "<" + value.first + (bChannel ? " channel=\"Master\"" : "") + " val=\"" + XmlEscape(value.second) + "\"/>";
    }
    return strXml + "</InstanceID></Event>";
}

// A version 5 UUID: the SHA-1 of namespace and name, cut to 16 bytes. The same name gives the same
// UUID after every restart, and changing the namespace or a name changes the identity.
std::string NameUuid(const std::string &strName)
{
    // The URL namespace: the names are this gateway's own paths.
    static const uint8_t kNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                           0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    GChecksum *pSha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(pSha1, kNamespace, sizeof(kNamespace));
    g_checksum_update(pSha1, reinterpret_cast<const guchar *>(strName.data()), static_cast<gssize>(strName.size()));
    uint8_t digest[20];
    gsize nDigest = sizeof(digest);
    g_checksum_get_digest(pSha1, digest, &nDigest);
    g_checksum_free(pSha1);
    // These two lines overwrite the version and variant bits: 0xa7 in byte 6 becomes 0x57, and
    // 0xff in byte 8 becomes 0xbf.
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0f) | 0x50);
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3f) | 0x80);
    // 32 hex digits, four hyphens and the closing NUL.
    char szUuid[37];
    std::snprintf(szUuid, sizeof(szUuid), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8],
                  digest[9], digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    return szUuid;
}

}  // namespace vsagw
