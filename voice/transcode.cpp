// Placeholder until transcoding lands.
#include "voice/voicecodec.h"
extern "C" {
VEXAN_API int32_t VEXAN_CALL HI_VOICE_TransCodeReset(HI_VOICE_TRANS_STATE *pState, int16_t)
{
    return pState ? HI_VOICE_ERR_TRANS_MODE : HI_VOICE_ERR_TRANS_STATE;
}
VEXAN_API int32_t VEXAN_CALL HI_VOICE_TransCodeFrame(HI_VOICE_TRANS_STATE *pState, HI_VOICE_FRAME *pFrame)
{
    if (!pState) return HI_VOICE_ERR_TRANS_STATE;
    if (!pFrame) return HI_VOICE_ERR_NULL_INPUT;
    return HI_VOICE_ERR_TRANS_MODE;
}
}
