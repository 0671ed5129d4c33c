// The gateway's audio decoding over any upload bytes, with its limits on: a
// decode that succeeds holds no more than the clip limit allows at 8000 Hz,
// one refused for its length says so, and nothing is reserved from a length
// a header claims (the fuzzer's memory limit catches that).
#include <string>

#include "audioinput.h"
#include "fuzz/fuzzinput.h"

namespace {

constexpr double kMaxSeconds = 4.0;
constexpr size_t kMaxSamples = 8000 * 8;
// The resampler's tail beyond the source's last sample.
constexpr size_t kTailSamples = 8000 / 2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    vsatool::DecodedAudio audio;
    std::string strError;
    vsatool::DecodeLimits limits;
    limits.dMaxSeconds = kMaxSeconds;
    const bool bDecoded = vsatool::DecodeMemory8kMono(pData, nSize, 0.0, audio, strError, limits, kMaxSamples);
    if (bDecoded) {
        FUZZ_CHECK(audio.eStop == vsatool::DecodeStop::None);
        FUZZ_CHECK(audio.samples.size() <= static_cast<size_t>(kMaxSeconds * 8000) + kTailSamples);
    } else {
        FUZZ_CHECK(!strError.empty());
        FUZZ_CHECK(audio.eStop != vsatool::DecodeStop::Cancelled);  // nothing asked it to
    }
    return 0;
}
