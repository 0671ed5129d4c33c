/*
 * Each of the seventeen exports called once with arguments it must refuse,
 * and the few calls that succeed without a device: shared by the hosts that
 * link an import library (HOST_EXPORT(name) is the name itself there).
 */
#ifndef TESTS_WIN32_HOSTREFUSALS_H
#define TESTS_WIN32_HOSTREFUSALS_H

/* Takes one instance from creation to destruction without a device, then gives the codec exports a
   bad mode or null pointers. The instance calls depend on their order: Create fills nHandle, the
   calls up to Destroy use it, and the last IsCreate must find it gone. A failed CHECK_EQ only
   prints and counts, so the calls after it still run. */
static void CheckRefusals(void)
{
    static HI_VOICE_STATE state;
    static HI_VOICE_TRANS_STATE trans;
    static HI_VOICE_FRAME frame;
    static int16_t samples[HI_VOICE_MAX_SAMPLES];
    VEXAN_SENDAUDIO_VERSION version;
    char szText[HI_VOICE_VERSION_BYTES];
    int32_t nHandle = 0;

    /* Preset to a value the call must overwrite, so the 2 below can only come from GetVersion. */
    version.nMinor = -1;
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_GetVersion)(&version), SA_OK);
    CHECK_EQ(version.nMinor, 2);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_Create)(&nHandle), SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_IsCreate)(nHandle), SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_SetConnectionInfo)(nHandle, "", 0, "", "", 5000), SA_ERR_INVALID_ARG);
    /* The connection info was just refused, so the connect must fail. */
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_ConnectServer)(nHandle), SA_ERR_CONNECT_FAILED);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_DisconnectServer)(nHandle), SA_OK);
    /* Zero bytes succeed even with no connection, whereas SendBufferAndFile expects
       SA_ERR_SEND_FAILED for a full chunk after its disconnect. */
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_SendStreamBuffer)(nHandle, 0, samples), SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_SendMediaFile)(nHandle, ""), SA_ERR_INVALID_ARG);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_Destroy)(nHandle), SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_IsCreate)(nHandle), SA_ERR_NOT_CREATED);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_CreateEx)(17), SA_ERR_INVALID_ARG);

    CHECK_EQ(HOST_EXPORT(HI_VOICE_GetVersion)(szText), HI_VOICE_OK);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_EncReset)(&state, 999), HI_VOICE_ERR_ENC_MODE);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_DecReset)(NULL, HI_VOICE_MODE_IMA), HI_VOICE_ERR_NULL_STATE);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_EncodeFrame)(&state, NULL, &frame, 321), HI_VOICE_ERR_NULL_INPUT);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_DecodeFrame)(&state, &frame, samples, NULL), HI_VOICE_ERR_NULL_OUTPUT);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_TransCodeReset)(NULL, HI_VOICE_TRANS_G711A), HI_VOICE_ERR_TRANS_STATE);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_TransCodeFrame)(&trans, NULL), HI_VOICE_ERR_NULL_INPUT);
}

#endif /* TESTS_WIN32_HOSTREFUSALS_H */
