// The device's state machine: sequences of the worker's events and the state
// each ends in, as the worker reports them on the paths that matter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicestate.h"

namespace vsagw {
namespace {

using S = DeviceState;
using E = DeviceEvent;

struct CSequence {
    const char *szName;
    S eFrom;
    std::vector<E> events;
    S eEnd;
};

static const CSequence kSequences[] = {
    {"play and rest", S::Idle, {E::Wait, E::Connect, E::Play, E::Done, E::Close}, S::Idle},
    {"an instance at once", S::Idle, {E::Connect, E::Play}, S::Playing},
    {"two parts on one connection", S::Idle, {E::Connect, E::Play, E::Play, E::Done}, S::Idle},
    {"a new job before the connection closed", S::Idle, {E::Connect, E::Play, E::Done, E::Play}, S::Playing},
    {"a talk before the connection closed", S::Idle, {E::Connect, E::Play, E::Done, E::Talk}, S::Talking},
    {"connect fails", S::Idle, {E::Wait, E::Connect, E::ConnectFailed, E::Close}, S::Error},
    {"new work clears the error", S::Error, {E::Wait}, S::Waiting},
    {"the part fails", S::Idle, {E::Connect, E::Play, E::PartFailed, E::Close}, S::Error},
    {"the work goes while waiting", S::Error, {E::Wait, E::Withdraw}, S::Idle},
    {"a probe fails at rest", S::Idle, {E::ProbeFailed}, S::Unreachable},
    {"a probe fails after an error", S::Error, {E::ProbeFailed}, S::Unreachable},
    {"a probe succeeds after an error", S::Error, {E::ProbeOk}, S::Error},
    {"reachable again", S::Unreachable, {E::ProbeOk}, S::Idle},
    {"a connect makes it reachable", S::Unreachable, {E::Connect, E::Play, E::Done, E::Close}, S::Idle},
    // A probe's finding is ignored once the device does something else.
    {"a probe ends during work", S::Idle, {E::Wait, E::ProbeFailed}, S::Waiting},
    {"stop during probe", S::Idle, {E::Stop, E::ProbeFailed}, S::Stopped},
    {"stop during probe, reachable", S::Unreachable, {E::Stop, E::ProbeOk}, S::Stopped},
    {"stop while playing", S::Idle, {E::Connect, E::Play, E::Stop, E::Done, E::Close}, S::Stopped},
    {"nothing leads out of stopped", S::Stopped, {E::Wait, E::Connect, E::Play, E::Talk, E::Withdraw}, S::Stopped},
    {"talk", S::Idle, {E::Wait, E::Connect, E::Talk}, S::Talking},
    {"talk ends, connection open", S::Idle, {E::Connect, E::Talk, E::TalkEnd}, S::TalkDone},
    {"talk ends and rests", S::Idle, {E::Connect, E::Talk, E::TalkEnd, E::Close}, S::Idle},
    {"talk, then the paused play", S::Idle, {E::Connect, E::Play, E::Talk, E::TalkEnd, E::Play}, S::Playing},
    {"talk during alarm, after it", S::Idle, {E::Connect, E::Play, E::Talk}, S::Talking},
    {"alarm during talk", S::Idle, {E::Connect, E::Talk, E::Pause}, S::TalkPaused},
    {"alarm during talk plays", S::Idle, {E::Connect, E::Talk, E::Pause, E::Play}, S::AlarmOverTalk},
    {"alarms over talk", S::Idle, {E::Connect, E::Talk, E::Pause, E::Play, E::Play}, S::AlarmOverTalk},
    {"talk resumes after alarm", S::Idle, {E::Connect, E::Talk, E::Pause, E::Play, E::Resume}, S::Talking},
    {"alarm stopped before it played", S::Idle, {E::Connect, E::Talk, E::Pause, E::Resume}, S::Talking},
    // The alarm's failure ends the paused talk with its connection.
    {"alarm fails over talk", S::Idle, {E::Connect, E::Talk, E::Pause, E::Play, E::PartFailed}, S::AlarmOverTalk},
    {"paused talk ends with it",
     S::Idle,
     {E::Connect, E::Talk, E::Pause, E::Play, E::PartFailed, E::TalkFailed},
     S::Error},
    {"worker lost during talk", S::Idle, {E::Connect, E::Talk, E::TalkFailed, E::Close}, S::Error},
    {"worker lost, new work", S::Idle, {E::Connect, E::Talk, E::TalkFailed, E::Close, E::Connect}, S::Connecting},
    {"stop during talk", S::Idle, {E::Connect, E::Talk, E::Stop, E::TalkEnd}, S::Stopped},
    {"stop during paused talk", S::Idle, {E::Connect, E::Talk, E::Pause, E::Play, E::Stop}, S::Stopped},
    {"nothing to do once connected", S::Error, {E::Connect, E::Close}, S::Idle},
};

TEST(DeviceStateTest, EventSequencesEndInTheirStates)
{
    for (const CSequence &sequence : kSequences) {
        S eState = sequence.eFrom;
        std::string strPath = DeviceStateId(eState);
        for (E eEvent : sequence.events) {
            eState = NextDeviceState(eState, eEvent);
            strPath += std::string(" -") + DeviceEventName(eEvent) + "-> " + DeviceStateId(eState);
        }
        EXPECT_EQ(eState, sequence.eEnd) << sequence.szName << ": " << strPath;
    }
}

// What a client sees: the states a worker passes through between two shown ones keep the name it had.
TEST(DeviceStateTest, ShownNames)
{
    static const struct {
        S eState;
        const char *szShown;
        bool bAtRest;
        bool bTalkTakenUp;
    } kCases[] = {
        {S::Idle, "idle", true, false},
        {S::Error, "error", true, false},
        {S::Unreachable, "unreachable", true, false},
        {S::Waiting, "waiting", false, false},
        {S::Connecting, "connecting", false, false},
        {S::Playing, "playing", false, false},
        {S::Talking, "talking", false, true},
        {S::TalkDone, "talking", false, false},
        {S::TalkPaused, "talking", false, true},
        {S::AlarmOverTalk, "playing", false, true},
        {S::Stopped, "idle", false, false},
    };
    for (const auto &c : kCases) {
        EXPECT_STREQ(DeviceStateName(c.eState), c.szShown) << DeviceStateId(c.eState);
        EXPECT_EQ(AtRest(c.eState), c.bAtRest) << DeviceStateId(c.eState);
        EXPECT_EQ(TalkTakenUp(c.eState), c.bTalkTakenUp) << DeviceStateId(c.eState);
    }
}

}  // namespace
}  // namespace vsagw
