#include "api.h"

#include "VexanSendAudio.h"
#include "audioinput.h"
#include "metrics.h"
#include "toolcommon.h"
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

std::vector<uint8_t> SamplesAsBytes(const std::vector<int16_t> &samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    vsatool::SamplesToBytes(samples.data(), samples.size(), bytes.data());
    return bytes;
}

std::vector<std::string> Names(const std::vector<CDevice *> &devices)
{
    std::vector<std::string> names;
    for (const CDevice *pDevice : devices) names.push_back(pDevice->Name());
    return names;
}

std::optional<std::string> QueryValue(const CTarget &target, const char *szKey)
{
    const auto it = target.query.find(szKey);
    if (it == target.query.end()) return std::nullopt;
    return it->second;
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

CApi::CApi(const CGatewayConfig &config, CDeviceRegistry &registry, CJobStore &jobs) :
    m_config(config), m_registry(registry), m_jobs(jobs),
    m_auth(config.bHasToken ? CTokenAuth(config.strToken) : CTokenAuth())
{}

size_t CApi::MaxBodyBytes() const
{
    return static_cast<size_t>(m_config.nMaxUploadMb) * 1024 * 1024;
}

CApi::CPlan CApi::Plan(const CRequestInfo &request)
{
    CTarget target;
    if (!SplitTarget(request.strTarget, target)) return AnswerPlan(ErrorAnswer(400, "malformed request target"));
    const CRoute route = MatchRoute(target.strPath);
    if (route.eKind == RouteKind::Healthz) {
        if (m_bShuttingDown) return AnswerPlan(Plain(503, "shutting down"));
        return AnswerPlan(Plain(200, "ok"));
    }
    if (m_bShuttingDown) return AnswerPlan(ErrorAnswer(503, "the gateway is shutting down"));
    if (route.eKind == RouteKind::None && !IsApiPath(target.strPath)) return PlanStatic(request, target.strPath);
    if (!m_auth.Allows(request.strAuthorization, QueryValue(target, "token"))) {
        CHttpAnswer answer = ErrorAnswer(401, "a valid token is needed (Authorization: Bearer TOKEN or ?token=)");
        answer.headers.emplace_back("WWW-Authenticate", "Bearer");
        return AnswerPlan(answer);
    }
    if (route.eKind == RouteKind::None) return AnswerPlan(ErrorAnswer(404, "no such endpoint"));
    return PlanEndpoint(request, target, route);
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
        if (devices.empty()) refusal = ErrorAnswer(404, "no group named " + route.strName);
    } else {
        CDevice *pDevice = m_registry.FindDevice(route.strName);
        if (pDevice != nullptr) devices = {pDevice};
        if (pDevice == nullptr) refusal = ErrorAnswer(404, "no device named " + route.strName);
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
        if (!pJob) return AnswerPlan(ErrorAnswer(404, "no job " + route.strName));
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
    if (strMethod == "DELETE") return AnswerPlan(StopDevices(plan.devices));
    if (strMethod != "POST") return MethodNotAllowed("POST, DELETE");
    if (const auto wait = QueryValue(target, "wait"))
        if (!ParseFlag(*wait, plan.bWait)) return AnswerPlan(ErrorAnswer(400, "wait must be true or false"));
    if (!QueuesHaveRoom(plan.devices)) return AnswerPlan(ErrorAnswer(429, "the device's queue is full"));
    plan.eStep = Step::ReadBody;
    return plan;
}

bool CApi::QueuesHaveRoom(const std::vector<CDevice *> &devices)
{
    for (CDevice *pDevice : devices)
        if (!pDevice->QueueHasRoom()) return false;
    return true;
}

CHttpAnswer CApi::StopDevices(const std::vector<CDevice *> &devices)
{
    size_t nCleared = 0;
    bool bAnyStopped = false;
    bool bTalkEnded = false;
    for (CDevice *pDevice : devices) {
        bool bStopped = false;
        nCleared += pDevice->StopAndClear(bStopped);
        bTalkEnded = pDevice->EndTalk() || bTalkEnded;
        bAnyStopped = bAnyStopped || bStopped;
    }
    return JsonAnswer(200, {{"stopped", bAnyStopped || bTalkEnded}, {"cleared", nCleared}, {"talk_ended", bTalkEnded}});
}

int WaitedStatus(const nlohmann::json &job)
{
    const std::string strState = job.value("state", "");
    return strState == "done" ? 200 : strState == "stopped" ? 409 : 502;
}

CHttpAnswer CApi::Play(const CPlan &plan, const std::vector<uint8_t> &body, std::shared_ptr<CJob> &pWaitJob)
{
    vsatool::DecodedAudio audio;
    std::string strError;
    if (!vsatool::DecodeMemory8kMono(body.data(), body.size(), 0.0, audio, strError))
        return ErrorAnswer(415, "the audio cannot be decoded: " + strError);
    if (audio.samples.empty()) return ErrorAnswer(415, "the audio holds no samples");
    if (!QueuesHaveRoom(plan.devices)) return ErrorAnswer(429, "the device's queue is full");
    const std::vector<std::string> names = Names(plan.devices);
    const std::shared_ptr<CJob> pJob = m_jobs.Create(SamplesAsBytes(audio.samples), names);
    for (size_t i = 0; i < plan.devices.size(); ++i)
        if (!plan.devices[i]->Enqueue(pJob, i)) pJob->Finish(i, JobState::Stopped, SA_OK);
    if (plan.bWait) pWaitJob = pJob;
    return JsonAnswer(202, {{"job", pJob->Id()}, {"duration", pJob->Duration()}, {"devices", names}});
}

std::shared_ptr<CTalkLink> CApi::BeginTalk(const CPlan &plan, std::function<void()> notify, CHttpAnswer &refusal)
{
    auto pLink = std::make_shared<CTalkLink>(plan.devices, std::move(notify));
    pLink->SetLimits(std::chrono::seconds(m_config.nMaxTalkS), std::chrono::seconds(m_config.nTalkIdleS));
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
