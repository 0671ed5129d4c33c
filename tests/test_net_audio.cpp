// The device's message frame, the login exchange and the audio channel, against
// a loopback device.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopdevice.h"
#include "network/netaudio.h"
#include "network/nettransport.h"
#include "network/vexanwnetsocket.h"

using namespace vsa;  // the library's own units, tested from inside

namespace {

// Each test runs between one start and one cleanup of the network layer. The timeout set here is
// process-wide, so it governs the free net_ functions and every CWNetSocket a test creates.
class Audio : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(net_startup(), 1);
        // Cases with a silent device end only when this timeout expires, and each is run twice, so
        // a short value keeps the run quick. It must still leave a trickled greeting or reply
        // enough time to arrive.
        net_set_timeout(400);
    }
    void TearDown() override
    {
        // The timeout outlives the fixture, and one test leaves 12345 in it, so it is put back to
        // a fixed value for whatever runs next in the process.
        net_set_timeout(10000);
        net_cleanup();
    }
};

std::vector<uint8_t> Bytes(size_t n, uint8_t nFill)
{
    return std::vector<uint8_t>(n, nFill);
}

// Only the two answers are set; the rest of the script keeps its defaults, under which the device
// also takes a login.
LoopScript Exchange(const LoopSend &greeting, const LoopSend &reply)
{
    LoopScript script;
    script.greeting = greeting;
    script.reply = reply;
    return script;
}

}  // namespace

// The wire form is a two-byte type, a two-byte payload length, the payload and ':', with both
// numbers signed and high byte first: 80 01 is -32767 and FF FE is -2. The length bytes pass
// through the caller's buffer and the payload then overwrites them from the start. A one-byte
// payload 02 after the length 00 01 therefore leaves 02 01, and an empty payload leaves the length
// itself. Type and length are reported even when the read fails.
TEST_F(Audio, ReadReplyLeavesTheHeaderFieldsInTheBuffer)
{
    struct Case {
        const char *szName;
        std::vector<uint8_t> wire;
        int32_t nOk, nId, nLen;
        // Empty for the failing cases, whose buffer content is not checked.
        std::vector<uint8_t> bufStart;
    } cases[] = {
        {"empty payload", {0x31, 0x00, 0x00, 0x00, ':'}, 1, 0x3100, 0, {0x00, 0x00}},
        {"one byte", {0x31, 0x00, 0x00, 0x01, 0x02, ':'}, 1, 0x3100, 1, {0x02, 0x01}},
        {"status and more", {0x31, 0x01, 0x00, 0x03, 0x02, 0x03, 0x09, ':'}, 1, 0x3101, 3, {0x02, 0x03, 0x09}},
        {"signed fields", {0x80, 0x01, 0xFF, 0xFE, ':'}, 1, -32767, -2, {0xFF, 0xFE}},
        {"wrong end mark", {0x31, 0x00, 0x00, 0x00, ';'}, 0, 0x3100, 0, {}},
        {"over capacity", {0x31, 0x00, 0x00, 0x11, ':'}, 0, 0x3100, 17, {}},
        {"cut short", {0x31, 0x00, 0x00, 0x04, 0x00}, 0, 0x3100, 4, {}},
    };
    for (const Case &c : cases) {
        LoopScript script;
        script.greeting = LoopSend::Raw(c.wire);
        // The device sends its raw bytes without waiting for a login and then hangs up, so the
        // message that is cut short meets the end of the stream after one of its four payload
        // bytes.
        script.bLogin = false;
        script.nCloseAfter = 0;
        LoopDevice device(script);
        int32_t nSocket = net_connect_host("127.0.0.1", device.Port(), nullptr);
        ASSERT_NE(nSocket, -1) << c.szName;
        int32_t nId = 0;
        int32_t nLen = 0;
        // The capacity of 16 is what the "over capacity" case exceeds by one: its length field
        // 0x11 announces 17 bytes.
        uint8_t buf[16] = {};
        EXPECT_EQ(net_read_reply(nSocket, &nId, &nLen, buf, 16), c.nOk) << c.szName;
        EXPECT_EQ(nId, c.nId) << c.szName;
        EXPECT_EQ(nLen, c.nLen) << c.szName;
        if (!c.bufStart.empty()) {
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.bufStart.size()), c.bufStart) << c.szName;
        }
        net_close(nSocket);
    }
}

// Each exchange is run twice, through the link function (reason) and through
// the wrapper (result); both must leave no socket behind on failure.
TEST_F(Audio, OpenFollowsTheGreetingAndTheReply)
{
    // 1024 bytes is the longest greeting payload accepted; the case with 1025 bytes fails with
    // reason 274.
    std::vector<uint8_t> big(1024, 0);
    // The status is the first two buffer bytes, high byte first, so a short payload is completed
    // by leftover length bytes. An empty message has length 00 00 and reads as status 0, which is
    // accepted; the one-byte greeting 02 leaves 02 01, which is 513; length FF FF reads as 0xFFFF.
    // Reasons 272 and 517 stand for a wrong message type, 274 and 273 for a failed read of the
    // greeting and of the reply. The wrapper turns 513, 515 and 516 into 254 and the other
    // failures in this table into 248.
    struct Case {
        const char *szName;
        LoopSend greeting, reply;
        int32_t nReason;  // 0: the open succeeds
        int32_t nResult;
        bool bLogin;  // the device sees a login
    } cases[] = {
        {"accepted", LoopSend::Status(0x3100, 0), LoopSend::Status(0x3101, 0), 0, 0, true},
        {"empty greeting", LoopSend::Message(0x3100, {}), LoopSend::Status(0x3101, 0), 0, 0, true},
        {"greeting with more bytes", LoopSend::Message(0x3100, {0, 0, 9, 9}), LoopSend::Status(0x3101, 0), 0, 0, true},
        {"greeting of 1024 bytes", LoopSend::Message(0x3100, big), LoopSend::Status(0x3101, 0), 0, 0, true},
        {"trickled", LoopSend::Status(0x3100, 0).Trickled(), LoopSend::Status(0x3101, 0).Trickled(), 0, 0, true},
        {"empty reply", LoopSend::Status(0x3100, 0), LoopSend::Message(0x3101, {}), 0, 0, true},
        {"one-byte greeting 0x02", LoopSend::Message(0x3100, {0x02}), LoopSend::Nothing(), 513, 254, false},
        {"greeting status 1", LoopSend::Status(0x3100, 1), LoopSend::Nothing(), 1, 248, false},
        {"greeting status 0xFFFF", LoopSend::Status(0x3100, 0xFFFF), LoopSend::Nothing(), 0xFFFF, 248, false},
        {"negative length", LoopSend::Raw({0x31, 0x00, 0xFF, 0xFF, ':'}), LoopSend::Nothing(), 0xFFFF, 248, false},
        {"greeting of type 0x3101", LoopSend::Status(0x3101, 0), LoopSend::Nothing(), 272, 248, false},
        {"greeting of 1025 bytes", LoopSend::Message(0x3100, Bytes(1025, 0)), LoopSend::Nothing(), 274, 248, false},
        {"greeting end mark", LoopSend::Message(0x3100, {0, 0}, '.'), LoopSend::Nothing(), 274, 248, false},
        {"closed before greeting", LoopSend::Close(), LoopSend::Nothing(), 274, 248, false},
        {"silent device", LoopSend::Nothing(), LoopSend::Nothing(), 274, 248, false},
        {"reply of type 0x3100", LoopSend::Status(0x3100, 0), LoopSend::Status(0x3100, 0), 517, 248, true},
        {"reply status 513", LoopSend::Status(0x3100, 0), LoopSend::Status(0x3101, 513), 513, 254, true},
        {"reply status 514", LoopSend::Status(0x3100, 0), LoopSend::Status(0x3101, 514), 514, 248, true},
        {"reply status 515", LoopSend::Status(0x3100, 0), LoopSend::Status(0x3101, 515), 515, 254, true},
        {"reply status 516", LoopSend::Status(0x3100, 0), LoopSend::Status(0x3101, 516), 516, 254, true},
        {"reply end mark", LoopSend::Status(0x3100, 0), LoopSend::Message(0x3101, {0, 0}, 0), 273, 248, true},
        {"closed before reply", LoopSend::Status(0x3100, 0), LoopSend::Close(), 273, 248, true},
        {"no reply", LoopSend::Status(0x3100, 0), LoopSend::Nothing(), 273, 248, true},
    };
    const std::vector<uint8_t> login = LoopLoginMessage("admin", "pw");
    for (const Case &c : cases) {
        // One device serves both runs in turn: session 0 belongs to the link function, session 1
        // to the wrapper.
        LoopDevice device(Exchange(c.greeting, c.reply));
        ASSERT_TRUE(device.Listening());

        // No case expects -7, so a call that forgets to write its output is noticed.
        int32_t nValue = -7;
        const int32_t nOk = net_open_audio_channel("127.0.0.1", device.Port(), "admin", "pw", &nValue);
        EXPECT_EQ(nOk, c.nReason == 0 ? 1 : 0) << c.szName;
        // The same output carries the socket after a success, which the caller must then close,
        // and the reason after a failure.
        if (nOk) {
            EXPECT_GE(nValue, 0) << c.szName;
            net_close_audio_channel(nValue);
        } else {
            EXPECT_EQ(nValue, c.nReason) << c.szName;
        }

        CWNetSocket link;
        int32_t nSlot = -1;
        int32_t nResult = -7;
        const int nOpened = link.OpenAudioChannel("127.0.0.1", device.Port(), "admin", "pw", nSlot, nResult);
        EXPECT_EQ(nOpened, c.nReason == 0 ? 1 : 0) << c.szName;
        EXPECT_EQ(nResult, c.nResult) << c.szName;
        // The slot must be -1 exactly when the open failed; the close below is then called on -1
        // and has nothing to do.
        EXPECT_EQ(nSlot == -1, c.nReason != 0) << c.szName;
        link.CloseAudioChannel(nSlot);

        // The records are read only once both sessions are over, since the device fills them while
        // a session runs.
        ASSERT_TRUE(device.WaitEnded(2, 5000)) << c.szName;
        for (size_t i = 0; i < 2; ++i) {
            const LoopRecord rec = device.Record(i);
            EXPECT_EQ(rec.login, c.bLogin ? login : std::vector<uint8_t>()) << c.szName << " session " << i;
            // Where the script makes the device hang up by itself, the end of the session does not
            // show that the client closed its socket, so those cases are left out.
            if (c.greeting.eKind != LoopSend::kClose && c.reply.eKind != LoopSend::kClose) {
                EXPECT_TRUE(rec.bPeerClosed) << c.szName << ": the client must close its socket, session " << i;
            }
        }
    }
}

TEST_F(Audio, LoginCarriesTheHostBytesInTheLayout)
{
    // Written out by hand: a three-byte ID with an empty password.
    const std::vector<uint8_t> abc = {0x31, 0x01, 0x00, 0x07, 0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x3A};
    // The helper builds the expected bytes for the other tests, so it is first checked against a
    // message written by hand. The payload length 7 is 2 + 3 for the ID with its own length field,
    // plus 2 + 0 for the password.
    EXPECT_EQ(LoopLoginMessage("abc", ""), abc);

    // A login takes 9 bytes besides its texts: type, payload length, two text lengths and the end
    // mark. 1000 + 15 + 9 and 300 + 715 + 9 both give exactly 1024. The password holding ':' shows
    // that the lengths delimit the texts, not the end mark, and the bytes above 0x7F must pass
    // without conversion.
    struct Case {
        std::string strID, strPassword;
    } cases[] = {
        {"abc", ""},
        {"admin", "secret"},
        {"", ""},
        {"", "only-password"},
        {"\xE9t\xE9", "p\xFF\x80:"},
        {std::string(1000, 'u'), std::string(15, 'p')},  // the largest login that fits the buffer
        {std::string(300, 'u'), std::string(715, 'p')},
    };
    for (const Case &c : cases) {
        LoopDevice device;
        CWNetSocket link;
        int32_t nSlot = -1;
        int32_t nResult = -7;
        ASSERT_EQ(link.OpenAudioChannel("127.0.0.1", device.Port(), c.strID, c.strPassword, nSlot, nResult), 1)
            << c.strID.size() << "+" << c.strPassword.size();
        EXPECT_EQ(nResult, 0);
        link.CloseAudioChannel(nSlot);
        ASSERT_TRUE(device.WaitEnded(1, 5000));
        EXPECT_EQ(device.Record(0).login, LoopLoginMessage(c.strID, c.strPassword))
            << c.strID.size() << "+" << c.strPassword.size();
    }
}

TEST_F(Audio, TextsBeyondTheBuffersFailTheOpenWithoutConnecting)
{
    LoopDevice device;
    const std::string strAddr = "127.0.0.1";
    // With the 9 bytes of framing, 1000 + 16 makes 1025, one too many. An address of 1024
    // characters is refused for its length with 248, while one of 1023 gets as far as name
    // resolution and fails there with 255.
    struct Case {
        std::string strIP, strID, strPassword;
        int32_t nResult;
    } cases[] = {
        {strAddr, std::string(1000, 'u'), std::string(16, 'p'), 248},  // one byte over the login buffer
        {strAddr, std::string(1023, 'u'), "", 248},
        {strAddr, std::string(1024, 'u'), "", 248},
        {strAddr, "admin", std::string(5000, 'p'), 248},
        {std::string(1024, '1'), "admin", "pw", 248},
        {std::string(1023, 'a'), "admin", "pw", 255},  // fits, but names no host
    };
    for (const Case &c : cases) {
        CWNetSocket link;
        int32_t nSlot = -1;
        int32_t nResult = -7;
        EXPECT_EQ(link.OpenAudioChannel(c.strIP, device.Port(), c.strID, c.strPassword, nSlot, nResult), 0);
        EXPECT_EQ(nResult, c.nResult) << c.strIP.size() << " " << c.strID.size() << " " << c.strPassword.size();
        EXPECT_EQ(nSlot, -1);
    }
    int32_t nValue = 0;
    // The link function applies the same limit when called directly: 1016 + 0 + 9 is 1025 bytes.
    EXPECT_EQ(net_open_audio_channel("127.0.0.1", device.Port(), std::string(1016, 'u').c_str(), "", &nValue), 0);
    EXPECT_EQ(nValue, NETERR_LOGIN_IO);
    // A connection that fits comes last; the device takes connections in the
    // order they were made, so once it has served this one, it has seen any
    // that the refused opens made.
    CWNetSocket link;
    int32_t nSlot = -1;
    int32_t nResult = -7;
    ASSERT_EQ(link.OpenAudioChannel("127.0.0.1", device.Port(), "last", "pw", nSlot, nResult), 1);
    link.CloseAudioChannel(nSlot);
    ASSERT_TRUE(device.WaitEnded(1, 5000));
    EXPECT_EQ(device.Accepted(), 1u) << "a refused open connected";
    EXPECT_EQ(device.Record(0).login, LoopLoginMessage("last", "pw"));
}

TEST_F(Audio, UnreachableDevicesMapToTheirResults)
{
    // Starting a device and stopping it again yields a port number on which nothing listens any
    // more.
    LoopDevice probe;
    const uint16_t nClosedPort = probe.Port();
    probe.Stop();
    // A DNS label may have at most 63 characters and .invalid is a reserved domain, so the first
    // name cannot resolve. The closed port shows that a connection that cannot be made is reported
    // as NETERR_CONNECT_TIMEOUT, not only one that runs out of time.
    struct Case {
        std::string strIP;
        int nPort;
        int32_t nReason, nResult;
    } cases[] = {
        {std::string(64, 'x') + ".invalid", 80, NETERR_RESOLVE, 255},
        {"127.0.0.1", nClosedPort, NETERR_CONNECT_TIMEOUT, 248},
    };
    for (const Case &c : cases) {
        int32_t nValue = 0;
        EXPECT_EQ(net_open_audio_channel(c.strIP.c_str(), c.nPort, "a", "b", &nValue), 0);
        EXPECT_EQ(nValue, c.nReason) << c.strIP;
        CWNetSocket link;
        int32_t nSlot = -1;
        int32_t nResult = -7;
        EXPECT_EQ(link.OpenAudioChannel(c.strIP, c.nPort, "a", "b", nSlot, nResult), 0);
        EXPECT_EQ(nResult, c.nResult) << c.strIP;
        EXPECT_EQ(nSlot, -1);
    }
}

// Both limits are inclusive, and no open channel is needed because the value goes into the
// process-wide timeout. 0x80000BB8 is 3000 with the top bit set: it would pass if that bit were
// dropped, and it is negative as a signed number, so the range has to be checked on the full
// unsigned value.
TEST_F(Audio, SetTimeOutAdmitsThreeToThirtySeconds)
{
    CWNetSocket link;
    struct Case {
        uint32_t nMs;
        int nOk;
    } cases[] = {{2999, 0}, {3000, 1}, {3500, 1}, {30000, 1}, {30001, 0}, {0, 0}, {0xFFFFFFFFu, 0}, {0x80000BB8u, 0}};
    for (const Case &c : cases) {
        // A known value that none of the cases uses, so that a refused call can be seen to leave
        // the timeout as it was.
        net_set_timeout(12345);
        EXPECT_EQ(link.SetTimeOut(c.nMs), c.nOk) << c.nMs;
        EXPECT_EQ(net_timeout_ms.load(), c.nOk ? static_cast<int32_t>(c.nMs) : 12345) << c.nMs;
    }
}

TEST_F(Audio, FramesReachTheDeviceUnchangedAfterTheLogin)
{
    LoopDevice device;
    CWNetSocket link;
    int32_t nSlot = -1;
    int32_t nResult = -7;
    ASSERT_EQ(link.OpenAudioChannel("127.0.0.1", device.Port(), "id", "pw", nSlot, nResult), 1);

    std::vector<uint8_t> expected;
    // The header announces 82 words, and 4 + 2 * 82 is the frame size of 168. The frame number is
    // added to each payload byte, so swapped or repeated frames would not compare equal.
    for (int nFrame = 0; nFrame < 3; ++nFrame) {
        std::vector<uint8_t> frame(168);
        frame[0] = 0x00;
        frame[1] = 0x01;
        frame[2] = 82;
        for (size_t i = 4; i < frame.size(); ++i) {
            frame[i] = static_cast<uint8_t>(i * 13 + static_cast<size_t>(nFrame));
        }
        nResult = -7;
        EXPECT_EQ(link.SendAudioData(nSlot, static_cast<int32_t>(frame.size()), frame.data(), nResult), 1);
        EXPECT_EQ(nResult, 0);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    // An empty send succeeds and puts nothing on the wire.
    nResult = -7;
    EXPECT_EQ(link.SendAudioData(nSlot, 0, nullptr, nResult), 1);
    EXPECT_EQ(nResult, 0);
    // A single send much larger than a frame must arrive whole. Mixing in the high part of the
    // index keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is 1.
    std::vector<uint8_t> large(3000);
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<uint8_t>(i ^ (i >> 8));
    }
    EXPECT_EQ(link.SendAudioData(nSlot, 3000, large.data(), nResult), 1);
    expected.insert(expected.end(), large.begin(), large.end());

    // All the audio must have arrived before the channel is closed. The expected bytes are the
    // plain concatenation of the buffers, since sending adds no framing of its own.
    ASSERT_TRUE(device.WaitAudio(0, expected.size(), 5000));
    EXPECT_EQ(link.CloseAudioChannel(nSlot), 1);
    EXPECT_EQ(nSlot, -1);
    // The first close set the slot to -1, so a second one finds nothing to close and returns 0.
    EXPECT_EQ(link.CloseAudioChannel(nSlot), 0);
    ASSERT_TRUE(device.WaitEnded(1, 5000));
    const LoopRecord rec = device.Record(0);
    EXPECT_EQ(rec.login, LoopLoginMessage("id", "pw"));
    EXPECT_EQ(rec.audio, expected);
    EXPECT_TRUE(rec.bPeerClosed);
}

// Without a channel the call returns 0 and does not write the result, so a caller has to look at
// the return value before trusting the result.
TEST_F(Audio, SendWithoutAChannelLeavesTheResultAlone)
{
    CWNetSocket link;
    int32_t nSlot = -1;
    int32_t nResult = 4321;
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(link.SendAudioData(nSlot, 4, data, nResult), 0);
    EXPECT_EQ(nResult, 4321);
    EXPECT_EQ(nSlot, -1);
}

TEST_F(Audio, FailedSendClosesTheChannel)
{
    LoopScript script;
    script.nCloseAfter = 0;  // the device hangs up right after its reply
    LoopDevice device(script);
    CWNetSocket link;
    int32_t nSlot = -1;
    int32_t nResult = -7;
    ASSERT_EQ(link.OpenAudioChannel("127.0.0.1", device.Port(), "id", "pw", nSlot, nResult), 1);
    ASSERT_TRUE(device.WaitEnded(1, 5000));

    const std::vector<uint8_t> frame(168, 0x11);
    int nSent = 1;
    // The first sends after the device hangs up can still succeed, because the local TCP stack
    // accepts the bytes before it learns that the peer is gone. The loop therefore repeats the
    // send until one fails, with pauses adding up to about one second at most.
    for (int i = 0; i < 200 && nSent == 1; ++i) {
        nSent = link.SendAudioData(nSlot, static_cast<int32_t>(frame.size()), frame.data(), nResult);
        if (nSent == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(nSent, 0);
    EXPECT_EQ(nResult, 248);
    // The failing send has already closed the channel and cleared the slot, so the caller has
    // nothing left to close.
    EXPECT_EQ(nSlot, -1);
    EXPECT_EQ(link.CloseAudioChannel(nSlot), 0);
}

TEST_F(Audio, OpeningAgainClosesTheOldChannelFirst)
{
    // The second login is turned down: the old channel must be gone all the same.
    LoopDevice device(
        std::vector<LoopScript>{LoopScript(), Exchange(LoopSend::Status(0x3100, 0), LoopSend::Status(0x3101, 515))});
    CWNetSocket link;
    int32_t nSlot = -1;
    int32_t nResult = -7;
    ASSERT_EQ(link.OpenAudioChannel("127.0.0.1", device.Port(), "id", "pw", nSlot, nResult), 1);
    ASSERT_NE(nSlot, -1);
    // The slot passed in still holds the first channel. If the open merely overwrote it, that
    // socket would stay open with no one able to close it, and session 0 would not end.
    EXPECT_EQ(link.OpenAudioChannel("127.0.0.1", device.Port(), "id", "pw", nSlot, nResult), 0);
    EXPECT_EQ(nResult, 254);
    EXPECT_EQ(nSlot, -1);
    ASSERT_TRUE(device.WaitEnded(2, 5000));
    EXPECT_TRUE(device.Record(0).bPeerClosed);
    EXPECT_TRUE(device.Record(1).bPeerClosed);
}
