#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "api.h"
#include "auth.h"
#include "instancepool.h"
#include "pair.h"
#include "registry.h"
#include "routes.h"

using namespace vsagw;

namespace {

CRequestInfo Request(const char *szMethod, std::string strTarget, const char *szAuthorization, bool bUpgrade,
                     std::string strClient = "127.0.0.1")
{
    CRequestInfo info;
    info.strMethod = szMethod;
    info.strTarget = std::move(strTarget);
    info.strAuthorization = szAuthorization;
    info.bUpgrade = bUpgrade;
    info.strHost = "127.0.0.1:8780";
    info.strClient = std::move(strClient);
    return info;
}

TEST(Auth, BearerHeader)
{
    EXPECT_EQ(BearerToken("Bearer abc"), "abc");
    EXPECT_EQ(BearerToken("bearer   abc  "), "abc");
    EXPECT_EQ(BearerToken("Basic abc"), std::nullopt);
    EXPECT_EQ(BearerToken("Bearer "), std::nullopt);
    EXPECT_EQ(BearerToken("Bearerabc"), std::nullopt);
    EXPECT_EQ(BearerToken(""), std::nullopt);
}

TEST(Auth, TokenFromHeaderOrQuery)
{
    const CTokenAuth auth("tok123");
    EXPECT_TRUE(auth.Allows("Bearer tok123", std::nullopt));
    EXPECT_TRUE(auth.Allows("", std::string("tok123")));
    EXPECT_FALSE(auth.Allows("", std::nullopt));
    EXPECT_FALSE(auth.Allows("Bearer tok12", std::nullopt));    // a prefix
    EXPECT_FALSE(auth.Allows("Bearer tok1234", std::nullopt));  // longer
    EXPECT_FALSE(auth.Allows("", std::string("")));
    // A wrong token in either place refuses, even beside a right one.
    EXPECT_FALSE(auth.Allows("Bearer tok123", std::string("nope")));
    EXPECT_FALSE(auth.Allows("Bearer nope", std::string("tok123")));
    EXPECT_TRUE(CTokenAuth().Allows("", std::nullopt));
}

TEST(Routes, Endpoints)
{
    const struct {
        const char *szPath;
        RouteKind eKind;
        const char *szName;
    } kCases[] = {
        {"/healthz", RouteKind::Healthz, ""},
        {"/metrics", RouteKind::Metrics, ""},
        {"/api/devices", RouteKind::Devices, ""},
        {"/api/devices/cam1/play", RouteKind::DevicePlay, "cam1"},
        {"/api/groups/yard/play", RouteKind::GroupPlay, "yard"},
        {"/api/devices/cam.1_x-y/talk", RouteKind::DeviceTalk, "cam.1_x-y"},
        {"/api/groups/all/talk", RouteKind::GroupTalk, "all"},
        {"/api/jobs/17", RouteKind::Job, "17"},
        {"/api/devices/", RouteKind::None, ""},
        {"/api/devices//play", RouteKind::None, ""},
        {"/api/devices/cam1/play/", RouteKind::None, ""},
        {"/api/devices/cam1/sing", RouteKind::None, ""},
        {"/api/jobs/", RouteKind::None, ""},
        {"/api/things/x/play", RouteKind::None, ""},
        {"/index.html", RouteKind::None, ""},
    };
    for (const auto &c : kCases) {
        const CRoute route = MatchRoute(c.szPath);
        EXPECT_EQ(route.eKind, c.eKind) << c.szPath;
        EXPECT_EQ(route.strName, c.szName) << c.szPath;
    }
}

TEST(Routes, TargetAndQuery)
{
    CTarget target;
    ASSERT_TRUE(SplitTarget("/api/devices/cam1/play?wait=true&token=a%2Bb%3D&x&=y", target));
    EXPECT_EQ(target.strPath, "/api/devices/cam1/play");
    EXPECT_EQ(target.query["wait"], "true");
    EXPECT_EQ(target.query["token"], "a+b=");
    EXPECT_EQ(target.query["x"], "");
    ASSERT_TRUE(SplitTarget("/", target));
    EXPECT_TRUE(target.query.empty());
    EXPECT_FALSE(SplitTarget("api/devices", target));
    EXPECT_FALSE(SplitTarget("/a?token=%4", target));
    EXPECT_FALSE(SplitTarget("/a?token=%zz", target));
    EXPECT_FALSE(SplitTarget("", target));
}

TEST(Routes, WaitFlag)
{
    bool bValue = false;
    EXPECT_TRUE(ParseFlag("true", bValue));
    EXPECT_TRUE(bValue);
    EXPECT_TRUE(ParseFlag("0", bValue));
    EXPECT_FALSE(bValue);
    EXPECT_FALSE(ParseFlag("yes please", bValue));
}

// Once the gateway is stopping, every request is told so, the health check
// included, and before any token check (the token is wrong here).
TEST(Api, ShuttingDownAnswers503)
{
    CGatewayConfig config;
    HttpOf(config).strToken = "right";
    HttpOf(config).bHasToken = true;
    CInstancePool pool;
    CDeviceRegistry registry({}, pool, CWorkerSettings{});
    CJobStore jobs;
    CRunningConfig running(config);
    CActions actions(running, registry, jobs);
    CApi api(running, registry, jobs, actions);
    const CRequestInfo kRequests[] = {Request("GET", "/healthz", "", false),
                                      Request("GET", "/api/devices", "Bearer wrong", false),
                                      Request("POST", "/api/devices/cam1/play", "", false),
                                      Request("GET", "/api/devices/cam1/talk?token=wrong", "", true)};
    EXPECT_EQ(api.Plan(kRequests[0]).answer.nStatus, 200u);
    EXPECT_EQ(api.Plan(kRequests[1]).answer.nStatus, 401u);
    api.SetShuttingDown();
    for (const CRequestInfo &request : kRequests) {
        const CApi::CPlan plan = api.Plan(request);
        EXPECT_EQ(plan.eStep, CApi::Step::Answer) << request.strTarget;
        EXPECT_EQ(plan.answer.nStatus, 503u) << request.strTarget;
    }
}

// A changing request with an Origin goes on only from the gateway's own origin,
// as a whole, or a listed one; one that merely begins like either is refused.
TEST(Api, OriginIsOwnOrListedWhole)
{
    CGatewayConfig config;
    HttpOf(config).strToken = "right";
    HttpOf(config).bHasToken = true;
    HttpOf(config).allowedOrigins = {"http://ha.example:8123"};
    CDeviceConfig cam;
    cam.strName = "cam1";
    cam.strHost = "127.0.0.1";
    cam.nPort = 9;
    CInstancePool pool;
    CDeviceRegistry registry({cam}, pool, CWorkerSettings{});
    CJobStore jobs;
    CRunningConfig running(config);
    CActions actions(running, registry, jobs);
    CApi api(running, registry, jobs, actions);
    const struct {
        bool bTls;
        const char *szOrigin;
        bool bServed;
    } kCases[] = {
        {false, "http://127.0.0.1:8780", true},
        {false, "HTTP://127.0.0.1:8780", true},
        {false, "http://127.0.0.1:8780.evil.example", false},
        {false, "http://127.0.0.1:87801", false},
        {false, "http://127.0.0.1", false},
        {false, "https://127.0.0.1:8780", false},
        {true, "https://127.0.0.1:8780", true},
        {true, "https://127.0.0.1:8780.evil.example", false},
        {true, "http://127.0.0.1:8780", false},
        {false, "http://ha.example:8123", true},
        {false, "http://ha.example:8123.evil.example", false},
        {false, "http://ha.example:81234", false},
    };
    for (const auto &c : kCases) {
        CRequestInfo request = Request("POST", "/api/devices/cam1/play", "Bearer right", false);
        request.bTls = c.bTls;
        request.strOrigin = c.szOrigin;
        request.bHasOrigin = true;
        const CApi::CPlan plan = api.Plan(request);
        const std::string strCase = std::string(c.szOrigin) + (c.bTls ? " over TLS" : "");
        if (c.bServed)
            EXPECT_EQ(plan.eStep, CApi::Step::ReadBody) << strCase << ": " << plan.answer.strBody;
        else
            EXPECT_EQ(plan.answer.nStatus, 403u) << strCase << ": " << plan.answer.strBody;
    }
}

// The route's pattern with a name the registry and job store of the test know.
std::string PathFor(const CRouteSpec &spec, const std::string &strJob)
{
    const std::pair<std::string, std::string> kNames[] = {
        {"/devices/{}", "cam1"}, {"/groups/{}", "yard"}, {"/jobs/{}", strJob}};
    std::string strPath = spec.szPattern;
    const size_t nSlot = strPath.find("{}");
    if (nSlot == std::string::npos) return strPath;
    for (const auto &name : kNames)
        if (strPath.find(name.first) != std::string::npos) return strPath.replace(nSlot, 2, name.second);
    ADD_FAILURE() << spec.szPattern << ": a route this test has no name for";
    return strPath;
}

// Every route the router has, in every method, as a plain request and as a
// WebSocket upgrade: without the right token the answer is 401, whatever the
// route; /healthz alone is open. The same requests with the token get past
// the check to a known endpoint, so the 401s are the token's doing.
TEST(Api, EveryRouteNeedsTheToken)
{
    CGatewayConfig config;
    HttpOf(config).strToken = "right-token";
    HttpOf(config).bHasToken = true;
    CDeviceConfig cam;
    cam.strName = "cam1";
    cam.strHost = "127.0.0.1";
    cam.nPort = 9;
    cam.groups = {"yard"};
    CInstancePool pool;
    CDeviceRegistry registry({cam}, pool, CWorkerSettings{});
    CJobStore jobs;
    const std::string strJob = jobs.Create(std::vector<uint8_t>(642), {"cam1"})->Id();
    CRunningConfig running(config);
    CActions actions(running, registry, jobs);
    CApi api(running, registry, jobs, actions);

    static const char *const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
    static const struct {
        const char *szAuthorization;
        const char *szQuery;
    } kRefused[] = {{"", ""},
                    {"Bearer wrong", ""},
                    {"", "?token=wrong"},
                    {"Bearer right-toke", ""},
                    {"Basic right-token", ""},
                    {"Bearer right-token", "?token=wrong"}},
      kAccepted[] = {{"Bearer right-token", ""}, {"", "?token=right-token"}};
    // Each from an address of its own: the wrong tokens here are not to trip the throttle.
    unsigned nClient = 0;
    const auto plan = [&](const char *szMethod, const std::string &strTarget, const char *szAuthorization,
                          bool bUpgrade) {
        ++nClient;
        return api.Plan(Request(szMethod, strTarget, szAuthorization, bUpgrade,
                                "10." + std::to_string(nClient >> 16) + "." + std::to_string((nClient >> 8) & 255) +
                                    "." + std::to_string(nClient & 255)));
    };

    size_t nRoutes = 0;
    for (const CRouteSpec &spec : RouteTable()) {
        const std::string strPath = PathFor(spec, strJob);
        ASSERT_EQ(MatchRoute(strPath).eKind, spec.eKind) << strPath << " is taken by another route";
        ++nRoutes;
        for (const char *szMethod : kMethods) {
            for (const bool bUpgrade : {false, true}) {
                const std::string strWhat = std::string(szMethod) + " " + strPath + (bUpgrade ? " (upgrade)" : "");
                for (const auto &refused : kRefused) {
                    const CApi::CPlan p = plan(szMethod, strPath + refused.szQuery, refused.szAuthorization, bUpgrade);
                    const std::string strCase = strWhat + " with '" + refused.szAuthorization + refused.szQuery + "'";
                    EXPECT_EQ(p.eStep, CApi::Step::Answer) << strCase;
                    if (spec.eKind == RouteKind::Healthz) {
                        EXPECT_EQ(p.answer.nStatus, 200u) << strCase;
                        continue;
                    }
                    EXPECT_EQ(p.answer.nStatus, 401u) << strCase;
                    const bool bChallenge =
                        std::count(p.answer.headers.begin(), p.answer.headers.end(),
                                   std::make_pair(std::string("WWW-Authenticate"), std::string("Bearer"))) == 1;
                    EXPECT_TRUE(bChallenge) << strCase << ": no WWW-Authenticate: Bearer";
                }
                for (const auto &accepted : kAccepted) {
                    const CApi::CPlan p =
                        plan(szMethod, strPath + accepted.szQuery, accepted.szAuthorization, bUpgrade);
                    // The query carries a token on a WebSocket upgrade alone.
                    const bool bQueryOnPlain = *accepted.szQuery != '\0' && !bUpgrade;
                    if (bQueryOnPlain && spec.eKind != RouteKind::Healthz) {
                        EXPECT_EQ(p.answer.nStatus, 401u) << strWhat << " took ?token= on a plain request";
                        continue;
                    }
                    if (p.eStep != CApi::Step::Answer) continue;  // on to the body or the talk
                    EXPECT_NE(p.answer.nStatus, 401u) << strWhat << " refused with the token";
                    EXPECT_NE(p.answer.nStatus, 404u) << strWhat << " not found: " << p.answer.strBody;
                }
            }
        }
    }
    EXPECT_GE(nRoutes, 8u) << "routes went missing from the table";
    // No endpoint there, and still no answer but 401 without the token.
    for (const char *szPath : {"/api", "/api/", "/api/nothing", "/api/devices/cam1/sing", "/api/groups/nope/play"})
        EXPECT_EQ(plan("GET", szPath, "", false).answer.nStatus, 401u) << szPath;
}

// The method each route serves, for a request that gets as far as its endpoint.
const char *MethodFor(RouteKind eKind)
{
    switch (eKind) {
    case RouteKind::DevicePlay:
    case RouteKind::GroupPlay:
    case RouteKind::DeviceSay:
    case RouteKind::GroupSay:
    case RouteKind::Reload:
    case RouteKind::TalkTicket:
        return "POST";
    default:
        return "GET";
    }
}

// Every route of the table refuses a query parameter it does not declare,
// naming it, and takes every one it declares (and ?token=); with and without
// a token required. A route added to the table is walked here too.
TEST(Api, UnknownQueryParametersAreRefusedOnEveryRoute)
{
    for (const bool bTokens : {true, false}) {
        CGatewayConfig config;
        HttpOf(config).strToken = bTokens ? "right-token" : "";
        HttpOf(config).bHasToken = bTokens;
        CDeviceConfig cam;
        cam.strName = "cam1";
        cam.strHost = "127.0.0.1";
        cam.nPort = 9;
        cam.groups = {"yard"};
        CInstancePool pool;
        CDeviceRegistry registry({cam}, pool, CWorkerSettings{});
        CJobStore jobs;
        const std::string strJob = jobs.Create(std::vector<uint8_t>(642), {"cam1"})->Id();
        CRunningConfig running(config);
        CActions actions(running, registry, jobs);
        CApi api(running, registry, jobs, actions);
        const char *szAuthorization = bTokens ? "Bearer right-token" : "";
        const auto plan = [&](RouteKind eKind, const std::string &strTarget) {
            const bool bTalk = eKind == RouteKind::DeviceTalk || eKind == RouteKind::GroupTalk;
            return api.Plan(Request(MethodFor(eKind), strTarget, szAuthorization, bTalk));
        };
        // query | the error expected ("": no refusal of the query)
        const struct {
            const char *szQuery;
            const char *szError;
        } kUnknown[] = {
            {"?bogus=1", R"(unknown query parameter "bogus")"},
            {"?Wait=true", R"(unknown query parameter "Wait")"},  // names are matched exactly
            {"?x", R"(unknown query parameter "x")"},
            {"?%FF%FE=1", "unknown query parameter"},  // not echoed: no parameter is named so
            {"?a%22b=1", "unknown query parameter"},
            {"?this_name_is_far_longer_than_any_parameter=1", "unknown query parameter"},
        };
        for (const CRouteSpec &spec : RouteTable()) {
            const std::string strPath = PathFor(spec, strJob);
            const std::string strWhat = strPath + (bTokens ? " with tokens" : " without");
            for (const auto &c : kUnknown) {
                const CApi::CPlan p = plan(spec.eKind, strPath + c.szQuery);
                EXPECT_EQ(p.answer.nStatus, 400u) << strWhat << c.szQuery;
                EXPECT_EQ(p.answer.strBody, nlohmann::json({{"error", c.szError}}).dump() + "\n")
                    << strWhat << c.szQuery;
            }
            // Beside a declared one, the unknown one is still refused (a made-up ticket is the token check's 401).
            const std::string strBeside = spec.queryKeys.empty() ? "" : std::string(spec.queryKeys[0]) + "=1&";
            if (!(bTokens && strBeside == "ticket=1&")) {
                EXPECT_EQ(plan(spec.eKind, strPath + "?" + strBeside + "zz=1").answer.strBody,
                          R"({"error":"unknown query parameter \"zz\""})"
                          "\n")
                    << strWhat;
            }
            std::vector<std::string> declared(spec.queryKeys.begin(), spec.queryKeys.end());
            if (!bTokens) declared.push_back("token");  // with tokens the token check answers it first
            for (const std::string &strKey : declared) {
                const CApi::CPlan p = plan(spec.eKind, strPath + "?" + strKey + "=1");
                EXPECT_EQ(p.answer.strBody.find("unknown query parameter"), std::string::npos)
                    << strWhat << " refused its own ?" << strKey << "=: " << p.answer.strBody;
            }
        }
        // The token check comes first: a plain request's ?token= keeps its own 401.
        if (bTokens) {
            EXPECT_EQ(api.Plan(Request("GET", "/api/devices?token=right-token&bogus=1", "", false)).answer.nStatus,
                      401u);
        }
    }
}

// A say takes a play's query options and ?voice=; the plan carries them for the body to override.
TEST(Api, SayTakesQueryOptions)
{
    CGatewayConfig config;
    CDeviceConfig cam;
    cam.strName = "cam1";
    cam.strHost = "127.0.0.1";
    cam.nPort = 9;
    CInstancePool pool;
    CDeviceRegistry registry({cam}, pool, CWorkerSettings{});
    CJobStore jobs;
    CRunningConfig running(config);
    CActions actions(running, registry, jobs);
    CApi api(running, registry, jobs, actions);
    const CApi::CPlan plan = api.Plan(
        Request("POST", "/api/devices/cam1/say?priority=alarm&chime=false&loudness=-20.5&voice=de", "", false));
    ASSERT_EQ(plan.eStep, CApi::Step::ReadBody) << plan.answer.strBody;
    EXPECT_EQ(plan.options.ePriority, JobPriority::Alarm);
    EXPECT_FALSE(plan.options.bChime);
    EXPECT_EQ(plan.options.loudnessLufs, -20.5);
    EXPECT_EQ(plan.voice, "de");
    const CApi::CPlan plain = api.Plan(Request("POST", "/api/devices/cam1/say", "", false));
    ASSERT_EQ(plain.eStep, CApi::Step::ReadBody) << plain.answer.strBody;
    EXPECT_TRUE(plain.options.bChime) << "a say chimes unless told not to";
    EXPECT_EQ(plain.options.ePriority, JobPriority::Normal);
    EXPECT_FALSE(plain.voice);
    // Refused as on a play, and a say with no chime configured is not refused for ?chime=true.
    const struct {
        const char *szQuery;
        unsigned nStatus;
        const char *szError;
    } kCases[] = {
        {"?priority=urgent", 400, "priority must be normal or alarm"},
        {"?chime=maybe", 400, "chime must be true or false"},
        {"?loudness=-80", 400, "loudness must be a number of LUFS within -70 to 0"},
        {"?loudness=", 400, "loudness must be a number of LUFS within -70 to 0"},
        {"?chime=true", 0, ""},
    };
    for (const auto &c : kCases) {
        const CApi::CPlan p = api.Plan(Request("POST", std::string("/api/devices/cam1/say") + c.szQuery, "", false));
        if (c.nStatus == 0) {
            EXPECT_EQ(p.eStep, CApi::Step::ReadBody) << c.szQuery << ": " << p.answer.strBody;
            continue;
        }
        EXPECT_EQ(p.answer.nStatus, c.nStatus) << c.szQuery;
        EXPECT_EQ(p.answer.strBody, nlohmann::json({{"error", c.szError}}).dump() + "\n") << c.szQuery;
    }
}

// The pairing address: only a plain host goes in, and the token survives the fragment whatever it holds.
TEST(Pair, Url)
{
    static const struct {
        bool bTls;
        const char *szHost;
        const char *szToken;
        const char *szUrl;  // null: refused
    } kCases[] = {
        {false, "192.168.1.20:8780", "abc123", "http://192.168.1.20:8780/#token=abc123"},
        {true, "[fd00::5]:8443", "a b&c#d%e/~", "https://[fd00::5]:8443/#token=a%20b%26c%23d%25e%2F~"},
        {false, "gateway.lan", "", "http://gateway.lan/"},
        {false, "https://10.0.0.2:8443", "t", "https://10.0.0.2:8443/#token=t"},
        {true, "http://10.0.0.2:8780", "t", "http://10.0.0.2:8780/#token=t"},
        {false, "ftp://10.0.0.2", "t", nullptr},
        {false, "", "t", nullptr},
        {false, "evil.example/x?", "t", nullptr},
        {false, "user@host", "t", nullptr},
        {false, "host\r\nX-Injected: 1", "t", nullptr},
        {false, "a b", "t", nullptr},
    };
    for (const auto &c : kCases) {
        std::string strUrl;
        const bool bMade = PairingUrl(c.bTls, c.szHost, c.szToken, strUrl);
        EXPECT_EQ(bMade, c.szUrl != nullptr) << c.szHost;
        if (bMade && c.szUrl != nullptr) {
            EXPECT_EQ(strUrl, c.szUrl) << c.szHost;
        }
    }
    std::string strUrl;
    EXPECT_FALSE(PairingUrl(false, std::string(256, 'a'), "t", strUrl)) << "a host over 255 characters";
}

TEST(Pair, QrCodeSvgAndItsLimit)
{
    std::string strSvg, strError;
    ASSERT_TRUE(QrCodeSvg("http://127.0.0.1:8780/#token=abc", strSvg, strError)) << strError;
    EXPECT_EQ(strSvg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ", 0), 0u) << strSvg;
    // 32 bytes at level M need version 3 (29 modules; version 2 holds 26), with a quiet zone of 4 on each side.
    EXPECT_NE(strSvg.find("viewBox=\"0 0 37 37\""), std::string::npos) << strSvg.substr(0, 120);
    // Version 40 at level M holds 2331 bytes: more is refused with a reason, not truncated.
    EXPECT_FALSE(QrCodeSvg(std::string(4000, 'a'), strSvg, strError));
    EXPECT_NE(strError.find("too long"), std::string::npos) << strError;
}

}  // namespace

namespace {

// Two cameras, one in the yard; a full token, a yard talker and a player without targets.
class ScopedTokens : public testing::Test {
protected:
    ScopedTokens()
    {
        HttpOf(config).strToken = "full-secret";
        HttpOf(config).bHasToken = true;
        HttpOf(config).tokens = {CTokenConfig{"door", "door-secret", kRightTalk | kRightRead, {"yard"}},
                                 CTokenConfig{"ha", "ha-secret", kRightPlay | kRightSay | kRightStop, {}}};
        config.devices = {Device("cam1", {"yard"}), Device("cam2", {})};
    }
    static CDeviceConfig Device(const char *szName, std::vector<std::string> groups)
    {
        CDeviceConfig device;
        device.strName = szName;
        device.strHost = "127.0.0.1";
        device.nPort = 9;
        device.groups = std::move(groups);
        return device;
    }

    CGatewayConfig config;
    CInstancePool pool;
    CJobStore jobs;
};

TEST_F(ScopedTokens, RightsAndTargetsDecide)
{
    CDeviceRegistry registry(config.devices, pool, CWorkerSettings{});
    CRunningConfig running(config);
    CActions actions(running, registry, jobs);
    CApi api(running, registry, jobs, actions);
    const struct {
        const char *szMethod;
        const char *szTarget;
        const char *szToken;
        bool bUpgrade;
        unsigned nStatus;    // 0: past the checks, on to the body or the talk
        const char *szName;  // the token named in the plan
    } kCases[] = {
        {"GET", "/api/devices", "door-secret", false, 200, "door"},
        {"GET", "/api/devices/cam1/talk", "door-secret", true, 0, "door"},
        {"GET", "/api/groups/yard/talk", "door-secret", true, 0, "door"},
        {"GET", "/api/devices/cam2/talk", "door-secret", true, 403, "door"},    // out of its targets
        {"POST", "/api/devices/cam1/play", "door-secret", false, 403, "door"},  // out of its rights
        {"DELETE", "/api/devices/cam1/play", "door-secret", false, 403, "door"},
        {"POST", "/api/devices/cam2/play", "ha-secret", false, 0, "ha"},
        {"DELETE", "/api/groups/yard/play", "ha-secret", false, 200, "ha"},
        {"POST", "/api/devices/cam2/say", "ha-secret", false, 0, "ha"},
        {"POST", "/api/groups/yard/say", "ha-secret", false, 0, "ha"},
        {"POST", "/api/groups/yard/say", "door-secret", false, 403, "door"},  // talk is not say
        {"GET", "/api/voices", "door-secret", false, 200, "door"},
        {"GET", "/api/devices", "ha-secret", false, 403, "ha"},
        {"GET", "/metrics", "ha-secret", false, 403, "ha"},
        {"GET", "/api/devices/cam1/talk", "ha-secret", true, 403, "ha"},
        {"GET", "/api/devices/nope/talk", "door-secret", true, 404, "door"},  // unknown names stay 404
        {"GET", "/api/devices/cam2/talk", "full-secret", true, 0, "token_file"},
        {"GET", "/api/devices", "nobody", false, 401, ""},
    };
    unsigned nClient = 0;
    for (const auto &c : kCases) {
        const std::string strAuthorization = std::string("Bearer ") + c.szToken;
        const CApi::CPlan plan = api.Plan(Request(c.szMethod, c.szTarget, strAuthorization.c_str(), c.bUpgrade,
                                                  "10.0.0." + std::to_string(++nClient)));
        const std::string strCase = std::string(c.szMethod) + " " + c.szTarget + " with " + c.szToken;
        if (c.nStatus == 0)
            EXPECT_NE(plan.eStep, CApi::Step::Answer) << strCase << ": " << plan.answer.strBody;
        else
            EXPECT_EQ(plan.answer.nStatus, c.nStatus) << strCase << ": " << plan.answer.strBody;
        EXPECT_EQ(plan.strTokenName, c.szName) << strCase;
        EXPECT_EQ(plan.answer.strBody.find("secret"), std::string::npos) << strCase << " shows a token";
    }
    const CApi::CPlan refused =
        api.Plan(Request("GET", "/api/devices/cam2/talk", "Bearer door-secret", true, "10.1.0.1"));
    EXPECT_NE(refused.answer.strBody.find("door may not use device cam2"), std::string::npos) << refused.answer.strBody;
}

// A group route is for a token that reaches every member, by name or group;
// a stop asks for the stop right alone, a play for the play right alone.
TEST_F(ScopedTokens, GroupsNeedEveryMemberAndStopItsOwnRight)
{
    config.devices = {Device("cam1", {"yard", "front"}), Device("cam2", {"front"})};
    HttpOf(config).tokens = {CTokenConfig{"door", "door-secret", kRightTalk, {"yard"}},
                             CTokenConfig{"cam2only", "cam2-secret", kRightTalk, {"cam2"}},
                             CTokenConfig{"both", "both-secret", kRightTalk, {"cam1", "cam2"}},
                             CTokenConfig{"stopper", "stop-secret", kRightStop, {}},
                             CTokenConfig{"player", "play-secret", kRightPlay, {}}};
    CDeviceRegistry registry(config.devices, pool, CWorkerSettings{});
    CRunningConfig running(config);
    CActions actions(running, registry, jobs);
    CApi api(running, registry, jobs, actions);
    const struct {
        const char *szMethod;
        const char *szTarget;
        const char *szToken;
        unsigned nStatus;  // 0: past the checks
    } kCases[] = {
        {"GET", "/api/groups/front/talk", "door-secret", 403},  // cam2 is not in the yard
        {"GET", "/api/groups/yard/talk", "cam2-secret", 403},   // no member listed
        {"GET", "/api/groups/front/talk", "cam2-secret", 403},  // cam1 is not listed
        {"GET", "/api/groups/yard/talk", "door-secret", 0},     // by the group's name
        {"GET", "/api/groups/front/talk", "both-secret", 0},    // every member by its name
        {"DELETE", "/api/devices/cam1/play", "stop-secret", 200},
        {"DELETE", "/api/groups/front/play", "stop-secret", 200},
        {"POST", "/api/devices/cam1/play", "stop-secret", 403},
        {"POST", "/api/devices/cam1/play", "play-secret", 0},
        {"DELETE", "/api/devices/cam1/play", "play-secret", 403},
        {"DELETE", "/api/groups/front/play", "play-secret", 403},
    };
    unsigned nClient = 0;
    for (const auto &c : kCases) {
        const std::string strAuthorization = std::string("Bearer ") + c.szToken;
        const bool bUpgrade = std::string(c.szTarget).find("/talk") != std::string::npos;
        const CApi::CPlan plan = api.Plan(
            Request(c.szMethod, c.szTarget, strAuthorization.c_str(), bUpgrade, "10.4.0." + std::to_string(++nClient)));
        const std::string strCase = std::string(c.szMethod) + " " + c.szTarget + " with " + c.szToken;
        if (c.nStatus == 0)
            EXPECT_NE(plan.eStep, CApi::Step::Answer) << strCase << ": " << plan.answer.strBody;
        else
            EXPECT_EQ(plan.answer.nStatus, c.nStatus) << strCase << ": " << plan.answer.strBody;
    }
}

// A reload swaps the tokens for the next request; reloading takes the admin right.
TEST_F(ScopedTokens, ReloadChangesTokensAtOnce)
{
    CDeviceRegistry registry(config.devices, pool, CWorkerSettings{});
    CRunningConfig running(config);
    CActions actions(running, registry, jobs);
    CApi api(running, registry, jobs, actions);
    unsigned nReloads = 0;
    api.SetReload([&nReloads] {
        ++nReloads;
        return JsonAnswer(200, nlohmann::json::object());
    });
    unsigned nClient = 0;
    const auto status = [&](const char *szMethod, const char *szTarget, const char *szToken) {
        const std::string strAuthorization = std::string("Bearer ") + szToken;
        return api
            .Plan(Request(szMethod, szTarget, strAuthorization.c_str(), false, "10.3.0." + std::to_string(++nClient)))
            .answer.nStatus;
    };
    EXPECT_EQ(status("GET", "/api/devices", "door-secret"), 200u);
    EXPECT_EQ(status("GET", "/api/devices", "ops-secret"), 401u);
    EXPECT_EQ(status("POST", "/api/reload", "door-secret"), 403u);  // no admin right
    EXPECT_EQ(nReloads, 0u);

    CGatewayConfig next = config;
    HttpOf(next).tokens = {CTokenConfig{"ops", "ops-secret", kRightRead | kRightAdmin, {}}};
    running.Set(std::make_shared<const CGatewayConfig>(next));
    EXPECT_EQ(status("GET", "/api/devices", "door-secret"), 401u);  // removed
    EXPECT_EQ(status("GET", "/api/devices", "ops-secret"), 200u);   // added
    EXPECT_EQ(status("GET", "/api/reload", "ops-secret"), 405u);
    EXPECT_EQ(status("POST", "/api/reload", "ops-secret"), 200u);
    EXPECT_EQ(status("POST", "/api/reload", "full-secret"), 200u);
    EXPECT_EQ(nReloads, 2u);
}

// Header and query must name the same token when both come.
TEST_F(ScopedTokens, BothSourcesNameOneToken)
{
    const CTokenAuth auth(config);
    ASSERT_NE(auth.Find("Bearer door-secret", std::string("door-secret")), nullptr);
    EXPECT_EQ(auth.Find("Bearer door-secret", std::string("door-secret"))->strName, "door");
    EXPECT_EQ(auth.Find("Bearer door-secret", std::string("ha-secret")), nullptr);
    EXPECT_EQ(auth.Find("", std::string("full-secret"))->strName, "token_file");
    EXPECT_TRUE(auth.Find("", std::string("full-secret"))->FullAccess());
    EXPECT_EQ(auth.Find("Bearer door", std::nullopt), nullptr);
    EXPECT_NE(CTokenAuth(CGatewayConfig{}).Find("", std::nullopt), nullptr);  // open: no token needed
}

// A ticket from the token's POST opens that talk once, from that address, within its life.
TEST_F(ScopedTokens, TalkTicketOpensOneTalk)
{
    CDeviceRegistry registry(config.devices, pool, CWorkerSettings{});
    CRunningConfig running(config);
    CActions actions(running, registry, jobs);
    CApi api(running, registry, jobs, actions);
    const auto issue = [&](const char *szQuery, const char *szToken, const char *szClient = "10.2.0.1") {
        return api.Plan(Request("POST", std::string("/api/talk-ticket") + szQuery,
                                (std::string("Bearer ") + szToken).c_str(), false, szClient));
    };
    EXPECT_EQ(issue("?device=cam2", "door-secret").answer.nStatus, 403u);  // out of its targets
    EXPECT_EQ(issue("?device=cam1", "ha-secret").answer.nStatus, 403u);    // no talk right
    EXPECT_EQ(issue("", "door-secret").answer.nStatus, 400u);
    EXPECT_EQ(issue("?device=cam1&group=yard", "door-secret").answer.nStatus, 400u);
    EXPECT_EQ(issue("?device=nope", "door-secret").answer.nStatus, 404u);
    const CApi::CPlan issued = issue("?device=cam1", "door-secret");
    ASSERT_EQ(issued.answer.nStatus, 200u) << issued.answer.strBody;
    const nlohmann::json body = nlohmann::json::parse(issued.answer.strBody);
    const std::string strTicket = body["ticket"];
    EXPECT_EQ(strTicket.size(), 32u);
    EXPECT_EQ(body["path"], "/api/devices/cam1/talk");

    const auto talk = [&](const std::string &strPath, const std::string &strTicketText, const char *szClient) {
        return api.Plan(Request("GET", strPath + "?ticket=" + strTicketText, "", true, szClient));
    };
    // Another address or another talk uses the ticket up without opening anything.
    EXPECT_EQ(talk("/api/devices/cam1/talk", strTicket, "10.2.0.2").answer.nStatus, 401u);
    EXPECT_EQ(talk("/api/devices/cam1/talk", strTicket, "10.2.0.1").answer.nStatus, 401u);
    const std::string strSecond = nlohmann::json::parse(issue("?device=cam1", "door-secret").answer.strBody)["ticket"];
    EXPECT_EQ(talk("/api/groups/yard/talk", strSecond, "10.2.0.1").answer.nStatus, 401u);
    const std::string strThird = nlohmann::json::parse(issue("?group=yard", "door-secret").answer.strBody)["ticket"];
    const CApi::CPlan opened = talk("/api/groups/yard/talk", strThird, "10.2.0.1");
    EXPECT_EQ(opened.eStep, CApi::Step::Talk) << opened.answer.strBody;
    EXPECT_EQ(opened.strTokenName, "door");
    EXPECT_EQ(talk("/api/groups/yard/talk", strThird, "10.2.0.1").answer.nStatus, 401u);  // once only
    // Not on a plain request: there the query is not looked at.
    EXPECT_EQ(api.Plan(Request("GET", "/api/devices?ticket=" + strThird, "", false, "10.2.0.3")).answer.nStatus, 401u);
}

TEST(TalkTickets, ExpireAndStayBounded)
{
    CTalkTickets tickets(2);
    const auto now = CTalkTickets::Clock::now();
    CTalkTickets::Refusal eRefusal = CTalkTickets::Refusal::None;
    const std::string strOld = tickets.Issue("door", "/p", "c", 8, now, eRefusal);
    ASSERT_FALSE(strOld.empty());
    ASSERT_FALSE(tickets.Issue("ha", "/p", "c", 8, now, eRefusal).empty());
    EXPECT_TRUE(tickets.Issue("door", "/p", "c", 8, now, eRefusal).empty());  // two wait already
    EXPECT_EQ(eRefusal, CTalkTickets::Refusal::Full);
    EXPECT_EQ(tickets.Redeem(strOld, "/p", "c", now + CTalkTickets::kLife), std::nullopt);
    const std::string strNew = tickets.Issue("door", "/p", "c", 8, now + CTalkTickets::kLife, eRefusal);
    ASSERT_FALSE(strNew.empty());  // the expired ones made room
    EXPECT_EQ(tickets.Redeem(strNew, "/p", "c", now + CTalkTickets::kLife), std::optional<std::string>("door"));
}

// One token holds at most max_tickets_per_token; the others still get theirs. While the API is open the count
// goes by address.
TEST(TalkTickets, PerTokenShare)
{
    CTalkTickets tickets(100);
    const auto now = CTalkTickets::Clock::now();
    CTalkTickets::Refusal eRefusal = CTalkTickets::Refusal::None;
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(tickets.Issue("door", "/p", "a", 3, now, eRefusal).empty());
    EXPECT_TRUE(tickets.Issue("door", "/p", "b", 3, now, eRefusal).empty());  // another address: the same token
    EXPECT_EQ(eRefusal, CTalkTickets::Refusal::TokenFull);
    EXPECT_FALSE(tickets.Issue("owner", "/p", "a", 3, now, eRefusal).empty());
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(tickets.Issue("", "/p", "a", 3, now, eRefusal).empty());
    EXPECT_TRUE(tickets.Issue("", "/p", "a", 3, now, eRefusal).empty());
    EXPECT_FALSE(tickets.Issue("", "/p", "b", 3, now, eRefusal).empty());
}

// Through the API: the ninth ticket of one token is refused with the reason while another token gets one; a
// ticket is good only while its token's entry is unchanged, whatever the name.
TEST_F(ScopedTokens, TicketsPerTokenAndBoundToTheEntry)
{
    CDeviceRegistry registry(config.devices, pool, CWorkerSettings{});
    CRunningConfig running(config);
    CActions actions(running, registry, jobs);
    CApi api(running, registry, jobs, actions);
    const auto issue = [&](const char *szToken, const char *szClient) {
        return api
            .Plan(Request("POST", "/api/talk-ticket?device=cam1", (std::string("Bearer ") + szToken).c_str(), false,
                          szClient))
            .answer;
    };
    const auto ticketOf = [](const CHttpAnswer &answer) {
        return nlohmann::json::parse(answer.strBody)["ticket"].get<std::string>();
    };
    std::vector<std::string> doorTickets;
    for (int i = 0; i < 8; ++i) {
        const CHttpAnswer answer = issue("door-secret", i % 2 ? "10.5.0.1" : "10.5.0.2");
        ASSERT_EQ(answer.nStatus, 200u) << i << ": " << answer.strBody;
        doorTickets.push_back(ticketOf(answer));
    }
    const CHttpAnswer ninth = issue("door-secret", "10.5.0.3");
    EXPECT_EQ(ninth.nStatus, 503u);
    EXPECT_NE(ninth.strBody.find("max_tickets_per_token"), std::string::npos) << ninth.strBody;
    const CHttpAnswer owners = issue("full-secret", "10.5.0.4");
    ASSERT_EQ(owners.nStatus, 200u) << owners.strBody;

    const auto talk = [&](const std::string &strTicket, const char *szClient) {
        return api.Plan(Request("GET", "/api/devices/cam1/talk?ticket=" + strTicket, "", true, szClient));
    };
    // A reload that leaves door as it was keeps its tickets good.
    running.Set(std::make_shared<const CGatewayConfig>(config));
    EXPECT_EQ(talk(doorTickets[0], "10.5.0.2").eStep, CApi::Step::Talk);
    // The same name with another secret, rights or targets is another entry: the old tickets are void.
    const CTokenConfig kChanged[] = {
        {"door", "door-secret-2", kRightTalk | kRightRead, {"yard"}},
        {"door", "door-secret", kRightTalk | kRightRead | kRightSay, {"yard"}},
        {"door", "door-secret", kRightTalk | kRightRead, {"yard", "cam2"}},
    };
    for (size_t i = 0; i < std::size(kChanged); ++i) {
        CGatewayConfig next = config;
        HttpOf(next).tokens = {kChanged[i]};
        running.Set(std::make_shared<const CGatewayConfig>(next));
        const CApi::CPlan plan = talk(doorTickets[1 + 2 * i], "10.5.0.1");
        EXPECT_EQ(plan.answer.nStatus, 401u) << "change " << i << ": " << plan.answer.strBody;
    }
    running.Set(std::make_shared<const CGatewayConfig>(config));
    EXPECT_EQ(talk(ticketOf(owners), "10.5.0.4").eStep, CApi::Step::Talk);  // the owner's, untouched throughout
}

// The throttle's count and window come from the settings.
TEST(TokenThrottle, CountAndWindowAsSet)
{
    CTokenThrottle throttle(3, std::chrono::seconds(5));
    const auto now = CTokenThrottle::Clock::now();
    throttle.Wrong("a", now);
    throttle.Wrong("a", now + std::chrono::seconds(6));  // the first has left the window
    throttle.Wrong("a", now + std::chrono::seconds(7));
    EXPECT_FALSE(throttle.Blocked("a", now + std::chrono::seconds(7)));
    throttle.Wrong("a", now + std::chrono::seconds(8));
    EXPECT_TRUE(throttle.Blocked("a", now + std::chrono::seconds(8)));
    EXPECT_FALSE(throttle.Blocked("b", now + std::chrono::seconds(8)));
    EXPECT_TRUE(throttle.Blocked("a", now + std::chrono::seconds(12)));
    EXPECT_FALSE(throttle.Blocked("a", now + std::chrono::seconds(13)));
}

}  // namespace

namespace {

// Callers, each from an address of its own, sending the same request ten
// times (wrong_token_limit): whether the address's real token is then 429
// says whether the request counted as a wrong token. A token in the query
// of a plain request is one any page can make its visitor send.
TEST_F(ScopedTokens, WhatCountsAsAWrongToken)
{
    CDeviceRegistry registry(config.devices, pool, CWorkerSettings{});
    CRunningConfig running(config);
    CActions actions(running, registry, jobs);
    CApi api(running, registry, jobs, actions);
    static const struct {
        const char *szWhat;
        const char *szTarget;
        const char *szAuthorization;
        bool bUpgrade;
        const char *szReason;  // in the 401
        bool bCounts;
    } kCallers[] = {
        {"a wrong ?token= on a GET", "/api/devices?token=x", "", false, "?token= is taken only on a WebSocket", false},
        {"the right ?token= on a GET", "/api/devices?token=door-secret", "", false, "?token= is taken only", false},
        {"?token= beside a wrong header", "/api/devices?token=x", "Bearer y", false, "?token= is taken only", false},
        {"no token", "/api/devices", "", false, "a valid token is needed", false},
        {"a wrong Bearer header", "/api/devices", "Bearer x", false, "a valid token is needed", true},
        {"a wrong ?token= on an upgrade", "/api/devices/cam1/talk?token=x", "", true, "a valid token", true},
        {"a wrong ticket on an upgrade", "/api/devices/cam1/talk?ticket=x", "", true, "the talk ticket is", true},
    };
    unsigned nClient = 0;
    for (const auto &caller : kCallers) {
        const std::string strClient = "10.4.0." + std::to_string(++nClient);
        for (int i = 0; i < 10; ++i) {
            const CApi::CPlan plan =
                api.Plan(Request("GET", caller.szTarget, caller.szAuthorization, caller.bUpgrade, strClient));
            ASSERT_EQ(plan.answer.nStatus, 401u) << caller.szWhat << " #" << i + 1 << ": " << plan.answer.strBody;
            EXPECT_NE(plan.answer.strBody.find(caller.szReason), std::string::npos)
                << caller.szWhat << ": " << plan.answer.strBody;
        }
        const unsigned nThen =
            api.Plan(Request("GET", "/api/devices", "Bearer door-secret", false, strClient)).answer.nStatus;
        EXPECT_EQ(nThen, caller.bCounts ? 429u : 200u) << "the real token after ten of " << caller.szWhat;
    }
}

// IPv6 clients count by their /64; an IPv4-mapped address is its IPv4 one.
TEST(TokenThrottle, IPv6CountsByItsSlash64)
{
    static const struct {
        const char *szA;
        const char *szB;
        bool bSame;
    } kPairs[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::ffff:10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.2", false},
        {"::1", "::2", true},
    };
    for (const auto &pair : kPairs) {
        CTokenThrottle throttle(2, std::chrono::seconds(60));
        const auto now = CTokenThrottle::Clock::now();
        throttle.Wrong(pair.szA, now);
        throttle.Wrong(pair.szB, now);
        EXPECT_EQ(throttle.Blocked(pair.szA, now), pair.bSame) << pair.szA << " and " << pair.szB;
        EXPECT_EQ(throttle.Blocked(pair.szB, now), pair.bSame) << pair.szA << " and " << pair.szB;
    }
    EXPECT_EQ(ThrottleKey("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(ThrottleKey("not an address"), "not an address");
}

// Wrong tokens from ever more addresses fill the table: the unblocked are
// forgotten, the blocked one stays blocked for its whole window.
TEST(TokenThrottle, BlockedOutlastAFloodOfOthers)
{
    CTokenThrottle throttle(2, std::chrono::seconds(60));
    auto now = CTokenThrottle::Clock::now();
    throttle.Wrong("10.9.0.1", now);
    throttle.Wrong("10.9.0.1", now);
    ASSERT_TRUE(throttle.Blocked("10.9.0.1", now));
    for (size_t i = 0; i < 3 * CTokenThrottle::kMaxClients; ++i) {
        now += std::chrono::milliseconds(1);
        char szClient[40];
        std::snprintf(szClient, sizeof szClient, "2001:db8:%zx::1", i);  // each its own /64
        throttle.Wrong(szClient, now);
    }
    EXPECT_TRUE(throttle.Blocked("10.9.0.1", now));
    EXPECT_FALSE(throttle.Blocked("10.9.0.1", now + std::chrono::seconds(60)));
}

}  // namespace
