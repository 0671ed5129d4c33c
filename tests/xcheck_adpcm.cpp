// IMA ADPCM against spandsp, an independent implementation. Mode 35 is
// spandsp's IMA4 block (chunk size 0: first sample, step index, codes with
// the earlier sample in the low nibble); mode 3 is its DVI4 block except that
// the predicted value is stored little-endian; mode 67 is DVI4 without
// headers (non-zero chunk size), the predictor carried across calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <spandsp.h>

#include "hi_voice.h"
#include "wavbuilder.h"

namespace {

// Speech-like audio, then full-scale noise, a full-scale square wave and
// silence, so that the step index runs through its whole range and the
// predictor saturates.
std::vector<int16_t> TestSignal()
{
    std::vector<int16_t> s = SpeechLike(160000, 21);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> noise(-32768, 32767);
    for (int i = 0; i < 20000; ++i) s.push_back(static_cast<int16_t>(noise(rng)));
    for (int i = 0; i < 20000; ++i) s.push_back((i / 40) % 2 ? 32767 : -32768);
    s.insert(s.end(), 10000, 0);
    const std::vector<int16_t> tail = SpeechLike(40000, 22);
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
}

struct Spandsp {
    ima_adpcm_state_t *pState;
    Spandsp(int nVariant, int nChunk) : pState(ima_adpcm_init(nullptr, nVariant, nChunk)) {}
    ~Spandsp() { ima_adpcm_free(pState); }
    Spandsp(const Spandsp &) = delete;
    Spandsp &operator=(const Spandsp &) = delete;
};

struct Tally {
    long nBytes = 0, nBytesSame = 0, nSamples = 0, nSamplesSame = 0, nFrames = 0;
    void Bytes(const uint8_t *a, const uint8_t *b, int n)
    {
        for (int i = 0; i < n; ++i) nBytesSame += a[i] == b[i];
        nBytes += n;
    }
    void Samples(const int16_t *a, const int16_t *b, int n)
    {
        for (int i = 0; i < n; ++i) nSamplesSame += a[i] == b[i];
        nSamples += n;
    }
    void Print(const char *szWhat) const
    {
        std::printf("%s: %ld frames, %ld of %ld bytes identical, %ld of %ld decoded samples identical\n", szWhat,
                    nFrames, nBytesSame, nBytes, nSamplesSame, nSamples);
    }
    bool AllSame() const { return nBytes == nBytesSame && nSamples == nSamplesSame && nFrames > 0; }
};

// Counts that step through the frame sizes 1 to 481, as pick allows them.
template <typename Pick>
std::vector<int> Counts(size_t nTotal, Pick pick)
{
    std::vector<int> v;
    size_t nSum = 0;
    for (int n = 1; nSum < nTotal; n = n % 481 + 1) {
        const int nCount = pick(n);
        if (nCount < 1) continue;
        if (nSum + static_cast<size_t>(nCount) > nTotal) break;
        v.push_back(nCount);
        nSum += static_cast<size_t>(nCount);
    }
    return v;
}

TEST(XcheckAdpcm, Mode35IsTheIma4Block)
{
    const std::vector<int16_t> signal = TestSignal();
    HI_VOICE_STATE enc, dec;
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(&enc, HI_VOICE_MODE_IMA));
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&dec, HI_VOICE_MODE_IMA));
    Spandsp ref(IMA_ADPCM_IMA4, 0), refDec(IMA_ADPCM_IMA4, 0);
    Tally chunks, mixed;
    // First the send path's chunks of 321 samples, then odd counts of every size.
    std::vector<int> counts(signal.size() / 2 / 321, 321);
    const std::vector<int> odd = Counts(signal.size() / 2, [](int n) { return n | 1; });
    counts.insert(counts.end(), odd.begin(), odd.end());
    size_t nAt = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
        const int n = counts[k];
        Tally &t = n == 321 && k < signal.size() / 2 / 321 ? chunks : mixed;
        HI_VOICE_FRAME frame;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncodeFrame(&enc, signal.data() + nAt, &frame, static_cast<int16_t>(n)));
        uint8_t au8Ref[4 + 481];
        const int nRefBytes = ima_adpcm_encode(ref.pState, au8Ref, signal.data() + nAt, n);
        const int nOurBytes = 2 * frame.au8Data[2];
        ASSERT_EQ(4 + (n - 1) / 2, nRefBytes);
        // The frame carries whole words of codes; spandsp's block has them all.
        t.Bytes(frame.au8Data + 4, au8Ref, nOurBytes);
        if (frame.au8Data[2] >= 2) {
            int16_t ours[481], theirs[481 + 2];
            int16_t nOurs = 0;
            ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecodeFrame(&dec, &frame, ours, &nOurs));
            const int nTheirs = ima_adpcm_decode(refDec.pState, theirs, frame.au8Data + 4, nOurBytes);
            ASSERT_EQ(nOurs, nTheirs);
            t.Samples(ours, theirs, nOurs);
        }
        ++t.nFrames;
        nAt += static_cast<size_t>(n);
    }
    chunks.Print("mode 35 / IMA4, 321-sample chunks");
    mixed.Print("mode 35 / IMA4, odd counts 1 to 481 (carried part)");
    EXPECT_TRUE(chunks.AllSame());
    EXPECT_TRUE(mixed.AllSame());
}

TEST(XcheckAdpcm, Mode3IsTheDvi4BlockWithALittleEndianPredictor)
{
    const std::vector<int16_t> signal = TestSignal();
    HI_VOICE_STATE enc, dec;
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(&enc, HI_VOICE_MODE_DVI4));
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&dec, HI_VOICE_MODE_DVI4));
    Spandsp ref(IMA_ADPCM_DVI4, 0), refDec(IMA_ADPCM_DVI4, 0);
    Tally t;
    // spandsp packs across calls, so only even counts keep its bytes aligned.
    size_t nAt = 0;
    for (int n : Counts(signal.size(), [](int n) { return n & ~1; })) {
        HI_VOICE_FRAME frame;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncodeFrame(&enc, signal.data() + nAt, &frame, static_cast<int16_t>(n)));
        uint8_t au8Ref[4 + 481];
        ASSERT_EQ(4 + n / 2, ima_adpcm_encode(ref.pState, au8Ref, signal.data() + nAt, n));
        // The header in spandsp's order: predicted value big-endian.
        uint8_t au8Ours[4 + 481];
        const int nOurBytes = 2 * frame.au8Data[2];
        std::memcpy(au8Ours, frame.au8Data + 4, static_cast<size_t>(nOurBytes));
        std::swap(au8Ours[0], au8Ours[1]);
        t.Bytes(au8Ours, au8Ref, nOurBytes);
        int16_t ours[481], theirs[481];
        int16_t nOurs = 0;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecodeFrame(&dec, &frame, ours, &nOurs));
        ASSERT_EQ(nOurs, ima_adpcm_decode(refDec.pState, theirs, au8Ours, nOurBytes));
        t.Samples(ours, theirs, nOurs);
        ++t.nFrames;
        nAt += static_cast<size_t>(n);
    }
    t.Print("mode 3 / DVI4, even counts 2 to 480 (carried part, predictor byte-swapped)");
    EXPECT_TRUE(t.AllSame());
}

TEST(XcheckAdpcm, Mode67IsHeaderlessDvi4)
{
    const std::vector<int16_t> signal = TestSignal();
    HI_VOICE_STATE enc, dec;
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(&enc, HI_VOICE_MODE_DVI4_STREAM));
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&dec, HI_VOICE_MODE_DVI4_STREAM));
    Spandsp ref(IMA_ADPCM_DVI4, 1), refDec(IMA_ADPCM_DVI4, 1);
    Tally t;
    // Multiples of 4: every coded sample is carried and both decoders keep in step.
    size_t nAt = 0;
    for (int n : Counts(signal.size(), [](int n) { return n & ~3; })) {
        HI_VOICE_FRAME frame;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncodeFrame(&enc, signal.data() + nAt, &frame, static_cast<int16_t>(n)));
        uint8_t au8Ref[481];
        ASSERT_EQ(n / 2, ima_adpcm_encode(ref.pState, au8Ref, signal.data() + nAt, n));
        ASSERT_EQ(n / 2, 2 * frame.au8Data[2]);
        t.Bytes(frame.au8Data + 4, au8Ref, n / 2);
        int16_t ours[481], theirs[481];
        int16_t nOurs = 0;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecodeFrame(&dec, &frame, ours, &nOurs));
        ASSERT_EQ(nOurs, ima_adpcm_decode(refDec.pState, theirs, au8Ref, n / 2));
        t.Samples(ours, theirs, nOurs);
        ++t.nFrames;
        nAt += static_cast<size_t>(n);
    }
    t.Print("mode 67 / DVI4 without headers, counts of multiples of 4");
    EXPECT_TRUE(t.AllSame());
}

// Arbitrary codes, which no encoder of a real signal would send, drive the
// predictor against either limit again and again: the decoders still agree
// sample for sample, frame after frame, in both nibble orders.
TEST(XcheckAdpcm, ArbitraryCodesDecodeAsSpandspDecodesThem)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> words(0, 120);  // of codes, which either frame may carry
    // Mostly large magnitudes, so that the sum leaves the range often.
    auto codeByte = [&]() { return static_cast<uint8_t>(byte(rng) | (byte(rng) & 0x44)); };
    for (int16_t nMode : {HI_VOICE_MODE_IMA, HI_VOICE_MODE_DVI4_STREAM}) {
        const bool bBlock = nMode == HI_VOICE_MODE_IMA;
        HI_VOICE_STATE dec;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&dec, nMode));
        Spandsp refDec(bBlock ? IMA_ADPCM_IMA4 : IMA_ADPCM_DVI4, bBlock ? 0 : 1);
        Tally t;
        for (int k = 0; k < 2000; ++k) {
            const int nWords = bBlock ? words(rng) + 2 : std::max(words(rng), 1);
            HI_VOICE_FRAME frame;
            frame.au8Data[0] = 0x00;
            frame.au8Data[1] = 0x01;
            frame.au8Data[2] = static_cast<uint8_t>(nWords);
            frame.au8Data[3] = 0x00;
            for (int i = 0; i < 2 * nWords; ++i) frame.au8Data[4 + i] = codeByte();
            if (bBlock) {
                frame.au8Data[6] = static_cast<uint8_t>(byte(rng) % 89);  // spandsp reads the index unchecked
                frame.au8Data[7] = 0;
            }
            int16_t ours[481], theirs[481];
            int16_t nOurs = 0;
            ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecodeFrame(&dec, &frame, ours, &nOurs));
            ASSERT_EQ(nOurs, ima_adpcm_decode(refDec.pState, theirs, frame.au8Data + 4, 2 * nWords));
            t.Samples(ours, theirs, nOurs);
            ++t.nFrames;
        }
        t.Print(bBlock ? "mode 35 / IMA4, arbitrary codes" : "mode 67 / DVI4 without headers, arbitrary codes");
        EXPECT_TRUE(t.AllSame());
    }
}

}  // namespace
