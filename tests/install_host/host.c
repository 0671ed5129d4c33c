/* Calls into the installed library through both public headers. */
#include <stdio.h>
#include <string.h>

#include <VexanSendAudio.h>
#include <hi_voice.h>

/* Checks that a program can call both public interfaces: first the codec's version and encoder
   reset, then the library's version and the life of one instance. The first call that fails or
   returns an unexpected value prints its message to stderr and ends the run with 1. */
int main(void)
{
    char szVersion[HI_VOICE_VERSION_BYTES];
    VEXAN_SENDAUDIO_VERSION version;
    HI_VOICE_STATE state;
    int32_t nHandle = 0;

    if (HI_VOICE_GetVersion(szVersion) != 0 || strcmp(szVersion, "HI_VOICE_VERSION=VEXAN1_VOICELIB_V1.0.0.0") != 0) {
        fprintf(stderr, "codec version wrong\n");
        return 1;
    }
    if (HI_VOICE_EncReset(&state, HI_VOICE_MODE_IMA) != HI_VOICE_OK) {
        fprintf(stderr, "encoder reset failed\n");
        return 1;
    }
    if (VexanSendAudio_GetVersion(&version) != SA_OK || version.nMajor != 0 || version.nMinor != 2) {
        fprintf(stderr, "library version wrong\n");
        return 1;
    }
    /* The operands run left to right, so Destroy gets the handle Create wrote, and only if that is
       1. */
    if (VexanSendAudio_Create(&nHandle) != SA_OK || nHandle != 1 || VexanSendAudio_Destroy(nHandle) != SA_OK) {
        fprintf(stderr, "create/destroy failed\n");
        return 1;
    }
    printf("host ok: %s, library %d.%d.%d.%d\n", szVersion, (int)version.nMajor, (int)version.nMinor,
           (int)version.nRevision, (int)version.nBuild);
    return 0;
}
