// What the link must get right on Linux: descriptors above 1024, no SIGPIPE,
// close-on-exec sockets and waits that survive signals.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "loopdevice.h"
#include "network/netaudio.h"
#include "network/nettransport.h"
#include "network/vexanwnetsocket.h"

using namespace vsa;  // the library's own units, tested from inside

namespace {

// Exercises the link under conditions particular to POSIX systems: high descriptor numbers,
// signals that interrupt a wait, and writes to a connection the peer has closed. Some tests change
// state that belongs to the whole process, such as signal actions and the descriptor limit. They
// collect their results in variables, restore that state and only then check, because a failed
// ASSERT would return early and leave the change in place for later tests.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The time-out is shared by all connections, so each test starts from 2000 ms and leaves 10000
// behind.
class Posix : public ::testing::Test {
protected:
    void SetUp() override { net_set_timeout(2000); }
    void TearDown() override { net_set_timeout(10000); }
};

void NoOp(int) {}

// Sends SIGUSR1 (no-op handler, no SA_RESTART) to one thread every 25 ms, at
// most nCount times, so that the thread's waits are cut short again and again.
class SignalRain {
public:
    // The handler is installed before the thread starts, because the default action of SIGUSR1
    // ends the process. The target thread must outlive this object.
    explicit SignalRain(pthread_t target, int nCount = 1000) : m_target(target)
    {
        struct sigaction sa = {};
        sa.sa_handler = NoOp;
        sigemptyset(&sa.sa_mask);
        // Without SA_RESTART an interrupted blocking call returns EINTR, which is the case the
        // link has to handle.
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &m_old);
        m_thread = std::thread([this, nCount] {
            for (int i = 0; i < nCount && !m_bStop; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
                pthread_kill(m_target, SIGUSR1);
                ++m_nSent;
            }
        });
    }
    // The order matters: the sender is stopped and joined first, and only then does the old action
    // return. A signal sent after that could end the process.
    ~SignalRain()
    {
        m_bStop = true;
        m_thread.join();
        sigaction(SIGUSR1, &m_old, nullptr);
    }
    int Sent() const { return m_nSent; }

private:
    pthread_t m_target;
    struct sigaction m_old;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nSent{0};
    std::thread m_thread;
};

}  // namespace

// A socket without this flag would be inherited by a program started with exec and would keep the
// connection open there. The value returned by the open is the descriptor itself, so fcntl can
// query it.
TEST_F(Posix, SocketsAreCloseOnExec)
{
    LoopDevice device;
    int32_t nSocket = -1;
    ASSERT_EQ(net_open_audio_channel("127.0.0.1", device.Port(), "id", "pw", &nSocket), 1);
    const int nFlags = fcntl(nSocket, F_GETFD);
    ASSERT_NE(nFlags, -1);
    EXPECT_NE(nFlags & FD_CLOEXEC, 0);
    net_close_audio_channel(nSocket);
}

// select() can only handle descriptors below FD_SETSIZE, usually 1024, so a socket above that
// shows that the link's waits do not depend on it.
TEST_F(Posix, ASocketNumberedAbove1024Works)
{
    constexpr int kFloor = 1100;
    rlimit old = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < kFloor + 64) {
        GTEST_SKIP() << "the hard descriptor limit is " << old.rlim_max;
    }
    rlimit raised = old;
    // Raises the soft limit alone, to 1100 + 64 = 1164, which leaves numbers free for the sockets
    // made after the fill.
    if (raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur < kFloor + 64) {
        raised.rlim_cur = kFloor + 64;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    LoopDevice device;  // its own descriptors stay below the floor
    // Fill every free number below the floor, so that the next socket lands above it.
    std::vector<int> fillers;
    for (;;) {
        // dup returns the lowest free number, so once it returns 1100 or more, all the numbers
        // below are taken. The loop also ends if no descriptor is left.
        int nFd = dup(STDERR_FILENO);
        if (nFd < 0) {
            break;
        }
        fillers.push_back(nFd);
        if (nFd >= kFloor) {
            break;
        }
    }
    CWNetSocket link;
    int32_t nSlot = -1;
    int32_t nResult = -7;
    const int nOpened = link.OpenAudioChannel("127.0.0.1", device.Port(), "id", "pw", nSlot, nResult);
    // Copied now because the close below sets the slot back to -1.
    const int32_t nNumber = nSlot;
    const std::vector<uint8_t> frame(168, 0x42);
    const int nSent = nOpened ? link.SendAudioData(nSlot, 168, frame.data(), nResult) : 0;
    const bool bGot = device.WaitAudio(0, 168, 5000);
    link.CloseAudioChannel(nSlot);
    // The fillers are released and the limit is restored before the first check.
    for (int nFd : fillers) {
        close(nFd);
    }
    setrlimit(RLIMIT_NOFILE, &old);

    EXPECT_EQ(nOpened, 1);
    EXPECT_GT(nNumber, 1024);
    EXPECT_EQ(nSent, 1);
    EXPECT_TRUE(bGot);
    EXPECT_EQ(device.Record(0).audio, frame);
}

// A SIGPIPE from a send would end the host process by default, so the failure must arrive only as
// a return value.
TEST_F(Posix, SendingToAClosedDeviceRaisesNoSigpipe)
{
    // With SIGPIPE blocked and at its default action, a raised one stays pending.
    struct sigaction dfl = {};
    // The default action is set because an ignored signal would be discarded and would never show
    // as pending.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction oldAction;
    sigaction(SIGPIPE, &dfl, &oldAction);
    sigset_t pipeSet;
    sigset_t oldMask;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);

    LoopScript script;
    script.nCloseAfter = 0;
    LoopDevice device(script);
    CWNetSocket link;
    int32_t nSlot = -1;
    int32_t nResult = -7;
    const int nOpened = link.OpenAudioChannel("127.0.0.1", device.Port(), "id", "pw", nSlot, nResult);
    const bool bEnded = device.WaitEnded(1, 5000);
    const std::vector<uint8_t> frame(168, 0x11);
    int nSent = 1;
    // Repeats because a send just after the device's close can still succeed; only once the reset
    // has arrived does a write fail in the way that could raise the signal.
    for (int i = 0; i < 200 && nSent == 1 && nOpened; ++i) {
        nSent = link.SendAudioData(nSlot, 168, frame.data(), nResult);
        if (nSent == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool bRaised = sigismember(&pending, SIGPIPE) == 1;
    if (bRaised) {
        int nSig = 0;
        // Takes the pending signal away before the mask is restored; unblocking it while pending
        // would deliver it at once and end the process.
        sigwait(&pipeSet, &nSig);
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &oldAction, nullptr);

    ASSERT_EQ(nOpened, 1);
    EXPECT_TRUE(bEnded);
    EXPECT_EQ(nSent, 0) << "the send to a closed device must fail";
    EXPECT_EQ(nResult, 248);
    EXPECT_FALSE(bRaised) << "a send raised SIGPIPE";
}

TEST_F(Posix, WaitsCutShortBySignalsAreResumed)
{
    LoopScript script;
    // A greeting 300 ms late leaves room for about twelve signals at 25 ms intervals, all well
    // inside the time-out of 2000 ms.
    script.greeting.After(300);
    LoopDevice device(script);
    {
        // The inner block ends the signals before the device's record is checked, while the open
        // and the send both run under them.
        SignalRain rain(pthread_self());
        int32_t nSocket = -1;
        EXPECT_EQ(net_open_audio_channel("127.0.0.1", device.Port(), "id", "pw", &nSocket), 1) << nSocket;
        EXPECT_GE(rain.Sent(), 5) << "the greeting wait was meant to be interrupted";
        if (nSocket > 0) {
            const uint8_t data[3] = {1, 2, 3};
            EXPECT_EQ(net_send_audio(nSocket, data, 3), 1);
            net_close_audio_channel(nSocket);
        }
    }
    EXPECT_TRUE(device.WaitEnded(1, 5000));
    EXPECT_EQ(device.Record(0).audio, (std::vector<uint8_t>{1, 2, 3}));
}

// Bounds the wait from both sides. If a signal ended it, about 25 ms would pass; if each signal
// restarted it, it would last until 400 ms after the last one, about 1000 + 400 = 1400 ms. Only
// resuming with the time that remains falls between 350 and 1200.
TEST_F(Posix, AnInterruptedWaitStillEndsAtItsTimeOut)
{
    net_set_timeout(400);
    LoopScript script;
    script.greeting = LoopSend::Nothing();
    script.bLogin = false;
    LoopDevice device(script);
    int32_t nSocket = net_connect_host("127.0.0.1", device.Port(), nullptr);
    ASSERT_NE(nSocket, -1);
    int64_t nElapsed = 0;
    int32_t nOk = -1;
    {
        SignalRain rain(pthread_self(), 40);  // for about a second
        uint8_t nByte = 0;
        const int64_t nStart = NowMs();
        nOk = net_recv_all(nSocket, &nByte, 1);
        // Measured inside the block, so the time the destructor needs to join the signal thread is
        // not counted.
        nElapsed = NowMs() - nStart;
    }
    net_close(nSocket);
    EXPECT_EQ(nOk, 0);
    EXPECT_GE(nElapsed, 350) << "a signal must not end the wait";
    // Restarting the whole wait on each signal would run past the last one.
    EXPECT_LT(nElapsed, 1200) << "the wait must resume for the time that remains";
}

#endif  // _WIN32
