// The worker's pacer: frames at their times from one thread, a group's first
// frames before anyone's second, a cut after the frame in hand, a failed
// send ending its play, and a send that blocks holding up no other play.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "VexanSendAudio.h"
#include "framepacer.h"

namespace {

using namespace vsagw;
using Clock = CFramePacer::Clock;
using namespace std::chrono_literals;

constexpr size_t kFrameBytes = 642;
constexpr auto kFrame = 40ms;
constexpr auto kWait = 10s;  // a bound on each wait for an event, far over its need

int64_t Ns(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

CPlayRequest Request(Clock::time_point first, Clock::time_point notBefore = {})
{
    return {Ns(first), std::chrono::duration_cast<std::chrono::nanoseconds>(kFrame).count(),
            static_cast<uint32_t>(kFrameBytes), Ns(notBefore)};
}

// Records every send; a slot can be made to block, or to fail at a frame.
class CFakeDevices {
public:
    struct CSent {
        int nSlot;
        uint8_t nFirstByte;
        Clock::time_point at;
    };

    int32_t Send(int nSlot, const uint8_t *pData, size_t)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_sent.push_back({nSlot, pData[0], Clock::now()});
        m_cv.notify_all();
        if (nSlot == m_nBlocked) m_cv.wait_for(lock, kWait, [this] { return m_bReleased; });
        if (nSlot == m_nFailing && ++m_nFailCount == m_nFailAt) return SA_ERR_SEND_FAILED;
        return SA_OK;
    }
    void Ended(int nSlot)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended.push_back(nSlot);
        m_cv.notify_all();
    }
    bool AwaitEnded(size_t nCount)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kWait, [&] { return m_ended.size() >= nCount; });
    }
    bool AwaitSends(size_t nCount)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kWait, [&] { return m_sent.size() >= nCount; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReleased = true;
        m_cv.notify_all();
    }
    std::vector<CSent> Sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    std::vector<int> EndedSlots()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended;
    }

    int m_nBlocked = -1;
    int m_nFailing = -1;
    int m_nFailAt = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<CSent> m_sent;
    std::vector<int> m_ended;
    bool m_bReleased = false;
    int m_nFailCount = 0;
};

// PCM whose frame i starts with the byte i, so that a send says which frame it was.
std::vector<uint8_t> Frames(size_t nFrames)
{
    std::vector<uint8_t> pcm(nFrames * kFrameBytes - 100, 0);  // the last frame short
    for (size_t i = 0; i < nFrames; ++i) pcm[i * kFrameBytes] = static_cast<uint8_t>(i);
    return pcm;
}

CFramePacer MakePacer(CFakeDevices &devices, int nSlots)
{
    return CFramePacer(
        nSlots, [&devices](int nSlot, const uint8_t *p, size_t n) { return devices.Send(nSlot, p, n); },
        [&devices](int nSlot) { devices.Ended(nSlot); }, 50ms);
}

TEST(FramePacer, AGroupsFramesGoAtTheirTimesFirstFramesBeforeSecond)
{
    CFakeDevices devices;
    CFramePacer pacer = MakePacer(devices, 3);
    const std::vector<uint8_t> pcm = Frames(4);
    // Two frames due at once (the lead), held until the start; then one a frame time.
    const Clock::time_point start = Clock::now() + 30ms;
    for (int i = 0; i < 3; ++i) pacer.Begin(i, Request(start - kFrame, start), pcm.data(), pcm.size());
    ASSERT_TRUE(devices.AwaitEnded(3));
    const std::vector<CFakeDevices::CSent> sent = devices.Sent();
    ASSERT_EQ(sent.size(), 12u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].nFirstByte, 0) << i;  // every first frame before any second
        EXPECT_EQ(sent[i].nSlot, static_cast<int>(i));
    }
    std::vector<int> nNext(3, 0);
    for (const auto &s : sent) {
        const int nFrame = nNext[static_cast<size_t>(s.nSlot)]++;
        EXPECT_EQ(s.nFirstByte, nFrame) << "slot " << s.nSlot;
        // Not before its time (frames 0 and 1 at the start); lateness is the machine's, not asserted.
        EXPECT_GE(s.at, std::max(start, start - kFrame + kFrame * nFrame)) << "slot " << s.nSlot << " frame " << nFrame;
    }
    for (int i = 0; i < 3; ++i) {
        const CPlayedReply reply = pacer.End(i);
        EXPECT_EQ(reply.nResult, SA_OK);
        EXPECT_EQ(reply.nSent, 4u);
    }
    EXPECT_EQ(pacer.ThreadsStarted(), 1);
}

TEST(FramePacer, EndCutsAfterTheFrameInHandAndAFailedSendEndsItsPlay)
{
    CFakeDevices devices;
    devices.m_nFailing = 1;
    devices.m_nFailAt = 2;
    CFramePacer pacer = MakePacer(devices, 2);
    const std::vector<uint8_t> pcm = Frames(250);  // 10 s: it is cut long before its end
    const Clock::time_point now = Clock::now();
    pacer.Begin(0, Request(now), pcm.data(), pcm.size());
    pacer.Begin(1, Request(now), pcm.data(), pcm.size());
    ASSERT_TRUE(devices.AwaitEnded(1));
    EXPECT_EQ(devices.EndedSlots(), std::vector<int>{1});
    const CPlayedReply failed = pacer.End(1);
    EXPECT_EQ(failed.nResult, SA_ERR_SEND_FAILED);
    EXPECT_EQ(failed.nSent, 1u);  // the second send failed
    const CPlayedReply cut = pacer.End(0);
    EXPECT_EQ(cut.nResult, SA_OK);
    EXPECT_GE(cut.nSent, 2u);
    EXPECT_LT(cut.nSent, 250u);
    // The slot plays again: one frame, and nothing more of the cut play; a cut play is not told as ended.
    pacer.Begin(0, Request(Clock::now()), pcm.data(), kFrameBytes);
    ASSERT_TRUE(devices.AwaitEnded(2));
    EXPECT_EQ(pacer.End(0).nSent, 1u);
    EXPECT_EQ(devices.EndedSlots(), (std::vector<int>{1, 0}));
    size_t nSlot0 = 0;
    for (const auto &s : devices.Sent()) nSlot0 += s.nSlot == 0 ? 1 : 0;
    EXPECT_EQ(nSlot0, cut.nSent + 1);
}

TEST(FramePacer, ASendThatBlocksHoldsUpNoOtherPlay)
{
    CFakeDevices devices;
    devices.m_nBlocked = 0;
    CFramePacer pacer = MakePacer(devices, 3);
    const std::vector<uint8_t> pcm = Frames(5);
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < 3; ++i) pacer.Begin(i, Request(now), pcm.data(), pcm.size());
    // Slot 0's first send never returns until released: the others still play out whole.
    ASSERT_TRUE(devices.AwaitEnded(2)) << "the plays beside a blocked send did not end";
    EXPECT_EQ(devices.EndedSlots(), (std::vector<int>{1, 2}));
    EXPECT_EQ(pacer.ThreadsStarted(), 2);
    EXPECT_EQ(pacer.End(1).nSent, 5u);
    EXPECT_EQ(pacer.End(2).nSent, 5u);
    // Released, the blocked play goes on from its own thread; new plays go from the new one.
    devices.Release();
    ASSERT_TRUE(devices.AwaitEnded(3));
    EXPECT_EQ(pacer.End(0).nSent, 5u);
    pacer.Begin(1, Request(Clock::now()), pcm.data(), pcm.size());
    ASSERT_TRUE(devices.AwaitEnded(4));
    EXPECT_EQ(pacer.End(1).nSent, 5u);
    EXPECT_EQ(pacer.ThreadsStarted(), 2);
}

}  // namespace
