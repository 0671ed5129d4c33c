/*
 * Checks how requests are admitted and routed, with no socket open: bearer-token parsing and
 * comparison, target splitting, route matching, flag parsing and the plan CApi makes. The Api
 * tests build the pool, registry, job store, running config and actions by hand, pass made-up
 * CRequestInfo values to Plan, and look at the step, status and headers that come back. The last
 * test walks RouteTable itself, so a route added there is tried in every listed method as soon as
 * PathFor has a name for its pattern.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "api.h"
#include "auth.h"
#include "instancepool.h"
#include "registry.h"
#include "routes.h"

using namespace vsagw;

namespace {

// Builds the request Plan would see, without parsing any HTTP. The client address is a parameter
// because wrong tokens count against an address: a test that sends many has to vary it.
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

// The scheme's case and the spaces around the token do not matter, but a space after the scheme
// does. "Bearer " with nothing behind it gives no token at all, not an empty one.
TEST(Auth, BearerHeader)
{
    EXPECT_EQ(BearerToken("Bearer abc"), "abc");
    EXPECT_EQ(BearerToken("bearer   abc  "), "abc");
    EXPECT_EQ(BearerToken("Basic abc"), std::nullopt);
    EXPECT_EQ(BearerToken("Bearer "), std::nullopt);
    EXPECT_EQ(BearerToken("Bearerabc"), std::nullopt);
    EXPECT_EQ(BearerToken(""), std::nullopt);
}

// Allows takes the Authorization header first and the query's token second; nullopt means that the
// query had none.
TEST(Auth, TokenFromHeaderOrQuery)
{
    const CTokenAuth auth("tok123");
    EXPECT_TRUE(auth.Allows("Bearer tok123", std::nullopt));
    EXPECT_TRUE(auth.Allows("", std::string("tok123")));
    EXPECT_FALSE(auth.Allows("", std::nullopt));
    EXPECT_FALSE(auth.Allows("Bearer tok12", std::nullopt));    // a prefix
    EXPECT_FALSE(auth.Allows("Bearer tok1234", std::nullopt));  // longer
    // An empty query token is still a token given, and a wrong one.
    EXPECT_FALSE(auth.Allows("", std::string("")));
    // A wrong token in either place refuses, even beside a right one.
    EXPECT_FALSE(auth.Allows("Bearer tok123", std::string("nope")));
    EXPECT_FALSE(auth.Allows("Bearer nope", std::string("tok123")));
    // Built without a token, the check lets a request through that carries none.
    EXPECT_TRUE(CTokenAuth().Allows("", std::nullopt));
}

// A match needs the whole path: an empty name, a trailing slash, an unknown verb or an unknown
// collection gives None. The name must then be empty too, so nothing of a half-matched path leaks
// out.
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
    // Escapes are decoded inside the value, after the split at '&' and '=': a%2Bb%3D becomes
    // "a+b=", and its %3D does not start another value. A key without '=' has an empty value, and
    // a pair without a key does not make the split fail.
    ASSERT_TRUE(SplitTarget("/api/devices/cam1/play?wait=true&token=a%2Bb%3D&x&=y", target));
    EXPECT_EQ(target.strPath, "/api/devices/cam1/play");
    EXPECT_EQ(target.query["wait"], "true");
    EXPECT_EQ(target.query["token"], "a+b=");
    EXPECT_EQ(target.query["x"], "");
    // The same target is used again on purpose: the earlier query has to be gone after the second
    // split.
    ASSERT_TRUE(SplitTarget("/", target));
    EXPECT_TRUE(target.query.empty());
    EXPECT_FALSE(SplitTarget("api/devices", target));
    // An escape cut short or with digits that are not hex fails the whole target; it is not passed
    // on as plain text.
    EXPECT_FALSE(SplitTarget("/a?token=%4", target));
    EXPECT_FALSE(SplitTarget("/a?token=%zz", target));
    EXPECT_FALSE(SplitTarget("", target));
}

// One variable goes through both good values, from false to true and back, which shows that each
// successful parse writes it.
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
    config.strToken = "right";
    config.bHasToken = true;
    CInstancePool pool;
    // No devices are configured: cam1 is unknown here, and the 503 must come before anybody looks
    // for it.
    CDeviceRegistry registry({}, pool, CWorkerSettings{});
    CJobStore jobs;
    CRunningConfig running(config);
    CActions actions(running, registry, jobs);
    CApi api(running, registry, jobs, actions);
    const CRequestInfo kRequests[] = {Request("GET", "/healthz", "", false),
                                      Request("GET", "/api/devices", "Bearer wrong", false),
                                      Request("POST", "/api/devices/cam1/play", "", false),
                                      Request("GET", "/api/devices/cam1/talk?token=wrong", "", true)};
    // Two of the requests are tried before the stop, to show that the 503s below come from
    // SetShuttingDown: until then health answers 200 and the wrong token 401.
    EXPECT_EQ(api.Plan(kRequests[0]).answer.nStatus, 200u);
    EXPECT_EQ(api.Plan(kRequests[1]).answer.nStatus, 401u);
    api.SetShuttingDown();
    for (const CRequestInfo &request : kRequests) {
        const CApi::CPlan plan = api.Plan(request);
        EXPECT_EQ(plan.eStep, CApi::Step::Answer) << request.strTarget;
        EXPECT_EQ(plan.answer.nStatus, 503u) << request.strTarget;
    }
}

// The route's pattern with a name the registry and job store of the test know.
std::string PathFor(const CRouteSpec &spec, const std::string &strJob)
{
    // The part of a pattern that tells which kind of name goes into its slot. The names must exist
    // in the test below, or the requests with a good token would end in 404.
    const std::pair<std::string, std::string> kNames[] = {
        {"/devices/{}", "cam1"}, {"/groups/{}", "yard"}, {"/jobs/{}", strJob}};
    std::string strPath = spec.szPattern;
    const size_t nSlot = strPath.find("{}");
    // A pattern without a slot is already a path.
    if (nSlot == std::string::npos) return strPath;
    for (const auto &name : kNames)
        if (strPath.find(name.first) != std::string::npos) return strPath.replace(nSlot, 2, name.second);
    // Records the failure and goes on, since the fatal macros cannot be used in a function that
    // returns a value. A new kind of route thus fails loudly until a name is added above.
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
    config.strToken = "right-token";
    config.bHasToken = true;
    CDeviceConfig cam;
    cam.strName = "cam1";
    cam.strHost = "127.0.0.1";
    cam.nPort = 9;
    // Being in the group makes "yard" a known name, so the group routes find a device as well.
    cam.groups = {"yard"};
    CInstancePool pool;
    CDeviceRegistry registry({cam}, pool, CWorkerSettings{});
    CJobStore jobs;
    // A job of 642 bytes, one frame, made only so that the job route has a real id to ask for.
    const std::string strJob = jobs.Create(std::vector<uint8_t>(642), {"cam1"})->Id();
    CRunningConfig running(config);
    CActions actions(running, registry, jobs);
    CApi api(running, registry, jobs, actions);

    // Methods that a route does not take are in the list too: without the token they must get 401
    // as well, so the answer does not tell which methods exist.
    static const char *const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
    // The refused set has near misses: a token one letter short, the right token under the wrong
    // scheme, and a right header beside a wrong query token.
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
    // The address is made from the counter, so no two calls share one: request 300 comes from
    // 10.0.1.44.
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
        // Fatal, because every status checked after it would speak of some other endpoint.
        ASSERT_EQ(MatchRoute(strPath).eKind, spec.eKind) << strPath << " is taken by another route";
        ++nRoutes;
        for (const char *szMethod : kMethods) {
            for (const bool bUpgrade : {false, true}) {
                const std::string strWhat = std::string(szMethod) + " " + strPath + (bUpgrade ? " (upgrade)" : "");
                for (const auto &refused : kRefused) {
                    const CApi::CPlan p = plan(szMethod, strPath + refused.szQuery, refused.szAuthorization, bUpgrade);
                    const std::string strCase = strWhat + " with '" + refused.szAuthorization + refused.szQuery + "'";
                    EXPECT_EQ(p.eStep, CApi::Step::Answer) << strCase;
                    // Health stays at 200 even when the token sent is wrong, in every method and
                    // as an upgrade.
                    if (spec.eKind == RouteKind::Healthz) {
                        EXPECT_EQ(p.answer.nStatus, 200u) << strCase;
                        continue;
                    }
                    EXPECT_EQ(p.answer.nStatus, 401u) << strCase;
                    // Exactly one such header is wanted: a missing challenge fails, and so does a
                    // doubled one.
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
                    // The right token in the query of a plain request counts as no token. Health
                    // is left out because it needs none.
                    if (bQueryOnPlain && spec.eKind != RouteKind::Healthz) {
                        EXPECT_EQ(p.answer.nStatus, 401u) << strWhat << " took ?token= on a plain request";
                        continue;
                    }
                    // Another step than Answer means that the request got past the check and has
                    // no final status yet.
                    if (p.eStep != CApi::Step::Answer) continue;  // on to the body or the talk
                    EXPECT_NE(p.answer.nStatus, 401u) << strWhat << " refused with the token";
                    // Other statuses pass here, for instance a refusal of the method: the test
                    // only wants to see the token accepted and the endpoint found.
                    EXPECT_NE(p.answer.nStatus, 404u) << strWhat << " not found: " << p.answer.strBody;
                }
            }
        }
    }
    // Without this, an empty route table would skip the loop and let the test pass.
    EXPECT_GE(nRoutes, 8u) << "routes went missing from the table";
    // No endpoint there, and still no answer but 401 without the token.
    for (const char *szPath : {"/api", "/api/", "/api/nothing", "/api/devices/cam1/sing", "/api/groups/nope/play"})
        EXPECT_EQ(plan("GET", szPath, "", false).answer.nStatus, 401u) << szPath;
}

}  // namespace
