// Placeholder until the codec interface lands.
#include "voice/voicecodec.h"
extern "C" {
VEXAN_API int32_t VEXAN_CALL HI_VOICE_GetVersion(char *) { return -1; }
VEXAN_API int32_t VEXAN_CALL HI_VOICE_EncReset(HI_VOICE_STATE *, int16_t) { return HI_VOICE_ERR_ENC_MODE; }
VEXAN_API int32_t VEXAN_CALL HI_VOICE_DecReset(HI_VOICE_STATE *, int16_t) { return HI_VOICE_ERR_DEC_MODE; }
VEXAN_API int32_t VEXAN_CALL HI_VOICE_EncodeFrame(HI_VOICE_STATE *, const int16_t *, HI_VOICE_FRAME *, int16_t)
{
    return HI_VOICE_ERR_ENC_MODE;
}
VEXAN_API int32_t VEXAN_CALL HI_VOICE_DecodeFrame(HI_VOICE_STATE *, HI_VOICE_FRAME *, int16_t *, int16_t *)
{
    return HI_VOICE_ERR_DEC_MODE;
}
}
