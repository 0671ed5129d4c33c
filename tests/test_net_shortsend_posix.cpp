// A socket layer that takes at most 100 bytes a call, as a loaded host's may:
// every send of this program goes through the wrapper below (linked with
// --wrap=send), and the link must still deliver each byte once, in order.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "VexanSendAudio.h"
#include "hi_voice.h"
#include "hostsession.h"
#include "loopdevice.h"
#include "network/nettransport.h"

using namespace vsa;  // the library's own units, tested from inside

namespace {

constexpr size_t kMostPerCall = 100;
std::atomic<int> g_nCutShort{0};  // calls that asked for more than the wrapper let through

}  // namespace

extern "C" ssize_t __real_send(int nSocket, const void *pData, size_t nCount, int nFlags);

extern "C" ssize_t __wrap_send(int nSocket, const void *pData, size_t nCount, int nFlags)
{
    if (nCount > kMostPerCall) {
        g_nCutShort.fetch_add(1, std::memory_order_relaxed);
    }
    return __real_send(nSocket, pData, std::min(nCount, kMostPerCall), nFlags);
}

namespace {

std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    }
    return v;
}

class ShortSends : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(net_startup(), 1);
        net_set_timeout(2000);
        g_nCutShort = 0;
    }
    void TearDown() override
    {
        net_set_timeout(10000);
        net_cleanup();
    }
};

}  // namespace

TEST_F(ShortSends, EveryByteArrivesWholeAndInOrder)
{
    LoopScript script;
    script.greeting = LoopSend::Nothing();
    script.bLogin = false;
    LoopDevice device(script);
    const int32_t nSocket = net_connect_host("127.0.0.1", device.Port(), nullptr);
    ASSERT_NE(nSocket, -1);
    const std::vector<uint8_t> data = Pattern(3000);
    EXPECT_EQ(net_send_all(nSocket, data.data(), static_cast<int32_t>(data.size())), 1);
    EXPECT_GT(g_nCutShort.load(), 0) << "the sends did not go through the wrapper";
    EXPECT_TRUE(device.WaitAudio(0, data.size(), 5000));
    net_close(nSocket);
    ASSERT_TRUE(device.WaitEnded(1, 5000));
    EXPECT_TRUE(device.Record(0).audio == data) << device.Record(0).audio.size() << " bytes arrived";
}

// Through the exported functions: a login longer than one call takes, and
// frames of 168 bytes.
class ShortSendsInstance : public OneInstance {};

TEST_F(ShortSendsInstance, LoginAndFramesArriveWhole)
{
    LoopDevice device;
    const std::string strUser(300, 'u');
    ASSERT_EQ(VexanSendAudio_SetConnectionInfo(m_nHandle, "127.0.0.1", device.Port(), strUser.c_str(), "pw", 3000),
              SA_OK);
    ASSERT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
    constexpr size_t kChunk = 642;
    constexpr size_t kFrame = 168;
    std::vector<uint8_t> pcm(5 * kChunk);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<uint8_t>((i * 37) ^ (i >> 3));
    }
    EXPECT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, static_cast<int32_t>(pcm.size()), pcm.data()), SA_OK);
    EXPECT_GT(g_nCutShort.load(), 0) << "the sends did not go through the wrapper";
    const LoopRecord record = DisconnectAndCollect(m_nHandle, device, 0);

    // What a fresh IMA encoder makes of the same chunks.
    HI_VOICE_STATE state;
    ASSERT_EQ(HI_VOICE_EncReset(&state, HI_VOICE_MODE_IMA), HI_VOICE_OK);
    std::vector<uint8_t> frames;
    for (size_t nPos = 0; nPos < pcm.size(); nPos += kChunk) {
        int16_t chunk[kChunk / 2];
        std::memcpy(chunk, pcm.data() + nPos, kChunk);
        HI_VOICE_FRAME frame;
        ASSERT_EQ(HI_VOICE_EncodeFrame(&state, chunk, &frame, kChunk / 2), HI_VOICE_OK);
        frames.insert(frames.end(), frame.au8Data, frame.au8Data + kFrame);
    }
    EXPECT_EQ(record.login, LoopLoginMessage(strUser, "pw"));
    EXPECT_TRUE(record.audio == frames) << record.audio.size() << " of " << frames.size() << " bytes arrived";
}
