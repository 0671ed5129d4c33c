// What a careless host may pass: null pointers, handles of any value, counts
// below one or at the ends of their range, texts beyond every buffer. Each
// call returns its documented code, reads nothing beyond what it was given and
// sends nothing it should not.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VexanSendAudio.h"
#include "hi_voice.h"
#include "voice/g726.h"
#include "hostsession.h"
#include "loopdevice.h"
#include "wavbuilder.h"

using namespace vsa;  // the library's own units, tested from inside

namespace {

constexpr int kChunkBytes = 642;
constexpr int kFrameBytes = 168;

// Heap bytes of exactly the size asked, so that the sanitizer sees any read beyond.
class ExactBytes {
public:
    explicit ExactBytes(size_t nBytes) : m_p(static_cast<uint8_t *>(std::malloc(nBytes ? nBytes : 1))), m_n(nBytes)
    {
        for (size_t i = 0; i < nBytes; ++i) {
            m_p[i] = static_cast<uint8_t>(i * 37);
        }
    }
    ~ExactBytes() { std::free(m_p); }
    ExactBytes(const ExactBytes &) = delete;
    ExactBytes &operator=(const ExactBytes &) = delete;
    const uint8_t *Data() const { return m_p; }
    int32_t Count() const { return static_cast<int32_t>(m_n); }

private:
    uint8_t *m_p;
    size_t m_n;
};

class BadInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int32_t h = 1; h <= SA_MAX_INSTANCES; ++h) {
            VexanSendAudio_Destroy(h);
        }
        ASSERT_TRUE(m_device.Listening());
        ASSERT_EQ(VexanSendAudio_Create(&m_nHandle), SA_OK);
    }
    void TearDown() override { VexanSendAudio_Destroy(m_nHandle); }

    int32_t Configure(const char *szID = "admin", const char *szPassword = "pw")
    {
        return VexanSendAudio_SetConnectionInfo(m_nHandle, "127.0.0.1", m_device.Port(), szID, szPassword, 3000);
    }
    std::vector<uint8_t> Received(size_t nSession = 0)
    {
        return DisconnectAndCollect(m_nHandle, m_device, nSession).audio;
    }

    LoopDevice m_device;
    int32_t m_nHandle = 0;
};

}  // namespace

// Null texts and pointers where the host owes one.
TEST_F(BadInput, NullPointers)
{
    EXPECT_EQ(VexanSendAudio_GetVersion(nullptr), SA_ERR_VERSION_NULL);
    EXPECT_EQ(VexanSendAudio_Create(nullptr), SA_ERR_INVALID_ARG);
    EXPECT_EQ(VexanSendAudio_SetConnectionInfo(m_nHandle, nullptr, m_device.Port(), "admin", "pw", 3000),
              SA_ERR_INVALID_ARG);
    EXPECT_EQ(VexanSendAudio_SetConnectionInfo(m_nHandle, "127.0.0.1", m_device.Port(), nullptr, "pw", 3000),
              SA_ERR_INVALID_ARG);
    EXPECT_EQ(VexanSendAudio_SendMediaFile(m_nHandle, nullptr), SA_ERR_INVALID_ARG);
    EXPECT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, INT32_MAX, nullptr), SA_ERR_INVALID_ARG);
    // A null password is an empty one.
    ASSERT_EQ(Configure("admin", nullptr), SA_OK);
    ASSERT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
    EXPECT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, kChunkBytes, nullptr), SA_ERR_INVALID_ARG);
    EXPECT_TRUE(Received().empty());
    EXPECT_EQ(m_device.Record(0).login, LoopLoginMessage("admin", ""));
}

// Counts below one send nothing, connected or not; counts that are not whole
// chunks read exactly their bytes (the buffers end there) and pad with silence.
TEST_F(BadInput, CountsOfEveryKind)
{
    ExactBytes one(1);
    for (int32_t nCount : {0, -1, -kChunkBytes, INT32_MIN, INT32_MIN + 1}) {
        EXPECT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, nCount, one.Data()), SA_OK) << nCount;
    }
    ASSERT_EQ(Configure(), SA_OK);
    ASSERT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
    for (int32_t nCount : {0, -1, -kChunkBytes, INT32_MIN, INT32_MIN + 1}) {
        EXPECT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, nCount, one.Data()), SA_OK) << nCount;
    }
    EXPECT_TRUE(Received(0).empty()) << "a count below one sent something";

    ASSERT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
    size_t nFrames = 0;
    for (size_t nBytes : {1u, 2u, 641u, 643u, 1283u, 1285u}) {
        ExactBytes pcm(nBytes);
        EXPECT_EQ(VexanSendAudio_SendStreamBuffer(m_nHandle, pcm.Count(), pcm.Data()), SA_OK) << nBytes;
        nFrames += (nBytes + kChunkBytes - 1) / kChunkBytes;
    }
    EXPECT_EQ(Received(1).size(), nFrames * kFrameBytes);
}

// A user ID and password at the link's limit go out whole; one byte more is
// refused before anything reaches the device. Addresses of any length fail
// the connect without harm.
TEST_F(BadInput, TextsAtAndBeyondTheBuffers)
{
    const std::string strAtLimitID(1000, 'u');
    const std::string strAtLimitPassword(15, 'p');  // 1015 bytes together
    ASSERT_EQ(Configure(strAtLimitID.c_str(), strAtLimitPassword.c_str()), SA_OK);
    ASSERT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
    Received(0);
    EXPECT_EQ(m_device.Record(0).login, LoopLoginMessage(strAtLimitID, strAtLimitPassword));

    const std::string strLongPassword(16, 'p');
    const std::string strHugeID(100000, 'u');
    for (const auto &texts : {std::make_pair(strAtLimitID, strLongPassword), std::make_pair(strHugeID, std::string()),
                              std::make_pair(std::string("admin"), strHugeID)}) {
        ASSERT_EQ(Configure(texts.first.c_str(), texts.second.c_str()), SA_OK);
        EXPECT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_ERR_CONNECT_FAILED) << texts.first.size();
    }
    EXPECT_EQ(m_device.Accepted(), 1u) << "a login that cannot be built still connected";

    ASSERT_EQ(Configure(), SA_OK);
    for (size_t nLength : {1023u, 1024u, 5000u}) {
        const std::string strAddress(nLength, '1');
        EXPECT_EQ(VexanSendAudio_SetConnectionInfo(m_nHandle, strAddress.c_str(), m_device.Port(), "admin", "pw", 3000),
                  SA_OK);
        EXPECT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_ERR_CONNECT_FAILED) << nLength;
    }
    ASSERT_EQ(Configure(), SA_OK);
    EXPECT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
}

// A path of any length, or one that names no regular file, is refused with
// -408 and sends nothing.
TEST_F(BadInput, PathsThatNameNoFile)
{
    ASSERT_EQ(Configure(), SA_OK);
    ASSERT_EQ(VexanSendAudio_ConnectServer(m_nHandle), SA_OK);
    TempFile wav(WavBuilder().Fmt().Data(PcmBytes(SpeechLike(321))).Riff());
    const std::string strDir = wav.Path().substr(0, wav.Path().find_last_of("/\\"));
    for (const std::string &strPath : {std::string(5000, 'a'), strDir, std::string("/dev/zero"), wav.Path() + "/x"}) {
        EXPECT_EQ(VexanSendAudio_SendMediaFile(m_nHandle, strPath.c_str()), SA_ERR_MEDIA_FILE) << strPath.size();
    }
    EXPECT_EQ(VexanSendAudio_SendMediaFile(m_nHandle, ""), SA_ERR_INVALID_ARG);
    EXPECT_TRUE(Received(0).empty());
}

// The codec's exports at the ends of their argument ranges.
TEST(BadCodecInput, CountsAndModesAtTheEnds)
{
    HI_VOICE_STATE state;
    std::vector<int16_t> samples(HI_VOICE_MAX_SAMPLES, 100);
    HI_VOICE_FRAME frame;
    ASSERT_EQ(HI_VOICE_EncReset(&state, HI_VOICE_MODE_IMA), HI_VOICE_OK);
    const int16_t counts[] = {INT16_MIN, -1, 0, HI_VOICE_MAX_SAMPLES + 1, INT16_MAX};
    for (int16_t nCount : counts) {
        std::memset(&frame, 0xEE, sizeof frame);
        EXPECT_EQ(HI_VOICE_EncodeFrame(&state, samples.data(), &frame, nCount), HI_VOICE_ERR_ENC_COUNT) << nCount;
        EXPECT_EQ(frame.au8Data[0], 0xEE) << nCount;
    }
    const int16_t modes[] = {INT16_MIN, -1, 0, INT16_MAX};
    for (int16_t nMode : modes) {
        EXPECT_EQ(HI_VOICE_EncReset(&state, nMode), HI_VOICE_ERR_ENC_MODE) << nMode;
        EXPECT_EQ(HI_VOICE_EncodeFrame(&state, samples.data(), &frame, 321), HI_VOICE_ERR_ENC_MODE) << nMode;
        EXPECT_EQ(HI_VOICE_DecReset(&state, nMode), HI_VOICE_ERR_DEC_MODE) << nMode;
    }
    HI_VOICE_TRANS_STATE trans;
    const int16_t transModes[] = {INT16_MIN, 0, 96, 101, INT16_MAX};
    for (int16_t nMode : transModes) {
        EXPECT_EQ(HI_VOICE_TransCodeReset(&trans, nMode), HI_VOICE_ERR_TRANS_MODE) << nMode;
    }
    EXPECT_EQ(HI_VOICE_TransCodeReset(nullptr, HI_VOICE_TRANS_DVI4), HI_VOICE_ERR_TRANS_STATE);
    EXPECT_EQ(HI_VOICE_TransCodeFrame(nullptr, &frame), HI_VOICE_ERR_TRANS_STATE);
    EXPECT_EQ(HI_VOICE_TransCodeFrame(&trans, nullptr), HI_VOICE_ERR_NULL_INPUT);
    EXPECT_EQ(HI_VOICE_GetVersion(nullptr), -1);
}

// A state record is the caller's memory: one that no reset made (never
// initialised, overwritten) must still not make a frame call write past the
// caller's buffers. Here a G.726 decoder record claims 2-bit codes while its
// mode says 3, 4 or 5: the frame's 480 samples, no more, go into the buffer.
TEST(BadCodecInput, DecoderRecordWhoseCodeWidthDisagreesWithItsMode)
{
    const struct {
        int16_t nMode;
        int nLength;  // 480 samples
    } cases[] = {{5, 90}, {6, 120}, {7, 150}, {37, 90}, {38, 120}, {39, 150}};
    constexpr int16_t kCanary = 0x5A5A;
    for (const auto &c : cases) {
        HI_VOICE_STATE state;
        ASSERT_EQ(HI_VOICE_DecReset(&state, c.nMode), HI_VOICE_OK);
        const int32_t nTwoBits = 2;
        std::memcpy(state.au8Data + offsetof(G726State, bits), &nTwoBits, sizeof nTwoBits);
        HI_VOICE_FRAME frame;
        std::memset(&frame, 0x3C, sizeof frame);
        frame.au8Data[0] = 0x00;
        frame.au8Data[1] = 0x01;
        frame.au8Data[2] = static_cast<uint8_t>(c.nLength);
        frame.au8Data[3] = 0x00;
        // Room for 481 samples as documented, and a guard band behind it wide
        // enough for what 2-bit codes would make of the payload (up to 1200).
        std::vector<int16_t> samples(1280, kCanary);
        int16_t nCount = 0;
        EXPECT_EQ(HI_VOICE_DecodeFrame(&state, &frame, samples.data(), &nCount), HI_VOICE_OK) << c.nMode;
        EXPECT_EQ(nCount, 480) << c.nMode;
        size_t nWrittenBeyond = 0;
        for (size_t i = 480; i < samples.size(); ++i) {
            nWrittenBeyond += samples[i] != kCanary ? 1 : 0;
        }
        EXPECT_EQ(nWrittenBeyond, 0u) << "mode " << c.nMode << ": samples written past the frame's 480";
    }
}

// Coder fields of any value, as an uninitialised record holds them: encoding
// and decoding still succeed, with no undefined arithmetic on the way (the
// sanitizer build reports that).
TEST(BadCodecInput, RecordsWithExtremeFieldValues)
{
    const int16_t modes[] = {3, 35, 67, 4, 5, 6, 7, 36, 39, 68};
    const uint8_t patterns[] = {0xFF, 0x7F, 0x80, 0x55};
    std::vector<int16_t> pcm = SpeechLike(480, 7);
    for (int16_t nMode : modes) {
        for (uint8_t nFill : patterns) {
            SCOPED_TRACE(testing::Message() << "mode " << nMode << ", fill 0x" << std::hex << int{nFill});
            HI_VOICE_STATE enc;
            HI_VOICE_STATE dec;
            ASSERT_EQ(HI_VOICE_EncReset(&enc, nMode), HI_VOICE_OK);
            ASSERT_EQ(HI_VOICE_DecReset(&dec, nMode), HI_VOICE_OK);
            // Everything after the mode word, the code width of G.726 records
            // included, up to where every coder state ends.
            std::memset(enc.au8Data + 2, nFill, 106);
            std::memset(dec.au8Data + 2, nFill, 106);
            HI_VOICE_FRAME frame;
            ASSERT_EQ(HI_VOICE_EncodeFrame(&enc, pcm.data(), &frame, 480), HI_VOICE_OK);
            std::vector<int16_t> samples(1280, 0x5A5A);
            int16_t nCount = 0;
            int32_t nResult = HI_VOICE_DecodeFrame(&dec, &frame, samples.data(), &nCount);
            EXPECT_EQ(nResult, HI_VOICE_OK);
            EXPECT_GE(nCount, 477);
            EXPECT_LE(nCount, 480);
            for (size_t i = static_cast<size_t>(nCount); i < samples.size(); ++i) {
                ASSERT_EQ(samples[i], 0x5A5A) << "sample " << i << " written past the count";
            }
        }
    }
}
