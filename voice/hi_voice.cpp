// The HI_VOICE entry points: argument, mode and length tests, the frame
// header, and the dispatch to the coders. Frames are built in a stack buffer
// and copied out only once every test has passed, so a failed call writes
// nothing the caller can see (apart from the decoded count, set to 0 first).
#include <cstring>

#include "voice/adpcm.h"
#include "voice/g711.h"
#include "voice/g726.h"
#include "voice/mode68.h"
#include "voice/voicecodec.h"

using namespace vsa;  // the exports are the face of the library's own units

namespace {

const char kVersionText[] = "HI_VOICE_VERSION=VEXAN1_VOICELIB_V1.0.0.0";
static_assert(sizeof kVersionText == HI_VOICE_VERSION_BYTES, "version text and its NUL");

enum class VoiceCoder { None, G711, Adpcm, G726, Mode68 };

// One row per mode: the coder, its bits per code, the payload layout it is
// to write and read, and the payload lengths the decoder accepts (multiples
// of nLengthStep from nMinLength to nMaxLength). The coders know nothing of
// mode numbers; each takes its layout from here.
struct VoiceModeInfo {
    int16_t nMode;
    VoiceCoder coder;
    int nBits;
    G711Variant g711;
    AdpcmLayout adpcm;
    bool bMsbFirst;  // G.726 bit order
    int nMinLength;
    int nMaxLength;
    int nLengthStep;
};

constexpr G711Variant kAlawLowFirst{true, false};
constexpr G711Variant kUlawLowFirst{false, false};
constexpr G711Variant kAlawHighFirst{true, true};
constexpr G711Variant kUlawHighFirst{false, true};
constexpr G711Variant kNoG711{};
constexpr AdpcmLayout kDvi4Block{AdpcmHeader::Predictor, false};
constexpr AdpcmLayout kWavBlock{AdpcmHeader::FirstSample, true};
constexpr AdpcmLayout kCodesOnly{AdpcmHeader::None, false};
constexpr AdpcmLayout kNoAdpcm{};

// G.711, G.726 and mode 68 take frames of 80 to 480 samples in steps of 80;
// ADPCM frames may hold up to 481 samples, but not less than their block header.
constexpr VoiceModeInfo kModes[] = {
    {HI_VOICE_MODE_G711A, VoiceCoder::G711, 8, kAlawLowFirst, kNoAdpcm, false, 40, 240, 40},
    {HI_VOICE_MODE_G711U, VoiceCoder::G711, 8, kUlawLowFirst, kNoAdpcm, false, 40, 240, 40},
    {HI_VOICE_MODE_DVI4, VoiceCoder::Adpcm, 4, kNoG711, kDvi4Block, false, 2, 122, 1},
    {HI_VOICE_MODE_G726_16, VoiceCoder::G726, 2, kNoG711, kNoAdpcm, false, 10, 60, 10},
    {HI_VOICE_MODE_G726_24, VoiceCoder::G726, 3, kNoG711, kNoAdpcm, false, 15, 90, 15},
    {HI_VOICE_MODE_G726_32, VoiceCoder::G726, 4, kNoG711, kNoAdpcm, false, 20, 120, 20},
    {HI_VOICE_MODE_G726_40, VoiceCoder::G726, 5, kNoG711, kNoAdpcm, false, 25, 150, 25},
    {HI_VOICE_MODE_IMA, VoiceCoder::Adpcm, 4, kNoG711, kWavBlock, false, 2, 122, 1},
    {HI_VOICE_MODE_G726_16_MSB, VoiceCoder::G726, 2, kNoG711, kNoAdpcm, true, 10, 60, 10},
    {HI_VOICE_MODE_G726_24_MSB, VoiceCoder::G726, 3, kNoG711, kNoAdpcm, true, 15, 90, 15},
    {HI_VOICE_MODE_G726_32_MSB, VoiceCoder::G726, 4, kNoG711, kNoAdpcm, true, 20, 120, 20},
    {HI_VOICE_MODE_G726_40_MSB, VoiceCoder::G726, 5, kNoG711, kNoAdpcm, true, 25, 150, 25},
    {HI_VOICE_MODE_G711A_SWAP, VoiceCoder::G711, 8, kAlawHighFirst, kNoAdpcm, false, 40, 240, 40},
    {HI_VOICE_MODE_G711U_SWAP, VoiceCoder::G711, 8, kUlawHighFirst, kNoAdpcm, false, 40, 240, 40},
    {HI_VOICE_MODE_DVI4_STREAM, VoiceCoder::Adpcm, 4, kNoG711, kCodesOnly, false, 1, 120, 1},
    {HI_VOICE_MODE_G726_16_WORD, VoiceCoder::Mode68, 2, kNoG711, kNoAdpcm, false, 10, 60, 10},
};

constexpr int kModeCount = static_cast<int>(sizeof kModes / sizeof kModes[0]);

// Every frame call looks its mode up: a table indexed by the mode number
// gives the row (its position plus one, 0 for none) without a search.
constexpr int kModeSlots = 128;

struct ModeIndex {
    uint8_t au8Row[kModeSlots];
};

constexpr ModeIndex MakeModeIndex()
{
    ModeIndex index{};
    for (int k = 0; k < kModeCount; ++k) {
        index.au8Row[kModes[k].nMode] = static_cast<uint8_t>(k + 1);
    }
    return index;
}

constexpr ModeIndex kModeIndex = MakeModeIndex();

const VoiceModeInfo *FindMode(int16_t nMode)
{
    if (nMode < 0 || nMode >= kModeSlots) {
        return nullptr;
    }
    const int nRow = kModeIndex.au8Row[nMode];
    return nRow != 0 ? &kModes[nRow - 1] : nullptr;
}

bool LengthAccepted(const VoiceModeInfo &info, int nLength)
{
    return nLength >= info.nMinLength && nLength <= info.nMaxLength && nLength % info.nLengthStep == 0;
}

// Both reset entry points: encoder and decoder of a mode start alike.
int32_t ResetRecord(HI_VOICE_STATE *pState, int16_t nMode, int32_t nModeError)
{
    if (pState == nullptr) {
        return HI_VOICE_ERR_NULL_STATE;
    }
    const VoiceModeInfo *pInfo = FindMode(nMode);
    if (pInfo != nullptr) {
        switch (pInfo->coder) {
        case VoiceCoder::Adpcm: {
            AdpcmState state = VoiceLoadState<AdpcmState>(pState);
            Adpcm_Reset(&state);
            VoiceStoreState(pState, state);
            break;
        }
        case VoiceCoder::G726: {
            G726State state = VoiceLoadState<G726State>(pState);
            G726_Reset(&state, pInfo->nBits);
            VoiceStoreState(pState, state);
            break;
        }
        case VoiceCoder::Mode68: {
            Mode68State state = VoiceLoadState<Mode68State>(pState);
            Mode68_Reset(&state);
            VoiceStoreState(pState, state);
            break;
        }
        case VoiceCoder::G711:
        case VoiceCoder::None:
            break;
        }
    }
    // Stored even for a value outside the table, so that later frame calls
    // fail with the mode error until the record is reset properly.
    VoiceStoreRecordMode(pState, nMode);
    return pInfo != nullptr ? HI_VOICE_OK : nModeError;
}

// The mode word decides the code width, which the length rules and the
// caller's sample buffer were sized by; a record whose width field says
// otherwise (written by hand, or stale) must not make the coder produce more
// samples than that.
G726State LoadG726State(const HI_VOICE_STATE *pState, const VoiceModeInfo &info)
{
    G726State state = VoiceLoadState<G726State>(pState);
    state.bits = info.nBits;
    return state;
}

void EncodeG726(HI_VOICE_STATE *pState, const VoiceModeInfo &info, const int16_t *pSamples, uint8_t *pWork, int nCount)
{
    G726State state = LoadG726State(pState, info);
    uint8_t *pPayload = pWork + kVoiceHeaderBytes;
    G726_EncodeBlock(&state, pSamples, pPayload, nCount);
    const int nLength = nCount * info.nBits / 16;
    VoiceWriteHeader(pWork, nLength);
    if (info.bMsbFirst) {
        // Fails, leaving the payload as it is, when the words do not hold a
        // whole number of codes; such frames are never decodable anyway.
        (void)G726_ReorderToMsbFirst(pPayload, info.nBits, 2 * nLength);
    }
    VoiceStoreState(pState, state);
}

void DecodeG726(HI_VOICE_STATE *pState, const VoiceModeInfo &info, uint8_t *pFrame, int16_t *pSamples)
{
    const int nBytes = 2 * VoiceFrameLength(pFrame);
    uint8_t *pPayload = pFrame + kVoiceHeaderBytes;
    if (info.bMsbFirst) {
        (void)G726_ReorderToLsbFirst(pPayload, info.nBits, nBytes);
    }
    G726State state = LoadG726State(pState, info);
    G726_DecodeBlock(&state, pPayload, pSamples, nBytes);
    VoiceStoreState(pState, state);
}

}  // namespace

extern "C" {

VEXAN_API int32_t VEXAN_CALL HI_VOICE_GetVersion(char *pszVersion)
{
    if (pszVersion == nullptr) {
        return -1;
    }
    std::memcpy(pszVersion, kVersionText, sizeof kVersionText);
    return HI_VOICE_OK;
}

VEXAN_API int32_t VEXAN_CALL HI_VOICE_EncReset(HI_VOICE_STATE *pState, int16_t nMode)
{
    return ResetRecord(pState, nMode, HI_VOICE_ERR_ENC_MODE);
}

VEXAN_API int32_t VEXAN_CALL HI_VOICE_DecReset(HI_VOICE_STATE *pState, int16_t nMode)
{
    return ResetRecord(pState, nMode, HI_VOICE_ERR_DEC_MODE);
}

VEXAN_API int32_t VEXAN_CALL HI_VOICE_EncodeFrame(HI_VOICE_STATE *pState, const int16_t *pSamples,
                                                  HI_VOICE_FRAME *pFrame, int16_t nCount)
{
    if (pState == nullptr) {
        return HI_VOICE_ERR_NULL_STATE;
    }
    if (pSamples == nullptr) {
        return HI_VOICE_ERR_NULL_INPUT;
    }
    if (pFrame == nullptr) {
        return HI_VOICE_ERR_NULL_OUTPUT;
    }
    if (nCount < 1 || nCount > HI_VOICE_MAX_SAMPLES) {
        return HI_VOICE_ERR_ENC_COUNT;
    }
    const int16_t nMode = VoiceRecordMode(pState);
    const VoiceModeInfo *pInfo = FindMode(nMode);
    if (pInfo == nullptr) {
        return HI_VOICE_ERR_ENC_MODE;
    }

    // The G.711 and ADPCM coders write every byte of the words their frame
    // carries. The others may leave bits that no code covers: for them the
    // buffer is zeroed, so that those bits go out as 0 and nothing of the
    // stack ever reaches the caller.
    uint8_t au8Work[2 * kVoiceWorkWords];
    if (pInfo->coder != VoiceCoder::G711 && pInfo->coder != VoiceCoder::Adpcm) {
        std::memset(au8Work, 0, sizeof au8Work);
    }
    switch (pInfo->coder) {
    case VoiceCoder::G711:
        G711_EncodeFrame(pSamples, au8Work, pInfo->g711, nCount);
        break;
    case VoiceCoder::Adpcm: {
        AdpcmState state = VoiceLoadState<AdpcmState>(pState);
        Adpcm_EncodeFrame(&state, pSamples, au8Work, pInfo->adpcm, nCount);
        VoiceStoreState(pState, state);
        break;
    }
    case VoiceCoder::G726:
        EncodeG726(pState, *pInfo, pSamples, au8Work, nCount);
        break;
    case VoiceCoder::Mode68: {
        Mode68State state = VoiceLoadState<Mode68State>(pState);
        Mode68_EncodeFrame(&state, pSamples, au8Work, nCount);
        VoiceStoreState(pState, state);
        break;
    }
    case VoiceCoder::None:
        break;
    }
    std::memcpy(pFrame->au8Data, au8Work, static_cast<size_t>(VoiceFrameBytes(au8Work)));
    return HI_VOICE_OK;
}

VEXAN_API int32_t VEXAN_CALL HI_VOICE_DecodeFrame(HI_VOICE_STATE *pState, HI_VOICE_FRAME *pFrame, int16_t *pSamples,
                                                  int16_t *pnCount)
{
    if (pState == nullptr) {
        return HI_VOICE_ERR_NULL_STATE;
    }
    if (pFrame == nullptr) {
        return HI_VOICE_ERR_NULL_INPUT;
    }
    if (pSamples == nullptr || pnCount == nullptr) {
        return HI_VOICE_ERR_NULL_OUTPUT;
    }
    *pnCount = 0;
    uint8_t *pBytes = pFrame->au8Data;
    if ((pBytes[1] & 0x03) != 1) {  // bits 8-9 of the type word
        return HI_VOICE_ERR_DEC_TYPE;
    }
    const int nLength = VoiceFrameLength(pBytes);
    if (nLength == 0) {
        return HI_VOICE_ERR_DEC_LENGTH;
    }
    const int16_t nMode = VoiceRecordMode(pState);
    const VoiceModeInfo *pInfo = FindMode(nMode);
    if (pInfo == nullptr) {
        return HI_VOICE_ERR_DEC_MODE;
    }
    if (!LengthAccepted(*pInfo, nLength)) {
        return HI_VOICE_ERR_DEC_LENGTH;
    }

    switch (pInfo->coder) {
    case VoiceCoder::G711:
        *pnCount = static_cast<int16_t>(2 * nLength);
        G711_DecodeFrame(pBytes, pSamples, pInfo->g711);
        break;
    case VoiceCoder::Adpcm: {
        AdpcmState state = VoiceLoadState<AdpcmState>(pState);
        Adpcm_DecodeFrame(&state, pBytes, pSamples, pInfo->adpcm, pnCount);
        VoiceStoreState(pState, state);
        break;
    }
    case VoiceCoder::G726:
        *pnCount = static_cast<int16_t>(16 * nLength / pInfo->nBits);
        DecodeG726(pState, *pInfo, pBytes, pSamples);
        break;
    case VoiceCoder::Mode68: {
        *pnCount = static_cast<int16_t>(8 * nLength);
        Mode68State state = VoiceLoadState<Mode68State>(pState);
        Mode68_DecodeFrame(&state, pBytes, pSamples);
        VoiceStoreState(pState, state);
        break;
    }
    case VoiceCoder::None:
        break;
    }
    return HI_VOICE_OK;
}

}  // extern "C"
