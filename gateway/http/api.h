// The HTTP API apart from any socket: what a request asks for, checked before
// its body is read, and the answer once it has been.
#ifndef GATEWAY_API_H
#define GATEWAY_API_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "actions.h"
#include "auth.h"
#include "httpconfig.h"
#include "jobs.h"
#include "registry.h"
#include "routes.h"
#include "runningconfig.h"
#include "talk.h"

namespace vsagw {

struct CHttpAnswer {
    unsigned nStatus = 200;
    std::string strContentType = "application/json";
    std::string strBody;
    std::vector<std::pair<std::string, std::string>> headers;
};

CHttpAnswer JsonAnswer(unsigned nStatus, const nlohmann::json &body);
CHttpAnswer ErrorAnswer(unsigned nStatus, const std::string &strMessage);

struct CRequestInfo {
    std::string strMethod;
    std::string strTarget;
    std::string strAuthorization;
    bool bUpgrade = false;
    std::string strOrigin;  // the Origin header, when bHasOrigin
    bool bHasOrigin = false;
    std::string strHost;    // the Host header as sent
    std::string strClient;  // the peer's address
    bool bTls = false;      // reached over HTTPS
    std::string strContentType;
};

// A waited-for play's status: 200 when it is done on every device, 502 when it
// failed on any, 409 when it was stopped.
int WaitedStatus(const nlohmann::json &job);

class CApi {
public:
    enum class Step { Answer, ReadBody, Talk };
    struct CPlan {
        Step eStep = Step::Answer;
        CHttpAnswer answer;  // for Step::Answer
        CRoute route;
        std::vector<CDevice *> devices;
        bool bWait = false;
        bool bJson = false;        // the body is JSON (Content-Type: application/json)
        bool bPlainText = false;   // Content-Type: text/plain
        CPlayOptions options;      // a play's ?chime=, ?loudness=, ?priority=
        std::string strTokenName;  // the token's name for the log; never the token
        size_t nMaxBodyBytes = 0;  // 0: max_upload_mb's
    };

    CApi(CRunningConfig &running, CDeviceRegistry &registry, CJobStore &jobs, CActions &actions);

    CPlan Plan(const CRequestInfo &request);
    // A request's body handed to the actions; done gets the answer, and with
    // ?wait=true the job to wait for, on whichever thread finished the work
    // (at once for a refusal).
    using PlayDone = std::function<void(CHttpAnswer answer, std::shared_ptr<CJob> pWaitJob)>;
    void SubmitBody(CPlan plan, std::vector<uint8_t> body, PlayDone done);
    // Takes the plan's devices for a talk; null with the refusal when one is talking.
    std::shared_ptr<CTalkInput> BeginTalk(const CPlan &plan, CHttpAnswer &refusal);

    void SetShuttingDown() { m_actions.SetShuttingDown(); }
    bool ShuttingDown() const { return m_actions.ShuttingDown(); }
    size_t MaxBodyBytes() const;
    // The largest body the plan may read, and the refusal of a larger one.
    size_t MaxBodyBytes(const CPlan &plan) const;
    CHttpAnswer TooLarge(const CPlan &plan) const;

    // Reads the configuration again: the answer for POST /api/reload.
    using ReloadFn = std::function<CHttpAnswer()>;
    void SetReload(ReloadFn reload) { m_reload = std::move(reload); }

private:
    CPlan PlanAuthorized(const std::shared_ptr<const CGatewayConfig> &pConfig, const CRequestInfo &request,
                         const CTarget &target, const CRoute &route);
    // The request's token scope; null with the refusal (401, 429) in plan.
    const CTokenScope *Authenticate(const CTokenAuth &auth, const CRequestInfo &request, const CTarget &target,
                                    const std::string &strPath, CPlan &plan);
    // Empty when the scope covers the request, else the reason for a 403.
    std::string ScopeRefusal(const CTokenScope &scope, RouteKind eKind, const std::string &strName, bool bGroup,
                             const std::string &strMethod) const;
    CPlan IssueTalkTicket(const CRequestInfo &request, const CTarget &target, const CTokenScope &scope);
    // The tokens of the configuration in force, made again when a reload swaps it.
    std::shared_ptr<const CTokenAuth> AuthFor(const std::shared_ptr<const CGatewayConfig> &pConfig);
    CPlan PlanReload(const CRequestInfo &request);
    bool HostAllowed(const CGatewayConfig &config, const std::string &strHost) const;
    bool OriginListed(const CGatewayConfig &config, const std::string &strOrigin) const;
    bool SameOrigin(const CRequestInfo &request) const;
    CHttpAnswer Preflight(const CRequestInfo &request, bool bListed) const;
    CPlan PlanEndpoint(const CRequestInfo &request, const CTarget &target, const CRoute &route);
    CPlan PlanStatic(const CRequestInfo &request, const std::string &strPath);
    bool ResolveDevices(const CRoute &route, std::vector<CDevice *> &devices, CHttpAnswer &refusal);
    bool ParsePlayOptions(const CTarget &target, CPlayOptions &options, CHttpAnswer &refusal) const;
    static std::string NoChimeReason(const std::string &strGroup);
    CHttpAnswer PairAnswer(const CRequestInfo &request, const CTarget &target) const;
    // PUT .../volume {"volume": 0..100} and .../mute {"mute": true|false}.
    CHttpAnswer SetVolume(const CPlan &plan, const std::vector<uint8_t> &body);
    // The registry's devices and groups, each group with the newest job sent to it.
    nlohmann::json DevicesJson() const;

    CRunningConfig &m_running;
    CDeviceRegistry &m_registry;
    CJobStore &m_jobs;
    ReloadFn m_reload;
    std::mutex m_authMutex;
    std::shared_ptr<const CGatewayConfig> m_pAuthConfig;  // what m_pAuth was made from
    std::shared_ptr<const CTokenAuth> m_pAuth;
    CTokenThrottle m_throttle;
    CTalkTickets m_tickets;
    CActions &m_actions;
};

}  // namespace vsagw

#endif  // GATEWAY_API_H
