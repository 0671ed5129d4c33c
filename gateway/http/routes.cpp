#include "routes.h"

namespace vsagw {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '+' becomes a space, as in form data, and "%2B" becomes 2 * 16 + 11 = 43, a real '+'. An
// escape cut short by the end, such as "%4", fails.
bool PercentDecode(std::string_view strText, std::string &strOut)
{
    strOut.clear();
    for (size_t i = 0; i < strText.size(); ++i) {
        const char c = strText[i];
        if (c == '+') {
            strOut += ' ';
        } else if (c == '%') {
            if (i + 2 >= strText.size()) return false;
            const int nHigh = HexValue(strText[i + 1]), nLow = HexValue(strText[i + 2]);
            if (nHigh < 0 || nLow < 0) return false;
            strOut += static_cast<char>(nHigh * 16 + nLow);
            i += 2;
        } else {
            strOut += c;
        }
    }
    return true;
}

// The parts are views into the caller's text and must not outlive it. "/api/jobs/7" gives api,
// jobs and 7; "/api/" gives api and an empty part, so a trailing slash makes a different path.
std::vector<std::string_view> SplitPath(std::string_view strPath)
{
    std::vector<std::string_view> parts;
    while (!strPath.empty()) {
        strPath.remove_prefix(1);  // the '/'
        const size_t nSlash = strPath.find('/');
        parts.push_back(strPath.substr(0, nSlash));
        if (nSlash == std::string_view::npos) break;
        strPath.remove_prefix(nSlash);
    }
    return parts;
}

constexpr std::string_view kNameSegment = "{}";

bool MatchPattern(const std::vector<std::string_view> &parts, std::string_view strPattern, std::string &strName)
{
    const std::vector<std::string_view> pattern = SplitPath(strPattern);
    if (pattern.size() != parts.size()) return false;
    std::string_view strFound;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool bName = pattern[i] == kNameSegment;
        // A name must not be empty: "/api/jobs/" has the right number of parts but matches
        // nothing.
        if (bName ? parts[i].empty() : pattern[i] != parts[i]) return false;
        if (bName) strFound = parts[i];
    }
    strName = std::string(strFound);
    return true;
}

}  // namespace

const std::vector<CRouteSpec> &RouteTable()
{
    static const std::vector<CRouteSpec> kRoutes = {
        {RouteKind::Healthz, "/healthz"},
        {RouteKind::Metrics, "/metrics"},
        {RouteKind::Devices, "/api/devices"},
        {RouteKind::DevicePlay, "/api/devices/{}/play"},
        {RouteKind::GroupPlay, "/api/groups/{}/play"},
        {RouteKind::DeviceTalk, "/api/devices/{}/talk"},
        {RouteKind::GroupTalk, "/api/groups/{}/talk"},
        {RouteKind::Job, "/api/jobs/{}"},
        {RouteKind::Reload, "/api/reload"},
        {RouteKind::TalkTicket, "/api/talk-ticket"},
        {RouteKind::DeviceSay, "/api/devices/{}/say"},
        {RouteKind::GroupSay, "/api/groups/{}/say"},
        {RouteKind::Voices, "/api/voices"},
        {RouteKind::Pair, "/api/pair.svg"},
        {RouteKind::DeviceVolume, "/api/devices/{}/volume"},
        {RouteKind::DeviceMute, "/api/devices/{}/mute"},
        {RouteKind::GroupVolume, "/api/groups/{}/volume"},
        {RouteKind::GroupMute, "/api/groups/{}/mute"},
    };
    return kRoutes;
}

bool IsGroupRoute(RouteKind eKind)
{
    return eKind == RouteKind::GroupPlay || eKind == RouteKind::GroupTalk || eKind == RouteKind::GroupSay ||
           eKind == RouteKind::GroupVolume || eKind == RouteKind::GroupMute;
}

bool SplitTarget(std::string_view strTarget, CTarget &target)
{
    if (strTarget.empty() || strTarget[0] != '/') return false;
    const size_t nQuestion = strTarget.find('?');
    target.strPath = std::string(strTarget.substr(0, nQuestion));
    target.query.clear();
    if (nQuestion == std::string_view::npos) return true;
    std::string_view strQuery = strTarget.substr(nQuestion + 1);
    while (!strQuery.empty()) {
        const size_t nAmp = strQuery.find('&');
        const std::string_view strPair = strQuery.substr(0, nAmp);
        strQuery = nAmp == std::string_view::npos ? std::string_view() : strQuery.substr(nAmp + 1);
        if (strPair.empty()) continue;
        const size_t nEq = strPair.find('=');
        std::string strKey, strValue;
        // Decoding after the split keeps an escaped '&' or '=' inside its key or value. A key
        // without '=' gets an empty value, and a repeated key keeps its last one.
        if (!PercentDecode(strPair.substr(0, nEq), strKey)) return false;
        if (nEq != std::string_view::npos && !PercentDecode(strPair.substr(nEq + 1), strValue)) return false;
        target.query[strKey] = strValue;
    }
    return true;
}

CRoute MatchRoute(const std::string &strPath)
{
    const std::vector<std::string_view> parts = SplitPath(strPath);
    CRoute route;
    for (const CRouteSpec &spec : RouteTable()) {
        if (!MatchPattern(parts, spec.szPattern, route.strName)) continue;
        route.eKind = spec.eKind;
        return route;
    }
    return {};
}

bool IsApiPath(const std::string &strPath)
{
    return strPath == "/api" || strPath.compare(0, 5, "/api/") == 0;
}

// Empty text counts as true, so a bare "?key" switches a flag on. bValue is left alone when the
// text is refused.
bool ParseFlag(const std::string &strText, bool &bValue)
{
    if (strText == "true" || strText == "1" || strText.empty()) {
        bValue = true;
        return true;
    }
    if (strText == "false" || strText == "0") {
        bValue = false;
        return true;
    }
    return false;
}

}  // namespace vsagw
