// The mode-68 16 kbit/s ADPCM coder, driven directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hi_voice.h"
#include "voice/mode68.h"
#include "wavbuilder.h"

using namespace vsa;  // the library's own units, tested from inside

namespace {

constexpr double kPi = 3.14159265358979323846;

Mode68State ResetState()
{
    Mode68State s;
    std::memset(&s, 0x5A, sizeof s);
    s.mode = 68;
    Mode68_Reset(&s);
    return s;
}

void Fill(int16_t (&anField)[6], int16_t nValue)
{
    std::fill(std::begin(anField), std::end(anField), nValue);
}

int OrOf(const int16_t (&anField)[6])
{
    int nBits = 0;
    for (int16_t n : anField) nBits |= n;
    return nBits;
}

// Field-by-field comparison, so that a failure names the field.
void ExpectState(const Mode68State &expected, const Mode68State &actual)
{
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(expected.SR[k], actual.SR[k]) << "SR" << k + 1;
        EXPECT_EQ(expected.A[k], actual.A[k]) << "A" << k + 1;
        EXPECT_EQ(expected.PK[k], actual.PK[k]) << "PK" << k + 1;
    }
    for (int n = 1; n <= 6; ++n) {
        EXPECT_EQ(expected.B[n - 1], actual.B[n - 1]) << "B" << n;
        EXPECT_EQ(Mode68_Dq(expected, n), Mode68_Dq(actual, n)) << "DQ" << n;
    }
    EXPECT_EQ(expected.DMS, actual.DMS);
    EXPECT_EQ(expected.DML, actual.DML);
    EXPECT_EQ(expected.AP, actual.AP);
    EXPECT_EQ(expected.YU, actual.YU);
    EXPECT_EQ(expected.TD, actual.TD);
    EXPECT_EQ(expected.YL, actual.YL);
}

// Coder states without the mode word, byte for byte.
bool SameCoderState(Mode68State a, Mode68State b)
{
    a.mode = b.mode = 0;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::vector<uint8_t> FrameBuffer()
{
    return std::vector<uint8_t>(484, 0xCC);
}

TEST(Mode68, ResetSetsStartValuesAndKeepsMode)
{
    const Mode68State s = ResetState();
    EXPECT_EQ(68, s.mode);
    Mode68State expected{};
    expected.SR[0] = expected.SR[1] = 16;
    Fill(expected.DQ, 32);
    expected.YU = 544;
    expected.YL = 34816;
    ExpectState(expected, s);
}

TEST(Mode68, SingleCodesFromResetDecode)
{
    const struct {
        int32_t nCode;
        int16_t nSample;
    } cases[] = {{0, 3}, {1, 15}, {2, -15}, {3, -3}};
    for (const auto &c : cases) {
        Mode68State s = ResetState();
        EXPECT_EQ(c.nSample, Mode68_DecodeCode(&s, c.nCode)) << "code " << c.nCode;
    }
}

TEST(Mode68, SamplesFromResetEncode)
{
    // From reset the estimate is 0 and the step boundary lies between 8 and 9.
    const struct {
        int16_t nSample;
        int32_t nCode;
    } cases[] = {{0, 0}, {8, 0}, {9, 1}, {-8, 3}, {-9, 2}, {32767, 1}, {-32768, 2}, {-1, 3}};
    for (const auto &c : cases) {
        Mode68State s = ResetState();
        EXPECT_EQ(c.nCode, Mode68_EncodeSample(&s, c.nSample)) << "sample " << c.nSample;
    }
}

// Two codes from reset, every adaptation worked out by hand.
TEST(Mode68, StateAfterTwoCodesFromReset)
{
    Mode68State s = ResetState();
    EXPECT_EQ(15, Mode68_DecodeCode(&s, 1));
    Mode68State first{};
    first.SR[0] = 7;
    first.SR[1] = 16;
    first.A[0] = 192;
    first.A[1] = 128;
    Fill(first.B, 64);
    Fill(first.DQ, 32);
    Mode68_Dq(first, 1) = 15;
    first.DMS = 112;
    first.DML = 112;
    first.AP = 32;
    first.YU = 966;
    first.PK[0] = 15;
    first.YL = 35238;
    ExpectState(first, s);

    EXPECT_EQ(-15, Mode68_DecodeCode(&s, 2));
    Mode68State second{};
    second.SR[0] = -8;
    second.SR[1] = 7;
    second.A[0] = 0;
    second.A[1] = 5;
    Fill(second.DQ, 32);
    Mode68_Dq(second, 2) = 15;
    Mode68_Dq(second, 1) = -16;
    second.DMS = 220;
    second.DML = 223;
    second.AP = 62;
    second.YU = 1022;
    second.PK[0] = -15;
    second.PK[1] = 15;
    second.YL = 35710;
    ExpectState(second, s);

    EXPECT_EQ(-4, Mode68_DecodeCode(&s, 3));
    Mode68State third{};
    third.SR[0] = -2;
    third.SR[1] = -8;
    third.A[0] = 192;
    third.A[1] = -123;
    Fill(third.B, -64);
    third.B[0] = 64;
    Fill(third.DQ, 32);
    Mode68_Dq(third, 3) = 15;
    Mode68_Dq(third, 2) = -16;
    Mode68_Dq(third, 1) = -4;
    third.DMS = 213;
    third.DML = 221;
    third.AP = 91;
    third.YU = 623;
    third.PK[0] = -4;
    third.PK[1] = -15;
    third.YL = 35776;
    ExpectState(third, s);
}

// The thresholds of the quantizer, the speed control and the tone detector,
// each hit exactly and missed by one.
TEST(Mode68, DecisionThresholds)
{
    // Y = 556, so Y4 = 139: a difference of 9 (DL = 400) lies exactly 261
    // above it and is large.
    const struct {
        int32_t nYL;
        int16_t nSample;
        int32_t nCode;
    } quantizer[] = {{556 * 64, 9, 1}, {556 * 64, -9, 2}, {560 * 64, 9, 0}, {560 * 64, -9, 3}};
    for (const auto &c : quantizer) {
        Mode68State s = ResetState();
        s.YL = c.nYL;
        s.YU = static_cast<int16_t>(c.nYL / 64);
        EXPECT_EQ(c.nCode, Mode68_EncodeSample(&s, c.nSample)) << "YL " << c.nYL << " sample " << c.nSample;
    }

    // The speed control stays at 0 only while the averages agree (4 * DMS
    // within DML / 8 of DML, after this sample: 4260 or 4840 against 3968)
    // and Y is at least 1536.
    const struct {
        int32_t nYL;
        int16_t nDMS, nAP;
    } speed[] = {{1536 * 64, 1100, 0}, {1536 * 64 - 1, 1100, 32}, {1536 * 64, 1250, 32}};
    for (const auto &c : speed) {
        Mode68State s = ResetState();
        s.YL = c.nYL;
        s.YU = 1536;
        s.DMS = c.nDMS;
        s.DML = 4000;
        Mode68_DecodeCode(&s, 0);
        EXPECT_EQ(c.nAP, s.AP) << "YL " << c.nYL << " DMS " << c.nDMS;
    }

    // A negative difference moves A2 down by 128 plus its leakage; the tone
    // flag is set once A2 falls below -11776.
    const struct {
        int16_t nA2, nA2After, nTD;
    } tone[] = {{-11740, -11776, 0}, {-11741, -11777, 1}};
    for (const auto &c : tone) {
        Mode68State s = ResetState();
        s.A[1] = c.nA2;
        Mode68_DecodeCode(&s, 3);
        EXPECT_EQ(c.nA2After, s.A[1]) << "A2 " << c.nA2;
        EXPECT_EQ(c.nTD, s.TD) << "A2 " << c.nA2;
    }
}

// Predictor states whose outputs leave the 16-bit range: the output is
// saturated, SR1 keeps the wrapped half of the unsaturated value, and the
// sign history uses the wrapped DQSEZ.
TEST(Mode68, LargeReconstructionSaturatesAndWraps)
{
    const struct {
        int16_t nA1, nSR1, nB, nBCount;
        int32_t nCode;
        int16_t nOut, nSR1After, nPK1After, nA1After;
    } cases[] = {
        // SE >> 13 = 65534, DQ = 15: SR = 65549, SR >> 1 = 32774 wraps.
        {16384, 32767, 0, 0, 1, 32767, -32762, 15, 15360 + 128},  // A1 at its limit 15360 - A2
        // SE >> 13 = -65536, DQ = -15: SR = -65551, SR >> 1 = -32776 wraps.
        {16384, -32768, 0, 0, 2, -32768, 32760, -15, 15360 - 128},
        // SEZ >> 13 = 4 * 15168: DQSEZ = 60687 wraps to -4849, so the sign
        // history turns negative and A1 moves down; SR = 60687 only saturates.
        {0, 16, 16384, 4, 1, 32767, 30343, -4849, -192},
    };
    for (const auto &c : cases) {
        Mode68State s = ResetState();
        s.A[0] = c.nA1;
        s.SR[0] = c.nSR1;
        s.SR[1] = 0;
        for (int n = 1; n <= c.nBCount; ++n) {
            s.B[n - 1] = c.nB;
            Mode68_Dq(s, n) = 7584;
        }
        EXPECT_EQ(c.nOut, Mode68_DecodeCode(&s, c.nCode)) << "A1 " << c.nA1 << " SR1 " << c.nSR1;
        EXPECT_EQ(c.nSR1After, s.SR[0]);
        EXPECT_EQ(c.nSR1, s.SR[1]);
        EXPECT_EQ(c.nPK1After, s.PK[0]);
        EXPECT_EQ(c.nA1After, s.A[0]);
    }
}

// The extreme square wave of the coder's own encoder drives its decoder into
// saturation at both ends; the encoder and decoder stay in step throughout.
TEST(Mode68, AlternatingExtremesSaturateDecoder)
{
    Mode68State enc = ResetState();
    Mode68State dec = ResetState();
    int nHigh = 0, nLow = 0;
    for (int i = 0; i < 4000; ++i) {
        const int16_t nIn = (i & 1) ? int16_t{-32768} : int16_t{32767};
        const int16_t nOut = Mode68_DecodeCode(&dec, Mode68_EncodeSample(&enc, nIn));
        nHigh += nOut == 32767;
        nLow += nOut == -32768;
        ASSERT_TRUE(SameCoderState(enc, dec)) << "sample " << i;
    }
    EXPECT_GT(nHigh, 0);
    EXPECT_GT(nLow, 0);
}

// Large coefficients from a reset state, one code each, worked by hand. From
// reset Y = 34816 >> 6 = 544, Y4 = 136, so code 0 or 3 gives DQL = 252 and
// |DQ| = (252 * 128) >> 13 = 3; SR1 = SR2 = 16 and DQ1 to DQ6 are 32.
// The leaks are Bk >> 8, A2 >> 7 and A1 >> 8, shifts that round towards
// minus infinity; the hand-worked cases above keep every coefficient below
// 256, where the leaks vanish.
TEST(Mode68, LeaksOfLargeCoefficients)
{
    const struct {
        const char *szCase;
        int16_t nA1, nA2, nB1, nB6;
        int32_t nCode;
        int16_t nOut, nA1After, nA2After, nB1After, nB2After, nB6After;
    } cases[] = {
        // SE = SEZ = 1000 * 32 = 32000, SEZ >> 13 = 3; DQ = 3, so DQSEZ = 6 and
        // SGN = 1; SR = 3 + 3 = 6. U = 4096 - 0, A2 = 4096 >> 5 = 128; A1 =
        // 192; B1 = 1000 - (1000 >> 8 = 3) + 64 = 1061 (DQ and DQ1 both
        // positive); B2 to B6 = 64.
        {"B1 = 1000, code 0", 0, 0, 1000, 0, 0, 6, 192, 128, 1061, 64, 64},
        // SEZ = -32000, SEZ >> 13 = -4; DQSEZ = -1, SGN = -1; SR = -1. A2 =
        // -4096 >> 5 = -128, A1 = -192; B1 = -1000 - (-1000 >> 8 = -4) + 64 = -932.
        {"B1 = -1000, code 0", 0, 0, -1000, 0, 0, -1, -192, -128, -932, 64, 64},
        // SEZ = 1000 * DQ6 = 32000, >> 13 = 3; DQ = -3, so DQSEZ = 0, SGN = 0
        // and the poles stay at 0; SR = 0. DQ is negative against the
        // positive old DQk: Gk = -64, B6 = 1000 - 3 - 64 = 933, B1 to B5 = -64.
        {"B6 = 1000, code 3", 0, 0, 0, 1000, 3, 0, 0, 0, -64, -64, 933},
        // SE = 10000 * SR1 = 160000, >> 13 = 19; SEZ = 0, DQSEZ = 3, SGN = 1;
        // SR = 22. A1C = 8192 (limited), U = 4096 - 8192, A2 = -4096 >> 5 =
        // -128; A1 = 10000 + 192 - (10000 >> 8 = 39) = 10153, within 15360 + 128.
        {"A1 = 10000, code 0", 10000, 0, 0, 0, 0, 22, 10153, -128, 64, 64, 64},
        // SE = -160000, >> 13 = -20; DQSEZ = 3, SGN = 1; SR = -17. A1C = -8192,
        // U = 4096 + 8192, A2 = 12288 >> 5 = 384; A1 = -10000 + 192 -
        // (-10000 >> 8 = -40) = -9768.
        {"A1 = -10000, code 0", -10000, 0, 0, 0, 0, -17, -9768, 384, 64, 64, 64},
        // SE = 10000 * SR2 = 160000, SR = 22 as for A1. A2 = 10000 + 128 -
        // (10000 >> 7 = 78) = 10050; A1 = 192, within 15360 - 10050.
        {"A2 = 10000, code 0", 0, 10000, 0, 0, 0, 22, 192, 10050, 64, 64, 64},
        // SE = -160000, SR = -20 - 3 = -23, DQSEZ = -3, SGN = -1. U = 4096,
        // A2 = -10000 - 128 - (-10000 >> 7 = -79) = -10049; A1 = -192. DQ is
        // negative: Gk = -64.
        {"A2 = -10000, code 3", 0, -10000, 0, 0, 3, -23, -192, -10049, -64, -64, -64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szCase);
        Mode68State s = ResetState();
        s.A[0] = c.nA1;
        s.A[1] = c.nA2;
        s.B[0] = c.nB1;
        s.B[5] = c.nB6;
        EXPECT_EQ(c.nOut, Mode68_DecodeCode(&s, c.nCode));
        EXPECT_EQ(c.nA1After, s.A[0]);
        EXPECT_EQ(c.nA2After, s.A[1]);
        EXPECT_EQ(c.nB1After, s.B[0]);
        for (int n = 2; n <= 5; ++n) EXPECT_EQ(c.nB2After, s.B[n - 1]) << "B" << n;
        EXPECT_EQ(c.nB6After, s.B[5]);
    }
}

// A state that starts a sample with the tone flag set ends it with the
// predictor cleared, whatever the code.
TEST(Mode68, ToneFlagForcesTransition)
{
    for (int32_t nCode = 0; nCode < 4; ++nCode) {
        Mode68State s = ResetState();
        s.TD = 1;
        s.A[0] = -9000;
        s.A[1] = -12000;
        s.B[0] = 300;
        s.B[1] = -200;
        s.B[2] = 100;
        s.B[3] = -50;
        s.B[4] = 25;
        s.B[5] = -10;
        s.AP = 20;
        s.YU = 5120;
        s.YL = 327000;
        Mode68_DecodeCode(&s, nCode);
        EXPECT_EQ(0, s.A[0]) << "code " << nCode;
        EXPECT_EQ(0, s.A[1]);
        EXPECT_EQ(0, OrOf(s.B));
        EXPECT_EQ(0, s.TD);
        EXPECT_EQ(256, s.AP);
    }
}

// Signals that set the tone flag: each time it is set, the next sample
// clears the predictor. Scale factors stay in their ranges throughout.
TEST(Mode68, TonesAndScaleFactorRanges)
{
    int nToneSamples = 0;
    for (double dFreq : {200.0, 1000.0, 3000.0}) {
        Mode68State s = ResetState();
        for (int i = 0; i < 8000; ++i) {
            const bool bTone = s.TD == 1;
            const int16_t nIn = static_cast<int16_t>(std::lrint(8000.0 * std::sin(2.0 * kPi * dFreq * i / 8000.0)));
            Mode68_EncodeSample(&s, nIn);
            if (bTone) {
                ++nToneSamples;
                ASSERT_EQ(0, s.A[0] | s.A[1] | OrOf(s.B) | s.TD) << dFreq << " Hz, " << i;
                ASSERT_EQ(256, s.AP);
            }
            ASSERT_GE(s.YU, 544);
            ASSERT_LE(s.YU, 5120);
            ASSERT_GE(s.YL, 34816);
            ASSERT_LT(s.YL, 330000);
            const int nDqMagnitude = std::abs(Mode68_Dq(s, 1));
            ASSERT_GE(nDqMagnitude, 3);
            ASSERT_LE(nDqMagnitude, 7584);
        }
    }
    EXPECT_GT(nToneSamples, 0);
}

// Encoder and decoder from reset hold the same state after every frame, and
// the decoded signal follows the input.
TEST(Mode68, EncoderAndDecoderStayInStepOverLongSignal)
{
    std::vector<int16_t> signal = SpeechLike(160 * 400, 7);
    for (size_t i = 160 * 100; i < 160 * 110; ++i) signal[i] = (i & 1) ? -32768 : 32767;  // a burst at full scale
    for (size_t i = 160 * 200; i < 160 * 205; ++i) signal[i] = 0;

    Mode68State enc = ResetState();
    Mode68State dec = ResetState();
    std::vector<uint8_t> frame = FrameBuffer();
    int16_t anOut[160];
    double dSignal = 0, dNoise = 0;
    for (size_t nFrame = 0; nFrame < signal.size() / 160; ++nFrame) {
        const int16_t *pIn = &signal[nFrame * 160];
        Mode68_EncodeFrame(&enc, pIn, frame.data(), 160);
        ASSERT_EQ(20, frame[2]);
        Mode68_DecodeFrame(&dec, frame.data(), anOut);
        ASSERT_TRUE(SameCoderState(enc, dec)) << "frame " << nFrame;
        if (nFrame < 100 || nFrame >= 115) {
            for (int i = 0; i < 160; ++i) {
                dSignal += double(pIn[i]) * pIn[i];
                dNoise += double(anOut[i] - pIn[i]) * (anOut[i] - pIn[i]);
            }
        }
    }
    EXPECT_GT(10.0 * std::log10(dSignal / dNoise), 8.0);
}

TEST(Mode68, FrameCarriesWholeWordsOfCodes)
{
    const std::vector<int16_t> signal = SpeechLike(84, 3);
    Mode68State enc = ResetState();
    std::vector<uint8_t> frame = FrameBuffer();
    Mode68_EncodeFrame(&enc, signal.data(), frame.data(), 84);

    // Header, ten payload words, nothing written beyond them.
    EXPECT_EQ(0x00, frame[0]);
    EXPECT_EQ(0x01, frame[1]);
    EXPECT_EQ(10, frame[2]);
    EXPECT_EQ(0x00, frame[3]);
    for (size_t i = 24; i < frame.size(); ++i) ASSERT_EQ(0xCC, frame[i]) << "byte " << i;

    // The encoder moved over all 84 samples; the payload holds the first 80
    // codes, first code on top of each word.
    Mode68State ref = ResetState();
    std::vector<int32_t> codes;
    for (int i = 0; i < 84; ++i) {
        codes.push_back(Mode68_EncodeSample(&ref, signal[i]));
        if (i == 79) {
            Mode68State dec = ResetState();
            int16_t anOut[80];
            Mode68_DecodeFrame(&dec, frame.data(), anOut);
            EXPECT_TRUE(SameCoderState(ref, dec));
        }
    }
    EXPECT_TRUE(SameCoderState(ref, enc));
    for (int i = 0; i < 80; ++i) {
        const int nWord = frame[4 + 2 * (i / 8)] | (frame[5 + 2 * (i / 8)] << 8);
        ASSERT_EQ(codes[i], (nWord >> (14 - 2 * (i % 8))) & 3) << "code " << i;
    }
}

TEST(Mode68, ShortCountsGiveEmptyOrPartialFrames)
{
    const struct {
        int16_t nCount;
        int nLength;
    } cases[] = {{1, 0}, {7, 0}, {8, 1}, {161, 20}, {481, 60}};
    const std::vector<int16_t> signal = SpeechLike(481, 5);
    for (const auto &c : cases) {
        Mode68State s = ResetState();
        std::vector<uint8_t> frame = FrameBuffer();
        Mode68_EncodeFrame(&s, signal.data(), frame.data(), c.nCount);
        EXPECT_EQ(c.nLength, frame[2]) << "count " << c.nCount;
        EXPECT_EQ(0xCC, frame[4 + 2 * c.nLength]) << "count " << c.nCount;
    }
}

// The codes 0, 1, 2, 3, 3, 2, 1, 0 make the word 0x1BE4, stored E4 1B.
TEST(Mode68, PackingExample)
{
    const int32_t anCodes[8] = {0, 1, 2, 3, 3, 2, 1, 0};

    // Decoding: the frame's codes are those of the example, in order.
    const uint8_t abFrame[6] = {0x00, 0x01, 0x01, 0x00, 0xE4, 0x1B};
    Mode68State dec = ResetState();
    Mode68State ref = ResetState();
    int16_t anOut[8];
    Mode68_DecodeFrame(&dec, abFrame, anOut);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Mode68_DecodeCode(&ref, anCodes[i]), anOut[i]) << "code " << i;
    EXPECT_TRUE(SameCoderState(ref, dec));

    // Encoding: samples chosen to give those codes pack into the same bytes.
    int16_t anSamples[8];
    Mode68State probe = ResetState();
    for (int i = 0; i < 8; ++i) {
        bool bFound = false;
        for (int32_t nSample = -32768; nSample <= 32767 && !bFound; ++nSample) {
            Mode68State trial = probe;
            if (Mode68_EncodeSample(&trial, static_cast<int16_t>(nSample)) == anCodes[i]) {
                anSamples[i] = static_cast<int16_t>(nSample);
                probe = trial;
                bFound = true;
            }
        }
        ASSERT_TRUE(bFound) << "code " << i;
    }
    Mode68State enc = ResetState();
    std::vector<uint8_t> frame = FrameBuffer();
    Mode68_EncodeFrame(&enc, anSamples, frame.data(), 8);
    EXPECT_EQ(0xE4, frame[4]);
    EXPECT_EQ(0x1B, frame[5]);
}

// Through the codec interface: the record holds the coder's state from its
// first byte, and frames are the coder's own.
TEST(Mode68, CodecInterfaceCarriesTheCoder)
{
    HI_VOICE_STATE encRecord, decRecord;
    std::memset(&encRecord, 0xA5, sizeof encRecord);
    std::memset(&decRecord, 0x5A, sizeof decRecord);
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncReset(&encRecord, HI_VOICE_MODE_G726_16_WORD));
    ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecReset(&decRecord, HI_VOICE_MODE_G726_16_WORD));
    Mode68State enc = ResetState();
    Mode68State dec = ResetState();
    ASSERT_EQ(0, std::memcmp(&enc, encRecord.au8Data, sizeof enc));

    const std::vector<int16_t> signal = SpeechLike(480 * 6, 9);
    const int16_t anCounts[] = {160, 84, 480, 481, 80, 400};
    size_t nAt = 0;
    for (int16_t nCount : anCounts) {
        SCOPED_TRACE(testing::Message() << nCount << " samples");
        HI_VOICE_FRAME frame;
        std::memset(&frame, 0xCC, sizeof frame);
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_EncodeFrame(&encRecord, &signal[nAt], &frame, nCount));
        std::vector<uint8_t> direct = FrameBuffer();
        Mode68_EncodeFrame(&enc, &signal[nAt], direct.data(), nCount);
        nAt += static_cast<size_t>(nCount);
        ASSERT_EQ(nCount / 8, frame.au8Data[2]);
        ASSERT_EQ(0, std::memcmp(direct.data(), frame.au8Data, 4 + 2 * size_t(nCount / 8)));
        ASSERT_EQ(0, std::memcmp(&enc, encRecord.au8Data, sizeof enc));

        int16_t anOut[HI_VOICE_MAX_SAMPLES], anDirect[HI_VOICE_MAX_SAMPLES];
        int16_t nDecoded = -1;
        ASSERT_EQ(HI_VOICE_OK, HI_VOICE_DecodeFrame(&decRecord, &frame, anOut, &nDecoded));
        ASSERT_EQ(8 * (nCount / 8), nDecoded);
        Mode68_DecodeFrame(&dec, frame.au8Data, anDirect);
        ASSERT_EQ(0, std::memcmp(anDirect, anOut, sizeof(int16_t) * size_t(nDecoded)));
        Mode68State fromRecord;
        std::memcpy(&fromRecord, decRecord.au8Data, sizeof fromRecord);
        ASSERT_EQ(68, fromRecord.mode);
        ASSERT_TRUE(SameCoderState(dec, fromRecord));
    }
}

}  // namespace
