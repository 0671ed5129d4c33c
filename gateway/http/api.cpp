#include "api.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstring>

#include "log.h"
#include "metrics.h"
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

CApi::CPlan AnswerPlan(CHttpAnswer answer)
{
    CApi::CPlan plan;
    plan.eStep = CApi::Step::Answer;
    plan.answer = std::move(answer);
    return plan;
}

CApi::CPlan MethodNotAllowed(const char *szAllowed)
{
    CHttpAnswer answer = ErrorAnswer(405, std::string("this endpoint takes ") + szAllowed);
    answer.headers.emplace_back("Allow", szAllowed);
    return AnswerPlan(answer);
}

std::optional<std::string> QueryValue(const CTarget &target, const char *szKey)
{
    const auto it = target.query.find(szKey);
    if (it == target.query.end()) return std::nullopt;
    return it->second;
}

// "application/json", with or without parameters, in any case.
bool IsJsonType(const std::string &strContentType)
{
    static const char kJson[] = "application/json";
    const std::string strType = strContentType.substr(0, strContentType.find(';'));
    size_t nBegin = strType.find_first_not_of(" \t"), nEnd = strType.find_last_not_of(" \t");
    if (nBegin == std::string::npos) return false;
    std::string strBare = strType.substr(nBegin, nEnd - nBegin + 1);
    for (char &c : strBare) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return strBare == kJson;
}

// A name that could be one is named back; anything else is not echoed.
std::string NotFound(const char *szKind, const std::string &strName)
{
    if (!IsValidName(strName)) return std::string("no such ") + szKind;
    return std::string("no ") + szKind + " named " + strName;
}

}  // namespace

CHttpAnswer JsonAnswer(unsigned nStatus, const nlohmann::json &body)
{
    return TextAnswer(nStatus, body.dump() + "\n", "application/json");
}

CHttpAnswer ErrorAnswer(unsigned nStatus, const std::string &strMessage)
{
    return JsonAnswer(nStatus, {{"error", strMessage}});
}

namespace {

// The token of the configuration in force: a reload changes it at once.
CTokenAuth AuthOf(const CGatewayConfig &config)
{
    return config.bHasToken ? CTokenAuth(config.strToken) : CTokenAuth();
}

}  // namespace

CApi::CApi(CRunningConfig &running, CDeviceRegistry &registry, CJobStore &jobs, CActions &actions) :
    m_running(running), m_registry(registry), m_jobs(jobs), m_actions(actions)
{}

namespace {

CHttpAnswer OutcomeAnswer(const COutcome &outcome)
{
    CHttpAnswer answer = JsonAnswer(outcome.nStatus, outcome.ToJson());
    if (outcome.nRetryAfterS > 0) answer.headers.emplace_back("Retry-After", std::to_string(outcome.nRetryAfterS));
    return answer;
}

// A play body in JSON names a URL to fetch: {"url": "..."}.
bool ParsePlayUrl(const std::vector<uint8_t> &body, std::string &strUrl, std::string &strReason)
{
    const nlohmann::json json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded()) return (strReason = "the body is not JSON"), false;
    if (!json.is_object() || !json.contains("url") || !json["url"].is_string())
        return (strReason = "a JSON play body is {\"url\": \"...\"}"), false;
    strUrl = json["url"].get<std::string>();
    return true;
}

}  // namespace

void CApi::SubmitBody(CPlan plan, std::vector<uint8_t> body, PlayDone done)
{
    const bool bWait = plan.bWait;
    OutcomeFn answered = [bWait, done = std::move(done)](COutcome outcome) {
        std::shared_ptr<CJob> pWaitJob = bWait && outcome.nStatus == 202 ? outcome.pJob : nullptr;
        done(OutcomeAnswer(outcome), std::move(pWaitJob));
    };
    CPlayOptions options;
    options.ePriority = plan.ePriority;
    if (plan.bJson) {
        std::string strUrl, strReason;
        if (!ParsePlayUrl(body, strUrl, strReason)) return done(ErrorAnswer(400, strReason), nullptr);
        return m_actions.PlayUrl(std::move(plan.devices), std::move(strUrl), options, std::move(answered));
    }
    m_actions.PlayAudio(std::move(plan.devices), std::move(body), options, std::move(answered));
}

size_t CApi::MaxBodyBytes() const
{
    return static_cast<size_t>(m_running.Get()->nMaxUploadMb) * 1024 * 1024;
}

CApi::CPlan CApi::Plan(const CRequestInfo &request)
{
    CTarget target;
    if (!SplitTarget(request.strTarget, target)) return AnswerPlan(ErrorAnswer(400, "malformed request target"));
    const CRoute route = MatchRoute(target.strPath);
    if (route.eKind == RouteKind::Healthz) {
        if (ShuttingDown()) return AnswerPlan(Plain(503, "shutting down"));
        return AnswerPlan(Plain(200, "ok"));
    }
    if (ShuttingDown()) return AnswerPlan(ErrorAnswer(503, "the gateway is shutting down"));
    const std::shared_ptr<const CGatewayConfig> pConfig = m_running.Get();
    if (!pConfig->bHasToken && !HostAllowed(*pConfig, request.strHost))
        return AnswerPlan(ErrorAnswer(421, "the Host header names no address or server_names entry of this gateway"));
    const bool bChanges = request.bUpgrade || (request.strMethod != "GET" && request.strMethod != "HEAD");
    const bool bListed = request.bHasOrigin && OriginListed(*pConfig, request.strOrigin);
    if (request.strMethod == "OPTIONS" && request.bHasOrigin) return AnswerPlan(Preflight(request, bListed));
    if (bChanges && request.bHasOrigin && !bListed && !SameOrigin(request))
        return AnswerPlan(ErrorAnswer(403, "requests from another web page's origin are refused (allowed_origins)"));
    CPlan plan = PlanAuthorized(*pConfig, request, target, route);
    if (bListed) {
        plan.answer.headers.emplace_back("Access-Control-Allow-Origin", request.strOrigin);
        plan.answer.headers.emplace_back("Vary", "Origin");
    }
    return plan;
}

CApi::CPlan CApi::PlanAuthorized(const CGatewayConfig &config, const CRequestInfo &request, const CTarget &target,
                                 const CRoute &route)
{
    if (route.eKind == RouteKind::None && !IsApiPath(target.strPath)) return PlanStatic(request, target.strPath);
    const CTokenAuth auth = AuthOf(config);
    if (auth.Required()) {
        const auto now = CTokenThrottle::Clock::now();
        if (m_throttle.Blocked(request.strClient, now)) {
            CHttpAnswer answer = ErrorAnswer(429, "too many wrong tokens from this address; try again later");
            answer.headers.emplace_back("Retry-After", std::to_string(CTokenThrottle::kWindow.count()));
            return AnswerPlan(answer);
        }
        // Browsers cannot give a WebSocket a header, so the query may carry it there; nowhere else,
        // where it would end up in histories and logs.
        const std::optional<std::string> queryToken = QueryValue(target, "token");
        const bool bQueryRefused = queryToken && !request.bUpgrade;
        const bool bPresented = queryToken || BearerToken(request.strAuthorization);
        if (bPresented && !auth.Allows(request.strAuthorization, queryToken)) m_throttle.Wrong(request.strClient, now);
        if (bQueryRefused || !auth.Allows(request.strAuthorization, request.bUpgrade ? queryToken : std::nullopt)) {
            CHttpAnswer answer = ErrorAnswer(
                401, bQueryRefused ? "?token= is taken only on a WebSocket upgrade; use Authorization: Bearer TOKEN"
                                   : "a valid token is needed (Authorization: Bearer TOKEN, or ?token= on a WebSocket "
                                     "upgrade)");
            answer.headers.emplace_back("WWW-Authenticate", "Bearer");
            return AnswerPlan(answer);
        }
    }
    if (route.eKind == RouteKind::None) return AnswerPlan(ErrorAnswer(404, "no such endpoint"));
    // ---- reload ----
    if (route.eKind == RouteKind::Reload) {
        if (request.strMethod != "POST") return MethodNotAllowed("POST");
        if (!TokenMayReload(auth, request.strAuthorization))
            return AnswerPlan(ErrorAnswer(403, "this token may not reload the configuration"));
        if (!m_reload) return AnswerPlan(ErrorAnswer(503, "this gateway cannot reload its configuration"));
        return AnswerPlan(m_reload());
    }
    // ---- end of reload ----
    return PlanEndpoint(request, target, route);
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
    std::string strName = Lower(HostPart(strHost));
    if (strName == "localhost") return true;
    for (const std::string &strAllowed : config.serverNames)
        if (Lower(strAllowed) == strName) return true;
    if (strName.size() >= 2 && strName.front() == '[') strName = strName.substr(1, strName.size() - 2);
    boost::system::error_code ec;
    boost::asio::ip::make_address(strName, ec);
    return !ec;
}

bool CApi::OriginListed(const CGatewayConfig &config, const std::string &strOrigin) const
{
    const std::string strNormal = NormalOrigin(strOrigin);
    for (const std::string &strAllowed : config.allowedOrigins)
        if (NormalOrigin(strAllowed) == strNormal) return true;
    return false;
}

bool CApi::SameOrigin(const CRequestInfo &request) const
{
    if (request.strHost.empty()) return false;
    const std::string strOwn = std::string(request.bTls ? "https://" : "http://") + request.strHost;
    return NormalOrigin(strOwn) == NormalOrigin(request.strOrigin);
}

CHttpAnswer CApi::Preflight(const CRequestInfo &request, bool bListed) const
{
    if (!bListed) return ErrorAnswer(403, "requests from another web page's origin are refused (allowed_origins)");
    CHttpAnswer answer;
    answer.nStatus = 204;
    answer.headers = {{"Access-Control-Allow-Origin", request.strOrigin},
                      {"Access-Control-Allow-Methods", "GET, POST, DELETE"},
                      {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                      {"Access-Control-Max-Age", "600"},
                      {"Vary", "Origin"}};
    return answer;
}

CApi::CPlan CApi::PlanStatic(const CRequestInfo &request, const std::string &strPath)
{
    const CWebFile *pFile = FindWebFile(strPath);
    if (pFile == nullptr) return AnswerPlan(ErrorAnswer(404, "not found"));
    if (request.strMethod != "GET" && request.strMethod != "HEAD") return MethodNotAllowed("GET, HEAD");
    CHttpAnswer answer = TextAnswer(200, std::string(reinterpret_cast<const char *>(pFile->pData), pFile->nSize),
                                    ContentTypeFor(pFile->szName));
    answer.headers = {{"Content-Security-Policy", kContentSecurityPolicy},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Cache-Control", "no-cache"}};
    return AnswerPlan(answer);
}

bool CApi::ResolveDevices(const CRoute &route, std::vector<CDevice *> &devices, CHttpAnswer &refusal)
{
    const bool bGroup = route.eKind == RouteKind::GroupPlay || route.eKind == RouteKind::GroupTalk;
    if (bGroup) {
        devices = m_registry.FindGroup(route.strName);
        if (devices.empty()) refusal = ErrorAnswer(404, NotFound("group", route.strName));
    } else {
        CDevice *pDevice = m_registry.FindDevice(route.strName);
        if (pDevice != nullptr) devices = {pDevice};
        if (pDevice == nullptr) refusal = ErrorAnswer(404, NotFound("device", route.strName));
    }
    return !devices.empty();
}

CApi::CPlan CApi::PlanEndpoint(const CRequestInfo &request, const CTarget &target, const CRoute &route)
{
    const std::string &strMethod = request.strMethod;
    switch (route.eKind) {
    case RouteKind::Metrics:
        if (strMethod != "GET") return MethodNotAllowed("GET");
        return AnswerPlan(TextAnswer(200, RenderMetrics(m_registry, m_jobs), "text/plain; version=0.0.4"));
    case RouteKind::Devices:
        if (strMethod != "GET") return MethodNotAllowed("GET");
        return AnswerPlan(JsonAnswer(200, m_registry.ToJson()));
    case RouteKind::Job: {
        if (strMethod != "GET") return MethodNotAllowed("GET");
        const std::shared_ptr<CJob> pJob = m_jobs.Find(route.strName);
        if (!pJob) return AnswerPlan(ErrorAnswer(404, NotFound("job", route.strName)));
        return AnswerPlan(JsonAnswer(200, pJob->ToJson()));
    }
    default:
        break;
    }
    CPlan plan;
    plan.route = route;
    if (!ResolveDevices(route, plan.devices, plan.answer)) return plan;
    const bool bTalk = route.eKind == RouteKind::DeviceTalk || route.eKind == RouteKind::GroupTalk;
    if (bTalk) {
        if (strMethod != "GET") return MethodNotAllowed("GET");
        if (!request.bUpgrade) return AnswerPlan(ErrorAnswer(400, "talk needs a WebSocket upgrade"));
        plan.eStep = Step::Talk;
        return plan;
    }
    if (strMethod == "DELETE") return AnswerPlan(JsonAnswer(200, m_actions.Stop(plan.devices).ToJson()));
    if (strMethod != "POST") return MethodNotAllowed("POST, DELETE");
    if (const auto wait = QueryValue(target, "wait"))
        if (!ParseFlag(*wait, plan.bWait)) return AnswerPlan(ErrorAnswer(400, "wait must be true or false"));
    // ---- priority ----
    if (const auto priority = QueryValue(target, "priority"))
        if (!ParsePriority(*priority, plan.ePriority))
            return AnswerPlan(ErrorAnswer(400, "priority must be normal or alarm"));
    // ---- end of priority ----
    if (!m_actions.QueuesHaveRoom(plan.devices)) return AnswerPlan(ErrorAnswer(429, "the device's queue is full"));
    plan.bJson = IsJsonType(request.strContentType);
    plan.eStep = Step::ReadBody;
    return plan;
}

int WaitedStatus(const nlohmann::json &job)
{
    const std::string strState = job.value("state", "");
    return strState == "done" ? 200 : strState == "stopped" ? 409 : 502;
}

std::shared_ptr<CTalkLink> CApi::BeginTalk(const CPlan &plan, std::function<void()> notify, CHttpAnswer &refusal)
{
    auto pLink = std::make_shared<CTalkLink>(plan.devices, std::move(notify));
    const std::shared_ptr<const CGatewayConfig> pConfig = m_running.Get();
    pLink->SetLimits(std::chrono::seconds(pConfig->nMaxTalkS), std::chrono::seconds(pConfig->nTalkIdleS));
    for (size_t i = 0; i < plan.devices.size(); ++i) {
        if (plan.devices[i]->BeginTalk(pLink, i)) continue;
        // Give back what was taken so far.
        for (size_t j = 0; j < i; ++j) plan.devices[j]->WithdrawTalk(pLink);
        pLink->End();
        refusal = ErrorAnswer(409, plan.devices[i]->Name() + " is already talking");
        return nullptr;
    }
    return pLink;
}

}  // namespace vsagw
