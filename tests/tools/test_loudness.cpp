// Loudness measurement and normalisation on 8000 Hz mono clips: a quiet tone
// reaches the target, a clip with full-scale peaks is held under the true-peak
// ceiling instead of clipping, silence and clips too short to measure stay as
// they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "loudness.h"

using namespace vsatool;

namespace {

constexpr uint32_t kRate = 8000;

std::vector<int16_t> Tone(double dPeak, double dSeconds, double dHz = 1000.0)
{
    std::vector<int16_t> pcm(static_cast<size_t>(dSeconds * kRate));
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(std::lround(dPeak * 32767 * std::sin(2 * M_PI * dHz * i / kRate)));
    return pcm;
}

LoudnessResult Measure(const std::vector<int16_t> &pcm)
{
    LoudnessResult result;
    std::string strError;
    EXPECT_TRUE(MeasureLoudness(pcm.data(), pcm.size(), kRate, result, strError)) << strError;
    return result;
}

// A tone scaled to dLufs, by measuring it first.
std::vector<int16_t> ToneAt(double dLufs, double dSeconds)
{
    const std::vector<int16_t> probe = Tone(0.5, dSeconds);
    const double dScale = 0.5 * std::pow(10.0, (dLufs - Measure(probe).dMeasuredLufs) / 20.0);
    return Tone(dScale, dSeconds);
}

}  // namespace

TEST(Loudness, QuietToneReachesTheTarget)
{
    std::vector<int16_t> pcm = ToneAt(-35.0, 5.0);
    ASSERT_NEAR(Measure(pcm).dMeasuredLufs, -35.0, 0.2);
    LoudnessResult result;
    std::string strError;
    ASSERT_TRUE(NormaliseLoudness(pcm, kRate, -16.0, result, strError)) << strError;
    EXPECT_NEAR(result.dMeasuredLufs, -35.0, 0.2);
    EXPECT_NEAR(result.dGainDb, 19.0, 0.3);
    EXPECT_FALSE(result.bPeakLimited);
    EXPECT_EQ(result.nClipped, 0u);
    EXPECT_NEAR(Measure(pcm).dMeasuredLufs, -16.0, 1.5);
    // A loud one comes down the same way.
    std::vector<int16_t> loud = ToneAt(-8.0, 5.0);
    ASSERT_TRUE(NormaliseLoudness(loud, kRate, -16.0, result, strError)) << strError;
    EXPECT_LT(result.dGainDb, 0.0);
    EXPECT_NEAR(Measure(loud).dMeasuredLufs, -16.0, 1.5);
}

TEST(Loudness, FullScalePeaksAreHeldUnderTheCeiling)
{
    // Rows: a full-scale tone and a loud target; a quiet tone with full-scale
    // clicks, whose loudness asks for far more gain than its peaks allow.
    std::vector<int16_t> clicks = ToneAt(-40.0, 6.0);
    for (size_t i = 0; i < clicks.size(); i += kRate / 2) {
        clicks[i] = 32767;
        clicks[i + 1] = -32768;
    }
    struct Row {
        const char *szCase;
        std::vector<int16_t> pcm;
        double dTarget;
    };
    const Row rows[] = {{"full-scale tone", Tone(1.0, 4.0, 2700.0), 0.0}, {"clicks", clicks, -16.0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.szCase);
        std::vector<int16_t> pcm = row.pcm;
        LoudnessResult result;
        std::string strError;
        ASSERT_TRUE(NormaliseLoudness(pcm, kRate, row.dTarget, result, strError)) << strError;
        EXPECT_GE(result.dTruePeakDbtp, -0.1);
        EXPECT_TRUE(result.bPeakLimited);
        EXPECT_LT(result.dGainDb, 0.0);
        EXPECT_EQ(result.nClipped, 0u);
        EXPECT_LE(Measure(pcm).dTruePeakDbtp, kTruePeakCeilingDbtp);
        for (int16_t v : pcm) ASSERT_LT(std::abs(int(v)), 32767 * 0.9);
    }
}

TEST(Loudness, SilenceAndTooShortClipsAreLeftAsTheyAre)
{
    std::vector<int16_t> noise(kRate / 5);  // 200 ms, under one gating block
    std::mt19937 rng(3);
    for (int16_t &v : noise) v = static_cast<int16_t>(rng() % 2000) - 1000;
    const std::vector<std::vector<int16_t>> clips = {std::vector<int16_t>(3 * kRate, 0), noise, {}};
    for (const std::vector<int16_t> &clip : clips) {
        std::vector<int16_t> pcm = clip;
        LoudnessResult result;
        std::string strError;
        ASSERT_TRUE(NormaliseLoudness(pcm, kRate, -16.0, result, strError)) << strError;
        EXPECT_TRUE(std::isinf(result.dMeasuredLufs) && result.dMeasuredLufs < 0) << result.dMeasuredLufs;
        EXPECT_EQ(result.dGainDb, 0.0);
        EXPECT_EQ(pcm, clip);
    }
}

TEST(Loudness, TargetsOutsideTheRangeAreRefused)
{
    for (double dTarget : {-71.0, 0.5, std::nan(""), HUGE_VAL}) {
        std::vector<int16_t> pcm = Tone(0.1, 1.0);
        const std::vector<int16_t> before = pcm;
        LoudnessResult result;
        std::string strError;
        EXPECT_FALSE(NormaliseLoudness(pcm, kRate, dTarget, result, strError)) << dTarget;
        EXPECT_NE(strError.find("LUFS"), std::string::npos);
        EXPECT_EQ(pcm, before);
    }
}

// A quiet tone with a few short loud bursts: plain gain would stop at the clicks'
// peaks, far short of the target. Levelling reaches it, keeps the true peak
// under the ceiling, and leaves the tone away from the clicks at the whole gain.
TEST(Loudness, LevellingLimitsPeaksAloneAndReachesTheTarget)
{
    std::vector<int16_t> pcm = ToneAt(-35.0, 6.0);
    // 4 ms bursts of the same tone, 18 dB over it.
    const std::vector<int16_t> burst =
        Tone(std::pow(10.0, 18.0 / 20.0) * *std::max_element(pcm.begin(), pcm.end()) / 32767.0, 0.004);
    for (size_t nAt = kRate; nAt + burst.size() < pcm.size(); nAt += 2 * kRate)
        std::copy(burst.begin(), burst.end(), pcm.begin() + static_cast<long>(nAt));
    const std::vector<int16_t> source = pcm;
    LoudnessResult plain;
    std::string strError;
    std::vector<int16_t> plainPcm = source;
    ASSERT_TRUE(NormaliseLoudness(plainPcm, kRate, -16.0, plain, strError)) << strError;
    ASSERT_TRUE(plain.bPeakLimited);
    ASSERT_LT(Measure(plainPcm).dMeasuredLufs, -19.0);  // what the bursts leave plain gain

    LoudnessResult result;
    ASSERT_TRUE(LevelLoudness(pcm, kRate, -16.0, result, strError)) << strError;
    EXPECT_TRUE(result.bPeakLimited);
    const LoudnessResult after = Measure(pcm);
    EXPECT_NEAR(after.dMeasuredLufs, -16.0, 0.5);
    EXPECT_LE(after.dTruePeakDbtp, kTruePeakCeilingDbtp);
    EXPECT_NEAR(result.dLevelledLufs, after.dMeasuredLufs, 0.01);
    // Half a second from any burst: the tone at the whole gain, to the rounding.
    const double dFactor = std::pow(10.0, result.dGainDb / 20.0);
    for (size_t i = kRate / 2; i < kRate / 2 + 400; ++i)
        EXPECT_NEAR(pcm[i], source[i] * dFactor, 1.0) << "sample " << i;
}
