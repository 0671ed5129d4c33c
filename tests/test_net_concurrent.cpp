// Instances on threads of their own: a connect that waits out its time-out on
// one instance holds up none of the others' streams. Every instance has the
// same time-out, which is the one condition for that.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "VexanSendAudio.h"
#include "loopdevice.h"

namespace {

// Runs a stream on every instance but one, each on its own thread, while the last instance
// connects to a device that accepts and never greets. The streams record when each send returned,
// and the main thread notes when the connect began and ended, so the two can be laid over each
// other afterwards. Only an atomic counter is read while the threads run; the recorded times and
// results are read after the join. At the end the bytes at the device must match the number of
// successful sends.
constexpr int kStreams = SA_MAX_INSTANCES - 1;
constexpr uint32_t kTimeOutMs = 3000;  // every instance's
constexpr int kPeriodMs = 20;          // one frame per stream this often
// Five periods of 20 ms: enough for scheduling jitter, but far below the 3000 ms a stream would
// pause if the connect held it up.
constexpr int64_t kMostGapMs = 100;
// One chunk of this size must give exactly one frame of kFrameBytes on the wire; the byte count at
// the end of the test relies on that.
constexpr size_t kChunkBytes = 642;
constexpr size_t kFrameBytes = 168;

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort a gap or the measured
// connect.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Sends one frame every kPeriodMs until told to stop or a send fails; keeps
// the time at which each send came back.
class CStream {
public:
    explicit CStream(int32_t nHandle) : m_nHandle(nHandle) {}
    // Runs on the stream's own thread and is the sole writer of the members. It stops at the first
    // failed send and leaves that result for the check after the join.
    void Run(const std::atomic<bool> &bStop)
    {
        const std::vector<uint8_t> pcm(kChunkBytes, 0x21);
        Clock::time_point next = Clock::now();
        while (!bStop) {
            // The schedule advances by fixed steps and not from the end of the last send. After a
            // send that took 50 ms the next sleeps return at once until the stream has caught up,
            // so a delay does not lower the total.
            next += std::chrono::milliseconds(kPeriodMs);
            m_nLastResult = VexanSendAudio_SendStreamBuffer(m_nHandle, static_cast<int32_t>(pcm.size()), pcm.data());
            if (m_nLastResult != SA_OK) {
                return;
            }
            m_doneMs.push_back(NowMs());
            // Counted after the time is stored, and atomic because AllSentAtLeast polls it from
            // the main thread.
            m_nSent.fetch_add(1);
            std::this_thread::sleep_until(next);
        }
    }
    int Sent() const { return m_nSent.load(); }
    // Read only once the thread has ended.
    int32_t LastResult() const { return m_nLastResult; }
    // The vector has no lock and may reallocate during a send, so it must not be read before the
    // thread is joined.
    const std::vector<int64_t> &DoneMs() const { return m_doneMs; }

    // Measures pauses between completed sends, so fewer than two sends give 0. A stream that
    // stopped early is caught by its last result and by SentBetween.
    int64_t LongestGapMs() const
    {
        int64_t nLongest = 0;
        for (size_t i = 1; i < m_doneMs.size(); ++i) {
            nLongest = std::max(nLongest, m_doneMs[i] - m_doneMs[i - 1]);
        }
        return nLongest;
    }
    size_t SentBetween(int64_t nFromMs, int64_t nToMs) const
    {
        return static_cast<size_t>(std::count_if(m_doneMs.begin(), m_doneMs.end(),
                                                 [&](int64_t nMs) { return nMs >= nFromMs && nMs <= nToMs; }));
    }

private:
    int32_t m_nHandle;
    int32_t m_nLastResult = SA_OK;
    std::vector<int64_t> m_doneMs;
    std::atomic<int> m_nSent{0};
};

// Until every stream has sent nAtLeast frames, or 5 s.
bool AllSentAtLeast(const std::vector<std::unique_ptr<CStream>> &streams, int nAtLeast)
{
    const int64_t nDeadline = NowMs() + 5000;
    for (;;) {
        const bool bAll = std::all_of(streams.begin(), streams.end(),
                                      [&](const std::unique_ptr<CStream> &s) { return s->Sent() >= nAtLeast; });
        if (bAll || NowMs() >= nDeadline) {
            return bAll;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

TEST(Concurrent, ConnectThatTimesOutHoldsUpNoOtherStream)
{
    // Frees instances that an earlier test may have left in use, since this test needs all of
    // them; a handle that is not in use is no concern here, so the results are ignored.
    for (int32_t h = 1; h <= SA_MAX_INSTANCES; ++h) {
        VexanSendAudio_Destroy(h);
    }
    LoopScript streaming;
    streaming.nLifetimeMs = 60000;
    LoopDevice device(streaming);
    LoopScript silent;
    silent.greeting = LoopSend::Nothing();  // takes the connection, never greets
    silent.nLifetimeMs = 60000;
    LoopDevice silentDevice(silent);

    // Created and connected here, beside no other call.
    std::vector<int32_t> handles(SA_MAX_INSTANCES, 0);
    for (int32_t &h : handles) {
        ASSERT_EQ(VexanSendAudio_Create(&h), SA_OK);
    }
    std::vector<std::unique_ptr<CStream>> streams;
    for (int i = 0; i < kStreams; ++i) {
        ASSERT_EQ(VexanSendAudio_SetConnectionInfo(handles[i], "127.0.0.1", device.Port(), "admin", "pw", kTimeOutMs),
                  SA_OK);
        ASSERT_EQ(VexanSendAudio_ConnectServer(handles[i]), SA_OK) << "stream " << i;
        streams.push_back(std::make_unique<CStream>(handles[i]));
    }
    // The one instance without a stream; it is connected only once the others are running.
    const int32_t nLate = handles[kStreams];

    std::atomic<bool> bStop{false};
    std::vector<std::thread> threads;
    for (const std::unique_ptr<CStream> &s : streams) {
        // Each thread refers to its stream inside the vector, so the vector must not change until
        // the threads are joined.
        threads.emplace_back([&s, &bStop] { s->Run(bStop); });
    }
    // No ASSERT until the threads are joined.
    const bool bStarted = AllSentAtLeast(streams, 3);
    int32_t nConnect = SA_OK;
    int64_t nConnectStart = 0;
    int64_t nConnectEnd = 0;
    if (bStarted) {
        EXPECT_EQ(VexanSendAudio_SetConnectionInfo(nLate, "127.0.0.1", silentDevice.Port(), "admin", "pw", kTimeOutMs),
                  SA_OK);
        nConnectStart = NowMs();
        nConnect = VexanSendAudio_ConnectServer(nLate);
        nConnectEnd = NowMs();
    }
    // Takes the count of the busiest stream, so that reaching it plus 3 means at least three new
    // frames from each stream after the connect returned.
    int nAfter = 0;
    for (const std::unique_ptr<CStream> &s : streams) {
        nAfter = std::max(nAfter, s->Sent());
    }
    const bool bWentOn = AllSentAtLeast(streams, nAfter + 3);
    bStop = true;
    for (std::thread &t : threads) {
        t.join();
    }
    ASSERT_TRUE(bStarted) << "the streams did not start";
    EXPECT_TRUE(bWentOn) << "the streams did not go on after the connect";

    EXPECT_EQ(nConnect, SA_ERR_CONNECT_FAILED);
    const int64_t nConnectMs = nConnectEnd - nConnectStart;
    // The margin of 100 ms allows for timer rounding; a connect that failed early for another
    // reason would fall short of it.
    EXPECT_GE(nConnectMs, static_cast<int64_t>(kTimeOutMs) - 100) << "the connect did not wait out its time-out";
    EXPECT_LT(nConnectMs, static_cast<int64_t>(kTimeOutMs) + 2000);
    // Frames that came back while the connect waited: most of those due.
    const size_t nDue = static_cast<size_t>(nConnectMs / kPeriodMs);
    size_t nFrames = 0;
    int64_t nLongestGapMs = 0;
    for (int i = 0; i < kStreams; ++i) {
        const CStream &s = *streams[static_cast<size_t>(i)];
        nLongestGapMs = std::max(nLongestGapMs, s.LongestGapMs());
        EXPECT_EQ(s.LastResult(), SA_OK) << "stream " << i;
        EXPECT_LT(s.LongestGapMs(), kMostGapMs) << "stream " << i;
        EXPECT_GE(s.SentBetween(nConnectStart, nConnectEnd), nDue / 2) << "stream " << i;
        nFrames += s.DoneMs().size();
    }
    std::printf("connect: %lld ms; %zu frames sent, the longest pause of any stream %lld ms\n",
                static_cast<long long>(nConnectMs), nFrames, static_cast<long long>(nLongestGapMs));

    for (int i = 0; i < kStreams; ++i) {
        // The sessions at the device end when the clients disconnect, so this has to come before
        // the wait below.
        EXPECT_EQ(VexanSendAudio_DisconnectServer(handles[i]), SA_OK);
    }
    ASSERT_TRUE(device.WaitEnded(kStreams, 5000));
    size_t nBytes = 0;
    for (int i = 0; i < kStreams; ++i) {
        const LoopRecord record = device.Record(static_cast<size_t>(i));
        EXPECT_EQ(record.audio.size() % kFrameBytes, 0u) << "session " << i;
        nBytes += record.audio.size();
    }
    // Compares totals, so it does not matter which session belongs to which stream.
    EXPECT_EQ(nBytes, nFrames * kFrameBytes);
    for (int32_t h : handles) {
        EXPECT_EQ(VexanSendAudio_Destroy(h), SA_OK);
    }
}
