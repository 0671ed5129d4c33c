// G.711 code words, the quantiser against the Recommendation's decision and
// reconstruction values, and the frame layouts of modes 1, 2, 65 and 66.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hi_voice.h"
#include "voice/g711.h"

using namespace vsa;  // the library's own units, tested from inside

namespace {

// One quantisation interval of a law: [nLow, nHigh) decodes to nValue.
struct Interval {
    int nLow, nHigh, nValue;
};

// The Recommendation's segments as (first decision value, step), each with
// 16 intervals whose reconstruction value is the midpoint.
std::vector<Interval> Intervals(const int (*segments)[2], int nSegments)
{
    std::vector<Interval> v;
    for (int s = 0; s < nSegments; ++s) {
        for (int k = 0; k < 16; ++k) {
            const int nLow = segments[s][0] + k * segments[s][1];
            v.push_back({nLow, nLow + segments[s][1], nLow + segments[s][1] / 2});
        }
    }
    return v;
}

// A-law magnitudes on the 13-bit scale: the two lowest segments share step 2.
const int kAlawSegments[8][2] = {{0, 2}, {32, 2}, {64, 4}, {128, 8}, {256, 16}, {512, 32}, {1024, 64}, {2048, 128}};
// mu-law magnitudes on the 14-bit scale: the first interval, around 0, is
// [-1, 1); the last ends at the overload point 8159.
const int kUlawSegments[8][2] = {{-1, 2}, {31, 4}, {95, 8}, {223, 16}, {479, 32}, {991, 64}, {2015, 128}, {4063, 256}};

int FindValue(const std::vector<Interval> &intervals, int nMagnitude)
{
    for (const Interval &iv : intervals) {
        if (nMagnitude >= iv.nLow && nMagnitude < iv.nHigh) {
            return iv.nValue;
        }
    }
    return intervals.back().nValue;  // overload
}

// A-law is a mid-riser: the 13-bit value x / 8 (floored) lies in [d, d') on
// the positive side or [-d', -d) on the negative side.
int ExpectedAlaw(int nSample)
{
    static const std::vector<Interval> intervals = Intervals(kAlawSegments, 8);
    const int v = nSample >> 3;
    return v >= 0 ? 8 * FindValue(intervals, v) : -8 * FindValue(intervals, -v - 1);
}

// mu-law is a mid-tread: the magnitude of the 14-bit value x / 4 (floored)
// is quantised, its sign applied afterwards.
int ExpectedUlaw(int nSample)
{
    static const std::vector<Interval> intervals = Intervals(kUlawSegments, 8);
    const int v = nSample >> 2;
    return v >= 0 ? 4 * FindValue(intervals, v) : -4 * FindValue(intervals, -v);
}

TEST(G711Codes, CodeWordsAndValues)
{
    struct Case {
        int16_t nSample;
        uint8_t u8Alaw, u8Ulaw;
    };
    const Case cases[] = {
        {0, 0xD5, 0xFF}, {-1, 0x55, 0x7E}, {32767, 0xAA, 0x80}, {-32768, 0x2A, 0x00}, {1000, 0xFA, 0xCE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.u8Alaw, G711_AlawFromLinear(c.nSample)) << c.nSample;
        EXPECT_EQ(c.u8Ulaw, G711_UlawFromLinear(c.nSample)) << c.nSample;
    }
    struct Value {
        uint8_t u8Code;
        bool bAlaw;
        int16_t nValue;
    };
    const Value values[] = {
        {0xD5, true, 8},  {0x55, true, -8},  {0xAA, true, 32256},  {0x2A, true, -32256},  {0xFF, false, 0},
        {0x7F, false, 0}, {0x7E, false, -8}, {0x80, false, 32124}, {0x00, false, -32124},
    };
    for (const Value &v : values) {
        EXPECT_EQ(v.nValue, v.bAlaw ? G711_AlawToLinear(v.u8Code) : G711_UlawToLinear(v.u8Code))
            << std::hex << int{v.u8Code};
    }
}

// Every 16-bit value decodes back to the reconstruction value of its
// quantisation interval.
TEST(G711Codes, EverySampleDecodesToItsIntervalValue)
{
    for (int x = -32768; x <= 32767; ++x) {
        const int16_t nSample = static_cast<int16_t>(x);
        ASSERT_EQ(ExpectedAlaw(x), G711_AlawToLinear(G711_AlawFromLinear(nSample))) << x;
        ASSERT_EQ(ExpectedUlaw(x), G711_UlawToLinear(G711_UlawFromLinear(nSample))) << x;
    }
}

// Code word to value and back is the identity, but for mu-law's negative zero.
TEST(G711Codes, EveryCodeWordSurvivesExpansionAndCompression)
{
    for (int c = 0; c < 256; ++c) {
        const uint8_t u8Code = static_cast<uint8_t>(c);
        EXPECT_EQ(u8Code, G711_AlawFromLinear(G711_AlawToLinear(u8Code))) << c;
        EXPECT_EQ(c == 0x7F ? 0xFF : c, G711_UlawFromLinear(G711_UlawToLinear(u8Code))) << c;
    }
}

struct LayoutCase {
    int16_t nMode;
    uint8_t au8Payload[2];
};

TEST(G711Frames, PayloadByteOrderOfEachMode)
{
    const int16_t samples[2] = {0, 1000};
    const LayoutCase cases[] = {
        {HI_VOICE_MODE_G711A, {0xD5, 0xFA}},
        {HI_VOICE_MODE_G711A_SWAP, {0xFA, 0xD5}},
        {HI_VOICE_MODE_G711U, {0xFF, 0xCE}},
        {HI_VOICE_MODE_G711U_SWAP, {0xCE, 0xFF}},
    };
    for (const LayoutCase &c : cases) {
        HI_VOICE_STATE state;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(&state, c.nMode));
        HI_VOICE_FRAME frame;
        std::memset(&frame, 0xEE, sizeof frame);
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncodeFrame(&state, samples, &frame, 2));
        const uint8_t au8Expected[7] = {0x00, 0x01, 0x01, 0x00, c.au8Payload[0], c.au8Payload[1], 0xEE};
        EXPECT_EQ(0, std::memcmp(au8Expected, frame.au8Data, sizeof au8Expected)) << "mode " << c.nMode;
    }
}

// A frame of 480 samples in each mode decodes to the expansion of each
// sample's code word, in sample order; decoding twice gives the same samples
// and leaves the frame as it was.
TEST(G711Frames, RoundTripOfAFullFrame)
{
    std::vector<int16_t> input(481);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<int16_t>((static_cast<int>(i) * 7919 * 13) % 65536 - 32768);
    }
    for (int16_t nMode : {1, 2, 65, 66}) {
        const bool bAlaw = nMode == 1 || nMode == 65;
        HI_VOICE_STATE enc, dec;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(&enc, nMode));
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&dec, nMode));
        HI_VOICE_FRAME frame;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncodeFrame(&enc, input.data(), &frame, 481));
        ASSERT_EQ(240, frame.au8Data[2]);  // the 481st sample is not carried
        const HI_VOICE_FRAME copy = frame;
        int16_t first[481], second[481];
        int16_t nFirst = 0, nSecond = 0;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecodeFrame(&dec, &frame, first, &nFirst));
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecodeFrame(&dec, &frame, second, &nSecond));
        ASSERT_EQ(480, nFirst);
        ASSERT_EQ(480, nSecond);
        EXPECT_EQ(0, std::memcmp(&copy, &frame, sizeof frame));
        EXPECT_EQ(0, std::memcmp(first, second, sizeof first[0] * 480));
        for (int i = 0; i < 480; ++i) {
            const int16_t nExpected = bAlaw ? G711_AlawToLinear(G711_AlawFromLinear(input[i]))
                                            : G711_UlawToLinear(G711_UlawFromLinear(input[i]));
            ASSERT_EQ(nExpected, first[i]) << "mode " << nMode << " sample " << i;
        }
    }
}

}  // namespace
