// Digests of one fixed signal encoded and decoded in every codec mode. A wrong
// entry in a coder's tables changes them, on every target, with or without
// the cross-checks against spandsp. The constants come from a build that
// passed those cross-checks; should a coder change on purpose, the failure
// message prints the new digests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "hi_voice.h"

namespace {

// FNV-1a, 64 bits.
class CDigest {
public:
    void Add(const uint8_t *pBytes, size_t nBytes)
    {
        for (size_t i = 0; i < nBytes; ++i) {
            m_nHash = (m_nHash ^ pBytes[i]) * 0x100000001B3ull;
        }
    }
    void AddSamples(const int16_t *pSamples, size_t nCount)
    {
        for (size_t i = 0; i < nCount; ++i) {
            const uint16_t nWord = static_cast<uint16_t>(pSamples[i]);
            const uint8_t bytes[2] = {static_cast<uint8_t>(nWord & 0xFF), static_cast<uint8_t>(nWord >> 8)};
            Add(bytes, 2);
        }
    }
    uint64_t Value() const { return m_nHash; }

private:
    uint64_t m_nHash = 0xCBF29CE484222325ull;
};

// The same samples on every target: integer arithmetic only. Speech-like
// tones under a swelling envelope; a tone that swells from a few steps to
// full scale and fades again, so that the adaptive step sizes pass through
// every value with codes of every size; full-scale noise, a full-scale square
// wave, silence, noise of a few steps and a full-scale sawtooth.
std::vector<int16_t> FixedSignal()
{
    constexpr int kSection = 4800;
    uint32_t nSeed = 0x2545F491u;
    auto random16 = [&nSeed] {
        nSeed = nSeed * 1664525u + 1013904223u;
        return static_cast<int32_t>(nSeed >> 16) - 32768;
    };
    auto triangle = [](int32_t nPos, int32_t nPeriod) {  // -1024..1024
        const int32_t nPhase = nPos % nPeriod;
        const int32_t nRamp = 4096 * nPhase / nPeriod;
        return nRamp < 2048 ? nRamp - 1024 : 3072 - nRamp;
    };
    auto clamp16 = [](int64_t nValue) {
        return static_cast<int16_t>(nValue < -32768 ? -32768 : (nValue > 32767 ? 32767 : nValue));
    };
    std::vector<int16_t> s;
    for (int i = 0; i < 4 * kSection; ++i) {
        const int32_t nEnvelope = 1024 + triangle(i, 6400);  // 0..2048
        const int32_t nTone = 9 * triangle(i, 61) + 5 * triangle(i, 23) + 2 * triangle(i, 9);
        s.push_back(clamp16(nTone * nEnvelope / 1024 + random16() / 64));
    }
    // The amplitude, in 1/1024ths, grows and shrinks by 1/1024 a sample.
    int64_t nAmplitude = 8 << 10;
    for (int i = 0; nAmplitude < (int64_t{32767} << 10); ++i) {
        s.push_back(clamp16(triangle(i, 29) * (nAmplitude >> 10) / 1024 + random16() / 16384));
        nAmplitude = nAmplitude * 1025 / 1024;
    }
    for (int i = 0; nAmplitude > (int64_t{8} << 10); ++i) {
        s.push_back(clamp16(triangle(i, 29) * (nAmplitude >> 10) / 1024 + random16() / 16384));
        nAmplitude = nAmplitude * 1023 / 1024;
    }
    for (int i = 0; i < kSection; ++i) {
        s.push_back(static_cast<int16_t>(random16()));
    }
    for (int i = 0; i < kSection; ++i) {
        s.push_back((i / 20) % 2 != 0 ? 32767 : -32768);
    }
    s.insert(s.end(), kSection, 0);
    for (int i = 0; i < kSection; ++i) {
        s.push_back(static_cast<int16_t>(random16() / 4096));
    }
    for (int i = 0; i < kSection; ++i) {
        s.push_back(static_cast<int16_t>((i % 400) * 65535 / 399 - 32768));
    }
    return s;
}

struct Golden {
    int16_t nMode;
    uint64_t nFrames;   // digest of every frame's bytes, in order
    uint64_t nSamples;  // digest of every decoded sample, in order
    uint64_t nNoise;    // the same for the frames with their codes made random
};

// 321 samples a frame in mode 35, as the instances send; 320 elsewhere, which
// every mode's decoder takes.
int SamplesPerFrame(int16_t nMode)
{
    return nMode == HI_VOICE_MODE_IMA ? 321 : 320;
}

// The words of predictor and step index that an IMA block starts with.
size_t HeaderBytes(int16_t nMode)
{
    return nMode == HI_VOICE_MODE_IMA || nMode == HI_VOICE_MODE_DVI4 ? 4 : 0;
}

size_t FrameBytes(const HI_VOICE_FRAME &frame)
{
    return 4 + 2 * static_cast<size_t>(frame.au8Data[2]);
}

// Decodes the frame (in place) and adds its samples to the digest.
bool DecodeInto(HI_VOICE_STATE &dec, HI_VOICE_FRAME &frame, CDigest &digest)
{
    int16_t out[HI_VOICE_MAX_SAMPLES];
    int16_t nCount = 0;
    if (HI_VOICE_DecodeFrame(&dec, &frame, out, &nCount) != HI_VOICE_OK || nCount <= 0) {
        return false;
    }
    digest.AddSamples(out, static_cast<size_t>(nCount));
    return true;
}

const Golden kGolden[] = {
    {1, 0x6E9BCF43833ABC39ULL, 0x4BF5249EF4E772B1ULL, 0x7267A6E860A5AC4BULL},
    {2, 0xB510173040598881ULL, 0x1B182B27AD367344ULL, 0x18C37A4F8230FF9DULL},
    {3, 0xD7598EEAFD37F168ULL, 0xDF010753BEB222FAULL, 0xEBD19BF7FA101266ULL},
    {4, 0x798039570150C1A4ULL, 0x5EF721892DA14D25ULL, 0x043F7E3B56ECFEADULL},
    {5, 0x66C3DC153941D6CDULL, 0x48181477E38C1523ULL, 0x5902C70D63BEA532ULL},
    {6, 0x8FF8ACA4DBA0B2B1ULL, 0xFA963487C347A9D5ULL, 0xC790959A42CE6F31ULL},
    {7, 0x883885DCEB3A6667ULL, 0xBE13E07D94B6E737ULL, 0x9CE7A3129B4DBD97ULL},
    {35, 0x96D16968FC6320F3ULL, 0xF2FC736944A31EE2ULL, 0x9E19BE71C74E0A3BULL},
    {36, 0x9B0F5CB6BE0593FFULL, 0x5EF721892DA14D25ULL, 0xF22D662663DB1CADULL},
    {37, 0xAB8A8B441FCA5F83ULL, 0x48181477E38C1523ULL, 0xD79B828F5AD3C31CULL},
    {38, 0xB6C20ADFF4E2C7A7ULL, 0xFA963487C347A9D5ULL, 0x7CE08FA773B31907ULL},
    {39, 0x100442C5C22244A2ULL, 0xBE13E07D94B6E737ULL, 0xCD897CF8D53B05AEULL},
    {65, 0x07C5BC477D16C6F9ULL, 0x4BF5249EF4E772B1ULL, 0x003CAF1F7561768BULL},
    {66, 0xFF82AFC159A108B5ULL, 0x1B182B27AD367344ULL, 0xE561B372BC7F3F05ULL},
    {67, 0x2DFB7382030B4E3AULL, 0xDF010753BEB222FAULL, 0x50C2726277AFD1F7ULL},
    {68, 0xD3507A943E3EB0BAULL, 0x7622F89951D00434ULL, 0xC401F4B4B6140535ULL},
};

}  // namespace

// Encoders never make some codes (G.726 leaves out the all-zero code at three
// of its rates), so each frame is also decoded with random codes in place of
// its own, which reaches the decoders' every table entry.
TEST(VoiceDigests, EveryModeCodesTheFixedSignalAsItDid)
{
    const std::vector<int16_t> signal = FixedSignal();
    for (const Golden &g : kGolden) {
        HI_VOICE_STATE enc;
        HI_VOICE_STATE dec;
        HI_VOICE_STATE decNoise;
        ASSERT_EQ(HI_VOICE_EncReset(&enc, g.nMode), HI_VOICE_OK) << g.nMode;
        ASSERT_EQ(HI_VOICE_DecReset(&dec, g.nMode), HI_VOICE_OK) << g.nMode;
        ASSERT_EQ(HI_VOICE_DecReset(&decNoise, g.nMode), HI_VOICE_OK) << g.nMode;
        const size_t nPerFrame = static_cast<size_t>(SamplesPerFrame(g.nMode));
        uint32_t nSeed = 0x9E3779B9u;
        CDigest frames;
        CDigest samples;
        CDigest noise;
        size_t nFrames = 0;
        for (size_t nPos = 0; nPos + nPerFrame <= signal.size(); nPos += nPerFrame, ++nFrames) {
            HI_VOICE_FRAME frame;
            ASSERT_EQ(HI_VOICE_EncodeFrame(&enc, signal.data() + nPos, &frame, static_cast<int16_t>(nPerFrame)),
                      HI_VOICE_OK)
                << g.nMode;
            frames.Add(frame.au8Data, FrameBytes(frame));
            // Decoding rewrites some modes' frames in place: copied and digested first.
            HI_VOICE_FRAME random = frame;
            for (size_t i = 4 + HeaderBytes(g.nMode); i < FrameBytes(random); ++i) {
                nSeed = nSeed * 1664525u + 1013904223u;
                random.au8Data[i] = static_cast<uint8_t>(nSeed >> 24);
            }
            ASSERT_TRUE(DecodeInto(dec, frame, samples)) << g.nMode;
            ASSERT_TRUE(DecodeInto(decNoise, random, noise)) << g.nMode;
        }
        EXPECT_GE(nFrames, signal.size() / nPerFrame) << g.nMode;
        EXPECT_EQ(frames.Value(), g.nFrames) << "mode " << g.nMode << ": frames 0x" << std::hex << frames.Value();
        EXPECT_EQ(samples.Value(), g.nSamples) << "mode " << g.nMode << ": samples 0x" << std::hex << samples.Value();
        EXPECT_EQ(noise.Value(), g.nNoise) << "mode " << g.nMode << ": noise 0x" << std::hex << noise.Value();
    }
}
