/*
 * Checks jobs and their store with no device or thread: the tests themselves call SetPlaying and
 * Finish, as a player would. A job has one part per device, addressed by index, and its state, its
 * callbacks and its place in the store follow from how those parts end.
 */
#include <gtest/gtest.h>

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
    // 1286 bytes are 643 samples of two bytes: two full frames of 642 bytes and one sample over.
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
    // One failed part makes the job failed, whatever the other did; a stopped part outweighs a
    // done one.
    for (const auto &c : kCases) {
        CJobStore store;
        const auto pJob = MakeJob(store, 642, {"a", "b"});
        EXPECT_STREQ(JobStateName(pJob->State()), "queued");
        pJob->SetPlaying(0);
        EXPECT_STREQ(JobStateName(pJob->State()), "playing");
        pJob->Finish(0, c.eFirst, c.eFirst == JobState::Failed ? -208 : 1);
        // One part has ended and the other has not, so the job still counts as playing.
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
    // One job more than the store keeps, so that exactly the first is pushed out.
    for (size_t i = 0; i < CJobStore::kKeepFinished + 1; ++i) {
        const auto pJob = MakeJob(store, 2, {"a"});
        if (i == 0) strFirst = pJob->Id();
        pJob->Finish(0, JobState::Done, 1);
    }
    EXPECT_EQ(store.Find(strFirst), nullptr);
    // Ids count up by one, so the first id plus one is the oldest job still kept.
    EXPECT_NE(store.Find(std::to_string(std::stoul(strFirst) + 1)), nullptr);
    // An unfinished job is found although the finished ones fill their limit.
    const auto pRunning = MakeJob(store, 2, {"a"});
    EXPECT_EQ(store.Find(pRunning->Id()), pRunning);
}

}  // namespace
