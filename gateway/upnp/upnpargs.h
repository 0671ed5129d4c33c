// What the renderers make of what control points send them: action
// arguments, the URI to play and its metadata, the clients let in; and what
// they send back (LastChange, times, UDNs). No GLib object here: each is a
// plain function, so the fuzz target and unit tests reach them directly.
#ifndef GATEWAY_UPNPARGS_H
#define GATEWAY_UPNPARGS_H

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vsagw {

// UPnP error codes the renderers answer with.
enum UpnpError : unsigned {
    kUpnpOk = 0,
    kUpnpInvalidAction = 401,
    kUpnpInvalidArgs = 402,
    kUpnpActionFailed = 501,
    kUpnpOutOfRange = 601,
    kUpnpTransitionUnavailable = 701,
    kUpnpIllegalMimeType = 714,
    kUpnpInvalidConnection = 706,
    kUpnpResourceNotFound = 716,
    kUpnpInvalidInstance = 718,
};
const char *UpnpErrorText(unsigned nCode);

// An address or CIDR prefix of [upnp] clients: "10.0.0.7", "10.0.0.0/24", "fd00::/64".
struct CClientPrefix {
    bool bV6 = false;
    std::array<uint8_t, 16> bytes{};
    unsigned nBits = 0;
};
bool ParseClientPrefix(const std::string &strText, CClientPrefix &prefix);
// strAddress as a peer's address text (IPv4-mapped IPv6 taken as IPv4).
bool ClientAllowed(const std::string &strAddress, const std::vector<CClientPrefix> &prefixes);

// Argument texts as the SOAP body gave them; null when absent. Each returns kUpnpOk or the error to answer.
unsigned ParseInstanceId(const char *szText);
unsigned ParseVolume(const char *szText, unsigned &nVolume);  // 0 to 100
unsigned ParseChannel(const char *szText);                    // "Master" only
unsigned ParseBoolean(const char *szText, bool &bValue);      // 0/1, true/false, yes/no

// Where a renderer may fetch strUri from: under fetch_allow, or on the
// asking client's own host (strClient its address). On success strPrefix is
// what the core is told to allow besides fetch_allow (empty when fetch_allow
// covers it); else the error (716) and strReason for the log.
unsigned PlayableUri(const std::string &strUri, const std::string &strClient,
                     const std::vector<std::string> &fetchAllow, std::string &strPrefix, std::string &strReason);

// DIDL-Lite metadata as SetAVTransportURI gives it: "" or a document with
// at least one item; its title for the log. Bounded by the body's limit.
bool ParseMetadata(const std::string &strDidl, std::string &strTitle);

// libxml2 (GUPnP's SOAP, gupnp-av's DIDL-Lite) writes each parse error of
// what a client sent to stderr, from the thread that parses: that thread's
// errors go nowhere after this. The answers say what was wrong.
void QuietXmlErrors();

// "H:MM:SS" of whole seconds, as the AVTransport times are written.
std::string UpnpTime(double dSeconds);

// A LastChange event: each variable of instance 0 with its value, for the
// service's namespace ("AVT" or "RCS"). Channel-bound variables take Master.
std::string LastChangeXml(const char *szService, const std::vector<std::pair<std::string, std::string>> &values,
                          const std::vector<std::string> &channelBound = {});

// XML text with & < > " ' escaped.
std::string XmlEscape(const std::string &strText);

// A name-based (version 5, SHA-1) UUID, lower-case, from strName in the URL namespace.
std::string NameUuid(const std::string &strName);

}  // namespace vsagw

#endif  // GATEWAY_UPNPARGS_H
