#include "loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>

namespace vsatool {

namespace {

// Rounding to 16 bits may lift the peak by a step or two; this keeps it under.
constexpr double kRoundingMarginDb = 0.01;
constexpr size_t kMeasureBlock = 65536;  // samples handed to libebur128 at a time

struct StateFree {
    void operator()(ebur128_state *pState) const { ebur128_destroy(&pState); }
};

double ToDb(double dLinear)
{
    return dLinear > 0.0 ? 20.0 * std::log10(dLinear) : -std::numeric_limits<double>::infinity();
}

}  // namespace

bool MeasureLoudness(const int16_t *pSamples, size_t nCount, uint32_t nRate, LoudnessResult &result,
                     std::string &strError)
{
    result = LoudnessResult{};
    if (nRate == 0) {
        strError = "no sample rate";
        return false;
    }
    // The histogram keeps the state's size fixed however long the clip.
    std::unique_ptr<ebur128_state, StateFree> pState(
        ebur128_init(1, nRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM));
    if (!pState) {
        strError = "cannot measure loudness at " + std::to_string(nRate) + " Hz";
        return false;
    }
    for (size_t nAt = 0; nAt < nCount; nAt += kMeasureBlock) {
        if (ebur128_add_frames_short(pState.get(), pSamples + nAt, std::min(kMeasureBlock, nCount - nAt)) !=
            EBUR128_SUCCESS) {
            strError = "loudness measurement ran out of memory";
            return false;
        }
    }
    double dLufs = 0.0, dPeak = 0.0;
    if (ebur128_loudness_global(pState.get(), &dLufs) != EBUR128_SUCCESS ||
        ebur128_true_peak(pState.get(), 0, &dPeak) != EBUR128_SUCCESS) {
        strError = "loudness measurement failed";
        return false;
    }
    result.dMeasuredLufs = dLufs;
    result.dTruePeakDbtp = ToDb(dPeak);
    return true;
}

double LoudnessGainDb(const LoudnessResult &measured, double dTargetLufs, bool &bPeakLimited)
{
    bPeakLimited = false;
    if (!std::isfinite(measured.dMeasuredLufs) || !std::isfinite(measured.dTruePeakDbtp)) return 0.0;
    const double dWanted = dTargetLufs - measured.dMeasuredLufs;
    const double dRoom = kTruePeakCeilingDbtp - kRoundingMarginDb - measured.dTruePeakDbtp;
    bPeakLimited = dWanted > dRoom;
    return std::min(dWanted, dRoom);
}

uint64_t ApplyGainDb(int16_t *pSamples, size_t nCount, double dGainDb)
{
    if (dGainDb == 0.0) return 0;
    const double dFactor = std::pow(10.0, dGainDb / 20.0);
    uint64_t nClipped = 0;
    for (size_t i = 0; i < nCount; ++i) {
        const double v = std::nearbyint(pSamples[i] * dFactor);
        if (v > 32767.0 || v < -32768.0) ++nClipped;
        pSamples[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return nClipped;
}

bool NormaliseLoudness(std::vector<int16_t> &samples, uint32_t nRate, double dTargetLufs, LoudnessResult &result,
                       std::string &strError)
{
    if (!(dTargetLufs >= kMinTargetLufs && dTargetLufs <= kMaxTargetLufs)) {
        strError = "the loudness target must lie within -70 to 0 LUFS";
        return false;
    }
    if (!MeasureLoudness(samples.data(), samples.size(), nRate, result, strError)) return false;
    result.dGainDb = LoudnessGainDb(result, dTargetLufs, result.bPeakLimited);
    result.nClipped = ApplyGainDb(samples.data(), samples.size(), result.dGainDb);
    return true;
}

namespace {

constexpr double kAttackSeconds = 0.003;  // the look-ahead: the gain is down before a peak comes
constexpr double kReleaseSeconds = 0.05;
constexpr int kLimiterPasses = 4;  // each lowers the sample ceiling by what the true peak still went over

double FromDb(double dDb)
{
    return std::pow(10.0, dDb / 20.0);
}

constexpr int kLevelPasses = 3;
constexpr double kCloseEnoughLu = 0.3;
constexpr double kMaxLimitedGainDb = 12.0;  // the most the limiter is asked to take off the peaks

// The least of need over [k - nHalf, k + nHalf] for every k, in one pass.
std::vector<double> WindowMinimum(const std::vector<double> &need, size_t nHalf)
{
    std::vector<double> least(need.size());
    std::deque<size_t> candidates;  // indices with rising values
    size_t nNext = 0;
    for (size_t k = 0; k < need.size(); ++k) {
        for (; nNext < need.size() && nNext <= k + nHalf; ++nNext) {
            while (!candidates.empty() && need[candidates.back()] >= need[nNext]) candidates.pop_back();
            candidates.push_back(nNext);
        }
        while (candidates.front() + nHalf < k) candidates.pop_front();
        least[k] = need[candidates.front()];
    }
    return least;
}

// Each sample's gain so that none exceeds dCeiling: the least gain near it,
// averaged over the attack for a smooth fall (never above the least within
// reach, so still under the ceiling), then let up slowly.
std::vector<double> LimiterGains(const std::vector<double> &scaled, double dCeiling, uint32_t nRate)
{
    const size_t nAttack = std::max<size_t>(1, static_cast<size_t>(kAttackSeconds * nRate));
    std::vector<double> need(scaled.size());
    for (size_t k = 0; k < scaled.size(); ++k)
        need[k] = std::abs(scaled[k]) > dCeiling ? dCeiling / std::abs(scaled[k]) : 1.0;
    const std::vector<double> least = WindowMinimum(need, nAttack);
    const size_t nHalf = nAttack / 2;
    std::vector<double> gains(scaled.size());
    double dSum = 0.0, dPrevious = 1.0;
    const double dRelease = 1.0 - std::exp(-1.0 / (kReleaseSeconds * nRate));
    for (size_t k = 0; k < scaled.size() + nHalf; ++k) {
        if (k < scaled.size()) dSum += least[k];
        if (k < nHalf) continue;
        const size_t nAt = k - nHalf;
        const size_t nFirst = nAt >= nHalf ? nAt - nHalf : 0, nLast = std::min(k, scaled.size() - 1);
        const double dAverage = dSum / static_cast<double>(nLast - nFirst + 1);
        if (nAt >= nHalf) dSum -= least[nAt - nHalf];
        dPrevious = std::min(dAverage, dPrevious + (1.0 - dPrevious) * dRelease);
        gains[nAt] = dPrevious;
    }
    return gains;
}

void Render(const std::vector<double> &scaled, const std::vector<double> &gains, std::vector<int16_t> &samples)
{
    for (size_t k = 0; k < scaled.size(); ++k)
        samples[k] = static_cast<int16_t>(std::clamp(std::nearbyint(scaled[k] * gains[k]), -32768.0, 32767.0));
}

// source with dGainDb, limited to the ceiling, into samples; after: how it measures then.
bool GainAndLimit(const std::vector<int16_t> &source, double dGainDb, uint32_t nRate, std::vector<int16_t> &samples,
                  LoudnessResult &after, std::string &strError)
{
    const double dFactor = FromDb(dGainDb);
    std::vector<double> scaled(source.size());
    for (size_t k = 0; k < source.size(); ++k) scaled[k] = source[k] * dFactor;
    const double dCeilingDb = kTruePeakCeilingDbtp - kRoundingMarginDb;
    double dSampleCeiling = FromDb(dCeilingDb) * 32768.0;
    for (int nPass = 0; nPass < kLimiterPasses; ++nPass) {
        Render(scaled, LimiterGains(scaled, dSampleCeiling, nRate), samples);
        if (!MeasureLoudness(samples.data(), samples.size(), nRate, after, strError)) return false;
        if (after.dTruePeakDbtp <= dCeilingDb) return true;
        dSampleCeiling *= FromDb(dCeilingDb - after.dTruePeakDbtp);
    }
    // Peaks between samples the limiter did not reach: the rest as plain gain.
    ApplyGainDb(samples.data(), samples.size(), dCeilingDb - after.dTruePeakDbtp);
    return MeasureLoudness(samples.data(), samples.size(), nRate, after, strError);
}

}  // namespace

bool LevelLoudness(std::vector<int16_t> &samples, uint32_t nRate, double dTargetLufs, LoudnessResult &result,
                   std::string &strError)
{
    const std::vector<int16_t> source = samples;
    if (!NormaliseLoudness(samples, nRate, dTargetLufs, result, strError)) return false;
    result.dLevelledLufs = result.dMeasuredLufs + result.dGainDb;
    result.dLevelledPeakDbtp = result.dTruePeakDbtp + result.dGainDb;
    if (!result.bPeakLimited) return true;
    // The limiter takes some loudness with the peaks: what is still missing is added and limited again.
    double dGainDb = dTargetLufs - result.dMeasuredLufs;
    LoudnessResult after;
    for (int nPass = 0; nPass < kLevelPasses; ++nPass) {
        if (!GainAndLimit(source, dGainDb, nRate, samples, after, strError)) return false;
        const double dShort = dTargetLufs - after.dMeasuredLufs;
        if (!(dShort > kCloseEnoughLu) || dGainDb >= kMaxLimitedGainDb + result.dGainDb) break;
        dGainDb += dShort;
    }
    result.dGainDb = dGainDb;
    result.dLevelledLufs = after.dMeasuredLufs;
    result.dLevelledPeakDbtp = after.dTruePeakDbtp;
    return true;
}

}  // namespace vsatool
