#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <thread>

#include "jobs.h"

using namespace vsagw;

namespace {

std::shared_ptr<CJob> MakeJob(CJobStore &store, size_t nBytes, std::vector<std::string> devices)
{
    return store.Create(std::vector<uint8_t>(nBytes, 0), std::move(devices));
}

TEST(Jobs, FramesAndDuration)
{
    CJobStore store;
    const auto pJob = MakeJob(store, 642 * 2 + 2, {"a"});
    EXPECT_EQ(pJob->FrameCount(), 3u);  // the last, one sample, is padded
    EXPECT_DOUBLE_EQ(pJob->Duration(), 643.0 / 8000);
}

TEST(Jobs, StateFromTheDevices)
{
    const struct {
        JobState eFirst, eSecond;
        const char *szState;
    } kCases[] = {
        {JobState::Done, JobState::Done, "done"},
        {JobState::Done, JobState::Failed, "failed"},
        {JobState::Stopped, JobState::Failed, "failed"},
        {JobState::Done, JobState::Stopped, "stopped"},
    };
    for (const auto &c : kCases) {
        CJobStore store;
        const auto pJob = MakeJob(store, 642, {"a", "b"});
        EXPECT_STREQ(JobStateName(pJob->State()), "queued");
        pJob->SetPlaying(0);
        EXPECT_STREQ(JobStateName(pJob->State()), "playing");
        pJob->Finish(0, c.eFirst, c.eFirst == JobState::Failed ? -208 : 1);
        EXPECT_STREQ(JobStateName(pJob->State()), "playing");
        pJob->Finish(1, c.eSecond, c.eSecond == JobState::Failed ? -208 : 1);
        EXPECT_STREQ(JobStateName(pJob->State()), c.szState);
        EXPECT_EQ(store.Totals()[c.szState], 1u);
    }
}

TEST(Jobs, FinishedCallbacksRunOnceWithTheResults)
{
    CJobStore store;
    const auto pJob = MakeJob(store, 642, {"a", "b"});
    int nCalls = 0;
    nlohmann::json seen;
    pJob->OnFinished([&](const nlohmann::json &job) {
        ++nCalls;
        seen = job;
    });
    pJob->Finish(0, JobState::Done, 1);
    EXPECT_EQ(nCalls, 0);
    pJob->Finish(1, JobState::Failed, -206);
    pJob->Finish(1, JobState::Done, 1);  // a second end of the same part changes nothing
    ASSERT_EQ(nCalls, 1);
    EXPECT_EQ(seen["state"], "failed");
    EXPECT_EQ(seen["results"][1]["code"], -206);
    EXPECT_EQ(seen["results"][1]["name"], "SA_ERR_CONNECT_FAILED");
    // Asked after the end, it answers at once.
    pJob->OnFinished([&](const nlohmann::json &) { ++nCalls; });
    EXPECT_EQ(nCalls, 2);
}

TEST(Jobs, StoreKeepsTheLastThousandFinished)
{
    CJobStore store;
    std::string strFirst;
    for (size_t i = 0; i < CJobStore::kKeepFinished + 1; ++i) {
        const auto pJob = MakeJob(store, 2, {"a"});
        if (i == 0) strFirst = pJob->Id();
        pJob->Finish(0, JobState::Done, 1);
    }
    EXPECT_EQ(store.Find(strFirst), nullptr);
    EXPECT_NE(store.Find(std::to_string(std::stoul(strFirst) + 1)), nullptr);
    const auto pRunning = MakeJob(store, 2, {"a"});
    EXPECT_EQ(store.Find(pRunning->Id()), pRunning);
}

// max_queued_mb: the audio of jobs not yet ended counts, over every queue; a job refused takes no id and no
// room; an ended job gives its audio back, a part still sending it only when it lets it go.
TEST(Jobs, StoreBoundsTheQueuedAudio)
{
    CJobStore store;
    const size_t kMax = 1000;
    const auto create = [&](size_t nBytes, const char *szDevice) {
        return store.Create(std::vector<uint8_t>(nBytes, 0), {szDevice}, std::string(), kMax);
    };
    const auto pFirst = create(600, "a");
    const auto pSecond = create(400, "b");  // exactly full
    ASSERT_TRUE(pFirst && pSecond);
    EXPECT_EQ(store.QueuedAudioBytes(), 1000u);
    EXPECT_EQ(create(2, "c"), nullptr);
    EXPECT_EQ(create(kMax + 1, "c"), nullptr);  // never fits
    EXPECT_EQ(store.QueuedAudioBytes(), 1000u);
    auto pSending = pFirst->Pcm();  // a device part still sending
    pFirst->Finish(0, JobState::Stopped, 0);
    EXPECT_EQ(store.QueuedAudioBytes(), 1000u);
    EXPECT_EQ(create(2, "c"), nullptr);
    pSending.reset();
    EXPECT_EQ(store.QueuedAudioBytes(), 400u);
    const auto pThird = create(600, "c");
    ASSERT_NE(pThird, nullptr);
    EXPECT_EQ(std::stoul(pThird->Id()), std::stoul(pSecond->Id()) + 1);
    EXPECT_EQ(store.Find(pFirst->Id()), pFirst);  // its result is kept, its audio is not
}

// A group's last job is the newest sent to it, ended or not; a device's job is no group's, and a job
// the store no longer keeps is no one's last.
TEST(Jobs, StoreTellsAGroupsLastJob)
{
    CJobStore store;
    EXPECT_EQ(store.LastOfGroup("yard"), "");
    const auto pFirst = store.Create(std::vector<uint8_t>(2, 0), {"a", "b"}, "yard");
    pFirst->Finish(0, JobState::Done, 1);
    pFirst->Finish(1, JobState::Done, 1);
    EXPECT_EQ(store.LastOfGroup("yard"), pFirst->Id());
    const auto pOther = store.Create(std::vector<uint8_t>(2, 0), {"a", "b", "c"}, "all");
    MakeJob(store, 2, {"a"});
    EXPECT_EQ(store.LastOfGroup("yard"), pFirst->Id());
    EXPECT_EQ(store.LastOfGroup("all"), pOther->Id());
    const auto pSecond = store.Create(std::vector<uint8_t>(2, 0), {"a", "b"}, "yard");
    EXPECT_EQ(store.LastOfGroup("yard"), pSecond->Id());

    pSecond->Finish(0, JobState::Done, 1);
    pSecond->Finish(1, JobState::Done, 1);
    for (size_t i = 0; i < CJobStore::kKeepFinished; ++i) MakeJob(store, 2, {"a"})->Finish(0, JobState::Done, 1);
    EXPECT_EQ(store.Find(pSecond->Id()), nullptr);
    EXPECT_EQ(store.LastOfGroup("yard"), "");
    EXPECT_EQ(store.LastOfGroup("all"), pOther->Id());  // still running: kept
}

// Who starts with the group, who joins late and where, and who plays the
// whole clip on its own; lateness is only bounded from below, so a slow
// machine cannot fail it.
TEST(Jobs, GroupStartLateJoinAndWaitingForAnInstance)
{
    CJobStore store;
    const auto pJob = MakeJob(store, 642 * 10, {"on_time", "no_instance", "late", "after_end"});
    const auto never = [] { return false; };
    pJob->Arrive(1);  // no free instance: holds no one back
    const auto before = std::chrono::steady_clock::now();
    const CStartPoint first = pJob->Start(0, 0, never);
    EXPECT_EQ(first.nFrame, 0u);
    // The group plays from a moment after its start (its members' hand-over), never more than 25 ms.
    const auto ahead = first.playFrom - before;
    EXPECT_LE(ahead, std::chrono::milliseconds(25));
    const int64_t nAheadMs = std::chrono::duration_cast<std::chrono::milliseconds>(ahead).count() + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(130));
    const CStartPoint late = pJob->Start(2, 0, never);
    const auto lateBy = std::chrono::steady_clock::now() - first.playFrom;
    EXPECT_EQ(late.playFrom, first.playFrom);
    EXPECT_GE(late.nFrame, 4u);  // 130 ms in: frame 3 is playing, 4 is due
    EXPECT_LE(late.nFrame, (lateBy + kFrameDuration) / kFrameDuration);
    EXPECT_EQ(pJob->Position(2), late.nFrame);
    EXPECT_EQ(pJob->Start(1, 0, never).nFrame, 0u);  // waited for an instance: the whole clip
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pJob->Start(3, 0, never).nFrame, 10u);  // the clip is over: nothing left to send
    pJob->FramesSent(2, 1);
    const nlohmann::json results = pJob->ToJson()["results"];
    EXPECT_EQ(results[0]["frames_skipped"], 0);
    EXPECT_TRUE(results[0]["joined_late_ms"].is_null());
    EXPECT_TRUE(results[1]["joined_late_ms"].is_null());
    EXPECT_EQ(results[2]["frames_skipped"], late.nFrame);
    EXPECT_EQ(results[2]["frames"], 1);
    EXPECT_GE(results[2]["joined_late_ms"].get<int64_t>(), 130 - nAheadMs);
    EXPECT_EQ(results[3]["frames_skipped"], 10);
    EXPECT_GE(results[3]["joined_late_ms"].get<int64_t>(), 430 - nAheadMs);
}

// Logged-in members wait for one still connecting, no longer than the
// group's wait after the first login, and start on the same clock.
TEST(Jobs, GroupWaitsForTheSlowOneAtMostTheGroupWait)
{
    CJobStore store;
    const auto pJob = MakeJob(store, 642 * 100, {"a", "b", "slow"});
    CStartPoint starts[2];
    const auto begin = std::chrono::steady_clock::now();
    std::thread other([&] { starts[1] = pJob->Start(1, 200, [] { return false; }); });
    starts[0] = pJob->Start(0, 200, [] { return false; });
    other.join();
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
    EXPECT_EQ(starts[0].playFrom, starts[1].playFrom);
    EXPECT_EQ(starts[0].nFrame, 0u);
    // With everyone there at once, no wait at all.
    const auto pAll = MakeJob(store, 642, {"a", "b"});
    pAll->Finish(1, JobState::Failed, -206);
    const auto beginAll = std::chrono::steady_clock::now();
    pAll->Start(0, 10000, [] { return false; });
    EXPECT_LT(std::chrono::steady_clock::now() - beginAll, std::chrono::seconds(5));
}

// The order a device plays its parts in, as each step of the table leaves it:
// alarms ahead of normal parts and in their own order; an interrupted part
// resumes before the normal parts queued after it.
TEST(Jobs, WorkQueueOrder)
{
    CJobStore store;
    std::map<std::string, char> names;  // job id: the letter it stands for
    const auto part = [&](char cName, JobPriority ePriority) {
        const auto pJob = MakeJob(store, 642, {"cam1"});
        names[pJob->Id()] = cName;
        return CQueuedPart{pJob, 0, ePriority};
    };
    const auto order = [&](CWorkQueue queue) {
        std::string strOrder;
        while (queue.HasCurrent()) strOrder += names[queue.EndCurrent().pJob->Id()];
        return strOrder;
    };
    const struct {
        const char *szAdds;  // lower case normal, upper case alarm, '!' the current part yields
        const char *szOrder;
        bool bAlarmWaiting;  // an alarm waits behind a normal current part
    } kCases[] = {
        {"abc", "abc", false},     // first come, first played
        {"abX", "aXb", true},      // the alarm goes ahead of the queue; the current part is to yield
        {"abX!", "Xab", false},    // it does, and comes right after the alarms
        {"abXY!", "XYab", false},  // alarms keep their order
        {"abX!Y", "XYab", false},  // one that comes during an alarm plays after it, not before
        {"aX!bY", "XYab", false},  // and ahead of a normal part queued during the alarm
        {"Xa", "Xa", false},       // an alarm with nothing before it is current at once
        {"X!", "X", false},        // an alarm does not yield to nothing
        {"XYa!", "XYa", false},    // nor to another alarm
    };
    for (const auto &c : kCases) {
        CWorkQueue queue;
        for (const char *p = c.szAdds; *p; ++p) {
            if (*p == '!') {
                queue.YieldToAlarm();
                continue;
            }
            const bool bAlarm = std::isupper(static_cast<unsigned char>(*p)) != 0;
            queue.Add(part(*p, bAlarm ? JobPriority::Alarm : JobPriority::Normal));
        }
        EXPECT_EQ(queue.AlarmWaiting(), c.bAlarmWaiting) << c.szAdds;
        EXPECT_EQ(order(queue), c.szOrder) << c.szAdds;
    }
}

// A part put off by an alarm before its group started plays the whole clip
// when its turn comes, instead of joining late and skipping what the group played.
TEST(Jobs, DeferredPartPlaysWhole)
{
    CJobStore store;
    const auto never = [] { return false; };
    for (const bool bBeforeStart : {true, false}) {
        const auto pJob = MakeJob(store, 642 * 10, {"a", "deferred"});
        if (bBeforeStart) pJob->Defer(1);
        EXPECT_EQ(pJob->Start(0, bBeforeStart ? 10000 : 0, never).nFrame, 0u);  // no wait for the deferred one
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!bBeforeStart) pJob->Defer(1);
        EXPECT_EQ(pJob->Start(1, 0, never).nFrame, 0u) << bBeforeStart;
    }
}

}  // namespace

namespace {

TEST(Jobs, FailedBeforeAnyAudioCarriesItsReason)
{
    CJobStore store;
    const auto pJob = store.Create({}, {"a", "b"});
    int nFinished = 0;
    pJob->OnFinished([&](const nlohmann::json &job) {
        ++nFinished;
        EXPECT_EQ(job["error"], "the server answered 404 Not Found for http://127.0.0.1:1/x.wav");
    });
    EXPECT_FALSE(pJob->ToJson().contains("error"));
    pJob->FailUnplayed("the server answered 404 Not Found for http://127.0.0.1:1/x.wav");
    EXPECT_EQ(nFinished, 1);
    const nlohmann::json job = pJob->ToJson();
    EXPECT_EQ(job["state"], "failed");
    for (const auto &result : job["results"]) EXPECT_TRUE(result["state"] == "failed" && result["frames"] == 0);
    EXPECT_EQ(store.Totals()["failed"], 1u);
}

}  // namespace
