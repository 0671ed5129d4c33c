// Devices that misbehave, through the exported functions: whatever the device
// does, each call ends within its time-out with the documented code, leaves no
// descriptor open, and the instance connects again afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VexanSendAudio.h"
#include "hostlimits.h"
#include "hostsession.h"
#include "loopdevice.h"
#include "wavbuilder.h"

namespace {

constexpr uint32_t kTimeOutMs = 3000;  // the shortest the interface accepts
constexpr int kFrameBytes = 168;
constexpr int kChunkBytes = 642;
const char kUser[] = "admin";
const char kPassword[] = "secret";

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One created instance, destroyed with the object.
class Instance {
public:
    Instance() { EXPECT_EQ(VexanSendAudio_Create(&m_nHandle), SA_OK); }
    ~Instance() { VexanSendAudio_Destroy(m_nHandle); }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
    int32_t Handle() const { return m_nHandle; }

    int32_t Connect(const char *szHost, uint32_t nPort)
    {
        EXPECT_EQ(VexanSendAudio_SetConnectionInfo(m_nHandle, szHost, nPort, kUser, kPassword, kTimeOutMs), SA_OK);
        return VexanSendAudio_ConnectServer(m_nHandle);
    }
    int32_t Send(const std::vector<uint8_t> &pcm)
    {
        return VexanSendAudio_SendStreamBuffer(m_nHandle, static_cast<int32_t>(pcm.size()), pcm.data());
    }

private:
    int32_t m_nHandle = -1;
};

// The time a call took, in milliseconds.
template <typename F>
int64_t Timed(F call)
{
    const int64_t nStart = NowMs();
    call();
    return NowMs() - nStart;
}

// After a fault: the instance holds no socket, and a device that behaves gets
// a login and one frame from it.
void ExpectReconnects(Instance &instance, LoopDevice &device, size_t nSession, const char *szCase)
{
    ASSERT_EQ(instance.Connect("127.0.0.1", device.Port()), SA_OK) << szCase;
    EXPECT_EQ(instance.Send(PcmBytes(SpeechLike(321))), SA_OK) << szCase;
    EXPECT_TRUE(device.WaitAudio(nSession, kFrameBytes, 5000)) << szCase;
    SCOPED_TRACE(szCase);
    LoopRecord record = DisconnectAndCollect(instance.Handle(), device, nSession);
    EXPECT_EQ(record.login, LoopLoginMessage(kUser, kPassword)) << szCase;
    EXPECT_EQ(record.audio.size(), static_cast<size_t>(kFrameBytes)) << szCase;
}

LoopScript Normal()
{
    LoopScript script;
    script.nLifetimeMs = 20000;
    return script;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int32_t h = 1; h <= SA_MAX_INSTANCES; ++h) {
            VexanSendAudio_Destroy(h);
        }
        m_nDescriptors = CountOpenDescriptors();
    }
    void TearDown() override
    {
        // Every device, instance and socket of the test is gone by now.
        if (m_nDescriptors >= 0) {
            EXPECT_EQ(CountOpenDescriptors(), m_nDescriptors) << "a descriptor was left open";
        }
    }
    int m_nDescriptors = -1;
};

}  // namespace

// The device ends the connection part-way into the audio: the send fails with
// -208 (and does not kill the process), what reached the device is the start
// of the stream, uncorrupted, and the instance counts as not connected.
TEST_F(Faults, DeviceClosesInTheMiddleOfTheAudio)
{
    if (CountOpenDescriptors() >= 0) {
        ASSERT_TRUE(BrokenPipeIsFatal()) << "SIGPIPE must be at its default here";
    }
    // More than the two ends' socket buffers can hold, so that the send is
    // still going when the device's close arrives, however slow it is.
    const std::vector<uint8_t> pcm = PcmBytes(SpeechLike(321 * 40000));
    TempFile wav(WavBuilder().Fmt().Data(pcm).Riff());
    const size_t nCloseAfter = 5 * kFrameBytes + 17;  // inside the sixth frame
    for (bool bFile : {false, true}) {
        const char *szCase = bFile ? "file" : "buffer";
        LoopScript cut = Normal();
        cut.nCloseAfter = nCloseAfter;
        LoopDevice device({cut, Normal()});
        const int nWithDevice = CountOpenDescriptors();
        Instance instance;
        ASSERT_EQ(instance.Connect("127.0.0.1", device.Port()), SA_OK) << szCase;
        int32_t nResult = 0;
        int64_t nMs = Timed([&] {
            nResult = bFile ? VexanSendAudio_SendMediaFile(instance.Handle(), wav.Path().c_str()) : instance.Send(pcm);
        });
        EXPECT_EQ(nResult, SA_ERR_SEND_FAILED) << szCase;
        EXPECT_LT(nMs, 2000) << szCase;
        ASSERT_TRUE(device.WaitEnded(1, 5000)) << szCase;
        EXPECT_EQ(CountOpenDescriptors(), nWithDevice) << szCase << ": the failed channel stayed open";

        // The bytes the device took are the stream's first frames.
        LoopRecord record = device.Record(0);
        ASSERT_EQ(record.audio.size(), nCloseAfter) << szCase;
        for (size_t nFrame = 0; nFrame * kFrameBytes < nCloseAfter; ++nFrame) {
            EXPECT_EQ(record.audio[nFrame * kFrameBytes], 0x00) << szCase;
            EXPECT_EQ(record.audio[nFrame * kFrameBytes + 1], 0x01) << szCase;
            EXPECT_EQ(record.audio[nFrame * kFrameBytes + 2], 82) << szCase;
        }
        EXPECT_EQ(instance.Send(PcmBytes(SpeechLike(321))), SA_ERR_SEND_FAILED) << szCase << ": still connected";
        ExpectReconnects(instance, device, 1, szCase);
    }
}

// The device stops reading and lets the connection fill up: the send gives up
// about one time-out after the last byte went out, not never.
TEST_F(Faults, DeviceThatStopsReadingFailsTheSendAfterTheTimeOut)
{
    LoopScript stall = Normal();
    stall.nReadLimit = 4096;
    stall.nLifetimeMs = 30000;
    LoopDevice device({stall, Normal()}, 4096);
    Instance instance;
    ASSERT_EQ(instance.Connect("127.0.0.1", device.Port()), SA_OK);
    // Far more frames than the two socket buffers hold (about 13 MB of frames).
    const std::vector<uint8_t> pcm(static_cast<size_t>(kChunkBytes) * 80000, 0x11);
    int32_t nResult = 0;
    int64_t nMs = Timed([&] { nResult = instance.Send(pcm); });
    EXPECT_EQ(nResult, SA_ERR_SEND_FAILED);
    EXPECT_GE(nMs, static_cast<int64_t>(kTimeOutMs) - 100);
    EXPECT_LT(nMs, static_cast<int64_t>(kTimeOutMs) + 4000);
    EXPECT_LT(device.Record(0).audio.size(), pcm.size() / kChunkBytes * kFrameBytes);
    device.Stop();  // ends the stalled session; the next device takes the reconnect
    LoopDevice next;
    ExpectReconnects(instance, next, 0, "after a stall");
}

// A device that answers slowly, one byte at a time, is still a device; one
// that says nothing for longer than the time-out is given up on. Every
// instance has the same time-out, so the connects run side by side and the
// three that time out take one time-out together.
TEST_F(Faults, SlowAndSilentDevices)
{
    struct Case {
        const char *szName;
        LoopSend greeting;
        LoopSend reply;
        int32_t nResult;
        bool bTimesOut;
    } cases[] = {
        {"greeting trickled", LoopSend::Status(0x3100, 0).Trickled(), LoopSend::Status(0x3101, 0), SA_OK, false},
        {"reply trickled", LoopSend::Status(0x3100, 0), LoopSend::Status(0x3101, 0).Trickled(), SA_OK, false},
        {"long greeting trickled", LoopSend::Message(0x3100, std::vector<uint8_t>(200, 0)).Trickled(),
         LoopSend::Status(0x3101, 0).Trickled(), SA_OK, false},
        {"no greeting", LoopSend::Nothing(), LoopSend::Status(0x3101, 0), SA_ERR_CONNECT_FAILED, true},
        {"no reply", LoopSend::Status(0x3100, 0), LoopSend::Nothing(), SA_ERR_CONNECT_FAILED, true},
        {"greeting late", LoopSend::Status(0x3100, 0).After(kTimeOutMs + 1500), LoopSend::Status(0x3101, 0),
         SA_ERR_CONNECT_FAILED, true},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    // Instances are created and destroyed here, on one thread, beside no other call.
    std::vector<std::unique_ptr<LoopDevice>> devices;
    std::vector<std::unique_ptr<Instance>> instances;
    for (const Case &c : cases) {
        LoopScript script = Normal();
        script.greeting = c.greeting;
        script.reply = c.reply;
        devices.push_back(std::make_unique<LoopDevice>(std::vector<LoopScript>{script, Normal()}));
        instances.push_back(std::make_unique<Instance>());
    }
    int32_t results[kCases] = {};
    int64_t durations[kCases] = {};
    std::vector<std::thread> connects;
    for (size_t i = 0; i < kCases; ++i) {
        connects.emplace_back([&, i] {
            durations[i] = Timed([&] { results[i] = instances[i]->Connect("127.0.0.1", devices[i]->Port()); });
        });
    }
    for (std::thread &t : connects) {
        t.join();
    }
    for (size_t i = 0; i < kCases; ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(results[i], c.nResult) << c.szName;
        if (c.bTimesOut) {
            EXPECT_GE(durations[i], static_cast<int64_t>(kTimeOutMs) - 100) << c.szName;
            EXPECT_LT(durations[i], static_cast<int64_t>(kTimeOutMs) + 2000) << c.szName;
        }
        if (results[i] == SA_OK) {
            EXPECT_EQ(VexanSendAudio_DisconnectServer(instances[i]->Handle()), SA_OK) << c.szName;
        }
        ASSERT_TRUE(devices[i]->WaitEnded(1, 8000)) << c.szName;
        ExpectReconnects(*instances[i], *devices[i], 1, c.szName);
    }
}

// Greetings and replies that are not what the device should say: every one
// fails the connect with -206 at once (none waits for the time-out), whether
// the device then stays or hangs up.
TEST_F(Faults, MalformedGreetingsAndRepliesFailTheConnect)
{
    auto framed = [](uint16_t nType, int16_t nLen, std::vector<uint8_t> payload, uint8_t nMark) {
        // Header, payload and mark, whatever the length field claims.
        std::vector<uint8_t> bytes(4 + payload.size() + 1);
        bytes[0] = static_cast<uint8_t>(nType >> 8);
        bytes[1] = static_cast<uint8_t>(nType);
        bytes[2] = static_cast<uint8_t>(static_cast<uint16_t>(nLen) >> 8);
        bytes[3] = static_cast<uint8_t>(nLen);
        std::copy(payload.begin(), payload.end(), bytes.begin() + 4);
        bytes.back() = nMark;
        return LoopSend::Raw(bytes);
    };
    const std::vector<uint8_t> http = {'H', 'T', 'T', 'P', '/',  '1',  '.',  '0',
                                       ' ', '4', '0', '0', '\r', '\n', '\r', '\n'};
    const LoopSend ok0 = LoopSend::Status(0x3100, 0);
    struct Case {
        const char *szName;
        bool bReply;  // the fault is in the reply (the greeting is good)
        LoopSend fault;
        bool bHangUp;  // the device closes right after it
    } cases[] = {
        {"greeting: text", false, LoopSend::Raw(http), false},
        {"greeting: 1025 bytes announced", false, LoopSend::Message(0x3100, std::vector<uint8_t>(1025, 0)), false},
        {"greeting: 4000 bytes", false, LoopSend::Message(0x3100, std::vector<uint8_t>(4000, 0)), false},
        {"greeting: negative length, refusal", false, framed(0x3100, -1, {}, ':'), false},
        {"greeting: wrong end mark", false, framed(0x3100, 2, {0, 0}, ';'), false},
        {"greeting: login type", false, LoopSend::Status(0x3101, 0), false},
        {"greeting: busy", false, LoopSend::Status(0x3100, 0x0201), false},
        {"greeting: header only, then hang-up", false, LoopSend::Raw({0x31, 0x00, 0x00}), true},
        {"greeting: no end mark, then hang-up", false, LoopSend::Raw({0x31, 0x00, 0x00, 0x02, 0x00, 0x00}), true},
        {"greeting: hang-up at once", false, LoopSend::Close(), true},
        {"reply: text", true, LoopSend::Raw(http), false},
        {"reply: 1025 bytes announced", true, LoopSend::Message(0x3101, std::vector<uint8_t>(1025, 0)), false},
        {"reply: wrong end mark", true, framed(0x3101, 2, {0, 0}, 'x'), false},
        {"reply: greeting type", true, LoopSend::Status(0x3100, 0), false},
        {"reply: refused", true, LoopSend::Status(0x3101, 515), false},
        {"reply: other status", true, LoopSend::Status(0x3101, 514), false},
        {"reply: truncated payload, then hang-up", true, framed(0x3101, 8, {0, 0}, ':'), true},
        {"reply: hang-up", true, LoopSend::Close(), true},
    };
    for (const Case &c : cases) {
        LoopScript script = Normal();
        if (c.bReply) {
            script.greeting = ok0;
            script.reply = c.fault;
        } else {
            script.greeting = c.fault;
            script.bLogin = false;  // whatever comes after the greeting is only recorded
        }
        if (c.bHangUp) {
            script.nCloseAfter = 0;
        }
        LoopDevice device({script, Normal()});
        Instance instance;
        int32_t nResult = 0;
        int64_t nMs = Timed([&] { nResult = instance.Connect("127.0.0.1", device.Port()); });
        EXPECT_EQ(nResult, SA_ERR_CONNECT_FAILED) << c.szName;
        EXPECT_LT(nMs, 1500) << c.szName;
        ASSERT_TRUE(device.WaitEnded(1, 5000)) << c.szName << ": the instance kept the connection";
        ExpectReconnects(instance, device, 1, c.szName);
    }
}

// A device that keeps sending after the login: the audio still goes out, and
// the disconnect's drain ends within the time-out.
TEST_F(Faults, DeviceThatFloodsTheChannelIsStillLeft)
{
    LoopScript flood = Normal();
    flood.bFlood = true;
    LoopDevice device({flood, Normal()});
    Instance instance;
    ASSERT_EQ(instance.Connect("127.0.0.1", device.Port()), SA_OK);
    EXPECT_EQ(instance.Send(PcmBytes(SpeechLike(321 * 10))), SA_OK);
    int64_t nMs = Timed([&] { EXPECT_EQ(VexanSendAudio_DisconnectServer(instance.Handle()), SA_OK); });
    EXPECT_LT(nMs, static_cast<int64_t>(kTimeOutMs) + 1000);
    ASSERT_TRUE(device.WaitEnded(1, 5000));
    EXPECT_EQ(device.Record(0).audio.size(), static_cast<size_t>(10 * kFrameBytes));
    ExpectReconnects(instance, device, 1, "after a flood");
}

// Devices that cannot be reached: a name that does not resolve, a port where
// nobody listens.
TEST_F(Faults, UnreachableDevicesFailTheConnectAtOnce)
{
    const uint16_t nRefused = RefusedPort();
    if (nRefused == 0) {
        GTEST_SKIP() << "no free loopback port to refuse";
    }
    Instance instance;
    // A 64-character label is refused by the resolver itself, without a query.
    const std::string strUnresolvable = std::string(64, 'a') + ".invalid";
    int32_t nResult = 0;
    int64_t nMs = Timed([&] { nResult = instance.Connect(strUnresolvable.c_str(), 8000); });
    EXPECT_EQ(nResult, SA_ERR_CONNECT_FAILED) << "unresolvable name";
    EXPECT_LT(nMs, 1000) << "unresolvable name";

    nMs = Timed([&] { nResult = instance.Connect("127.0.0.1", nRefused); });
    EXPECT_EQ(nResult, SA_ERR_CONNECT_FAILED) << "refused port";
    EXPECT_LT(nMs, 1000) << "refused port";

    LoopDevice device;
    ExpectReconnects(instance, device, 0, "after the unreachable ones");
}

// A listener whose accept queue is full never completes the handshake: the
// connect gives up after the time-out.
TEST_F(Faults, HandshakeThatNeverCompletesTimesOut)
{
    Instance instance;
    {
        FullBacklog silent;
        if (!silent.Supported()) {
            GTEST_SKIP() << "could not fill a listener's accept queue here";
        }
        int32_t nResult = 0;
        int64_t nMs = Timed([&] { nResult = instance.Connect("127.0.0.1", silent.Port()); });
        EXPECT_EQ(nResult, SA_ERR_CONNECT_FAILED);
        EXPECT_GE(nMs, static_cast<int64_t>(kTimeOutMs) - 100);
        EXPECT_LT(nMs, static_cast<int64_t>(kTimeOutMs) + 2000);
    }
    LoopDevice device;
    ExpectReconnects(instance, device, 0, "after the silent listener");
}

// A host that already holds more than 1024 descriptors: the channel's socket
// is numbered above what select could watch, and everything still works.
TEST_F(Faults, WorksWithManyDescriptorsOpen)
{
    FillerDescriptors filler(1100);
    if (!filler.Supported()) {
        GTEST_SKIP() << "cannot hold 1100 descriptors open here";
    }
    LoopDevice device(Normal());
    Instance instance;
    ASSERT_EQ(instance.Connect("127.0.0.1", device.Port()), SA_OK);
    EXPECT_EQ(instance.Send(PcmBytes(SpeechLike(321 * 10))), SA_OK);
    TempFile wav(WavBuilder().Fmt().Data(PcmBytes(SpeechLike(321 * 5))).Riff());
    EXPECT_EQ(VexanSendAudio_SendMediaFile(instance.Handle(), wav.Path().c_str()), SA_OK);
    EXPECT_EQ(VexanSendAudio_DisconnectServer(instance.Handle()), SA_OK);
    ASSERT_TRUE(device.WaitEnded(1, 5000));
    EXPECT_EQ(device.Record(0).audio.size(), static_cast<size_t>(15 * kFrameBytes));
    ExpectReconnects(instance, device, 1, "with 1100 descriptors open");
}
