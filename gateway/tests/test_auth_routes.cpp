#include <gtest/gtest.h>

#include "api.h"
#include "auth.h"
#include "instancepool.h"
#include "registry.h"
#include "routes.h"

using namespace vsagw;

namespace {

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
    config.strToken = "right";
    config.bHasToken = true;
    CInstancePool pool;
    CDeviceRegistry registry({}, pool, CWorkerSettings{});
    CJobStore jobs;
    CApi api(config, registry, jobs);
    const CRequestInfo kRequests[] = {{"GET", "/healthz", "", false},
                                      {"GET", "/api/devices", "Bearer wrong", false},
                                      {"POST", "/api/devices/cam1/play", "", false},
                                      {"GET", "/api/devices/cam1/talk?token=wrong", "", true}};
    EXPECT_EQ(api.Plan(kRequests[0]).answer.nStatus, 200u);
    EXPECT_EQ(api.Plan(kRequests[1]).answer.nStatus, 401u);
    api.SetShuttingDown();
    for (const CRequestInfo &request : kRequests) {
        const CApi::CPlan plan = api.Plan(request);
        EXPECT_EQ(plan.eStep, CApi::Step::Answer) << request.strTarget;
        EXPECT_EQ(plan.answer.nStatus, 503u) << request.strTarget;
    }
}

}  // namespace
