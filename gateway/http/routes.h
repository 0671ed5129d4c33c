// Request targets: the path and its query, and which endpoint a path names.
#ifndef GATEWAY_ROUTES_H
#define GATEWAY_ROUTES_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vsagw {

struct CTarget {
    std::string strPath;
    std::map<std::string, std::string> query;  // values percent-decoded
};

// Splits "/path?a=1&b=2". False for a malformed target (not starting with '/',
// a bad percent escape).
bool SplitTarget(std::string_view strTarget, CTarget &target);

enum class RouteKind {
    None,  // no endpoint: maybe a page file
    Healthz,
    Metrics,
    Devices,
    DevicePlay,
    GroupPlay,
    DeviceTalk,
    GroupTalk,
    Job,
    Reload,
    TalkTicket,
    DeviceSay,
    GroupSay,
    Voices,
    Pair,  // the pairing QR code
    DeviceVolume,
    DeviceMute,
    GroupVolume,
    GroupMute,
    Paging,  // the multicast paging zones' state
    Sip,     // the SIP face's accounts and pages
};

// A route whose name is a group's.
bool IsGroupRoute(RouteKind eKind);

// One endpoint's path; a "{}" segment is the name of a device, group or job.
// queryKeys: the query parameters it takes; any other is refused with 400
// (?token= aside, which the token check reads on every route).
struct CRouteSpec {
    RouteKind eKind;
    const char *szPattern;
    std::vector<const char *> queryKeys;
};

// Every endpoint there is: MatchRoute knows no other, so the tests walk this.
const std::vector<CRouteSpec> &RouteTable();

struct CRoute {
    RouteKind eKind = RouteKind::None;
    std::string strName;  // the device, group or job the path names
};

CRoute MatchRoute(const std::string &strPath);

// Empty when the route takes every parameter of the query, else the refusal:
// unknown query parameter "NAME" (the name left out when it is not one that
// could be a parameter's).
std::string QueryRefusal(RouteKind eKind, const CTarget &target);

bool IsApiPath(const std::string &strPath);

// "true"/"false"/"1"/"0"; false when the text is none of them.
bool ParseFlag(const std::string &strText, bool &bValue);

}  // namespace vsagw

#endif  // GATEWAY_ROUTES_H
