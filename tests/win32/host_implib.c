/*
 * A host linked against the import library libVexanSendAudio.dll.a and built
 * with -mrtd, so that its own default calling convention is __stdcall (as
 * with /Gz). Every call below links and behaves only if the public headers
 * spell out __cdecl for each export: otherwise the compiler would look for
 * stdcall-decorated names (_Name@N) that the DLL does not export.
 *
 * Each of the seventeen functions is called once with arguments it must
 * refuse, and the few calls that succeed without a device.
 */
#include <stdio.h>
#include <string.h>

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

int __cdecl main(void)
{
    VEXAN_SENDAUDIO_VERSION version;
    char szText[HI_VOICE_VERSION_BYTES];
    HI_VOICE_STATE state;
    HI_VOICE_TRANS_STATE trans;
    HI_VOICE_FRAME frame;
    int16_t samples[HI_VOICE_MAX_SAMPLES];
    int32_t nHandle = 0;

    memset(&version, 0, sizeof version);
    CHECK_EQ(VexanSendAudio_GetVersion(&version), SA_OK);
    CHECK_EQ(version.nMinor, 2);
    CHECK_EQ(VexanSendAudio_Create(&nHandle), SA_OK);
    CHECK_EQ(VexanSendAudio_IsCreate(nHandle), SA_OK);
    CHECK_EQ(VexanSendAudio_SetConnectionInfo(nHandle, "", 0, "", "", 5000), SA_ERR_INVALID_ARG);
    CHECK_EQ(VexanSendAudio_ConnectServer(nHandle), SA_ERR_CONNECT_FAILED);
    CHECK_EQ(VexanSendAudio_DisconnectServer(nHandle), SA_OK);
    CHECK_EQ(VexanSendAudio_SendStreamBuffer(nHandle, 0, samples), SA_OK);
    CHECK_EQ(VexanSendAudio_SendMediaFile(nHandle, ""), SA_ERR_INVALID_ARG);
    CHECK_EQ(VexanSendAudio_Destroy(nHandle), SA_OK);
    CHECK_EQ(VexanSendAudio_IsCreate(nHandle), SA_ERR_NOT_CREATED);
    CHECK_EQ(VexanSendAudio_CreateEx(17), SA_ERR_INVALID_ARG);

    CHECK_EQ(HI_VOICE_GetVersion(szText), HI_VOICE_OK);
    CHECK_EQ(HI_VOICE_EncReset(&state, 999), HI_VOICE_ERR_ENC_MODE);
    CHECK_EQ(HI_VOICE_DecReset(NULL, HI_VOICE_MODE_IMA), HI_VOICE_ERR_NULL_STATE);
    CHECK_EQ(HI_VOICE_EncodeFrame(&state, NULL, &frame, 321), HI_VOICE_ERR_NULL_INPUT);
    CHECK_EQ(HI_VOICE_DecodeFrame(&state, &frame, samples, NULL), HI_VOICE_ERR_NULL_OUTPUT);
    CHECK_EQ(HI_VOICE_TransCodeReset(NULL, HI_VOICE_TRANS_G711A), HI_VOICE_ERR_TRANS_STATE);
    CHECK_EQ(HI_VOICE_TransCodeFrame(&trans, NULL), HI_VOICE_ERR_NULL_INPUT);

    if (g_nFailures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_nFailures);
        return 1;
    }
    printf("import library host: all checks passed\n");
    return 0;
}
