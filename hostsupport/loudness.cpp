#include "loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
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

}  // namespace vsatool
