// G.726 coder: reset values, known outputs from reset, block coding counts and
// tail bits, the two packings and their in-place conversion, encoder and
// decoder staying in step, and the G.726 modes through the HI_VOICE frames. Bit exactness against an independent coder is in
// xcheck_g726.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "hi_voice.h"
#include "voice/g726.h"
#include "wavbuilder.h"

using namespace vsa;  // the library's own units, tested from inside

namespace {

constexpr int kWidths[] = {2, 3, 4, 5};

G726State FreshState(int nBits)
{
    G726State s;
    std::memset(&s, 0x5A, sizeof s);  // reset must overwrite everything but mode
    G726_Reset(&s, nBits);
    return s;
}

int32_t AllOnes(int nBits)
{
    return (1 << nBits) - 1;
}

// Everything after the mode field: encoder and decoder records differ only there.
bool SameCoderState(const G726State &a, const G726State &b)
{
    return std::memcmp(&a.format, &b.format, sizeof(G726State) - sizeof a.mode) == 0;
}

TEST(G726Reset, SetsTheInitialValuesAndKeepsTheMode)
{
    for (int nBits : kWidths) {
        G726State s;
        std::memset(&s, 0x5A, sizeof s);
        s.mode = 0x00120026;
        G726_Reset(&s, nBits);
        EXPECT_EQ(s.mode, 0x00120026);
        EXPECT_EQ(s.format, 2);
        EXPECT_EQ(s.bits, nBits);
        const int32_t anZero[] = {s.A[0], s.A[1], s.AP, s.DML, s.DMS, s.PK[0], s.PK[1], s.TD};
        for (int32_t v : anZero) {
            EXPECT_EQ(v, 0);
        }
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(s.B[k], 0) << "B" << k + 1;
            EXPECT_EQ(s.DQ[k], 32) << "DQ" << k + 1;  // the float of 0
        }
        EXPECT_EQ(s.SR[0], 32);
        EXPECT_EQ(s.SR[1], 32);
        EXPECT_EQ(s.YL, 34816);
        EXPECT_EQ(s.YU, 544);
    }
}

TEST(G726Sample, ZeroInputFromReset)
{
    for (int nBits : kWidths) {
        G726State enc = FreshState(nBits);
        G726State dec = FreshState(nBits);
        bool bSawZero = false;
        bool bSawThree = false;
        for (int i = 0; i < 200; ++i) {
            int32_t nCode = G726_EncodeSample(&enc, 0);
            int16_t nOut = G726_DecodeCodeword(&dec, nCode);
            if (i == 0) {
                EXPECT_EQ(nCode, nBits == 2 ? 0 : AllOnes(nBits)) << nBits << " bits";
            }
            if (nBits > 2) {
                // The all-ones codeword reconstructs a zero difference.
                ASSERT_EQ(nCode, AllOnes(nBits)) << nBits << " bits, sample " << i;
                ASSERT_EQ(nOut, 0) << nBits << " bits, sample " << i;
            } else {
                ASSERT_TRUE(nCode == 0 || nCode == 3) << "sample " << i;
                bSawZero |= nCode == 0;
                bSawThree |= nCode == 3;
            }
        }
        if (nBits == 2) {
            EXPECT_TRUE(bSawZero && bSawThree);
        }
    }
}

TEST(G726Sample, TwoBitCodewordsFromReset)
{
    const struct {
        int32_t nCode;
        int16_t nOut;
    } kCases[] = {{0, 12}, {1, 60}, {2, -60}, {3, -12}};
    for (const auto &c : kCases) {
        G726State dec = FreshState(2);
        EXPECT_EQ(G726_DecodeCodeword(&dec, c.nCode), c.nOut) << "codeword " << c.nCode;
    }
}

// The predictor leaks with large coefficients, worked by hand from the
// Recommendation. From reset Y = 544, so Y >> 2 = 136 is added to DQLN:
// 2 bits, code 1 (or 2): DQL = 501, DQ = ((128 + 117) << 3) >> 7 = 15 (or
// -15); 5 bits, code 1: DQL = 70, DQ = 198 >> 7 = 1; the all-ones codeword
// at 4 bits and code 31 at 5 bits: DQLN = -2048, DQ = 0. DQ1 to DQ6 and SR1,
// SR2 are the float of 0, so every FMULT gives 0 (for B1 = 1000: mantissas
// 62 and 32 give 127, scaled by 2^(8 - 19)) and SE = SEZ = 0: the output is
// 4 * DQ and DQ + SEZ = DQ. UPB: Bk - (Bk >> 8), or >> 9 at 5 bits, plus
// 128 when DQ has the sign of DQk (all positive here), -128 when not, 0
// when DQ is 0. UPA2: A2 - (A2 >> 7) + (+-16384 +- FA1) >> 7 with FA1 =
// 4 * A1 limited to 8191 * 4; UPA1: A1 - (A1 >> 8) +- 192; neither moves
// when DQ + SEZ is 0.
TEST(G726Sample, PredictorLeaksOfLargeCoefficients)
{
    const struct {
        const char *szCase;
        int nBits;
        int32_t nCode;
        int32_t nA1, nA2, nB1;
        int16_t nOut;
        int32_t nA1After, nA2After, nB1After, nB2After;
    } kCases[] = {
        // B1 = 1000 - 3 + 128; A2 = 16384 >> 7, A1 = 192.
        {"2 bits, B1 = 1000, code 1", 2, 1, 0, 0, 1000, 60, 192, 128, 1125, 128},
        // DQ negative: B1 = -1000 - (-4) - 128; A2 = -16384 >> 7, A1 = -192.
        {"2 bits, B1 = -1000, code 2", 2, 2, 0, 0, -1000, -60, -192, -128, -1124, -128},
        // DQ = 0: the leak alone, 1000 - 3.
        {"4 bits, B1 = 1000, code 15", 4, 15, 0, 0, 1000, 0, 0, 0, 997, 0},
        // The 40 kbit/s leak: 1000 - (1000 >> 9 = 1) + 128.
        {"5 bits, B1 = 1000, code 1", 5, 1, 0, 0, 1000, 4, 192, 128, 1127, 128},
        // -1000 - (-1000 >> 9 = -2), DQ = 0.
        {"5 bits, B1 = -1000, code 31", 5, 31, 0, 0, -1000, 0, 0, 0, -998, 0},
        // A1 = 10000 + 192 - 39; A2 = (16384 - 32764) >> 7 = -128.
        {"2 bits, A1 = 10000, code 1", 2, 1, 10000, 0, 0, 60, 10153, -128, 128, 128},
        // A2 = 10000 + 128 - 78; A1 = 192 within 15360 - 10050.
        {"2 bits, A2 = 10000, code 1", 2, 1, 0, 10000, 0, 60, 192, 10050, 128, 128},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szCase);
        G726State s = FreshState(c.nBits);
        s.A[0] = c.nA1;
        s.A[1] = c.nA2;
        s.B[0] = c.nB1;
        EXPECT_EQ(G726_DecodeCodeword(&s, c.nCode), c.nOut);
        EXPECT_EQ(s.A[0], c.nA1After);
        EXPECT_EQ(s.A[1], c.nA2After);
        EXPECT_EQ(s.B[0], c.nB1After);
        for (int k = 1; k < 6; ++k) {
            EXPECT_EQ(s.B[k], c.nB2After) << "B" << k + 1;
        }
    }
}

TEST(G726Sample, DecoderUsesOnlyTheLowBitsOfTheCodeword)
{
    for (int nBits : kWidths) {
        G726State plain = FreshState(nBits);
        G726State noisy = FreshState(nBits);
        std::mt19937 rng(static_cast<uint32_t>(nBits));
        for (int i = 0; i < 500; ++i) {
            int32_t nCode = static_cast<int32_t>(rng() & static_cast<uint32_t>(AllOnes(nBits)));
            int32_t nHigh = static_cast<int32_t>(rng() & 0x7FFFFF00u);
            ASSERT_EQ(G726_DecodeCodeword(&noisy, nCode | nHigh), G726_DecodeCodeword(&plain, nCode));
        }
        EXPECT_TRUE(SameCoderState(plain, noisy));
    }
}

// Overload drives the reconstruction past 14 bits: the output must saturate
// at the ends of the 16-bit range on the side of the reconstruction, never
// wrap. SR1 holds the reconstruction as a float: sign in bit 10, exponent
// (bit length of the magnitude) in bits 9-6, so an exponent of 14 or more is
// a magnitude of at least 8192.
TEST(G726Sample, OverloadSaturatesTheOutput)
{
    for (int nBits : kWidths) {
        G726State enc = FreshState(nBits);
        G726State dec = FreshState(nBits);
        int nTop = 0;
        int nBottom = 0;
        for (int i = 0; i < 4000; ++i) {
            int16_t nIn = ((i / 20) & 1) != 0 ? 32767 : -32768;
            int16_t nOut = G726_DecodeCodeword(&dec, G726_EncodeSample(&enc, nIn));
            ASSERT_EQ(nOut % 4, 0);
            bool bNegative = (dec.SR[0] >> 10) != 0;
            if (((dec.SR[0] >> 6) & 15) >= 14) {
                ASSERT_EQ(nOut, bNegative ? -32768 : 32764) << nBits << " bits, sample " << i;
                (bNegative ? nBottom : nTop) += 1;
            }
        }
        EXPECT_GT(nTop, 0) << nBits << " bits";
        EXPECT_GT(nBottom, 0) << nBits << " bits";
    }
}

TEST(G726Sample, EncoderAndDecoderStatesStayIdentical)
{
    const std::vector<int16_t> speech = SpeechLike(4000, 5);
    for (int nBits : kWidths) {
        G726State enc = FreshState(nBits);
        G726State dec = FreshState(nBits);
        enc.mode = 6;
        dec.mode = 0x7FFF;
        for (size_t i = 0; i < speech.size(); ++i) {
            G726_DecodeCodeword(&dec, G726_EncodeSample(&enc, speech[i]));
            ASSERT_TRUE(SameCoderState(enc, dec)) << nBits << " bits, sample " << i;
        }
        EXPECT_EQ(enc.mode, 6);
        EXPECT_EQ(dec.mode, 0x7FFF);
    }
}

// A record that never went through reset (caller memory, any bytes) must
// still code without overflowing shifts or tables; run under the sanitizers
// this catches undefined behaviour, and the results stay in range.
TEST(G726Sample, RecordThatWasNeverResetStaysInRange)
{
    const std::vector<int16_t> speech = SpeechLike(300, 4);
    const uint8_t kFills[] = {0x00, 0xFF, 0x80, 0x7F, 0x5A};
    for (uint8_t u8Fill : kFills) {
        for (int nBits : kWidths) {
            G726State enc;
            std::memset(&enc, u8Fill, sizeof enc);
            enc.bits = nBits;
            G726State dec = enc;
            for (int16_t nSample : speech) {
                int32_t nCode = G726_EncodeSample(&enc, nSample);
                ASSERT_GE(nCode, 0);
                ASSERT_LE(nCode, AllOnes(nBits));
                ASSERT_EQ(G726_DecodeCodeword(&dec, nCode) % 4, 0);
            }
            EXPECT_TRUE(SameCoderState(enc, dec)) << "fill " << int{u8Fill} << ", " << nBits << " bits";
        }
    }
}

// Reads codeword j of a least-significant-bit-first payload.
uint32_t LsbCode(const std::vector<uint8_t> &payload, int nBits, int j)
{
    uint32_t nCode = 0;
    for (int k = 0; k < nBits; ++k) {
        int nBit = j * nBits + k;
        nCode |= static_cast<uint32_t>((payload[static_cast<size_t>(nBit / 8)] >> (nBit % 8)) & 1) << k;
    }
    return nCode;
}

TEST(G726Block, EncodeWritesOnlyTheBytesItsCodewordsReach)
{
    const struct {
        int nBits;
        int32_t nCount;
        int nCoded;
        size_t nBytes;
    } kCases[] = {
        {4, 5, 4, 2},     // odd count: the last sample stays uncoded
        {3, 7, 6, 3},     // 18 bits: the top 6 bits of byte 2 are unused
        {5, 7, 6, 4},     // 30 bits: the top 2 bits of byte 3 are unused
        {2, 3, 2, 1},     // 4 bits
        {5, 16, 16, 10},  // whole bytes
        {2, 1, 0, 0},    {3, 0, 0, 0},
    };
    const std::vector<int16_t> speech = SpeechLike(32, 9);
    for (const auto &c : kCases) {
        G726State block = FreshState(c.nBits);
        G726State single = FreshState(c.nBits);
        std::vector<uint8_t> payload(16, 0xFF);
        G726_EncodeBlock(&block, speech.data(), payload.data(), c.nCount);

        for (int j = 0; j < c.nCoded; ++j) {
            EXPECT_EQ(LsbCode(payload, c.nBits, j), static_cast<uint32_t>(G726_EncodeSample(&single, speech[j])))
                << c.nBits << " bits, count " << c.nCount << ", codeword " << j;
        }
        EXPECT_TRUE(SameCoderState(block, single)) << c.nBits << " bits, count " << c.nCount;
        int nUsedBits = c.nCoded * c.nBits;
        for (size_t nBit = static_cast<size_t>(nUsedBits); nBit < c.nBytes * 8; ++nBit) {
            EXPECT_EQ((payload[nBit / 8] >> (nBit % 8)) & 1, 0) << c.nBits << " bits, count " << c.nCount;
        }
        for (size_t k = c.nBytes; k < payload.size(); ++k) {
            EXPECT_EQ(payload[k], 0xFF) << c.nBits << " bits, count " << c.nCount << ", byte " << k;
        }
    }
}

TEST(G726Block, DecodeReadsWholeCodewordsOnly)
{
    const struct {
        int nBits;
        int32_t nBytes;
        int nSamples;
    } kCases[] = {{3, 30, 80}, {3, 31, 82}, {5, 3, 4}, {2, 1, 4}, {4, 7, 14}, {4, 0, 0}};
    std::mt19937 rng(21);
    for (const auto &c : kCases) {
        std::vector<uint8_t> payload(static_cast<size_t>(c.nBytes) + 1);
        for (auto &b : payload) {
            b = static_cast<uint8_t>(rng());
        }
        G726State block = FreshState(c.nBits);
        G726State single = FreshState(c.nBits);
        std::vector<int16_t> out(100, 0x7777);
        G726_DecodeBlock(&block, payload.data(), out.data(), c.nBytes);
        for (int j = 0; j < c.nSamples; ++j) {
            EXPECT_EQ(out[static_cast<size_t>(j)],
                      G726_DecodeCodeword(&single, static_cast<int32_t>(LsbCode(payload, c.nBits, j))))
                << c.nBits << " bits, " << c.nBytes << " bytes, sample " << j;
        }
        EXPECT_EQ(out[static_cast<size_t>(c.nSamples)], 0x7777) << c.nBits << " bits, " << c.nBytes << " bytes";
        EXPECT_TRUE(SameCoderState(block, single)) << c.nBits << " bits, " << c.nBytes << " bytes";
    }
}

TEST(G726Packing, KnownBytesInBothOrders)
{
    const struct {
        int nBits;
        std::vector<uint32_t> codes;
        std::vector<uint8_t> lsbFirst;
        std::vector<uint8_t> msbFirst;
    } kCases[] = {
        {2, {0, 1, 2, 3}, {0xE4}, {0x1B}},
        {3, {0, 1, 2, 3, 4, 5, 6, 7}, {0x88, 0xC6, 0xFA}, {0x05, 0x39, 0x77}},
        {4, {1, 2, 3, 4}, {0x21, 0x43}, {0x12, 0x34}},
        {5, {1, 2, 4, 8, 16, 31, 0, 21}, {0x41, 0x10, 0x04, 0x3F, 0xA8}, {0x08, 0x88, 0x88, 0x7C, 0x15}},
    };
    for (const auto &c : kCases) {
        const int32_t nBytes = static_cast<int32_t>(c.lsbFirst.size());
        for (size_t j = 0; j < c.codes.size(); ++j) {
            ASSERT_EQ(LsbCode(c.lsbFirst, c.nBits, static_cast<int>(j)), c.codes[j]);  // the example itself
        }
        std::vector<uint8_t> payload = c.lsbFirst;
        EXPECT_EQ(G726_ReorderToMsbFirst(payload.data(), c.nBits, nBytes), 0);
        EXPECT_EQ(payload, c.msbFirst) << c.nBits << " bits";
        EXPECT_EQ(G726_ReorderToLsbFirst(payload.data(), c.nBits, nBytes), 0);
        EXPECT_EQ(payload, c.lsbFirst) << c.nBits << " bits";
    }
}

// Every payload length either converts and converts back byte for byte, or
// is refused by both directions with the payload left as it was.
TEST(G726Packing, RoundTripOrRefusalForEveryLength)
{
    std::mt19937 rng(4);
    for (int nBits : kWidths) {
        for (int32_t nBytes = 0; nBytes <= 64; ++nBytes) {
            std::vector<uint8_t> original(static_cast<size_t>(nBytes) + 2);
            for (auto &b : original) {
                b = static_cast<uint8_t>(rng());
            }
            const bool bWhole = (nBytes * 8) % nBits == 0;
            std::vector<uint8_t> payload = original;
            ASSERT_EQ(G726_ReorderToMsbFirst(payload.data(), nBits, nBytes), bWhole ? 0 : -1)
                << nBits << " bits, " << nBytes << " bytes";
            if (!bWhole) {
                EXPECT_EQ(payload, original);
                EXPECT_EQ(G726_ReorderToLsbFirst(payload.data(), nBits, nBytes), -1);
                EXPECT_EQ(payload, original);
                continue;
            }
            EXPECT_EQ(payload[static_cast<size_t>(nBytes)], original[static_cast<size_t>(nBytes)]);
            EXPECT_EQ(G726_ReorderToLsbFirst(payload.data(), nBits, nBytes), 0);
            EXPECT_EQ(payload, original) << nBits << " bits, " << nBytes << " bytes";
        }
    }
    // Spot checks of the rule: at 2 and 4 bits every length converts.
    uint8_t au8Eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t au8Copy[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(G726_ReorderToMsbFirst(au8Eight, 3, 8), -1);
    EXPECT_EQ(G726_ReorderToLsbFirst(au8Eight, 3, 8), -1);
    EXPECT_EQ(std::memcmp(au8Eight, au8Copy, 8), 0);
    EXPECT_EQ(G726_ReorderToMsbFirst(au8Eight, 2, 7), 0);
    EXPECT_EQ(G726_ReorderToMsbFirst(au8Eight, 4, 5), 0);
}

// An LSB-first payload read as MSB-first decodes to different samples, which is
// what a second decode of an already converted frame buffer would do.
TEST(G726Packing, ReadingTheWrongOrderGivesOtherSamples)
{
    const std::vector<int16_t> speech = SpeechLike(240, 2);
    for (int nBits : kWidths) {
        G726State enc = FreshState(nBits);
        std::vector<uint8_t> payload(static_cast<size_t>(30 * nBits));
        G726_EncodeBlock(&enc, speech.data(), payload.data(), 240);
        std::vector<uint8_t> msb = payload;
        ASSERT_EQ(G726_ReorderToMsbFirst(msb.data(), nBits, static_cast<int32_t>(msb.size())), 0);

        G726State right = FreshState(nBits);
        G726State wrong = FreshState(nBits);
        std::vector<int16_t> outRight(240);
        std::vector<int16_t> outWrong(240);
        G726_DecodeBlock(&right, payload.data(), outRight.data(), static_cast<int32_t>(payload.size()));
        G726_DecodeBlock(&wrong, msb.data(), outWrong.data(), static_cast<int32_t>(msb.size()));
        EXPECT_NE(outRight, outWrong) << nBits << " bits";
        EXPECT_TRUE(SameCoderState(right, enc)) << nBits << " bits";
    }
}

// The G.726 modes through the frame interface: one row per rate, the
// least-significant-first mode and its most-significant-first twin.
struct ModePair {
    int16_t nLsbMode;
    int16_t nMsbMode;
    int nBits;
};
const ModePair kModePairs[] = {{4, 36, 2}, {5, 37, 3}, {6, 38, 4}, {7, 39, 5}};

constexpr uint8_t kFrameFill = 0xEE;

struct VoiceRecord {
    HI_VOICE_STATE state;
    VoiceRecord(int16_t nMode, bool bEncoder)
    {
        std::memset(&state, 0x5A, sizeof state);
        int32_t nResult = bEncoder ? HI_VOICE_EncReset(&state, nMode) : HI_VOICE_DecReset(&state, nMode);
        EXPECT_EQ(nResult, 0);
    }
    G726State Coder() const
    {
        G726State s;
        std::memcpy(&s, state.au8Data, sizeof s);
        return s;
    }
};

struct VoiceFrame {
    HI_VOICE_FRAME frame;
    VoiceFrame() { std::memset(&frame, kFrameFill, sizeof frame); }
    int Length() const { return frame.au8Data[2]; }
    std::vector<uint8_t> Payload() const
    {
        return std::vector<uint8_t>(frame.au8Data + 4, frame.au8Data + 4 + 2 * Length());
    }
};

TEST(G726Frames, ResetLeavesTheCoderStateOfTheRate)
{
    for (const ModePair &m : kModePairs) {
        for (int16_t nMode : {m.nLsbMode, m.nMsbMode}) {
            G726State coder = VoiceRecord(nMode, false).Coder();
            EXPECT_EQ(coder.mode & 0xFFFF, nMode);
            EXPECT_TRUE(SameCoderState(coder, FreshState(m.nBits))) << "mode " << nMode;
        }
    }
}

// Length word floor(count * bits / 16); the least-significant-first payload is
// the block coder's, zero where no code reaches; the twin mode's payload is
// its conversion, or the same bytes where the words hold no whole number of
// codes. Nothing beyond the frame is written.
TEST(G726Frames, EncodedFrameInBothPackings)
{
    const std::vector<int16_t> speech = SpeechLike(481, 8);
    const int16_t kCounts[] = {481, 480, 160, 81, 17, 7, 1};
    for (const ModePair &m : kModePairs) {
        for (int16_t nCount : kCounts) {
            VoiceRecord lsbEnc(m.nLsbMode, true);
            VoiceRecord msbEnc(m.nMsbMode, true);
            VoiceFrame lsb;
            VoiceFrame msb;
            ASSERT_EQ(HI_VOICE_EncodeFrame(&lsbEnc.state, speech.data(), &lsb.frame, nCount), 0);
            ASSERT_EQ(HI_VOICE_EncodeFrame(&msbEnc.state, speech.data(), &msb.frame, nCount), 0);

            const int nLength = nCount * m.nBits / 16;
            const size_t nBytes = static_cast<size_t>(2 * nLength);
            for (const VoiceFrame *p : {&lsb, &msb}) {
                EXPECT_EQ(p->frame.au8Data[0], 0x00);
                EXPECT_EQ(p->frame.au8Data[1], 0x01);
                EXPECT_EQ(p->Length(), nLength) << "count " << nCount;
                EXPECT_EQ(p->frame.au8Data[3], 0x00);
                for (size_t k = 4 + nBytes; k < sizeof p->frame; ++k) {
                    ASSERT_EQ(p->frame.au8Data[k], kFrameFill) << "mode " << m.nLsbMode << ", count " << nCount;
                }
            }

            G726State direct = FreshState(m.nBits);
            std::vector<uint8_t> expected(300, 0);
            G726_EncodeBlock(&direct, speech.data(), expected.data(), nCount);
            expected.resize(nBytes);
            EXPECT_EQ(lsb.Payload(), expected) << "mode " << m.nLsbMode << ", count " << nCount;
            EXPECT_TRUE(SameCoderState(lsbEnc.Coder(), direct));
            EXPECT_TRUE(SameCoderState(msbEnc.Coder(), direct));

            bool bWhole = (16 * nLength) % m.nBits == 0;
            if (bWhole) {
                ASSERT_EQ(G726_ReorderToMsbFirst(expected.data(), m.nBits, static_cast<int32_t>(nBytes)), 0);
            }
            EXPECT_EQ(msb.Payload(), expected) << "mode " << m.nMsbMode << ", count " << nCount;
        }
    }
}

// Decoding a most-significant-first frame converts the caller's payload in
// place to least-significant-first order, so the same buffer decoded again
// is read in the wrong order.
TEST(G726Frames, DecodingTheTwinModeRewritesThePayload)
{
    const std::vector<int16_t> speech = SpeechLike(480, 6);
    for (const ModePair &m : kModePairs) {
        VoiceRecord lsbEnc(m.nLsbMode, true);
        VoiceRecord msbEnc(m.nMsbMode, true);
        VoiceFrame lsb;
        VoiceFrame msb;
        ASSERT_EQ(HI_VOICE_EncodeFrame(&lsbEnc.state, speech.data(), &lsb.frame, 480), 0);
        ASSERT_EQ(HI_VOICE_EncodeFrame(&msbEnc.state, speech.data(), &msb.frame, 480), 0);
        ASSERT_NE(msb.Payload(), lsb.Payload());

        VoiceRecord lsbDec(m.nLsbMode, false);
        VoiceRecord msbDec(m.nMsbMode, false);
        std::vector<int16_t> fromLsb(481);
        std::vector<int16_t> fromMsb(481);
        int16_t nLsbCount = 0;
        int16_t nMsbCount = 0;
        const std::vector<uint8_t> lsbPayload = lsb.Payload();
        ASSERT_EQ(HI_VOICE_DecodeFrame(&lsbDec.state, &lsb.frame, fromLsb.data(), &nLsbCount), 0);
        ASSERT_EQ(HI_VOICE_DecodeFrame(&msbDec.state, &msb.frame, fromMsb.data(), &nMsbCount), 0);
        EXPECT_EQ(nLsbCount, 480);
        EXPECT_EQ(nMsbCount, 480);
        EXPECT_EQ(fromMsb, fromLsb) << "mode " << m.nMsbMode;
        EXPECT_EQ(lsb.Payload(), lsbPayload) << "mode " << m.nLsbMode << " must leave its frame alone";
        EXPECT_EQ(msb.Payload(), lsbPayload) << "mode " << m.nMsbMode;
        EXPECT_TRUE(SameCoderState(msbDec.Coder(), msbEnc.Coder()));

        VoiceRecord again(m.nMsbMode, false);
        std::vector<int16_t> second(481);
        int16_t nSecondCount = 0;
        ASSERT_EQ(HI_VOICE_DecodeFrame(&again.state, &msb.frame, second.data(), &nSecondCount), 0);
        EXPECT_EQ(nSecondCount, 480);
        EXPECT_NE(second, fromMsb) << "mode " << m.nMsbMode;
    }
}

// Over a run of frames in every mode the decoded samples are the block
// decoder's and encoder and decoder records stay in step.
TEST(G726Frames, FramesInSequenceDecodeLikeTheBlockCoder)
{
    const std::vector<int16_t> speech = SpeechLike(160 * 25, 12);
    for (const ModePair &m : kModePairs) {
        for (int16_t nMode : {m.nLsbMode, m.nMsbMode}) {
            VoiceRecord enc(nMode, true);
            VoiceRecord dec(nMode, false);
            G726State localEnc = FreshState(m.nBits);
            G726State localDec = FreshState(m.nBits);
            for (size_t nStart = 0; nStart < speech.size(); nStart += 160) {
                VoiceFrame frame;
                ASSERT_EQ(HI_VOICE_EncodeFrame(&enc.state, speech.data() + nStart, &frame.frame, 160), 0);
                std::vector<int16_t> out(481);
                int16_t nCount = 0;
                ASSERT_EQ(HI_VOICE_DecodeFrame(&dec.state, &frame.frame, out.data(), &nCount), 0);
                ASSERT_EQ(nCount, 160);

                std::vector<uint8_t> payload(300);
                G726_EncodeBlock(&localEnc, speech.data() + nStart, payload.data(), 160);
                std::vector<int16_t> expected(481);
                G726_DecodeBlock(&localDec, payload.data(), expected.data(), 20 * m.nBits);
                ASSERT_EQ(out, expected) << "mode " << nMode << ", frame at " << nStart;
                ASSERT_TRUE(SameCoderState(dec.Coder(), enc.Coder())) << "mode " << nMode << ", frame at " << nStart;
            }
        }
    }
}

}  // namespace
