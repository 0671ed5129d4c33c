// HI_VOICE_EncodeFrame over any samples, any count and any state record, in
// every mode. The samples sit in a heap block of exactly the count given (none
// for a count below 1), the frame in a block of exactly the mode's largest frame.
//
// Input: mode selector; flags (bit 0: overwrite record bytes; bit 1: take the
// count as any 16-bit value, else 1 to 481); record pieces; the count; the
// number of frames (1 to 4); then the samples, reused from the start when short.
#include "fuzz/fuzzinput.h"

namespace {

constexpr uint8_t kFrameCanary = 0xC3;

void EncodeOne(HI_VOICE_STATE &state, const std::vector<int16_t> &pcm, size_t nStart, int16_t nCount)
{
    const size_t nSamples = nCount > 0 ? static_cast<size_t>(nCount) : 0;
    CExactBuffer samples(nSamples * sizeof(int16_t));
    auto *pSamples = reinterpret_cast<int16_t *>(samples.Data());
    for (size_t i = 0; i < nSamples; ++i) pSamples[i] = pcm.empty() ? 0 : pcm[(nStart + i) % pcm.size()];

    int16_t nMode;
    std::memcpy(&nMode, state.au8Data, sizeof nMode);
    CExactBuffer frame(FuzzLargestFrame(nMode));
    std::memset(frame.Data(), kFrameCanary, frame.Size());
    HI_VOICE_STATE before = state;

    int32_t nResult = HI_VOICE_EncodeFrame(&state, pSamples, reinterpret_cast<HI_VOICE_FRAME *>(frame.Data()), nCount);

    if (nResult != HI_VOICE_OK) {
        FUZZ_CHECK(nResult == HI_VOICE_ERR_ENC_COUNT || nResult == HI_VOICE_ERR_ENC_MODE);
        FUZZ_CHECK((nResult == HI_VOICE_ERR_ENC_COUNT) == (nCount < 1 || nCount > HI_VOICE_MAX_SAMPLES));
        FUZZ_CHECK(std::memcmp(&before, &state, sizeof state) == 0);
        for (size_t i = 0; i < frame.Size(); ++i) FUZZ_CHECK(frame.Data()[i] == kFrameCanary);
        return;
    }
    FUZZ_CHECK(nCount >= 1 && nCount <= HI_VOICE_MAX_SAMPLES && FuzzIsMode(nMode));
    const uint8_t *pFrame = frame.Data();
    FUZZ_CHECK(pFrame[0] == 0x00 && pFrame[1] == 0x01 && pFrame[3] == 0x00);
    FUZZ_CHECK(pFrame[2] == FuzzEncodedLength(nMode, nCount));
    // Nothing beyond the frame's own words is written.
    for (size_t i = 4 + 2 * static_cast<size_t>(pFrame[2]); i < frame.Size(); ++i)
        FUZZ_CHECK(pFrame[i] == kFrameCanary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    CFuzzInput in(pData, nSize);
    const int16_t nMode = FuzzPickMode(in);
    const uint8_t nFlags = in.Byte();
    HI_VOICE_STATE state;
    std::memset(&state, 0xA5, sizeof state);
    if (HI_VOICE_EncReset(&state, nMode) != HI_VOICE_OK) FUZZ_CHECK(!FuzzIsMode(nMode));
    FuzzLoadRecord(in, state.au8Data, (nFlags & 1) != 0);
    const uint16_t nRaw = in.U16();
    const int16_t nCount =
        (nFlags & 2) ? static_cast<int16_t>(nRaw) : static_cast<int16_t>(1 + nRaw % HI_VOICE_MAX_SAMPLES);
    const int nFrames = 1 + in.Byte() % 4;
    std::vector<int16_t> pcm(in.Remaining() / 2);
    in.Bytes(pcm.data(), pcm.size() * sizeof(int16_t));
    size_t nStart = 0;
    for (int i = 0; i < nFrames; ++i) {
        EncodeOne(state, pcm, nStart, nCount);
        nStart += nCount > 0 ? static_cast<size_t>(nCount) : 0;
    }
    return 0;
}
