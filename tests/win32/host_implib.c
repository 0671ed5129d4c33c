/*
 * A host linked against the import library libVexanSendAudio.dll.a and built
 * with -mrtd, so that its own default calling convention is __stdcall (as
 * with /Gz). Every call below links and behaves only if the public headers
 * spell out __cdecl for each export: otherwise the compiler would look for
 * stdcall-decorated names (_Name@N) that the DLL does not export.
 *
 * Each of the seventeen functions is called once (hostrefusals.h).
 */
#include <stdio.h>

#include "VexanSendAudio.h"
#include "hi_voice.h"

/* The prototypes are __cdecl even though this file's default is not. */
#define ASSERT_CDECL(name, type) \
    _Static_assert(__builtin_types_compatible_p(__typeof__(name), type), #name " is not __cdecl")
ASSERT_CDECL(VexanSendAudio_GetVersion, int32_t __cdecl(VEXAN_SENDAUDIO_VERSION *));
ASSERT_CDECL(VexanSendAudio_Create, int32_t __cdecl(int32_t *));
ASSERT_CDECL(VexanSendAudio_CreateEx, int32_t __cdecl(int32_t));
ASSERT_CDECL(VexanSendAudio_Destroy, int32_t __cdecl(int32_t));
ASSERT_CDECL(VexanSendAudio_IsCreate, int32_t __cdecl(int32_t));
ASSERT_CDECL(VexanSendAudio_SetConnectionInfo,
             int32_t __cdecl(int32_t, const char *, uint32_t, const char *, const char *, uint32_t));
ASSERT_CDECL(VexanSendAudio_ConnectServer, int32_t __cdecl(int32_t));
ASSERT_CDECL(VexanSendAudio_DisconnectServer, int32_t __cdecl(int32_t));
ASSERT_CDECL(VexanSendAudio_SendStreamBuffer, int32_t __cdecl(int32_t, int32_t, const void *));
ASSERT_CDECL(VexanSendAudio_SendMediaFile, int32_t __cdecl(int32_t, const char *));
ASSERT_CDECL(HI_VOICE_GetVersion, int32_t __cdecl(char *));
ASSERT_CDECL(HI_VOICE_EncReset, int32_t __cdecl(HI_VOICE_STATE *, int16_t));
ASSERT_CDECL(HI_VOICE_DecReset, int32_t __cdecl(HI_VOICE_STATE *, int16_t));
ASSERT_CDECL(HI_VOICE_EncodeFrame, int32_t __cdecl(HI_VOICE_STATE *, const int16_t *, HI_VOICE_FRAME *, int16_t));
ASSERT_CDECL(HI_VOICE_DecodeFrame, int32_t __cdecl(HI_VOICE_STATE *, HI_VOICE_FRAME *, int16_t *, int16_t *));
ASSERT_CDECL(HI_VOICE_TransCodeReset, int32_t __cdecl(HI_VOICE_TRANS_STATE *, int16_t));
ASSERT_CDECL(HI_VOICE_TransCodeFrame, int32_t __cdecl(HI_VOICE_TRANS_STATE *, HI_VOICE_FRAME *));

#include "hostcheck.h"

#define HOST_EXPORT(name) name
#include "hostrefusals.h"

int __cdecl main(void)
{
    CheckRefusals();
    if (g_nFailures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_nFailures);
        return 1;
    }
    printf("import library host: all checks passed\n");
    return 0;
}
