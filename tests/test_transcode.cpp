// Transcoding of device-side frames into base-mode frames, through the
// exported HI_VOICE functions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hi_voice.h"
#include "wavbuilder.h"

namespace {

constexpr uint8_t kSentinel = 0xA5;
constexpr size_t kRecordPrefix = 108;  // every coder's state ends before this byte

// A transcoding record at an odd address, to show that records need no
// alignment.
class TransRecord {
public:
    TransRecord() : m_bytes(HI_VOICE_TRANS_STATE_BYTES + 1, kSentinel) {}
    HI_VOICE_TRANS_STATE *Get() { return reinterpret_cast<HI_VOICE_TRANS_STATE *>(m_bytes.data() + 1); }
    const uint8_t *Bytes() const { return m_bytes.data() + 1; }
    HI_VOICE_STATE *Encoder() { return reinterpret_cast<HI_VOICE_STATE *>(m_bytes.data() + 1); }
    HI_VOICE_STATE *Decoder()
    {
        return reinterpret_cast<HI_VOICE_STATE *>(m_bytes.data() + 1 + HI_VOICE_TRANS_DEC_OFFSET);
    }
    int16_t Word(size_t nOffset) const
    {
        int16_t nValue;
        std::memcpy(&nValue, Bytes() + nOffset, sizeof nValue);
        return nValue;
    }
    std::vector<uint8_t> Copy() const { return std::vector<uint8_t>(Bytes(), Bytes() + HI_VOICE_TRANS_STATE_BYTES); }

private:
    std::vector<uint8_t> m_bytes;
};

struct Record {
    HI_VOICE_STATE state;
    Record() { std::memset(&state, kSentinel, sizeof state); }
};

bool SamePrefix(const HI_VOICE_STATE *pA, const HI_VOICE_STATE *pB)
{
    return std::memcmp(pA->au8Data, pB->au8Data, kRecordPrefix) == 0;
}

// A frame buffer with room to spare, filled with the sentinel.
struct FrameBuffer {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(600, kSentinel);
    HI_VOICE_FRAME *Get() { return reinterpret_cast<HI_VOICE_FRAME *>(bytes.data()); }
    size_t Size() const { return 4 + 2 * size_t{bytes[2]}; }
};

FrameBuffer Encode(HI_VOICE_STATE *pState, const int16_t *pSamples, int16_t nCount)
{
    FrameBuffer frame;
    EXPECT_EQ(HI_VOICE_OK, HI_VOICE_EncodeFrame(pState, pSamples, frame.Get(), nCount));
    return frame;
}

TEST(TransCode, NullPointersAndModes)
{
    TransRecord record;
    FrameBuffer frame;
    EXPECT_EQ(HI_VOICE_ERR_TRANS_STATE, HI_VOICE_TransCodeReset(nullptr, HI_VOICE_TRANS_G711A));
    EXPECT_EQ(HI_VOICE_ERR_TRANS_STATE, HI_VOICE_TransCodeFrame(nullptr, frame.Get()));
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_TransCodeReset(record.Get(), HI_VOICE_TRANS_G711A));
    EXPECT_EQ(HI_VOICE_ERR_NULL_INPUT, HI_VOICE_TransCodeFrame(record.Get(), nullptr));

    // A refused reset writes nothing at all.
    for (int16_t nMode : {96, 101, 0, -1, 1, 65, 32767}) {
        TransRecord fresh;
        const std::vector<uint8_t> before = fresh.Copy();
        EXPECT_EQ(HI_VOICE_ERR_TRANS_MODE, HI_VOICE_TransCodeReset(fresh.Get(), nMode)) << "mode " << nMode;
        EXPECT_EQ(before, fresh.Copy()) << "mode " << nMode;
    }

    // The record's own mode is the encoder's mode word; anything but 1 to 4
    // is refused, and the frame is left alone.
    for (int16_t nMode : {0, 5, 35, 65, 99}) {
        TransRecord other;
        std::memcpy(other.Encoder(), &nMode, sizeof nMode);
        FrameBuffer g711;
        g711.bytes[2] = 2;
        const std::vector<uint8_t> before = g711.bytes;
        EXPECT_EQ(HI_VOICE_ERR_TRANS_MODE, HI_VOICE_TransCodeFrame(other.Get(), g711.Get())) << "mode " << nMode;
        EXPECT_EQ(before, g711.bytes);
    }
}

// Each transcoding mode resets its two halves exactly as the plain resets do.
TEST(TransCode, ResetPreparesBothHalves)
{
    const struct {
        int16_t nTrans, nDecoder, nEncoder;
    } cases[] = {{97, 65, 1}, {98, 66, 2}, {99, 67, 3}, {100, 68, 4}};
    for (const auto &c : cases) {
        TransRecord record;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_TransCodeReset(record.Get(), c.nTrans));
        EXPECT_EQ(c.nEncoder, record.Word(0)) << "mode " << c.nTrans;
        EXPECT_EQ(c.nDecoder, record.Word(HI_VOICE_TRANS_DEC_OFFSET)) << "mode " << c.nTrans;
        Record dec, enc;
        HI_VOICE_DecReset(&dec.state, c.nDecoder);
        HI_VOICE_EncReset(&enc.state, c.nEncoder);
        EXPECT_TRUE(SamePrefix(&dec.state, record.Decoder())) << "mode " << c.nTrans;
        EXPECT_TRUE(SamePrefix(&enc.state, record.Encoder())) << "mode " << c.nTrans;
    }

    // ADPCM: predicted value and step index start at 0 in both halves.
    TransRecord record;
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_TransCodeReset(record.Get(), HI_VOICE_TRANS_DVI4));
    for (size_t nBase : {size_t{0}, size_t{HI_VOICE_TRANS_DEC_OFFSET}}) {
        EXPECT_EQ(0, record.Word(nBase + 2));
        EXPECT_EQ(0, record.Bytes()[nBase + 4]);
    }
}

TEST(TransCode, G711ExchangesPayloadBytes)
{
    TransRecord record;
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_TransCodeReset(record.Get(), HI_VOICE_TRANS_G711A));

    // The mode-65 frame of the samples 0 and 1000 becomes their mode-1 frame.
    FrameBuffer frame;
    const uint8_t abSwapped[] = {0x00, 0x01, 0x01, 0x00, 0xFA, 0xD5};
    std::memcpy(frame.bytes.data(), abSwapped, sizeof abSwapped);
    EXPECT_EQ(HI_VOICE_OK, HI_VOICE_TransCodeFrame(record.Get(), frame.Get()));
    const uint8_t abBase[] = {0x00, 0x01, 0x01, 0x00, 0xD5, 0xFA};
    EXPECT_EQ(0, std::memcmp(abBase, frame.bytes.data(), sizeof abBase));
    Record enc;
    HI_VOICE_EncReset(&enc.state, HI_VOICE_MODE_G711A);
    const int16_t anSamples[] = {0, 1000};
    const FrameBuffer expected = Encode(&enc.state, anSamples, 2);
    EXPECT_EQ(0, std::memcmp(expected.bytes.data(), frame.bytes.data(), expected.Size()));

    // Neither type nor length is checked: the frame's length says how many
    // words to exchange, but never more than an HI_VOICE_FRAME holds (240);
    // nothing beyond them is touched.
    const struct {
        uint8_t nType0, nType1, nLength;
        size_t nWords;
    } cases[] = {{0x00, 0x01, 0, 0},     {0x00, 0x00, 3, 3},     {0x00, 0x02, 1, 1},
                 {0x00, 0x01, 240, 240}, {0x00, 0x01, 241, 240}, {0x00, 0x01, 255, 240}};
    for (const auto &c : cases) {
        FrameBuffer raw;
        for (size_t i = 0; i < raw.bytes.size(); ++i) raw.bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        raw.bytes[0] = c.nType0;
        raw.bytes[1] = c.nType1;
        raw.bytes[2] = c.nLength;
        raw.bytes[3] = 0x00;
        std::vector<uint8_t> want = raw.bytes;
        for (size_t w = 0; w < c.nWords; ++w) std::swap(want[4 + 2 * w], want[5 + 2 * w]);
        EXPECT_EQ(HI_VOICE_OK, HI_VOICE_TransCodeFrame(record.Get(), raw.Get()));
        EXPECT_EQ(want, raw.bytes) << "length " << int{c.nLength};
    }
}

// Frames of modes 65 and 66 become exactly the frames of modes 1 and 2 for
// the same samples, and the exchange undoes itself.
TEST(TransCode, G711LayoutsMatchBaseModes)
{
    const std::vector<int16_t> signal = SpeechLike(160, 11);
    const struct {
        int16_t nTrans, nDevice, nBase;
    } cases[] = {{97, 65, 1}, {98, 66, 2}};
    for (const auto &c : cases) {
        Record device, base;
        HI_VOICE_EncReset(&device.state, c.nDevice);
        HI_VOICE_EncReset(&base.state, c.nBase);
        FrameBuffer frame = Encode(&device.state, signal.data(), 160);
        const FrameBuffer original = frame;
        const FrameBuffer expected = Encode(&base.state, signal.data(), 160);
        TransRecord record;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_TransCodeReset(record.Get(), c.nTrans));
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_TransCodeFrame(record.Get(), frame.Get()));
        EXPECT_EQ(expected.bytes, frame.bytes) << "mode " << c.nTrans;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_TransCodeFrame(record.Get(), frame.Get()));
        EXPECT_EQ(original.bytes, frame.bytes) << "mode " << c.nTrans;
    }
}

// A stream of device frames goes through one record: each output frame is
// what a separate decoder and encoder of the two modes make of it, and the
// record's halves carry the same states as those.
TEST(TransCode, DecodeThenEncodeFollowsSeparateCoders)
{
    const struct {
        int16_t nTrans, nDevice, nBase, nCount;
        int nLengthIn, nLengthOut, nSamplesOut;
    } cases[] = {
        {99, 67, 3, 4, 1, 3, 4},          // the frame grows from 6 to 10 bytes
        {99, 67, 3, 480, 120, 122, 480},  // the largest: 244 bytes in, 248 out
        {100, 68, 4, 160, 20, 20, 160},
        {100, 68, 4, 480, 60, 60, 480},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.nTrans << ", " << c.nCount << " samples");
        const std::vector<int16_t> signal = SpeechLike(size_t(c.nCount) * 12, 5);
        Record source, refDec, refEnc;
        HI_VOICE_EncReset(&source.state, c.nDevice);
        HI_VOICE_DecReset(&refDec.state, c.nDevice);
        HI_VOICE_EncReset(&refEnc.state, c.nBase);
        TransRecord record;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_TransCodeReset(record.Get(), c.nTrans));

        for (size_t n = 0; n < 12; ++n) {
            FrameBuffer frame = Encode(&source.state, &signal[n * c.nCount], c.nCount);
            ASSERT_EQ(c.nLengthIn, frame.bytes[2]);

            int16_t anSamples[HI_VOICE_MAX_SAMPLES + 1];
            int16_t nDecoded = 0;
            ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecodeFrame(&refDec.state, frame.Get(), anSamples, &nDecoded));
            const FrameBuffer expected = Encode(&refEnc.state, anSamples, nDecoded);

            ASSERT_EQ(HI_VOICE_OK, HI_VOICE_TransCodeFrame(record.Get(), frame.Get()));
            ASSERT_EQ(c.nLengthOut, frame.bytes[2]) << "frame " << n;
            ASSERT_EQ(expected.bytes, frame.bytes) << "frame " << n;  // sentinel beyond the frame included
            ASSERT_TRUE(SamePrefix(&refDec.state, record.Decoder())) << "frame " << n;
            ASSERT_TRUE(SamePrefix(&refEnc.state, record.Encoder())) << "frame " << n;

            // The result is a proper frame of the base mode.
            if (n == 0) {
                Record baseDec;
                HI_VOICE_DecReset(&baseDec.state, c.nBase);
                int16_t nCount = 0;
                EXPECT_EQ(HI_VOICE_OK, HI_VOICE_DecodeFrame(&baseDec.state, frame.Get(), anSamples, &nCount));
                EXPECT_EQ(c.nSamplesOut, nCount);
            }
        }
    }
}

// A frame the inner decoder refuses is left as it was, the record does not
// move, and the call still succeeds.
TEST(TransCode, RefusedFramesStayUnchanged)
{
    const struct {
        int16_t nTrans;
        uint8_t nType1, nLength;
    } cases[] = {
        {99, 0x01, 121},                   // longer than a mode-67 frame may be
        {99, 0x02, 20},                    // not a voice frame
        {99, 0x01, 0},   {100, 0x01, 15},  // not a multiple of 80 samples
        {100, 0x02, 20},
    };
    for (const auto &c : cases) {
        TransRecord record;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_TransCodeReset(record.Get(), c.nTrans));
        FrameBuffer frame;
        for (size_t i = 4; i < frame.bytes.size(); ++i) frame.bytes[i] = static_cast<uint8_t>(i * 13);
        frame.bytes[0] = 0x00;
        frame.bytes[1] = c.nType1;
        frame.bytes[2] = c.nLength;
        frame.bytes[3] = 0x00;
        const std::vector<uint8_t> before = frame.bytes;
        const std::vector<uint8_t> stateBefore = record.Copy();
        EXPECT_EQ(HI_VOICE_OK, HI_VOICE_TransCodeFrame(record.Get(), frame.Get()));
        EXPECT_EQ(before, frame.bytes) << "mode " << c.nTrans << " length " << int{c.nLength};
        EXPECT_EQ(stateBefore, record.Copy()) << "mode " << c.nTrans << " length " << int{c.nLength};
    }
}

}  // namespace
