// Stream and file sending through the exported functions, against a loopback
// device that records what it receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "VexanSendAudio.h"
#include "hi_voice.h"
#include "hostsession.h"
#include "loopdevice.h"
#include "network/nettransport.h"
#include "wavbuilder.h"

using namespace vsa;  // the library's own units, tested from inside

namespace {

constexpr size_t kChunk = 642;
constexpr size_t kFrame = 168;
const char kUser[] = "admin";
const char kPassword[] = "s3cret";

// What a fresh mode-35 encoder makes of the bytes: 642-byte chunks, the last
// one zero-filled, one frame each.
std::vector<uint8_t> EncodeOffline(const std::vector<uint8_t> &bytes)
{
    HI_VOICE_STATE state;
    EXPECT_EQ(HI_VOICE_EncReset(&state, HI_VOICE_MODE_IMA), HI_VOICE_OK);
    std::vector<uint8_t> frames;
    for (size_t nPos = 0; nPos < bytes.size(); nPos += kChunk) {
        int16_t chunk[kChunk / 2] = {};
        std::memcpy(chunk, bytes.data() + nPos, std::min(kChunk, bytes.size() - nPos));
        HI_VOICE_FRAME frame;
        EXPECT_EQ(HI_VOICE_EncodeFrame(&state, chunk, &frame, kChunk / 2), HI_VOICE_OK);
        frames.insert(frames.end(), frame.au8Data, frame.au8Data + kFrame);
    }
    return frames;
}

// What a mode-35 decoder at the device makes of the received frames.
std::vector<int16_t> DecodeAtDevice(const std::vector<uint8_t> &wire)
{
    HI_VOICE_STATE state;
    EXPECT_EQ(HI_VOICE_DecReset(&state, HI_VOICE_MODE_IMA), HI_VOICE_OK);
    std::vector<int16_t> samples;
    EXPECT_EQ(wire.size() % kFrame, 0u);
    for (size_t nPos = 0; nPos + kFrame <= wire.size(); nPos += kFrame) {
        HI_VOICE_FRAME frame;
        std::memcpy(frame.au8Data, wire.data() + nPos, kFrame);
        int16_t out[HI_VOICE_MAX_SAMPLES];
        int16_t nCount = 0;
        EXPECT_EQ(HI_VOICE_DecodeFrame(&state, &frame, out, &nCount), HI_VOICE_OK);
        samples.insert(samples.end(), out, out + nCount);
    }
    return samples;
}

double SnrDb(const std::vector<int16_t> &reference, const std::vector<int16_t> &decoded)
{
    double fSignal = 0;
    double fNoise = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        double fRef = reference[i];
        double fErr = fRef - decoded[i];
        fSignal += fRef * fRef;
        fNoise += fErr * fErr;
    }
    return 10.0 * std::log10(fSignal / std::max(fNoise, 1.0));
}

class Sending : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_device.Listening());
        ASSERT_EQ(VexanSendAudio_Create(&m_nHandle), SA_OK);
        ASSERT_EQ(VexanSendAudio_SetConnectionInfo(m_nHandle, "127.0.0.1", m_device.Port(), kUser, kPassword, 3000),
                  SA_OK);
    }
    void TearDown() override { VexanSendAudio_Destroy(m_nHandle); }

    // Disconnects and returns everything the device recorded for the session.
    std::vector<uint8_t> Received(size_t nSession = 0)
    {
        return DisconnectAndCollect(m_nHandle, m_device, nSession).audio;
    }

    LoopDevice m_device;
    int32_t m_nHandle = 0;
};

TEST_F(Sending, LoginCarriesTheHostsTexts)
{
    ASSERT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
    EXPECT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_ERR_ALREADY_CONNECTED);
    Received();
    EXPECT_EQ(m_device.Record(0).login, LoopLoginMessage(kUser, kPassword));
    EXPECT_EQ(m_device.Accepted(), 1u);
}

TEST_F(Sending, BufferSizesGiveWholeFrames)
{
    struct Case {
        size_t nBytes;
        size_t nFrames;
    } cases[] = {{642, 1}, {643, 2}, {1284, 2}, {1, 1}, {6421, 11}};
    ASSERT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
    size_t nExpected = 0;
    // The encoder's state runs on across calls, so the reference encodes the
    // padded chunks of all calls in order.
    std::vector<uint8_t> padded;
    for (const Case &c : cases) {
        std::vector<uint8_t> pcm = PcmBytes(SpeechLike((c.nBytes + 1) / 2, static_cast<uint32_t>(c.nBytes)));
        pcm.resize(c.nBytes);
        ASSERT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, static_cast<int32_t>(pcm.size()), pcm.data()), SA_OK)
            << c.nBytes;
        nExpected += c.nFrames * kFrame;
        ASSERT_TRUE(m_device.WaitAudio(0, nExpected, 5000)) << c.nBytes;
        pcm.resize(c.nFrames * kChunk, 0);
        padded.insert(padded.end(), pcm.begin(), pcm.end());
    }
    std::vector<uint8_t> wire = Received();
    ASSERT_EQ(wire.size(), nExpected);
    EXPECT_EQ(wire, EncodeOffline(padded));
    // Every frame is a mode-35 voice frame of 82 words.
    for (size_t nPos = 0; nPos < wire.size(); nPos += kFrame) {
        EXPECT_EQ(std::vector<uint8_t>(wire.begin() + nPos, wire.begin() + nPos + 4),
                  (std::vector<uint8_t>{0x00, 0x01, 0x52, 0x00}));
    }
}

TEST_F(Sending, CountsThatSendNothing)
{
    uint8_t pcm[kChunk] = {};
    // Not connected: nothing to send is still a success.
    EXPECT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, 0, pcm), SA_OK);
    EXPECT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, kChunk, pcm), SA_ERR_SEND_FAILED);
    ASSERT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
    for (int32_t nCount : {0, -1, -642, INT32_MIN}) {
        EXPECT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, nCount, pcm), SA_OK) << nCount;
    }
    for (int32_t nCount : {0, 1, 642, -1}) {
        EXPECT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, nCount, nullptr), SA_ERR_INVALID_ARG) << nCount;
    }
    EXPECT_TRUE(Received().empty());
}

TEST_F(Sending, SettingsAreRefusedWhileConnected)
{
    ASSERT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
    EXPECT_EQ(VexanSendAudio_SetConnectionInfo(m_nHandle, "127.0.0.2", 1, "other", "x", 4000), SA_ERR_INVALID_ARG);
    // The old settings still reach the device on the next connect.
    ASSERT_EQ(VexanSendAudio_DisconnectServer(m_nHandle), SA_OK);
    EXPECT_EQ(VexanSendAudio_DisconnectServer(m_nHandle), SA_OK);
    ASSERT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
    Received(1);
    EXPECT_EQ(m_device.Record(1).login, LoopLoginMessage(kUser, kPassword));
}

TEST_F(Sending, EndToEndTheDeviceDecodesTheEncodersOwnReconstruction)
{
    std::vector<int16_t> speech = SpeechLike(8000 * 3 + 100);
    std::vector<uint8_t> pcm = PcmBytes(speech);
    ASSERT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
    ASSERT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, static_cast<int32_t>(pcm.size()), pcm.data()), SA_OK);
    std::vector<uint8_t> wire = Received();
    size_t nFrames = (pcm.size() + kChunk - 1) / kChunk;
    ASSERT_EQ(wire.size(), nFrames * kFrame);

    std::vector<int16_t> atDevice = DecodeAtDevice(wire);
    std::vector<int16_t> reconstruction = DecodeAtDevice(EncodeOffline(pcm));
    ASSERT_EQ(atDevice.size(), nFrames * 321);
    EXPECT_EQ(atDevice, reconstruction);
    // The first sample of each chunk travels in its frame header unchanged.
    for (size_t i = 0; i < speech.size(); i += 321) {
        ASSERT_EQ(atDevice[i], speech[i]) << i;
    }
    atDevice.resize(speech.size());
    EXPECT_GT(SnrDb(speech, atDevice), 20.0);
}

TEST_F(Sending, FailedSendDisconnectsAndTheInstanceReconnects)
{
    LoopScript stalled;
    stalled.nReadLimit = 2 * kFrame;  // stop reading after two frames
    stalled.nLifetimeMs = 2000;       // it never reads the close, so end it soon after
    LoopScript normal;
    LoopDevice device({stalled, normal}, 4096);
    ASSERT_EQ(VexanSendAudio_SetConnectionInfo(m_nHandle, "127.0.0.1", device.Port(), kUser, kPassword, 3000), SA_OK);
    ASSERT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
    // Shorter waits than any instance may set, so that the stall ends soon.
    net_set_timeout(300);
    // Far more than the socket buffers on both sides hold.
    std::vector<uint8_t> pcm(kChunk * 40000, 0x35);
    EXPECT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, static_cast<int32_t>(pcm.size()), pcm.data()),
              SA_ERR_SEND_FAILED);
    // Not connected any more: the next send fails at once, a connect works.
    EXPECT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, kChunk, pcm.data()), SA_ERR_SEND_FAILED);
    ASSERT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
    ASSERT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, kChunk, pcm.data()), SA_OK);
    ASSERT_EQ(VexanSendAudio_DisconnectServer(m_nHandle), SA_OK);
    ASSERT_TRUE(device.WaitEnded(2, 5000));
    EXPECT_EQ(device.Record(0).audio.size(), 2 * kFrame);
    EXPECT_EQ(device.Record(1).audio.size(), kFrame);
}

TEST(LinkTimeOut, TheLastConnectSetsTheWaitsOfEveryInstance)
{
    LoopDevice device;
    int32_t nFirst = 0;
    int32_t nSecond = 0;
    ASSERT_EQ(VexanSendAudio_Create(&nFirst), SA_OK);
    ASSERT_EQ(VexanSendAudio_Create(&nSecond), SA_OK);
    ASSERT_EQ(VexanSendAudio_SetConnectionInfo(nFirst, "127.0.0.1", device.Port(), kUser, kPassword, 3000), SA_OK);
    ASSERT_EQ(VexanSendAudio_SetConnectionInfo(nSecond, "127.0.0.1", device.Port(), kUser, kPassword, 20000), SA_OK);
    ASSERT_EQ(VexanSendAudio_ConnectServer(nFirst), SA_OK);
    EXPECT_EQ(net_timeout_ms.load(), 3000);
    ASSERT_EQ(VexanSendAudio_ConnectServer(nSecond), SA_OK);
    EXPECT_EQ(net_timeout_ms.load(), 20000);
    // The first instance keeps sending under the shared value.
    uint8_t pcm[kChunk] = {};
    EXPECT_EQ(VexanSendAudio_SendStreamBuffer(nFirst, kChunk, pcm), SA_OK);
    EXPECT_EQ(net_timeout_ms.load(), 20000);
    VexanSendAudio_Destroy(nFirst);
    // Destroying the first instance leaves the second one working.
    EXPECT_EQ(VexanSendAudio_SendStreamBuffer(nSecond, kChunk, pcm), SA_OK);
    VexanSendAudio_Destroy(nSecond);
    EXPECT_TRUE(device.WaitEnded(2, 5000));
    net_set_timeout(10000);
}

// File sending: the "data" chunk's bytes go out exactly as a stream would.
// Each file goes through a fresh instance, so that the reference encoding
// starts from reset.
std::vector<uint8_t> SendPath(const std::string &strPath)
{
    LoopDevice device;
    int32_t nHandle = 0;
    EXPECT_EQ(VexanSendAudio_Create(&nHandle), SA_OK);
    EXPECT_EQ(VexanSendAudio_SetConnectionInfo(nHandle, "127.0.0.1", device.Port(), kUser, kPassword, 3000), SA_OK);
    EXPECT_EQ(VexanSendAudio_ConnectServer(nHandle), SA_OK);
    EXPECT_EQ(VexanSendAudio_SendMediaFile(nHandle, strPath.c_str()), SA_OK);
    EXPECT_EQ(VexanSendAudio_Destroy(nHandle), SA_OK);
    EXPECT_TRUE(device.WaitEnded(1, 5000));
    return device.Record(0).audio;
}

std::vector<uint8_t> SendFile(const std::vector<uint8_t> &file)
{
    TempFile temp(file);
    return SendPath(temp.Path());
}

// The file with its RIFF header declaring nSize bytes, whatever follows it.
std::vector<uint8_t> WithRiffSize(std::vector<uint8_t> file, uint32_t nSize)
{
    for (int i = 0; i < 4; ++i) {
        file[4 + i] = static_cast<uint8_t>(nSize >> (8 * i));
    }
    return file;
}

TEST(FileSending, ChunkLayoutsThatLoad)
{
    std::vector<uint8_t> pcm = PcmBytes(SpeechLike(3210));  // 6420 bytes: ten chunks
    std::vector<uint8_t> odd = pcm;
    odd.push_back(0x7F);  // an eleventh chunk of one byte and 641 zeros
    std::vector<uint8_t> three = {1, 2, 3};
    struct Case {
        const char *szName;
        std::vector<uint8_t> file;
        const std::vector<uint8_t> &data;
        size_t nFrames;
    } cases[] = {
        {"plain", WavBuilder().Fmt().Data(pcm).Riff(), pcm, 10},
        {"LIST before fmt and between", WavBuilder().Chunk("LIST", three).Fmt().Chunk("LIST", three).Data(pcm).Riff(),
         pcm, 10},
        {"40-byte fmt", WavBuilder().Fmt(1, 8000, 16, 40).Data(pcm).Riff(), pcm, 10},
        {"odd data size, then more chunks", WavBuilder().Fmt().Data(odd).Chunk("cue ", three).Riff(), odd, 11},
        {"data before fmt, and a second one after", WavBuilder().Data(three).Fmt().Data(pcm).Riff(), pcm, 10},
        {"stereo 8-bit sent as bytes", WavBuilder().Fmt(2, 22050, 8).Data(pcm).Riff(), pcm, 10},
        // "WAVE", fmt chunk, data header, then 100 of the 6420 data bytes.
        {"RIFF size ending inside the data", WithRiffSize(WavBuilder().Fmt().Data(pcm).Riff(), 4 + 24 + 8 + 100), pcm,
         10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        std::vector<uint8_t> wire = SendFile(c.file);
        EXPECT_EQ(wire.size(), c.nFrames * kFrame);
        EXPECT_EQ(wire, EncodeOffline(c.data));
    }
}

TEST(FileSending, DataShorterThanDeclaredSendsWhatWasRead)
{
    std::vector<uint8_t> pcm = PcmBytes(SpeechLike(700));
    std::vector<uint8_t> wire = SendFile(WavBuilder().Fmt().ChunkDeclaring("data", 1000000, pcm).Riff());
    EXPECT_EQ(wire, EncodeOffline(pcm));
}

// A recorder may still hold the file open for writing while it is sent.
TEST(FileSending, AFileStillOpenForWritingLoads)
{
    const std::vector<uint8_t> pcm = PcmBytes(SpeechLike(642));
    TempFile temp(WavBuilder().Fmt().Data(pcm).Riff());
    std::ofstream writer(temp.Path(), std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer.is_open());
    EXPECT_EQ(SendPath(temp.Path()), EncodeOffline(pcm));
}

TEST(FileSending, EmptyDataSendsNothing)
{
    EXPECT_TRUE(SendFile(WavBuilder().Fmt().Data({}).Riff()).empty());
}

}  // namespace
