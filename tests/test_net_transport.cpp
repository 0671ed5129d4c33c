// The blocking transport against a loopback device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopdevice.h"
#include "network/netplatform.h"
#include "network/nettransport.h"

using namespace vsa;  // the library's own units, tested from inside

namespace {

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Short waits for the tests; the load-time value comes back afterwards.
class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(net_startup(), 1);
        net_set_timeout(2000);
    }
    void TearDown() override
    {
        net_set_timeout(10000);
        net_cleanup();
    }
};

LoopScript RawScript(const LoopSend &greeting)
{
    LoopScript script;
    script.greeting = greeting;
    script.bLogin = false;
    return script;
}

std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    }
    return v;
}

// A loopback port with nobody listening: bound, never listened on, then freed.
uint16_t ClosedPort()
{
    LoopDevice probe;
    uint16_t nPort = probe.Port();
    probe.Stop();
    return nPort;
}

}  // namespace

// Runs first in this program, before any test has set the time-out.
TEST(NetTimeout, IsTenSecondsAtLoad)
{
    EXPECT_EQ(net_timeout_ms.load(), 10000);
    net_set_timeout(-1);
    EXPECT_EQ(net_timeout_ms.load(), -1);
    net_set_timeout(10000);
}

TEST_F(Transport, NonPositiveCountsSucceedWithoutTouchingTheSocket)
{
    EXPECT_EQ(net_send_all(-1, nullptr, 0), 1);
    EXPECT_EQ(net_recv_all(-1, nullptr, 0), 1);
    EXPECT_EQ(net_send_all(-1, nullptr, -5), 1);
    EXPECT_EQ(net_recv_all(-1, nullptr, -5), 1);
}

TEST_F(Transport, NoSocketFailsAtOnce)
{
    uint8_t buf[4] = {1, 2, 3, 4};
    const int64_t nStart = NowMs();
    EXPECT_EQ(net_send_all(-1, buf, 4), 0);
    EXPECT_EQ(net_recv_all(-1, buf, 4), 0);
    EXPECT_LT(NowMs() - nStart, 1000);
}

TEST_F(Transport, UnresolvableNameGivesReason264)
{
    // A 64-character label is refused by the resolver itself, without a query.
    const std::string strBad = std::string(64, 'a') + ".invalid";
    for (const char *szName : {strBad.c_str(), static_cast<const char *>(nullptr)}) {
        int32_t nReason = 0;
        EXPECT_EQ(net_connect_host(szName, 80, &nReason), -1);
        EXPECT_EQ(nReason, NETERR_RESOLVE);
        EXPECT_EQ(net_connect_host(szName, 80, nullptr), -1);
    }
}

TEST_F(Transport, ConnectsByNameAddressAndPortModulo65536)
{
    LoopDevice device(RawScript(LoopSend::Raw({1, 2, 3, 4})));
    ASSERT_TRUE(device.Listening());
    struct Case {
        const char *szHost;
        int32_t nPort;
    } cases[] = {{"127.0.0.1", device.Port()}, {"localhost", device.Port()}, {"127.0.0.1", device.Port() + 65536}};
    for (const Case &c : cases) {
        int32_t nReason = 0;
        int32_t nSocket = net_connect_host(c.szHost, c.nPort, &nReason);
        ASSERT_NE(nSocket, -1) << c.szHost << ":" << c.nPort << " reason " << nReason;
        EXPECT_EQ(nReason, 0) << "a reason is written only on failure";
        uint8_t buf[4] = {};
        EXPECT_EQ(net_recv_all(nSocket, buf, 4), 1);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
        net_close(nSocket);
    }
    EXPECT_TRUE(device.WaitEnded(3, 5000));
}

TEST_F(Transport, ConnectTimeoutTakesAnAddressAndReturnsABlockingSocket)
{
    LoopDevice device(RawScript(LoopSend::Raw({9})));
    NetAddress addr;
    addr.nAddr = 0x7F000001;
    addr.nPort = device.Port();
    int32_t nSocket = net_connect_timeout(addr, nullptr, 1000);
    ASSERT_NE(nSocket, -1);
    // In blocking mode: a receive call without a wait blocks until data comes.
    uint8_t nByte = 0;
    EXPECT_EQ(netp_recv(nSocket, &nByte, 1), 1);
    EXPECT_EQ(nByte, 9);
    net_close(nSocket);
}

TEST_F(Transport, RefusedConnectEndsAtOnceWithReason276)
{
    net_set_timeout(5000);
    const uint16_t nPort = ClosedPort();
    int32_t nReason = 0;
    const int64_t nStart = NowMs();
    EXPECT_EQ(net_connect_host("127.0.0.1", nPort, &nReason), -1);
    EXPECT_EQ(nReason, NETERR_CONNECT_TIMEOUT);
    EXPECT_LT(NowMs() - nStart, 4000) << "a refused attempt must not be awaited to the end";
}

TEST_F(Transport, ReceiveGathersTrickledBytes)
{
    const std::vector<uint8_t> sent = Pattern(40);
    LoopDevice device(RawScript(LoopSend::Raw(sent).Trickled()));
    int32_t nSocket = net_connect_host("127.0.0.1", device.Port(), nullptr);
    ASSERT_NE(nSocket, -1);
    std::vector<uint8_t> got(sent.size());
    EXPECT_EQ(net_recv_all(nSocket, got.data(), static_cast<int32_t>(got.size())), 1);
    EXPECT_EQ(got, sent);
    net_close(nSocket);
}

TEST_F(Transport, PeerClosingMidReceiveFailsAndKeepsTheBytesReceived)
{
    LoopScript script = RawScript(LoopSend::Raw({0xA1, 0xA2, 0xA3}));
    script.nCloseAfter = 0;
    LoopDevice device(script);
    int32_t nSocket = net_connect_host("127.0.0.1", device.Port(), nullptr);
    ASSERT_NE(nSocket, -1);
    uint8_t buf[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(net_recv_all(nSocket, buf, 6), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0, 0, 0}));
    net_close(nSocket);
}

TEST_F(Transport, ReceiveFromASilentDeviceTimesOut)
{
    net_set_timeout(300);
    LoopDevice device(RawScript(LoopSend::Nothing()));
    int32_t nSocket = net_connect_host("127.0.0.1", device.Port(), nullptr);
    ASSERT_NE(nSocket, -1);
    uint8_t nByte = 0;
    const int64_t nStart = NowMs();
    EXPECT_EQ(net_recv_all(nSocket, &nByte, 1), 0);
    const int64_t nElapsed = NowMs() - nStart;
    EXPECT_GE(nElapsed, 250);
    EXPECT_LT(nElapsed, 5000);
    net_close(nSocket);
}

TEST_F(Transport, SendDeliversEveryByteInOrder)
{
    LoopDevice device(RawScript(LoopSend::Nothing()));
    int32_t nSocket = net_connect_host("127.0.0.1", device.Port(), nullptr);
    ASSERT_NE(nSocket, -1);
    for (size_t nSize : {size_t(1), size_t(1460), size_t(1461), size_t(3000), size_t(200000)}) {
        const std::vector<uint8_t> data = Pattern(nSize);
        const size_t nBefore = device.Record(0).audio.size();
        EXPECT_EQ(net_send_all(nSocket, data.data(), static_cast<int32_t>(data.size())), 1) << nSize;
        ASSERT_TRUE(device.WaitAudio(0, nBefore + nSize, 5000)) << nSize;
        const std::vector<uint8_t> audio = device.Record(0).audio;
        EXPECT_EQ(std::vector<uint8_t>(audio.begin() + static_cast<long>(nBefore), audio.end()), data) << nSize;
    }
    net_close(nSocket);
    ASSERT_TRUE(device.WaitEnded(1, 5000));
    EXPECT_TRUE(device.Record(0).bPeerClosed);
}

TEST_F(Transport, SendToADeviceThatStopsReadingTimesOut)
{
    net_set_timeout(300);
    LoopScript script = RawScript(LoopSend::Nothing());
    script.nReadLimit = 0;
    LoopDevice device(script, 4096);
    int32_t nSocket = net_connect_host("127.0.0.1", device.Port(), nullptr);
    ASSERT_NE(nSocket, -1);
    const std::vector<uint8_t> data(32 * 1024 * 1024, 0x5A);
    EXPECT_EQ(net_send_all(nSocket, data.data(), static_cast<int32_t>(data.size())), 0);
    net_close(nSocket);
}

// Urgent data marks a Winsock socket as exceptional until it is read. A send
// wait that also watched for that would end at once every time, and the send
// after it would block without limit on a device that stopped reading.
TEST_F(Transport, UrgentByteFromAStalledDeviceStillTimesTheSendOut)
{
    constexpr int32_t kTimeoutMs = 1000;
    net_set_timeout(kTimeoutMs);
    LoopScript script = RawScript(LoopSend::Raw({0x22, 0x21}).UrgentLast());
    script.nReadLimit = 0;
    script.nLifetimeMs = 10000;  // what a send that is not timed out would wait for
    LoopDevice device(script, 4096);
    int32_t nSocket = net_connect_host("127.0.0.1", device.Port(), nullptr);
    ASSERT_NE(nSocket, -1);
    // The ordinary byte, then the urgent one must have landed. Reading past
    // the urgent byte would clear the mark, so nothing more is read.
    uint8_t nByte = 0;
    ASSERT_EQ(net_recv_all(nSocket, &nByte, 1), 1);
    EXPECT_EQ(nByte, 0x22);
    ASSERT_TRUE(LoopWaitUrgent(nSocket, 5000)) << "the urgent byte never arrived";
    const std::vector<uint8_t> data(8 * 1024 * 1024, 0x5A);
    const int64_t nStart = NowMs();
    EXPECT_EQ(net_send_all(nSocket, data.data(), static_cast<int32_t>(data.size())), 0);
    EXPECT_LT(NowMs() - nStart, kTimeoutMs + 2000);
    net_close(nSocket);
}

TEST_F(Transport, NegativeTimeoutConnectsBlockingAndWaitsWithoutLimit)
{
    net_set_timeout(-1);
    LoopSend late = LoopSend::Raw({7, 8});
    late.After(300);
    LoopDevice device(RawScript(late));
    int32_t nReason = 0;
    int32_t nSocket = net_connect_host("127.0.0.1", device.Port(), &nReason);
    ASSERT_NE(nSocket, -1);
    uint8_t buf[2] = {};
    EXPECT_EQ(net_recv_all(nSocket, buf, 2), 1);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(buf[1], 8);
    EXPECT_EQ(net_send_all(nSocket, buf, 2), 1);
    net_close(nSocket);

    nReason = 0;
    EXPECT_EQ(net_connect_host("127.0.0.1", ClosedPort(), &nReason), -1);
    EXPECT_EQ(nReason, NETERR_CONNECT);
}

TEST_F(Transport, CloseEndsEvenIfTheDeviceKeepsSending)
{
    net_set_timeout(30000);
    LoopScript script = RawScript(LoopSend::Nothing());
    script.bFlood = true;
    LoopDevice device(script);
    int32_t nSocket = net_connect_host("127.0.0.1", device.Port(), nullptr);
    ASSERT_NE(nSocket, -1);
    const uint8_t audio[3] = {1, 2, 3};
    ASSERT_EQ(net_send_all(nSocket, audio, 3), 1);
    ASSERT_TRUE(device.WaitAudio(0, 3, 5000));
    // Taking in a lot first lets the receive buffer grow to megabytes; then
    // the device fills it with more than a drain should ever read (256 KiB)
    // before closing.
    LoopReserveReceiveBuffer(nSocket, 4 << 20);
    std::vector<uint8_t> sink(1 << 20);
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(net_recv_all(nSocket, sink.data(), static_cast<int32_t>(sink.size())), 1);
    }
    // A drain reads at most 256 KiB. How far the receive buffer grows is the
    // kernel's choice (a loaded machine grants less), so wait until the queue
    // is past the drain's limit or has stopped growing.
    constexpr int64_t kMoreThanADrain = 256 * 1024 + 4096;
    const int64_t nFillDeadline = NowMs() + 5000;
    int64_t nQueued = LoopQueuedBytes(nSocket);
    int64_t nGrewMs = NowMs();
    while (nQueued < kMoreThanADrain && NowMs() < nFillDeadline && NowMs() - nGrewMs < 300) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int64_t nNow = LoopQueuedBytes(nSocket);
        if (nNow > nQueued) nGrewMs = NowMs();
        nQueued = nNow;
    }
    if (nQueued < kMoreThanADrain) {
        net_close(nSocket);
        GTEST_SKIP() << "the kernel let only " << nQueued << " bytes queue here, not more than a drain reads";
    }
    const int64_t nStart = NowMs();
    net_close(nSocket);
    EXPECT_LT(NowMs() - nStart, 2000) << "the drain must be bounded";
    EXPECT_TRUE(device.WaitEnded(1, 5000));
}

TEST_F(Transport, CloseRightAfterASendStillDeliversEveryByte)
{
    LoopDevice device(RawScript(LoopSend::Raw({0x31, 0x00})));  // unread bytes wait in the client's queue
    int32_t nSocket = net_connect_host("127.0.0.1", device.Port(), nullptr);
    ASSERT_NE(nSocket, -1);
    // The device's bytes must be queued before the close: any that arrived
    // after it would meet a closed socket, which resets whatever the case.
    ASSERT_EQ(netp_wait(nSocket, NETP_WAIT_READ, 5000), 1);
    const std::vector<uint8_t> data = Pattern(500000);
    ASSERT_EQ(net_send_all(nSocket, data.data(), static_cast<int32_t>(data.size())), 1);
    net_close(nSocket);
    ASSERT_TRUE(device.WaitEnded(1, 5000));
    const LoopRecord rec = device.Record(0);
    EXPECT_TRUE(rec.bPeerClosed) << "the device must see an orderly end, not a reset";
    EXPECT_EQ(rec.audio.size(), data.size());
    EXPECT_TRUE(rec.audio == data);
}
