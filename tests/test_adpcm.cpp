// IMA ADPCM in modes 3, 35 and 67: frame layouts, state carried or restored
// between frames, the step index of received headers, and saturation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hi_voice.h"
#include "wavbuilder.h"

namespace {

struct Coder {
    HI_VOICE_STATE enc;
    HI_VOICE_STATE dec;
    explicit Coder(int16_t nMode)
    {
        std::memset(&enc, 0xC3, sizeof enc);
        std::memset(&dec, 0x3C, sizeof dec);
        EXPECT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(&enc, nMode));
        EXPECT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&dec, nMode));
    }
};

// Predicted value and step index of a record.
struct Predictor {
    int16_t nValue;
    int8_t nStepIndex;
    bool operator==(const Predictor &o) const { return nValue == o.nValue && nStepIndex == o.nStepIndex; }
};

Predictor PredictorOf(const HI_VOICE_STATE &state)
{
    Predictor p;
    std::memcpy(&p.nValue, state.au8Data + 2, sizeof p.nValue);
    std::memcpy(&p.nStepIndex, state.au8Data + 4, sizeof p.nStepIndex);
    return p;
}

std::vector<uint8_t> Encode(HI_VOICE_STATE &state, const int16_t *pSamples, int nCount)
{
    HI_VOICE_FRAME frame;
    std::memset(&frame, 0xEE, sizeof frame);
    EXPECT_EQ(HI_VOICE_OK, HI_VOICE_EncodeFrame(&state, pSamples, &frame, static_cast<int16_t>(nCount)));
    return std::vector<uint8_t>(frame.au8Data, frame.au8Data + 4 + 2 * frame.au8Data[2]);
}

std::vector<int16_t> Decode(HI_VOICE_STATE &state, const std::vector<uint8_t> &bytes)
{
    HI_VOICE_FRAME frame;
    std::memset(&frame, 0, sizeof frame);
    std::memcpy(frame.au8Data, bytes.data(), bytes.size());
    int16_t samples[481];
    int16_t nCount = -1;
    EXPECT_EQ(HI_VOICE_OK, HI_VOICE_DecodeFrame(&state, &frame, samples, &nCount));
    return std::vector<int16_t>(samples, samples + (nCount > 0 ? nCount : 0));
}

// Frames worked out by hand from the coding rules: zeros keep the reset
// state; 100, 100, 100, 100 from reset give the codes 7, 7, 7, 8 and the
// reconstruction 11, 41, 104, 95, with the step index ending at 23.
TEST(AdpcmFrames, HandWorkedFrames)
{
    struct Case {
        int16_t nMode;
        std::vector<int16_t> input;
        std::vector<uint8_t> frame;
        std::vector<int16_t> decoded;
        Predictor after;
    };
    const std::vector<int16_t> zeros(8, 0);
    const Case cases[] = {
        {3, zeros, {0x00, 0x01, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, std::vector<int16_t>(8, 0), {0, 0}},
        {35, zeros, {0x00, 0x01, 0x03, 0x00, 0, 0, 0, 0, 0, 0}, std::vector<int16_t>(5, 0), {0, 0}},
        {67, zeros, {0x00, 0x01, 0x02, 0x00, 0, 0, 0, 0}, std::vector<int16_t>(8, 0), {0, 0}},
        {3, {100, 100, 100, 100}, {0x00, 0x01, 0x03, 0x00, 0, 0, 0, 0, 0x77, 0x78}, {11, 41, 104, 95}, {95, 23}},
        {35, {0, 100, 100, 100, 100}, {0x00, 0x01, 0x03, 0x00, 0, 0, 0, 0, 0x77, 0x87}, {0, 11, 41, 104, 95}, {95, 23}},
        {67, {100, 100, 100, 100}, {0x00, 0x01, 0x01, 0x00, 0x77, 0x78}, {11, 41, 104, 95}, {95, 23}},
    };
    for (const Case &c : cases) {
        Coder coder(c.nMode);
        EXPECT_EQ(c.frame, Encode(coder.enc, c.input.data(), static_cast<int>(c.input.size()))) << "mode " << c.nMode;
        EXPECT_EQ(c.after, PredictorOf(coder.enc)) << "mode " << c.nMode;
        EXPECT_EQ(c.decoded, Decode(coder.dec, c.frame)) << "mode " << c.nMode;
        EXPECT_EQ(c.after, PredictorOf(coder.dec)) << "mode " << c.nMode;
    }
}

// The send path's chunk: 321 samples, 168 bytes, all of them back, the
// first exact and the decoder left where the encoder is.
TEST(AdpcmFrames, Mode35ChunkOf321Samples)
{
    const std::vector<int16_t> input = SpeechLike(321 * 20, 2);
    Coder coder(HI_VOICE_MODE_IMA);
    double dSignal = 0, dError = 0;
    for (size_t k = 0; k < 20; ++k) {
        const int16_t *pChunk = input.data() + 321 * k;
        const std::vector<uint8_t> frame = Encode(coder.enc, pChunk, 321);
        ASSERT_EQ(168u, frame.size());
        EXPECT_EQ(82, frame[2]);
        const std::vector<int16_t> decoded = Decode(coder.dec, frame);
        ASSERT_EQ(321u, decoded.size());
        EXPECT_EQ(pChunk[0], decoded[0]);
        EXPECT_EQ(PredictorOf(coder.enc), PredictorOf(coder.dec));
        for (size_t i = 0; i < decoded.size(); ++i) {
            dSignal += double(pChunk[i]) * pChunk[i];
            dError += double(pChunk[i] - decoded[i]) * (pChunk[i] - decoded[i]);
        }
    }
    // IMA ADPCM keeps speech-like input well above 15 dB signal to noise.
    EXPECT_GT(dSignal, 30 * dError);
}

// Header-only frames: one sample in mode 35; one to three samples in mode 3,
// which decode to nothing but still set the decoder's state.
TEST(AdpcmFrames, HeaderOnlyFrames)
{
    const int16_t input[3] = {-1234, 500, 600};
    {
        Coder coder(HI_VOICE_MODE_IMA);
        const std::vector<uint8_t> frame = Encode(coder.enc, input, 1);
        EXPECT_EQ((std::vector<uint8_t>{0x00, 0x01, 0x02, 0x00, 0x2E, 0xFB, 0x00, 0x00}), frame);
        EXPECT_EQ(std::vector<int16_t>{-1234}, Decode(coder.dec, frame));
    }
    for (int n = 1; n <= 3; ++n) {
        Coder coder(HI_VOICE_MODE_DVI4);
        const std::vector<int16_t> warmup = SpeechLike(160, 9);
        Encode(coder.enc, warmup.data(), 160);  // moves the encoder off its reset state
        const Predictor before = PredictorOf(coder.enc);
        const std::vector<uint8_t> frame = Encode(coder.enc, input, n);
        ASSERT_EQ(8u, frame.size());
        EXPECT_TRUE(Decode(coder.dec, frame).empty());
        EXPECT_EQ(before, PredictorOf(coder.dec)) << n;
    }
}

// Frames with a header decode alike every time; mode 67 moves on.
TEST(AdpcmFrames, DecodingTheSameFrameTwice)
{
    const std::vector<int16_t> input = SpeechLike(320, 4);
    for (int16_t nMode : {3, 35, 67}) {
        Coder coder(nMode);
        const std::vector<uint8_t> frame = Encode(coder.enc, input.data(), 320);
        const std::vector<int16_t> first = Decode(coder.dec, frame);
        const std::vector<int16_t> second = Decode(coder.dec, frame);
        if (nMode == HI_VOICE_MODE_DVI4_STREAM) {
            EXPECT_NE(first, second);
        } else {
            EXPECT_EQ(first, second) << "mode " << nMode;
        }
    }
}

// Mode 67 carries the predictor from frame to frame on both sides: its codes
// are those of mode 3, whose headers record where the encoder stood, and the
// decoder keeps in step while every count is a multiple of 4.
TEST(AdpcmStream, StateCarriedAcrossFrames)
{
    const std::vector<int16_t> input = SpeechLike(16 * 300, 6);
    Coder stream(HI_VOICE_MODE_DVI4_STREAM);
    Coder block(HI_VOICE_MODE_DVI4);
    size_t nAt = 0;
    for (int nCount : {80, 240, 4, 480, 160, 320, 8, 400, 12, 96}) {
        const std::vector<uint8_t> s = Encode(stream.enc, input.data() + nAt, nCount);
        const std::vector<uint8_t> b = Encode(block.enc, input.data() + nAt, nCount);
        ASSERT_EQ(std::vector<uint8_t>(b.begin() + 8, b.end()), std::vector<uint8_t>(s.begin() + 4, s.end()));
        EXPECT_EQ(Decode(block.dec, b), Decode(stream.dec, s));
        EXPECT_EQ(PredictorOf(stream.enc), PredictorOf(stream.dec));
        nAt += static_cast<size_t>(nCount);
    }
}

TEST(AdpcmStream, CountNotAMultipleOf4LeavesTheDecoderBehind)
{
    const std::vector<int16_t> input = SpeechLike(200, 8);
    Coder coder(HI_VOICE_MODE_DVI4_STREAM);
    const std::vector<uint8_t> frame = Encode(coder.enc, input.data() + 100, 42);
    EXPECT_EQ(10, frame[2]);  // 10 words carry 40 of the 42 codes
    Decode(coder.dec, frame);
    EXPECT_FALSE(PredictorOf(coder.enc) == PredictorOf(coder.dec));
}

// The header's step index is a signed byte brought into 0..88: a frame with
// an index beyond the table decodes as with the nearest end of it, and the
// high byte of the header word plays no part.
TEST(AdpcmHeader, StepIndexClamped)
{
    const std::vector<int16_t> input = SpeechLike(161, 12);
    struct Case {
        uint8_t u8Index, u8HighByte, u8Expected;
    };
    const Case cases[] = {
        {88, 0, 88}, {89, 0, 88}, {0x7F, 0, 88}, {0x80, 0, 0}, {0xFF, 0, 0}, {40, 0xAB, 40}, {0xC8, 0x01, 0},
    };
    for (int16_t nMode : {3, 35}) {
        Coder coder(nMode);
        const std::vector<uint8_t> frame = Encode(coder.enc, input.data(), 161);
        for (const Case &c : cases) {
            std::vector<uint8_t> odd = frame, clean = frame;
            odd[6] = c.u8Index;
            odd[7] = c.u8HighByte;
            clean[6] = c.u8Expected;
            HI_VOICE_STATE ref = coder.dec;
            const std::vector<int16_t> expected = Decode(ref, clean);
            const std::vector<int16_t> got = Decode(coder.dec, odd);
            EXPECT_EQ(expected, got) << "mode " << nMode << " index " << int{c.u8Index};
            EXPECT_EQ(PredictorOf(ref), PredictorOf(coder.dec));
            EXPECT_GE(PredictorOf(coder.dec).nStepIndex, 0);
            EXPECT_LE(PredictorOf(coder.dec).nStepIndex, 88);
        }
    }
}

// Full-scale input saturates the predictor instead of wrapping it: a run at
// either limit never crosses zero, and alternating limits keep the step
// index at the top of the table.
TEST(AdpcmSaturation, FullScaleInput)
{
    struct Case {
        int16_t nHigh, nLow;
    };
    for (const Case c : {Case{32767, 32767}, Case{-32768, -32768}, Case{32767, -32768}}) {
        std::vector<int16_t> input(480);
        for (size_t i = 0; i < input.size(); ++i) input[i] = (i % 2) ? c.nLow : c.nHigh;
        for (int16_t nMode : {3, 35, 67}) {
            Coder coder(nMode);
            for (int k = 0; k < 4; ++k) {
                const std::vector<int16_t> decoded = Decode(coder.dec, Encode(coder.enc, input.data(), 480));
                const Predictor p = PredictorOf(coder.enc);
                ASSERT_GE(p.nStepIndex, 0);
                ASSERT_LE(p.nStepIndex, 88);
                for (size_t i = 0; i < decoded.size(); ++i) {
                    if (c.nHigh == c.nLow) {
                        ASSERT_TRUE(c.nHigh > 0 ? decoded[i] >= 0 : decoded[i] <= 0) << "mode " << nMode << " " << i;
                    }
                }
                if (c.nHigh == c.nLow) {
                    EXPECT_EQ(c.nHigh, decoded.back()) << "mode " << nMode;
                } else if (k > 0) {
                    EXPECT_EQ(88, p.nStepIndex) << "mode " << nMode;
                }
            }
        }
    }
}

}  // namespace
