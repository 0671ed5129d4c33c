// The gateway's request layer apart from sockets: any bytes as an HTTP request
// through Beast's parser with the gateway's header limit, then the API's plan
// for it, under a token_file token and a scoped [[token]]; and the same bytes
// as a talk's text message. An answer never shows a token; a request without
// a right token never gets past the check to an endpoint (a CORS preflight
// alone is answered); the scoped token, allowed talk and read on the yard
// alone, never gets to a play's body. A volume or mute body is answered at
// once, 200 or 400, and what is then in force lies within 0 to 100.
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <memory>
#include <string>

#include "api.h"
#include "fuzz/fuzzinput.h"
#include "instancepool.h"
#include "registry.h"
#include "sessions.h"

namespace {

namespace http = boost::beast::http;
using namespace vsagw;

const char *const kFullSecret = "fuzz-full-secret-0123456789";
const char *const kDoorSecret = "fuzz-door-secret-0123456789";
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kBodyLimit = 64 * 1024;

CDeviceConfig Device(const char *szName, std::vector<std::string> groups)
{
    CDeviceConfig device;
    device.strName = szName;
    device.strHost = "127.0.0.1";
    device.nPort = 9;
    device.groups = std::move(groups);
    return device;
}

// One gateway for every input: devices that are never started, and a job to look up.
struct CWorld {
    CWorld()
    {
        HttpOf(config).strToken = kFullSecret;
        HttpOf(config).bHasToken = true;
        HttpOf(config).tokens = {CTokenConfig{"door", kDoorSecret, kRightTalk | kRightRead, {"yard"}}};
        config.devices = {Device("cam1", {"yard", "all"}), Device("cam2", {"all"})};
        HttpOf(config).allowedOrigins = {"https://ha.example:8123"};
        pRegistry = std::make_unique<CDeviceRegistry>(config.devices, pool, CWorkerSettings{});
        jobs.Create(std::vector<uint8_t>(642), {"cam1"});
        pRunning = std::make_unique<CRunningConfig>(config);
        pActions = std::make_unique<CActions>(*pRunning, *pRegistry, jobs);
        pApi = std::make_unique<CApi>(*pRunning, *pRegistry, jobs, *pActions);
    }
    CGatewayConfig config;
    std::unique_ptr<CRunningConfig> pRunning;
    CInstancePool pool;
    CJobStore jobs;
    std::unique_ptr<CDeviceRegistry> pRegistry;
    std::unique_ptr<CActions> pActions;
    std::unique_ptr<CApi> pApi;
    unsigned nClient = 0;
};

CWorld &World()
{
    static CWorld world;
    return world;
}

bool Shows(const std::string &strText)
{
    return strText.find(kFullSecret) != std::string::npos || strText.find(kDoorSecret) != std::string::npos;
}

// The secret the request presents, as the API would take it; empty for none.
std::string Presented(const CRequestInfo &info)
{
    const std::optional<std::string> header = BearerToken(info.strAuthorization);
    CTarget target;
    std::string strQuery;
    if (info.bUpgrade && SplitTarget(info.strTarget, target) && target.query.count("token"))
        strQuery = target.query["token"];
    if (header && !strQuery.empty() && *header != strQuery) return std::string();
    return header ? *header : strQuery;
}

void CheckPlan(const CRequestInfo &info, const CApi::CPlan &plan)
{
    FUZZ_CHECK(plan.answer.nStatus >= 100 && plan.answer.nStatus <= 599);
    FUZZ_CHECK(!Shows(plan.answer.strBody));
    for (const auto &header : plan.answer.headers) FUZZ_CHECK(!Shows(header.first) && !Shows(header.second));
    CTarget target;
    if (!SplitTarget(info.strTarget, target)) return;
    const CRoute route = MatchRoute(target.strPath);
    const bool bGuarded =
        route.eKind != RouteKind::Healthz && (route.eKind != RouteKind::None || IsApiPath(target.strPath));
    const std::string strSecret = Presented(info);
    const bool bRight = strSecret == kFullSecret || strSecret == kDoorSecret;
    // A browser's CORS preflight carries no token: it is told what may follow, and nothing else.
    const bool bPreflight = info.strMethod == "OPTIONS" && info.bHasOrigin;
    if (bGuarded && !bRight) {
        FUZZ_CHECK(plan.eStep == CApi::Step::Answer);
        FUZZ_CHECK(plan.answer.nStatus >= 400 ||
                   (bPreflight && plan.answer.nStatus == 204 && plan.answer.strBody.empty()));
    }
    if (strSecret == kDoorSecret) FUZZ_CHECK(plan.eStep != CApi::Step::ReadBody);
}

bool IsVolumeRoute(RouteKind eKind)
{
    return eKind == RouteKind::DeviceVolume || eKind == RouteKind::DeviceMute || eKind == RouteKind::GroupVolume ||
           eKind == RouteKind::GroupMute;
}

void SubmitVolume(CApi::CPlan plan, const std::string &strBody)
{
    if (plan.eStep != CApi::Step::ReadBody || !IsVolumeRoute(plan.route.eKind)) return;
    bool bAnswered = false;
    World().pApi->SubmitBody(std::move(plan), std::vector<uint8_t>(strBody.begin(), strBody.end()),
                             [&bAnswered](CHttpAnswer answer, std::shared_ptr<CJob> pWaitJob) {
                                 bAnswered = true;
                                 FUZZ_CHECK(!pWaitJob);
                                 FUZZ_CHECK(answer.nStatus == 200 || answer.nStatus == 400);
                                 if (answer.nStatus != 200) return;
                                 const nlohmann::json json = nlohmann::json::parse(answer.strBody);
                                 FUZZ_CHECK(json.at("volume").get<unsigned>() <= kMaxVolume);
                             });
    FUZZ_CHECK(bAnswered);
}

void PlanRequest(const uint8_t *pData, size_t nSize)
{
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    boost::beast::error_code ec;
    size_t nUsed = 0;
    while (nUsed < nSize && !parser.is_done()) {
        const size_t nTaken = parser.put(boost::asio::buffer(pData + nUsed, nSize - nUsed), ec);
        nUsed += nTaken;
        if (ec || nTaken == 0) break;
    }
    if (!parser.is_header_done()) return;
    const auto &request = parser.get();
    CRequestInfo info;
    info.strMethod = std::string(request.method_string());
    info.strTarget = std::string(request.target());
    info.strAuthorization = std::string(request[http::field::authorization]);
    info.bUpgrade = boost::beast::websocket::is_upgrade(request);
    info.strOrigin = std::string(request[http::field::origin]);
    info.bHasOrigin = request.find(http::field::origin) != request.end();
    info.strHost = std::string(request[http::field::host]);
    // Addresses of their own, so that the wrong tokens of earlier inputs do not throttle this one.
    const unsigned nClient = ++World().nClient;
    info.strClient = "10." + std::to_string((nClient >> 16) & 255) + "." + std::to_string((nClient >> 8) & 255) + "." +
                     std::to_string(nClient & 255);
    info.bTls = (nSize & 1) != 0;
    CApi::CPlan plan = World().pApi->Plan(info);
    CheckPlan(info, plan);
    if (parser.is_done()) SubmitVolume(std::move(plan), request.body());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    PlanRequest(pData, nSize);
    const uint32_t nRate = TalkRateFromText(std::string(reinterpret_cast<const char *>(pData), nSize));
    FUZZ_CHECK(nRate == 0 || (nRate >= 1000 && nRate <= kMaxTalkRate));
    return 0;
}
