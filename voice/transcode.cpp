// Transcoding of the device-side frame layouts (modes 65 to 68) into their
// base layouts (modes 1 to 4), in the caller's frame buffer.
#include <algorithm>

#include "voice/voicecodec.h"

using namespace vsa;  // the exports are the face of the library's own units

namespace {

// Transcoding mode m decodes with mode m - 32 and encodes with mode m - 96.
constexpr int16_t kTransDecoderShift = 32;
constexpr int16_t kTransEncoderShift = 96;

HI_VOICE_STATE *EncoderRecord(HI_VOICE_TRANS_STATE *pState)
{
    return reinterpret_cast<HI_VOICE_STATE *>(pState->au8Data);
}

HI_VOICE_STATE *DecoderRecord(HI_VOICE_TRANS_STATE *pState)
{
    return reinterpret_cast<HI_VOICE_STATE *>(pState->au8Data + HI_VOICE_TRANS_DEC_OFFSET);
}

bool IsTransMode(int16_t nMode)
{
    return nMode >= HI_VOICE_TRANS_G711A && nMode <= HI_VOICE_TRANS_G726_16;
}

// Payload words an HI_VOICE_FRAME can hold.
constexpr int kFramePayloadWords = (HI_VOICE_MAX_FRAME_BYTES - kVoiceHeaderBytes) / 2;

// The two G.711 layouts differ only in the order of the codes within each
// word. Header and length are taken as they stand, except that a length
// beyond what an HI_VOICE_FRAME holds (241 to 255, never a G.711 frame) is
// cut to the frame, so that a bad length byte cannot make us write past it.
void ExchangePayloadBytes(uint8_t *pFrame)
{
    const int nWords = std::min(VoiceFrameLength(pFrame), kFramePayloadWords);
    uint8_t *pWord = pFrame + kVoiceHeaderBytes;
    for (int i = 0; i < nWords; ++i, pWord += 2) {
        const uint8_t nLow = pWord[0];
        pWord[0] = pWord[1];
        pWord[1] = nLow;
    }
}

// A frame the decoder refuses gives no samples; the encoder then refuses the
// count before writing, so such a frame is left as it was.
void Recode(HI_VOICE_TRANS_STATE *pState, HI_VOICE_FRAME *pFrame)
{
    int16_t anSamples[kVoiceWorkWords];
    int16_t nCount = 0;
    HI_VOICE_DecodeFrame(DecoderRecord(pState), pFrame, anSamples, &nCount);
    HI_VOICE_EncodeFrame(EncoderRecord(pState), anSamples, pFrame, nCount);
}

}  // namespace

extern "C" {

VEXAN_API int32_t VEXAN_CALL HI_VOICE_TransCodeReset(HI_VOICE_TRANS_STATE *pState, int16_t nMode)
{
    if (pState == nullptr) return HI_VOICE_ERR_TRANS_STATE;
    if (!IsTransMode(nMode)) return HI_VOICE_ERR_TRANS_MODE;
    // Both modes are in the codec's table, so neither reset can fail.
    HI_VOICE_DecReset(DecoderRecord(pState), static_cast<int16_t>(nMode - kTransDecoderShift));
    HI_VOICE_EncReset(EncoderRecord(pState), static_cast<int16_t>(nMode - kTransEncoderShift));
    return HI_VOICE_OK;
}

VEXAN_API int32_t VEXAN_CALL HI_VOICE_TransCodeFrame(HI_VOICE_TRANS_STATE *pState, HI_VOICE_FRAME *pFrame)
{
    if (pState == nullptr) return HI_VOICE_ERR_TRANS_STATE;
    if (pFrame == nullptr) return HI_VOICE_ERR_NULL_INPUT;
    switch (VoiceRecordMode(EncoderRecord(pState))) {
    case HI_VOICE_MODE_G711A:
    case HI_VOICE_MODE_G711U:
        ExchangePayloadBytes(pFrame->au8Data);
        return HI_VOICE_OK;
    case HI_VOICE_MODE_DVI4:
    case HI_VOICE_MODE_G726_16:
        // The inner results are not passed on: an unfit frame stays as it was.
        Recode(pState, pFrame);
        return HI_VOICE_OK;
    default:
        return HI_VOICE_ERR_TRANS_MODE;
    }
}

}  // extern "C"
