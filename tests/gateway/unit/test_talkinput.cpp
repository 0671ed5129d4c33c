// The core's side of a talk, without devices: what it counts of the client's
// audio, when it refuses a rate, what the end sends and when the limits end it.
#include <gtest/gtest.h>

#include <string>

#include "talkinput.h"

namespace vsagw {
namespace {

using std::chrono::seconds;

// At the device's rate the audio passes unchanged: whole frames of 321 samples.
TEST(TalkInputTest, CountsMessagesBytesAndWholeFrames)
{
    CTalkInput talk({}, seconds(60), seconds(5));
    talk.Start();
    static const struct {
        size_t nBytes;
        uint64_t nFrames;  // after the message
    } kMessages[] = {{641, 0}, {1, 1}, {642, 2}, {3, 2}};
    uint64_t nBytes = 0;
    for (const auto &message : kMessages) {
        EXPECT_EQ(talk.Feed(std::string(message.nBytes, '\0')), 0u);  // no device to wait for
        nBytes += message.nBytes;
        EXPECT_EQ(talk.Frames(), message.nFrames) << "after " << nBytes << " bytes";
    }
    EXPECT_EQ(talk.Messages(), 4u);
    EXPECT_EQ(talk.Bytes(), nBytes);
    talk.End("idle");
    talk.End("closed");
    EXPECT_EQ(talk.Frames(), 3u);  // the last sample, padded to a frame
    EXPECT_STREQ(talk.EndReason(), "idle");
}

TEST(TalkInputTest, ATalkThatNeverStartedSendsNothingAtItsEnd)
{
    CTalkInput talk({}, seconds(60), seconds(5));
    talk.Feed(std::string(100, '\0'));
    talk.End("closed");
    EXPECT_EQ(talk.Frames(), 0u);
}

TEST(TalkInputTest, TheRateIsToldOnceBeforeAnyAudio)
{
    CTalkInput first({}, seconds(60), seconds(5));
    EXPECT_FALSE(first.SetRate(0));  // out of range, as the face reads it
    EXPECT_TRUE(first.SetRate(48000));
    EXPECT_FALSE(first.SetRate(16000));

    CTalkInput late({}, seconds(60), seconds(5));
    late.Start();
    late.Feed(std::string(642, '\0'));
    EXPECT_FALSE(late.SetRate(16000));
}

TEST(TalkInputTest, LimitsEndATalk)
{
    CTalkInput talk({}, seconds(60), seconds(5));
    talk.Start();
    const auto start = CTalkInput::Clock::now();
    EXPECT_EQ(talk.LimitReached(start), nullptr);
    EXPECT_STREQ(talk.LimitReached(start + seconds(6)), "idle");
    EXPECT_STREQ(talk.LimitReached(start + seconds(61)), "max-talk");
}

}  // namespace
}  // namespace vsagw
