// HI_VOICE_DecodeFrame over any frame bytes, in every mode, from reset or
// overwritten state records. Each frame sits in a heap block of exactly the
// 4 + 2 * length bytes it occupies, the samples in a block of exactly 481.
//
// Input: mode selector; flags (bit 0: overwrite record bytes); record pieces;
// then up to eight frames, each its 4 header bytes and 2 * length payload bytes.
#include "fuzz/fuzzinput.h"

namespace {

constexpr int kMaxFrames = 8;
constexpr int16_t kCanary = 0x5A5A;

void DecodeOne(HI_VOICE_STATE &state, CFuzzInput &in)
{
    uint8_t header[4];
    in.Bytes(header, sizeof header);
    const int nLength = header[2];
    const size_t nFrameBytes = 4 + 2 * static_cast<size_t>(nLength);
    CExactBuffer frame(nFrameBytes);
    std::memcpy(frame.Data(), header, sizeof header);
    in.Bytes(frame.Data() + 4, nFrameBytes - 4);
    std::vector<uint8_t> frameBefore(frame.Data(), frame.Data() + nFrameBytes);

    CExactBuffer samples(HI_VOICE_MAX_SAMPLES * sizeof(int16_t));
    auto *pSamples = reinterpret_cast<int16_t *>(samples.Data());
    for (int i = 0; i < HI_VOICE_MAX_SAMPLES; ++i) pSamples[i] = kCanary;
    HI_VOICE_STATE before = state;
    int16_t nCount = -1;

    int32_t nResult = HI_VOICE_DecodeFrame(&state, reinterpret_cast<HI_VOICE_FRAME *>(frame.Data()), pSamples, &nCount);

    int16_t nMode;
    std::memcpy(&nMode, before.au8Data, sizeof nMode);
    const bool bTypeOk = ((header[1] & 0x03) == 0x01);
    if (nResult != HI_VOICE_OK) {
        FUZZ_CHECK(nResult == HI_VOICE_ERR_DEC_TYPE || nResult == HI_VOICE_ERR_DEC_LENGTH ||
                   nResult == HI_VOICE_ERR_DEC_MODE);
        FUZZ_CHECK(nCount == 0);
        FUZZ_CHECK(std::memcmp(&before, &state, sizeof state) == 0);
        FUZZ_CHECK(std::memcmp(frameBefore.data(), frame.Data(), nFrameBytes) == 0);
        for (int i = 0; i < HI_VOICE_MAX_SAMPLES; ++i) FUZZ_CHECK(pSamples[i] == kCanary);
        // A frame of a known mode with a fit length and the right type is never refused.
        const bool bShortAdpcm = (nMode == 3 || nMode == 35) && nLength == 1;
        if (bTypeOk && FuzzDecodedCount(nMode, nLength) >= 0 && !bShortAdpcm) FUZZ_CHECK(false);
        return;
    }
    FUZZ_CHECK(bTypeOk);
    FUZZ_CHECK(FuzzIsMode(nMode));
    FUZZ_CHECK(nCount >= 0 && nCount <= HI_VOICE_MAX_SAMPLES);
    const bool bHeaderOnly = (nMode == 3 || nMode == 35) && nLength <= 2;
    if (!bHeaderOnly) FUZZ_CHECK(nCount == FuzzDecodedCount(nMode, nLength));
    for (int i = nCount; i < HI_VOICE_MAX_SAMPLES; ++i) FUZZ_CHECK(pSamples[i] == kCanary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    CFuzzInput in(pData, nSize);
    const int16_t nMode = FuzzPickMode(in);
    const uint8_t nFlags = in.Byte();
    HI_VOICE_STATE state;
    std::memset(&state, 0xA5, sizeof state);  // whatever the caller's memory held
    if (HI_VOICE_DecReset(&state, nMode) != HI_VOICE_OK) FUZZ_CHECK(!FuzzIsMode(nMode));
    FuzzLoadRecord(in, state.au8Data, (nFlags & 1) != 0);
    for (int i = 0; i < kMaxFrames && !in.Empty(); ++i) DecodeOne(state, in);
    return 0;
}
