// A clip's integrated loudness (ITU-R BS.1770, EBU R128) measured with
// libebur128, and the gain that brings it to a target, held down so that its
// true peak stays at or under kTruePeakCeilingDbtp.
#ifndef HOSTSUPPORT_LOUDNESS_H
#define HOSTSUPPORT_LOUDNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vsatool {

constexpr double kTruePeakCeilingDbtp = -1.0;
constexpr double kMinTargetLufs = -70.0;  // the measurement's absolute gate
constexpr double kMaxTargetLufs = 0.0;

struct LoudnessResult {
    // -inf for silence, or for a clip shorter than one 400 ms gating block.
    double dMeasuredLufs = 0.0;
    double dTruePeakDbtp = 0.0;  // before the gain; -inf for digital silence
    double dGainDb = 0.0;        // what was applied (0 when nothing could be measured)
    bool bPeakLimited = false;   // the gain was held down by the peak ceiling
    uint64_t nClipped = 0;       // samples saturated by the gain
    // After LevelLoudness: the clip as it now is.
    double dLevelledLufs = 0.0;
    double dLevelledPeakDbtp = 0.0;
};

// Mono 16-bit samples at nRate.
bool MeasureLoudness(const int16_t *pSamples, size_t nCount, uint32_t nRate, LoudnessResult &result,
                     std::string &strError);

// The gain from measured to target within the ceiling; 0 for an unmeasurable clip.
double LoudnessGainDb(const LoudnessResult &measured, double dTargetLufs, bool &bPeakLimited);

// Gain in dB applied with rounding, saturating at the 16-bit range; the samples that saturated.
uint64_t ApplyGainDb(int16_t *pSamples, size_t nCount, double dGainDb);

// Measures, then applies the gain in place. The target must lie within
// kMinTargetLufs..kMaxTargetLufs; strError says why not.
bool NormaliseLoudness(std::vector<int16_t> &samples, uint32_t nRate, double dTargetLufs, LoudnessResult &result,
                       std::string &strError);

// The whole gain to the target, and where that would lift the true peak over
// kTruePeakCeilingDbtp, a look-ahead limiter on those peaks alone rather than
// less gain for the whole clip: speech peaks far above its loudness, and a
// clip held down by its loudest peak would stay short of the target.
// bPeakLimited then says the limiter worked. The target as for NormaliseLoudness.
bool LevelLoudness(std::vector<int16_t> &samples, uint32_t nRate, double dTargetLufs, LoudnessResult &result,
                   std::string &strError);

}  // namespace vsatool

#endif  // HOSTSUPPORT_LOUDNESS_H
