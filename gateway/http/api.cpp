/*
 * Decides what each HTTP request gets and carries out those that need a body. Plan checks the
 * target, shutdown, Host and Origin, then PlanAuthorized checks the token and its scope before an
 * endpoint is chosen. The resulting CPlan either holds a finished answer or names the next step:
 * read the body, which goes to SubmitBody with the same plan, or start a talk through BeginTalk.
 * Device work is passed to CActions, whose COutcome is turned back into an answer. The
 * configuration is fetched as a shared snapshot, and the matching CTokenAuth is cached under a
 * mutex.
 */
#include "api.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "metrics.h"
#include "pair.h"
#include "webfiles.h"

namespace vsagw {

namespace {

CHttpAnswer TextAnswer(unsigned nStatus, std::string strBody, const char *szType)
{
    CHttpAnswer answer;
    answer.nStatus = nStatus;
    answer.strContentType = szType;
    answer.strBody = std::move(strBody);
    return answer;
}

CHttpAnswer Plain(unsigned nStatus, const std::string &strBody)
{
    return TextAnswer(nStatus, strBody + "\n", "text/plain; charset=utf-8");
}

// Step::Answer marks the plan as finished: its answer is complete and no body is asked for.
CApi::CPlan AnswerPlan(CHttpAnswer answer)
{
    CApi::CPlan plan;
    plan.eStep = CApi::Step::Answer;
    plan.answer = std::move(answer);
    return plan;
}

// HTTP requires a 405 to list the methods that do work in Allow, so the same text serves the
// message and the header.
CApi::CPlan MethodNotAllowed(const char *szAllowed)
{
    CHttpAnswer answer = ErrorAnswer(405, std::string("this endpoint takes ") + szAllowed);
    answer.headers.emplace_back("Allow", szAllowed);
    return AnswerPlan(answer);
}

// An absent key gives nullopt and a key with an empty value gives an empty string; callers rely on
// the difference to tell "not asked for" from "asked for badly".
std::optional<std::string> QueryValue(const CTarget &target, const char *szKey)
{
    const auto it = target.query.find(szKey);
    if (it == target.query.end()) return std::nullopt;
    return it->second;
}

// The Content-Type names szType, with or without parameters, in any case.
bool IsMediaType(const std::string &strContentType, const char *szType)
{
    // Without a semicolon find gives npos, and substr then takes the whole value. "
    // Application/JSON ; charset=utf-8" is cut at the semicolon, trimmed and lowered to
    // "application/json".
    const std::string strType = strContentType.substr(0, strContentType.find(';'));
    size_t nBegin = strType.find_first_not_of(" \t"), nEnd = strType.find_last_not_of(" \t");
    if (nBegin == std::string::npos) return false;
    std::string strBare = strType.substr(nBegin, nEnd - nBegin + 1);
    // tolower is undefined for negative values, and a plain char above 0x7F may be one, hence the
    // step through unsigned char.
    for (char &c : strBare) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return strBare == szType;
}

bool IsVolumeRoute(RouteKind eKind)
{
    // PlanEndpoint uses this to ask for a small JSON body and SubmitBody to send that body to
    // SetVolume. Both have to agree, or a volume body would be taken for audio.
    return eKind == RouteKind::DeviceVolume || eKind == RouteKind::DeviceMute || eKind == RouteKind::GroupVolume ||
           eKind == RouteKind::GroupMute;
}

// {"volume": 100} with room for spaces: a larger body is no volume.
constexpr size_t kMaxVolumeBodyBytes = 1024;

// A name that could be one is named back; anything else is not echoed.
std::string NotFound(const char *szKind, const std::string &strName)
{
    if (!IsValidName(strName)) return std::string("no such ") + szKind;
    return std::string("no ") + szKind + " named " + strName;
}

}  // namespace

CHttpAnswer JsonAnswer(unsigned nStatus, const nlohmann::json &body)
{
    // dump() throws on a string that is not valid UTF-8, so text put into body has to be UTF-8.
    return TextAnswer(nStatus, body.dump() + "\n", "application/json");
}

CHttpAnswer ErrorAnswer(unsigned nStatus, const std::string &strMessage)
{
    return JsonAnswer(nStatus, {{"error", strMessage}});
}

// The wrong-token limit, its window and the number of talk tickets are taken from the
// configuration in force at construction.
CApi::CApi(CRunningConfig &running, CDeviceRegistry &registry, CJobStore &jobs, CActions &actions) :
    m_running(running), m_registry(registry), m_jobs(jobs),
    m_throttle(HttpOf(*running.Get()).nWrongTokenLimit,
               std::chrono::seconds(HttpOf(*running.Get()).nWrongTokenWindowS)),
    m_tickets(HttpOf(*running.Get()).nMaxConnections), m_actions(actions)
{}

namespace {

COutcome BadRequest(std::string strReason)
{
    COutcome outcome;
    outcome.nStatus = 400;
    outcome.strError = std::move(strReason);
    return outcome;
}

CHttpAnswer OutcomeAnswer(const COutcome &outcome)
{
    CHttpAnswer answer = JsonAnswer(outcome.nStatus, outcome.ToJson());
    if (outcome.nRetryAfterS > 0) answer.headers.emplace_back("Retry-After", std::to_string(outcome.nRetryAfterS));
    return answer;
}

// A play body in JSON names a URL to fetch: {"url": "..."}.
bool ParsePlayUrl(const std::vector<uint8_t> &body, std::string &strUrl, std::string &strReason)
{
    // The last argument turns exceptions off: a body that does not parse gives a discarded value,
    // tested next.
    const nlohmann::json json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded()) return (strReason = "the body is not JSON"), false;
    // The order matters: json is const, and operator[] on a const object requires the key to
    // exist, so contains has to come before it.
    if (!json.is_object() || !json.contains("url") || !json["url"].is_string())
        return (strReason = "a JSON play body is {\"url\": \"...\"}"), false;
    strUrl = json["url"].get<std::string>();
    return true;
}

}  // namespace

// Takes the plan that asked for the body, with the body read in full. Each path ends in done,
// either here or through the callback given to CActions; its second argument is a job to wait for,
// or null when the answer can go out as it is.
void CApi::SubmitBody(CPlan plan, std::vector<uint8_t> body, PlayDone done)
{
    // A volume change makes no job, so it is answered right here and there is nothing to wait for.
    if (IsVolumeRoute(plan.route.eKind)) return done(SetVolume(plan, body), nullptr);
    // Copied out because the callback below can outlive plan, which ends with this call.
    const bool bWait = plan.bWait;
    OutcomeFn answered = [bWait, done = std::move(done)](COutcome outcome) {
        // A job is passed on just when the client sent wait=true and the outcome is 202. A refusal
        // is answered at once even with wait=true.
        std::shared_ptr<CJob> pWaitJob = bWait && outcome.nStatus == 202 ? outcome.pJob : nullptr;
        done(OutcomeAnswer(outcome), std::move(pWaitJob));
    };
    if (plan.route.eKind == RouteKind::DeviceSay || plan.route.eKind == RouteKind::GroupSay) {
        CSayCommand command;
        std::string strReason;
        if (!ParseSayBody(std::string(body.begin(), body.end()), plan.bPlainText, command, strReason))
            return answered(BadRequest(strReason));
        // Set after the parse, so that the group is the one in the route whatever the parse left
        // in the options.
        command.options.strGroup = plan.options.strGroup;
        return m_actions.Say(std::move(plan.devices), std::move(command), std::move(answered));
    }
    // A JSON body names a URL to fetch. With any other Content-Type the body is handed to
    // PlayAudio as the audio itself.
    if (plan.bJson) {
        std::string strUrl, strReason;
        if (!ParsePlayUrl(body, strUrl, strReason)) return answered(BadRequest(strReason));
        return m_actions.PlayUrl(std::move(plan.devices), std::move(strUrl), std::move(plan.options),
                                 std::move(answered));
    }
    m_actions.PlayAudio(std::move(plan.devices), std::move(body), std::move(plan.options), std::move(answered));
}

size_t CApi::MaxBodyBytes() const
{
    // The cast comes before the multiplication, so the product is computed in size_t: 4096 MB is
    // 4294967296 bytes, one more than 32 bits can hold.
    return static_cast<size_t>(m_running.Get()->nMaxUploadMb) * 1024 * 1024;
}

size_t CApi::MaxBodyBytes(const CPlan &plan) const
{
    // Zero means that the route has no limit of its own, and max_upload_mb applies.
    return plan.nMaxBodyBytes != 0 ? plan.nMaxBodyBytes : MaxBodyBytes();
}

CHttpAnswer CApi::TooLarge(const CPlan &plan) const
{
    // Chooses by the same test as MaxBodyBytes, so that the message names the limit that was
    // applied; max_upload_mb is mentioned just where changing it would help.
    if (plan.nMaxBodyBytes != 0)
        return ErrorAnswer(413, "the body is larger than " + std::to_string(plan.nMaxBodyBytes) + " bytes");
    return ErrorAnswer(
        413, "the body is larger than max_upload_mb (" + std::to_string(m_running.Get()->nMaxUploadMb) + " MB)");
}

namespace {

// What PUT .../volume or .../mute carries, its one field of the right kind; false with the reason.
bool ParseVolumeBody(const std::vector<uint8_t> &body, bool bMute, std::optional<unsigned> &nVolume,
                     std::optional<bool> &bMuted, std::string &strReason)
{
    const char *szField = bMute ? "mute" : "volume";
    const std::string strShape = bMute ? "{\"mute\": true} or {\"mute\": false}" : "{\"volume\": 0 to 100}";
    const nlohmann::json json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded()) return (strReason = "the body is not JSON: send " + strShape), false;
    // Exactly one field is taken: {"volume": 50, "mute": true} is refused on either route instead
    // of having half of it ignored.
    if (!json.is_object() || json.size() != 1 || !json.contains(szField))
        return (strReason = "the body must be " + strShape), false;
    const nlohmann::json &value = json[szField];
    if (bMute) {
        if (!value.is_boolean()) return (strReason = "mute must be true or false"), false;
        bMuted = value.get<bool>();
        return true;
    }
    // A negative integer is no unsigned one, and one past 100 may be past every int.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > kMaxVolume)
        return (strReason = "volume must be a whole number from 0 to 100"), false;
    // Read in 64 bits and narrowed after the range check. Narrowing first would turn 4294967346
    // into 50 and let it pass.
    const uint64_t nValue = value.get<uint64_t>();
    nVolume = static_cast<unsigned>(nValue);
    return true;
}

}  // namespace

CHttpAnswer CApi::SetVolume(const CPlan &plan, const std::vector<uint8_t> &body)
{
    const bool bMute = plan.route.eKind == RouteKind::DeviceMute || plan.route.eKind == RouteKind::GroupMute;
    const bool bGroup = IsGroupRoute(plan.route.eKind);
    // ParseVolumeBody fills one of the two and leaves the other empty, which tells the action
    // which setting to change and which to leave.
    std::optional<unsigned> nVolume;
    std::optional<bool> bMuted;
    std::string strReason;
    if (!ParseVolumeBody(body, bMute, nVolume, bMuted, strReason)) return ErrorAnswer(400, strReason);
    // An empty group name stands for a request on a single device, both when setting and when
    // reading back.
    const std::string strGroup = bGroup ? plan.route.strName : std::string();
    const COutcome outcome = m_actions.SetVolume(plan.devices, strGroup, nVolume, bMuted);
    if (outcome.nStatus != 200) return ErrorAnswer(outcome.nStatus, outcome.strError);
    // Read back after the change, because the request carried one setting and the answer shows
    // both.
    const CVolume volume = m_actions.Volume(plan.devices, strGroup);
    return JsonAnswer(
        200, {{bGroup ? "group" : "device", plan.route.strName}, {"volume", volume.nVolume}, {"muted", volume.bMuted}});
}

// The order of the checks is part of the behaviour: the cheap refusals that need no token come
// first, and a request reaches PlanAuthorized after passing them all.
CApi::CPlan CApi::Plan(const CRequestInfo &request)
{
    CTarget target;
    if (!SplitTarget(request.strTarget, target)) return AnswerPlan(ErrorAnswer(400, "malformed request target"));
    const CRoute route = MatchRoute(target.strPath);
    // Answered ahead of the Host, Origin and token checks, so a health probe needs no token. It
    // turns to 503 at shutdown, which tells a load balancer to stop sending requests here.
    if (route.eKind == RouteKind::Healthz) {
        if (ShuttingDown()) return AnswerPlan(Plain(503, "shutting down"));
        return AnswerPlan(Plain(200, "ok"));
    }
    if (ShuttingDown()) return AnswerPlan(ErrorAnswer(503, "the gateway is shutting down"));
    // One snapshot serves the Host, Origin and token checks, so a reload in between cannot mix old
    // and new settings among them.
    const std::shared_ptr<const CGatewayConfig> pConfig = m_running.Get();
    // Where no token is needed, the Host header is what shows that a browser page was loaded under
    // a foreign name that resolves to this machine (DNS rebinding). With tokens required, such a
    // page has none to send.
    if (!HttpOf(*pConfig).TokensRequired() && !HostAllowed(*pConfig, request.strHost))
        return AnswerPlan(ErrorAnswer(421, "the Host header names no address or server_names entry of this gateway"));
    // A WebSocket upgrade arrives as a GET but opens a talk, so it counts as a change and gets the
    // Origin check.
    const bool bChanges = request.bUpgrade || (request.strMethod != "GET" && request.strMethod != "HEAD");
    const bool bListed = request.bHasOrigin && OriginListed(*pConfig, request.strOrigin);
    // Browsers send a preflight without the Authorization header, so it has to be answered before
    // the token check or it would end in a 401.
    if (request.strMethod == "OPTIONS" && request.bHasOrigin) return AnswerPlan(Preflight(request, bListed));
    // A request without an Origin, as from a command-line client, passes here and is left to the
    // token check.
    if (bChanges && request.bHasOrigin && !bListed && !SameOrigin(request))
        return AnswerPlan(ErrorAnswer(403, "requests from another web page's origin are refused (allowed_origins)"));
    CPlan plan = PlanAuthorized(pConfig, request, target, route);
    // Added to refusals from PlanAuthorized as well, since a page cannot read even an error text
    // without the allow header. Vary keeps a cache from giving one origin's answer to another.
    if (bListed) {
        plan.answer.headers.emplace_back("Access-Control-Allow-Origin", request.strOrigin);
        plan.answer.headers.emplace_back("Vary", "Origin");
    }
    return plan;
}

CApi::CPlan CApi::PlanAuthorized(const std::shared_ptr<const CGatewayConfig> &pConfig, const CRequestInfo &request,
                                 const CTarget &target, const CRoute &route)
{
    // Web pages are served without a token, because a page has to load before it can present one.
    // An unknown API path goes on to the token check first and gets its 404 after it, so a caller
    // without a token cannot tell which endpoints exist.
    if (route.eKind == RouteKind::None && !IsApiPath(target.strPath)) return PlanStatic(request, target.strPath);
    CPlan refusal;
    // Holding this pointer keeps the CTokenAuth alive to the end of the call, even if another
    // request makes AuthFor replace the cached one after a reload.
    const std::shared_ptr<const CTokenAuth> pAuth = AuthFor(pConfig);
    const CTokenScope *pScope = Authenticate(*pAuth, request, target, target.strPath, refusal);
    if (pScope == nullptr) return refusal;
    if (route.eKind == RouteKind::None) return AnswerPlan(ErrorAnswer(404, "no such endpoint"));
    const bool bGroup = IsGroupRoute(route.eKind);
    // The right and the targets are checked before the method, so a token without the right gets a
    // 403 where another would get a 405.
    const std::string strRefusal = ScopeRefusal(*pScope, route.eKind, route.strName, bGroup, request.strMethod);
    CPlan plan;
    if (!strRefusal.empty())
        plan = AnswerPlan(ErrorAnswer(403, strRefusal));
    else if (route.eKind == RouteKind::TalkTicket)
        plan = IssueTalkTicket(request, target, *pScope);
    else if (route.eKind == RouteKind::Reload)
        plan = PlanReload(request);
    else
        plan = PlanEndpoint(request, target, route);
    // Set on scope refusals too, so that a plan names its token whenever one was accepted. A plan
    // refused by Authenticate has no name.
    plan.strTokenName = pScope->strName;
    return plan;
}

namespace {

// The right a route asks for; a route not listed here asks for every right.
unsigned RightFor(RouteKind eKind, const std::string &strMethod)
{
    switch (eKind) {
    case RouteKind::Healthz:
        return 0;
    case RouteKind::Metrics:
    case RouteKind::Devices:
    case RouteKind::Job:
    case RouteKind::Voices:
    case RouteKind::Pair:  // the code carries the token that asks for it: nothing it does not have already
        return kRightRead;
    case RouteKind::DeviceSay:
    case RouteKind::GroupSay:
        return kRightSay;
    case RouteKind::DevicePlay:
    case RouteKind::GroupPlay:
        // Ending a play is a right of its own: a token may be able to start plays without being
        // able to stop them, or the reverse.
        return strMethod == "DELETE" ? kRightStop : kRightPlay;
    // How loud a play is heard goes with playing it.
    case RouteKind::DeviceVolume:
    case RouteKind::DeviceMute:
    case RouteKind::GroupVolume:
    case RouteKind::GroupMute:
        return kRightPlay;
    case RouteKind::DeviceTalk:
    case RouteKind::GroupTalk:
    case RouteKind::TalkTicket:
        return kRightTalk;
    case RouteKind::Reload:
        return kRightAdmin;
    default:
        // The strict default means that a new route stays closed to limited tokens until it is
        // given a case here.
        return kRightsAll;
    }
}

const char *RightName(unsigned nRight)
{
    static const char *const kNames[] = {"read", "play", "say", "talk", "stop", "admin"};
    // Entry i names the bit 1 << i, so the list has to follow the order of the right bits: "talk"
    // at index 3 belongs to 8. A value with several bits set matches no entry and reads as full
    // access.
    for (unsigned i = 0; i < std::size(kNames); ++i)
        if (nRight == (1u << i)) return kNames[i];
    return "full access";
}

}  // namespace

// Returns the scope of the accepted credential, or null with the refusal written to plan. The
// order is throttle, ticket, then token, and each wrong credential is counted against the client's
// address.
const CTokenScope *CApi::Authenticate(const CTokenAuth &auth, const CRequestInfo &request, const CTarget &target,
                                      const std::string &strPath, CPlan &plan)
{
    // With no token required, the lookup is made with empty credentials, so a header that a client
    // sends anyway changes nothing.
    if (!auth.Required()) return auth.Find("", std::nullopt);
    const auto now = CTokenThrottle::Clock::now();
    // Tested before the credentials are looked at, so a blocked address gets a 429 even with a
    // valid token. Retry-After gives the full window, not what remains of it.
    if (m_throttle.Blocked(request.strClient, now)) {
        CHttpAnswer answer = ErrorAnswer(429, "too many wrong tokens from this address; try again later");
        answer.headers.emplace_back("Retry-After", std::to_string(m_throttle.Window().count()));
        plan = AnswerPlan(answer);
        return nullptr;
    }
    // A page's talk comes with a one-time ticket instead of its token.
    const std::optional<std::string> ticket = QueryValue(target, "ticket");
    // On an upgrade the ticket decides alone: a bad one is refused without trying a token sent
    // along with it. Outside an upgrade a ticket parameter is ignored.
    if (request.bUpgrade && ticket) {
        const std::optional<std::string> name = m_tickets.Redeem(*ticket, strPath, request.strClient, now);
        // The ticket yields a token name, looked up in the present configuration, so a ticket
        // stops working when its token has been removed since.
        const CTokenScope *pScope = name ? auth.ByName(*name) : nullptr;
        if (pScope != nullptr) return pScope;
        m_throttle.Wrong(request.strClient, now);
        plan = AnswerPlan(ErrorAnswer(401, "the talk ticket is unknown, used, expired or for another talk"));
        return nullptr;
    }
    // Browsers cannot give a WebSocket a header, so the query may carry it there; nowhere else,
    // where it would end up in histories and logs.
    const std::optional<std::string> queryToken = QueryValue(target, "token");
    const bool bQueryRefused = queryToken && !request.bUpgrade;
    const bool bPresented = queryToken || BearerToken(request.strAuthorization);
    // Just a token that was presented and is wrong counts. A request with none gets its 401
    // without using up the limit, as does a valid token put in the query of a plain request.
    if (bPresented && !auth.Allows(request.strAuthorization, queryToken)) m_throttle.Wrong(request.strClient, now);
    // A query token outside an upgrade refuses the request even when the Authorization header is
    // valid, so that the misuse is noticed.
    const CTokenScope *pScope =
        bQueryRefused ? nullptr : auth.Find(request.strAuthorization, request.bUpgrade ? queryToken : std::nullopt);
    if (pScope != nullptr) return pScope;
    CHttpAnswer answer =
        ErrorAnswer(401, bQueryRefused ? "?token= is taken only on a WebSocket upgrade; use Authorization: Bearer TOKEN"
                                       : "a valid token is needed (Authorization: Bearer TOKEN, or ?token= on a "
                                         "WebSocket upgrade)");
    // HTTP requires a 401 to name the scheme to use.
    answer.headers.emplace_back("WWW-Authenticate", "Bearer");
    plan = AnswerPlan(answer);
    return nullptr;
}

// Builds a CTokenAuth once per configuration and reuses it until a different one is passed.
// Comparing pointers is enough, because m_pAuthConfig keeps the old configuration alive and its
// address cannot be taken by a new one. The mutex keeps the pair in step between threads.
std::shared_ptr<const CTokenAuth> CApi::AuthFor(const std::shared_ptr<const CGatewayConfig> &pConfig)
{
    std::lock_guard<std::mutex> lock(m_authMutex);
    if (m_pAuthConfig != pConfig) {
        m_pAuth = std::make_shared<const CTokenAuth>(*pConfig);
        m_pAuthConfig = pConfig;
    }
    return m_pAuth;
}

CApi::CPlan CApi::PlanReload(const CRequestInfo &request)
{
    if (request.strMethod != "POST") return MethodNotAllowed("POST");
    // The reload function is optional; without it the endpoint answers 503 instead of calling an
    // empty function.
    if (!m_reload) return AnswerPlan(ErrorAnswer(503, "this gateway cannot reload its configuration"));
    return AnswerPlan(m_reload());
}

// Returns the reason for a refusal, or an empty string when the token may go on. The right is
// checked first, then whether its targets cover the named device or group.
std::string CApi::ScopeRefusal(const CTokenScope &scope, RouteKind eKind, const std::string &strName, bool bGroup,
                               const std::string &strMethod) const
{
    const unsigned nRight = RightFor(eKind, strMethod);
    if (!scope.May(nRight))
        return "the token " + scope.strName + " is not allowed " + RightName(nRight) + " (its allow list)";
    // An empty target list sets no limit, and a route without a name has nothing to compare with
    // one.
    if (scope.targets.empty() || strName.empty()) return std::string();
    // A name the registry does not know is left to the endpoint's 404.
    bool bReaches = true;
    if (bGroup) {
        const std::vector<CDevice *> members = m_registry.FindGroup(strName);
        // A group is reached when the token lists it or, failing that, when each of its members is
        // reached: a token that reaches a and b may use the group {a, b} but not {a, b, c}.
        bReaches = members.empty() || scope.Lists(strName);
        if (!bReaches) {
            bReaches = true;
            for (CDevice *pDevice : members)
                bReaches = bReaches && scope.ReachesDevice(pDevice->Name(), pDevice->Groups());
        }
    } else if (eKind != RouteKind::Job) {
        // A job's name is an id and no device, so that route does not come to this lookup.
        CDevice *pDevice = m_registry.FindDevice(strName);
        bReaches = pDevice == nullptr || scope.ReachesDevice(pDevice->Name(), pDevice->Groups());
    }
    if (bReaches) return std::string();
    return "the token " + scope.strName + " may not use " + (bGroup ? "group " : "device ") + strName +
           " (its targets)";
}

// Gives a page that already holds a token a ticket for one talk, to put in the WebSocket's address
// in the token's place. The named talk is checked here as if it were being opened.
CApi::CPlan CApi::IssueTalkTicket(const CRequestInfo &request, const CTarget &target, const CTokenScope &scope)
{
    if (request.strMethod != "POST") return MethodNotAllowed("POST");
    const std::optional<std::string> device = QueryValue(target, "device"), group = QueryValue(target, "group");
    // Equal means both or neither: exactly one of the two has to be given.
    if (device.has_value() == group.has_value())
        return AnswerPlan(ErrorAnswer(400, "name the talk's device=NAME or group=NAME in the query"));
    const std::string &strName = device ? *device : *group;
    CRoute route;
    route.eKind = device ? RouteKind::DeviceTalk : RouteKind::GroupTalk;
    route.strName = strName;
    std::vector<CDevice *> devices;
    CHttpAnswer refusal;
    // Looked up before the scope check, so that an unknown name gets the same 404 as on the talk
    // route itself.
    if (!ResolveDevices(route, devices, refusal)) return AnswerPlan(refusal);
    // The first scope check had just the ticket route to go by; this one tests the device or
    // group. GET is the method that the upgrade will come with.
    const std::string strRefusal = ScopeRefusal(scope, route.eKind, strName, !device, "GET");
    if (!strRefusal.empty()) return AnswerPlan(ErrorAnswer(403, strRefusal));
    // Has to be spelled like the path of the later upgrade, because Authenticate passes that path
    // to Redeem together with the client's address.
    const std::string strPath = std::string(device ? "/api/devices/" : "/api/groups/") + strName + "/talk";
    const std::string strTicket =
        m_tickets.Issue(scope.strName, strPath, request.strClient, CTalkTickets::Clock::now());
    // An empty ticket means that the store has no room for another; one second is a short enough
    // wait for a page to try again.
    if (strTicket.empty()) {
        CHttpAnswer answer = ErrorAnswer(503, "too many talk tickets are waiting; try again shortly");
        answer.headers.emplace_back("Retry-After", "1");
        return AnswerPlan(answer);
    }
    CHttpAnswer answer =
        JsonAnswer(200, {{"ticket", strTicket}, {"path", strPath}, {"expires_in", CTalkTickets::kLife.count()}});
    // The ticket opens a talk by itself, so no cache may keep the answer.
    answer.headers.emplace_back("Cache-Control", "no-store");
    return AnswerPlan(answer);
}

namespace {

std::string Lower(std::string strText)
{
    for (char &c : strText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return strText;
}

// "host[:port]" apart; a v6 address keeps its brackets.
std::string HostPart(const std::string &strHost)
{
    // "[::1]:8080" gives "[::1]", where a cut at the first colon would give "[". Without a closing
    // bracket npos + 1 wraps to 0 and the result is empty.
    if (!strHost.empty() && strHost.front() == '[') return strHost.substr(0, strHost.find(']') + 1);
    return strHost.substr(0, strHost.find(':'));
}

// The origin with the scheme's default port dropped, in lower case.
std::string NormalOrigin(const std::string &strOrigin)
{
    static const struct {
        const char *szScheme;
        const char *szPort;
    } kDefaults[] = {{"http://", ":80"}, {"https://", ":443"}};
    std::string strNormal = Lower(strOrigin);
    for (const auto &def : kDefaults) {
        const size_t nScheme = std::strlen(def.szScheme), nPort = std::strlen(def.szPort);
        // The size test makes sure that a host remains between scheme and port. Under https
        // "gw:443" becomes "gw", under http it keeps its port; "gw:8080" does not end in ":80" and
        // stays whole.
        if (strNormal.compare(0, nScheme, def.szScheme) == 0 && strNormal.size() > nScheme + nPort &&
            strNormal.compare(strNormal.size() - nPort, nPort, def.szPort) == 0)
            strNormal.resize(strNormal.size() - nPort);
    }
    return strNormal;
}

}  // namespace

bool CApi::HostAllowed(const CGatewayConfig &config, const std::string &strHost) const
{
    if (strHost.empty()) return true;  // HTTP/1.0 without one: no browser sends that
    // The port is dropped, so a gateway may be reached through a forwarded port; the name alone
    // decides.
    std::string strName = Lower(HostPart(strHost));
    if (strName == "localhost") return true;
    for (const std::string &strAllowed : HttpOf(config).serverNames)
        if (Lower(strAllowed) == strName) return true;
    // Brackets come off after the server_names comparison, so an IPv6 entry there is compared with
    // them, while make_address is given the bare address.
    if (strName.size() >= 2 && strName.front() == '[') strName = strName.substr(1, strName.size() - 2);
    boost::system::error_code ec;
    boost::asio::ip::make_address(strName, ec);
    // Any literal IP address passes: rebinding needs a name, and an address in the Host header is
    // not one.
    return !ec;
}

bool CApi::OriginListed(const CGatewayConfig &config, const std::string &strOrigin) const
{
    // Both sides are normalised, so an entry in the configuration may differ from the browser's
    // form in case or spell out the default port.
    const std::string strNormal = NormalOrigin(strOrigin);
    for (const std::string &strAllowed : HttpOf(config).allowedOrigins)
        if (NormalOrigin(strAllowed) == strNormal) return true;
    return false;
}

bool CApi::SameOrigin(const CRequestInfo &request) const
{
    // Without a Host there is no own origin to compare with, so the request counts as coming from
    // elsewhere.
    if (request.strHost.empty()) return false;
    // The scheme is part of an origin, so a page loaded over http is foreign to the same host over
    // https.
    const std::string strOwn = std::string(request.bTls ? "https://" : "http://") + request.strHost;
    return NormalOrigin(strOwn) == NormalOrigin(request.strOrigin);
}

CHttpAnswer CApi::Preflight(const CRequestInfo &request, bool bListed) const
{
    if (!bListed) return ErrorAnswer(403, "requests from another web page's origin are refused (allowed_origins)");
    CHttpAnswer answer;
    // A 204 has no body; the headers are the whole answer. A method or request header that a page
    // is to use has to be listed here, or the browser blocks the real request. The browser may
    // reuse the answer for 600 seconds.
    answer.nStatus = 204;
    answer.headers = {{"Access-Control-Allow-Origin", request.strOrigin},
                      {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE"},
                      {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                      {"Access-Control-Max-Age", "600"},
                      {"Vary", "Origin"}};
    return answer;
}

CApi::CPlan CApi::PlanStatic(const CRequestInfo &request, const std::string &strPath)
{
    const CWebFile *pFile = FindWebFile(strPath);
    // The file is looked for before the method is checked, so a POST to an unknown path gets 404
    // and one to a known file gets 405.
    if (pFile == nullptr) return AnswerPlan(ErrorAnswer(404, "not found"));
    if (request.strMethod != "GET" && request.strMethod != "HEAD") return MethodNotAllowed("GET, HEAD");
    CHttpAnswer answer = TextAnswer(200, std::string(reinterpret_cast<const char *>(pFile->pData), pFile->nSize),
                                    ContentTypeFor(pFile->szName));
    // nosniff holds the browser to the Content-Type given, and no-cache lets it keep a copy but
    // makes it ask again before using it.
    answer.headers = {{"Content-Security-Policy", kContentSecurityPolicy},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Cache-Control", "no-cache"}};
    return AnswerPlan(answer);
}

// Fills devices with a group's members or with the one device named. On false devices is empty and
// refusal holds the 404; on true refusal is left as it was.
bool CApi::ResolveDevices(const CRoute &route, std::vector<CDevice *> &devices, CHttpAnswer &refusal)
{
    if (IsGroupRoute(route.eKind)) {
        devices = m_registry.FindGroup(route.strName);
        if (devices.empty()) refusal = ErrorAnswer(404, NotFound("group", route.strName));
    } else {
        CDevice *pDevice = m_registry.FindDevice(route.strName);
        if (pDevice != nullptr) devices = {pDevice};
        if (pDevice == nullptr) refusal = ErrorAnswer(404, NotFound("device", route.strName));
    }
    return !devices.empty();
}

// The switch answers the routes that just read something. What follows it acts on a device or a
// group: volume, talk, say and play, each with its own methods.
CApi::CPlan CApi::PlanEndpoint(const CRequestInfo &request, const CTarget &target, const CRoute &route)
{
    const std::string &strMethod = request.strMethod;
    switch (route.eKind) {
    case RouteKind::Metrics:
        if (strMethod != "GET") return MethodNotAllowed("GET");
        return AnswerPlan(TextAnswer(200, RenderMetrics(m_registry, m_jobs), "text/plain; version=0.0.4"));
    case RouteKind::Devices:
        if (strMethod != "GET") return MethodNotAllowed("GET");
        return AnswerPlan(JsonAnswer(200, DevicesJson()));
    case RouteKind::Job: {
        if (strMethod != "GET") return MethodNotAllowed("GET");
        const std::shared_ptr<CJob> pJob = m_jobs.Find(route.strName);
        if (!pJob) return AnswerPlan(ErrorAnswer(404, NotFound("job", route.strName)));
        return AnswerPlan(JsonAnswer(200, pJob->ToJson()));
    }
    case RouteKind::Voices:
        if (strMethod != "GET") return MethodNotAllowed("GET");
        return AnswerPlan(JsonAnswer(200, {{"voices", m_actions.Voices()}}));
    case RouteKind::Pair:
        if (strMethod != "GET") return MethodNotAllowed("GET");
        return AnswerPlan(PairAnswer(request, target));
    default:
        break;
    }
    CPlan plan;
    plan.route = route;
    // On failure ResolveDevices has put the 404 into plan.answer, and the plan goes back with its
    // initial step.
    if (!ResolveDevices(route, plan.devices, plan.answer)) return plan;
    if (IsVolumeRoute(route.eKind)) {
        if (strMethod != "PUT") return MethodNotAllowed("PUT");
        plan.eStep = Step::ReadBody;
        // Replaces the upload limit, which is meant for audio, so that a volume request cannot
        // send megabytes to be parsed as JSON.
        plan.nMaxBodyBytes = kMaxVolumeBodyBytes;
        return plan;
    }
    const bool bTalk = route.eKind == RouteKind::DeviceTalk || route.eKind == RouteKind::GroupTalk;
    if (bTalk) {
        if (strMethod != "GET") return MethodNotAllowed("GET");
        // A plain GET has the right path and method but no socket to talk over.
        if (!request.bUpgrade) return AnswerPlan(ErrorAnswer(400, "talk needs a WebSocket upgrade"));
        plan.eStep = Step::Talk;
        return plan;
    }
    const bool bSay = route.eKind == RouteKind::DeviceSay || route.eKind == RouteKind::GroupSay;
    // Has to stand before the DELETE line: a DELETE on a say route needs just the say right, and
    // would otherwise stop the devices without the stop right.
    if (bSay && strMethod != "POST") return MethodNotAllowed("POST");
    // Stops at once, without a body or options; the query is not looked at.
    if (strMethod == "DELETE") return AnswerPlan(JsonAnswer(200, m_actions.Stop(plan.devices).ToJson()));
    if (strMethod != "POST") return MethodNotAllowed("POST, DELETE");
    if (const auto wait = QueryValue(target, "wait"))
        if (!ParseFlag(*wait, plan.bWait)) return AnswerPlan(ErrorAnswer(400, "wait must be true or false"));
    // A say carries its options in the body, so those in its query are not read.
    if (!bSay && !ParsePlayOptions(target, plan.options, plan.answer)) return AnswerPlan(plan.answer);
    if (route.eKind == RouteKind::GroupPlay || route.eKind == RouteKind::GroupSay)
        plan.options.strGroup = route.strName;
    // A chime asked for where none is configured would play the message alone, unannounced.
    if (!bSay && plan.options.bChime && m_running.Get()->ChimeFor(plan.options.strGroup).empty())
        return AnswerPlan(ErrorAnswer(400, NoChimeReason(plan.options.strGroup)));
    // A say's priority is in its body: only the room for an alarm is known to be needed yet.
    const JobPriority eRoomFor = bSay ? JobPriority::Alarm : plan.options.ePriority;
    // Asked before the body is read, so that a full queue refuses a play without taking in the
    // upload first. The queues can still fill up in the meantime.
    if (!m_actions.QueuesHaveRoom(plan.devices, eRoomFor))
        return AnswerPlan(ErrorAnswer(429, "the device's queue is full"));
    // Both flags are noted now because SubmitBody gets the plan but not the request's headers.
    plan.bJson = IsMediaType(request.strContentType, "application/json");
    plan.bPlainText = IsMediaType(request.strContentType, "text/plain");
    plan.eStep = Step::ReadBody;
    return plan;
}

// Why ?chime=true is refused: no chime_file for the group asked for nor in [gateway].
std::string CApi::NoChimeReason(const std::string &strGroup)
{
    return "chime=true but no chime_file is configured (" +
           (strGroup.empty() ? std::string("in [gateway]") : "for group " + strGroup + " nor in [gateway]") + ")";
}

// ?chime=true, ?loudness=-16, ?priority=alarm on a play.
bool CApi::ParsePlayOptions(const CTarget &target, CPlayOptions &options, CHttpAnswer &refusal) const
{
    // An option that is absent keeps its default; one that is present but unreadable is refused,
    // not ignored.
    if (const auto chime = QueryValue(target, "chime"))
        if (!ParseFlag(*chime, options.bChime))
            return (refusal = ErrorAnswer(400, "chime must be true or false")), false;
    if (const auto priority = QueryValue(target, "priority"))
        if (!ParsePriority(*priority, options.ePriority))
            return (refusal = ErrorAnswer(400, "priority must be normal or alarm")), false;
    if (const auto loudness = QueryValue(target, "loudness")) {
        char *pEnd = nullptr;
        const double dValue = std::strtod(loudness->c_str(), &pEnd);
        // strtod stops at the first character it cannot use, so "-16dB" leaves pEnd on the d and
        // is refused. An empty text is tested separately, as pEnd then stands on the terminator.
        // The range is written as a negated test so that "nan", which strtod accepts, fails it.
        if (loudness->empty() || *pEnd != '\0' || !(dValue >= -70.0 && dValue <= 0.0))
            return (refusal = ErrorAnswer(400, "loudness must be a number of LUFS within -70 to 0")), false;
        options.loudnessLufs = dValue;
    }
    return true;
}

// The page's own address (or ?host=, for a page opened on this machine by a
// name no phone reaches, or on the plain listener) with the presented token after '#'.
// A group job can start and end between two polls of its members' current job: the group's last job is
// what tells a page that it played.
nlohmann::json CApi::DevicesJson() const
{
    nlohmann::json json = m_registry.ToJson();
    for (nlohmann::json &group : json["groups"]) {
        const std::string strJob = m_jobs.LastOfGroup(group["name"].get<std::string>());
        // A group without a job gets an explicit null, so the field is present in each entry.
        group["last_job"] = strJob.empty() ? nlohmann::json(nullptr) : nlohmann::json(strJob);
    }
    return json;
}

CHttpAnswer CApi::PairAnswer(const CRequestInfo &request, const CTarget &target) const
{
    const std::string strHost = QueryValue(target, "host").value_or(request.strHost);
    std::string strUrl;
    // The Host check covers a name given with ?host= too, because the code will send the token to
    // that host: a name that is neither localhost nor in server_names is refused.
    if (!PairingUrl(request.bTls, strHost, BearerToken(request.strAuthorization).value_or(""), strUrl) ||
        !HostAllowed(*m_running.Get(), PairingHostName(strHost)))
        return ErrorAnswer(400,
                           "the pairing address needs a host that names this gateway (an address, localhost "
                           "or a server_names entry, with its port)");
    std::string strSvg, strError;
    if (!QrCodeSvg(strUrl, strSvg, strError)) return ErrorAnswer(400, "no pairing code: " + strError);
    CHttpAnswer answer = TextAnswer(200, std::move(strSvg), "image/svg+xml");
    // It carries the token: kept by no cache, and inert if opened by itself.
    answer.headers = {{"Cache-Control", "no-store"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Content-Security-Policy", "default-src 'none'"}};
    return answer;
}

// Maps a finished job to the status of a request that waited for it: "done" is 200, "stopped" is
// 409 because another request ended it, and the rest, a missing state included, is 502.
int WaitedStatus(const nlohmann::json &job)
{
    const std::string strState = job.value("state", "");
    return strState == "done" ? 200 : strState == "stopped" ? 409 : 502;
}

// Starts the talk for a plan whose step is Talk. Null means that it could not start, with the
// reason in refusal; otherwise refusal is left untouched.
std::shared_ptr<CTalkInput> CApi::BeginTalk(const CPlan &plan, CHttpAnswer &refusal)
{
    COutcome outcome;
    const std::string strGroup = IsGroupRoute(plan.route.eKind) ? plan.route.strName : std::string();
    std::shared_ptr<CTalkInput> pTalk = m_actions.BeginTalk(plan.devices, outcome, strGroup);
    if (!pTalk) refusal = ErrorAnswer(outcome.nStatus, outcome.strError);
    return pTalk;
}

}  // namespace vsagw
