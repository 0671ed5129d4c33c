// Cross-check of the G.726 coder against spandsp's independent implementation
// at all four rates: codewords, decoded samples and both packed bit orders.
//
// Domains: both coders take sample >> 2 as the 14-bit input. spandsp returns
// its 16-bit reconstruction SR shifted left by 2 and truncated to 16 bits,
// while ours limits SR to -8192..8191 first. The outputs must therefore agree
// wherever SR lies inside that range; where ours sits at a limit (-32768 or
// 32764) spandsp's value has wrapped and carries only SR modulo 2^14, so
// those samples are counted, not compared. SR itself still feeds back into
// both predictors, so the exact codeword match over long runs covers it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

extern "C" {
#include <spandsp.h>
}

#include "voice/g726.h"
#include "wavbuilder.h"

using namespace vsa;  // the library's own units, tested from inside

namespace {

constexpr size_t kSignalLength = 160000;
constexpr int kRateBits[] = {2, 3, 4, 5};
const double kPi = 3.14159265358979323846;

using Signal = std::vector<int16_t>;

Signal FullScaleSine(double dHz)
{
    Signal s(kSignalLength);
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<int16_t>(std::lround(32767.0 * std::sin(2 * kPi * dHz * static_cast<double>(i) / 8000.0)));
    }
    return s;
}

Signal FullScaleSquare(size_t nHalfPeriod)
{
    Signal s(kSignalLength);
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = ((i / nHalfPeriod) & 1) != 0 ? 32767 : -32768;
    }
    return s;
}

Signal FullScaleNoise(uint32_t nSeed)
{
    std::mt19937 rng(nSeed);
    Signal s(kSignalLength);
    for (auto &v : s) {
        v = static_cast<int16_t>(rng() & 0xFFFF);
    }
    return s;
}

// A repeating 50 Hz to 3950 Hz sweep at near full scale.
Signal Sweep()
{
    Signal s(kSignalLength);
    double dPhase = 0.0;
    for (size_t i = 0; i < s.size(); ++i) {
        double dHz = 50.0 + 3900.0 * static_cast<double>(i % 40000) / 40000.0;
        dPhase += 2 * kPi * dHz / 8000.0;
        s[i] = static_cast<int16_t>(std::lround(32000.0 * std::sin(dPhase)));
    }
    return s;
}

struct NamedSignal {
    const char *szName;
    std::function<Signal()> make;
};

const NamedSignal kSignals[] = {
    {"speech-like", [] { return SpeechLike(kSignalLength, 7); }},
    {"sine 1 kHz", [] { return FullScaleSine(1000.0); }},
    {"sine 3.1 kHz", [] { return FullScaleSine(3100.0); }},
    {"square 200 Hz", [] { return FullScaleSquare(20); }},
    {"square 2 kHz", [] { return FullScaleSquare(2); }},
    {"noise", [] { return FullScaleNoise(11); }},
    {"sweep", Sweep},
};

class SpanCoder {
public:
    SpanCoder(int nBits, int nPacking) : m_p(g726_init(nullptr, nBits * 8000, G726_ENCODING_LINEAR, nPacking)) {}
    ~SpanCoder() { g726_free(m_p); }
    SpanCoder(const SpanCoder &) = delete;
    SpanCoder &operator=(const SpanCoder &) = delete;
    g726_state_t *Get() const { return m_p; }

private:
    g726_state_t *m_p;
};

std::vector<uint8_t> SpanEncode(int nBits, int nPacking, const Signal &in)
{
    SpanCoder coder(nBits, nPacking);
    std::vector<uint8_t> out(in.size());
    int nBytes = g726_encode(coder.Get(), out.data(), in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(nBytes));
    return out;
}

Signal SpanDecode(int nBits, int nPacking, const std::vector<uint8_t> &in)
{
    SpanCoder coder(nBits, nPacking);
    Signal out(in.size() * 8 + 8);
    int nSamples = g726_decode(coder.Get(), out.data(), in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(nSamples));
    return out;
}

struct DecodeTally {
    size_t nInside = 0;
    size_t nInsideEqual = 0;
    size_t nAtLimit = 0;
};

// Decodes one codeword per byte with our decoder and compares with spandsp's.
DecodeTally CompareDecoding(int nBits, const std::vector<uint8_t> &codes)
{
    Signal ref = SpanDecode(nBits, G726_PACKING_NONE, codes);
    G726State dec{};
    G726_Reset(&dec, nBits);
    DecodeTally tally;
    for (size_t i = 0; i < codes.size(); ++i) {
        int16_t nOurs = G726_DecodeCodeword(&dec, codes[i]);
        if (nOurs == -32768 || nOurs == 32764) {
            ++tally.nAtLimit;
            continue;
        }
        ++tally.nInside;
        tally.nInsideEqual += nOurs == ref[i] ? 1 : 0;
    }
    return tally;
}

TEST(G726CrossCheck, CodewordsAndDecodedSamplesMatchSpandsp)
{
    size_t nAllCodes = 0;
    size_t nAllInside = 0;
    size_t nToneSamples = 0;  // how much of the tone and transition logic the signals reach
    size_t nTransitions = 0;
    for (int nBits : kRateBits) {
        for (const NamedSignal &sig : kSignals) {
            Signal in = sig.make();
            std::vector<uint8_t> ref = SpanEncode(nBits, G726_PACKING_NONE, in);
            ASSERT_EQ(ref.size(), in.size());

            G726State enc{};
            G726_Reset(&enc, nBits);
            size_t nEqual = 0;
            size_t nFirstBad = in.size();
            for (size_t i = 0; i < in.size(); ++i) {
                bool bToneBefore = enc.TD == 1;
                bool bSame = G726_EncodeSample(&enc, in[i]) == ref[i];
                nToneSamples += enc.TD == 1 ? 1 : 0;
                // A transition clears the predictor and sets AP to 256.
                nTransitions += (bToneBefore && enc.AP == 256 && enc.A[0] == 0 && enc.A[1] == 0) ? 1 : 0;
                nEqual += bSame ? 1 : 0;
                if (!bSame && nFirstBad == in.size()) {
                    nFirstBad = i;
                }
            }
            EXPECT_EQ(nEqual, in.size()) << nBits << " bits, " << sig.szName << ", first difference at " << nFirstBad;

            DecodeTally tally = CompareDecoding(nBits, ref);
            EXPECT_EQ(tally.nInsideEqual, tally.nInside) << nBits << " bits, " << sig.szName;
            EXPECT_GT(tally.nInside, in.size() / 2) << nBits << " bits, " << sig.szName;
            std::printf("%d bits %-13s codewords %zu/%zu equal; decoded %zu/%zu in range equal, %zu at the limit\n",
                        nBits, sig.szName, nEqual, in.size(), tally.nInsideEqual, tally.nInside, tally.nAtLimit);
            nAllCodes += nEqual;
            nAllInside += tally.nInsideEqual;
        }
    }
    std::printf(
        "total: %zu codewords equal, %zu in-range decoded samples equal; tone flag set after %zu samples, "
        "%zu transitions\n",
        nAllCodes, nAllInside, nToneSamples, nTransitions);
    EXPECT_GT(nToneSamples, 0u);
    EXPECT_GT(nTransitions, 0u);
}

// Arbitrary codeword streams drive the decoder into states no encoder
// reaches, such as the largest scale factor and quantized differences.
TEST(G726CrossCheck, DecodingArbitraryCodewordsMatchesSpandsp)
{
    for (int nBits : kRateBits) {
        std::mt19937 rng(static_cast<uint32_t>(100 + nBits));
        std::vector<uint8_t> codes(kSignalLength);
        const uint8_t nLargestUp = static_cast<uint8_t>((1 << (nBits - 1)) - 1);
        for (size_t i = 0; i < codes.size(); ++i) {
            // Stretches of random codes alternate with the largest steps of either sign.
            bool bRandom = ((i / 64) & 1) == 0;
            codes[i] = bRandom ? static_cast<uint8_t>(rng() & ((1u << nBits) - 1))
                               : static_cast<uint8_t>((i & 1) != 0 ? nLargestUp : nLargestUp + 1);
        }
        DecodeTally tally = CompareDecoding(nBits, codes);
        EXPECT_EQ(tally.nInsideEqual, tally.nInside) << nBits << " bits";
        EXPECT_GT(tally.nInside, codes.size() / 8) << nBits << " bits";
        std::printf("%d bits arbitrary codewords: decoded %zu/%zu in range equal, %zu at the limit\n", nBits,
                    tally.nInsideEqual, tally.nInside, tally.nAtLimit);
    }
}

// Block coding in frames of 240 samples (a whole number of bytes at every
// width) against spandsp's continuous packed streams: G726_PACKING_RIGHT is
// least significant bit first (RFC 3551), G726_PACKING_LEFT most significant
// bit first (I.366.2 Annex E).
TEST(G726CrossCheck, PackedFramesMatchSpandsp)
{
    constexpr int kFrameSamples = 240;
    const Signal in = SpeechLike(kFrameSamples * 700, 3);
    for (int nBits : kRateBits) {
        const size_t nFrameBytes = static_cast<size_t>(kFrameSamples * nBits / 8);
        const std::vector<uint8_t> refLsb = SpanEncode(nBits, G726_PACKING_RIGHT, in);
        const std::vector<uint8_t> refMsb = SpanEncode(nBits, G726_PACKING_LEFT, in);
        ASSERT_EQ(refLsb.size(), in.size() * static_cast<size_t>(nBits) / 8);
        ASSERT_EQ(refMsb.size(), refLsb.size());

        G726State enc{};
        G726_Reset(&enc, nBits);
        G726State dec{};
        G726_Reset(&dec, nBits);
        std::vector<uint8_t> ours(refLsb.size());
        Signal decoded(in.size());
        size_t nLsbEqual = 0;
        size_t nMsbEqual = 0;
        size_t nBackEqual = 0;
        for (size_t nFrame = 0; nFrame * kFrameSamples < in.size(); ++nFrame) {
            uint8_t *pFrame = ours.data() + nFrame * nFrameBytes;
            G726_EncodeBlock(&enc, in.data() + nFrame * kFrameSamples, pFrame, kFrameSamples);
            std::vector<uint8_t> msb(pFrame, pFrame + nFrameBytes);
            ASSERT_EQ(G726_ReorderToMsbFirst(msb.data(), nBits, static_cast<int32_t>(nFrameBytes)), 0);
            std::vector<uint8_t> back = msb;
            ASSERT_EQ(G726_ReorderToLsbFirst(back.data(), nBits, static_cast<int32_t>(nFrameBytes)), 0);
            for (size_t k = 0; k < nFrameBytes; ++k) {
                nLsbEqual += pFrame[k] == refLsb[nFrame * nFrameBytes + k] ? 1 : 0;
                nMsbEqual += msb[k] == refMsb[nFrame * nFrameBytes + k] ? 1 : 0;
                nBackEqual += back[k] == pFrame[k] ? 1 : 0;
            }
            G726_DecodeBlock(&dec, pFrame, decoded.data() + nFrame * kFrameSamples, static_cast<int32_t>(nFrameBytes));
        }
        EXPECT_EQ(nLsbEqual, refLsb.size()) << nBits << " bits";
        EXPECT_EQ(nMsbEqual, refMsb.size()) << nBits << " bits";
        EXPECT_EQ(nBackEqual, refLsb.size()) << nBits << " bits";

        // spandsp unpacking our least-significant-first stream gives our samples
        // wherever the reconstruction is inside the limits.
        Signal ref = SpanDecode(nBits, G726_PACKING_RIGHT, ours);
        ASSERT_EQ(ref.size(), decoded.size());
        size_t nInside = 0;
        size_t nInsideEqual = 0;
        for (size_t i = 0; i < decoded.size(); ++i) {
            if (decoded[i] != -32768 && decoded[i] != 32764) {
                ++nInside;
                nInsideEqual += decoded[i] == ref[i] ? 1 : 0;
            }
        }
        EXPECT_EQ(nInsideEqual, nInside) << nBits << " bits";
        std::printf(
            "%d bits packed: LSB-first %zu/%zu bytes equal to PACKING_RIGHT, MSB-first %zu/%zu equal to "
            "PACKING_LEFT, round trip %zu/%zu; block-decoded %zu/%zu in range equal\n",
            nBits, nLsbEqual, refLsb.size(), nMsbEqual, refMsb.size(), nBackEqual, refLsb.size(), nInsideEqual,
            nInside);
    }
}

}  // namespace
