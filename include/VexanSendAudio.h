/*
 * VexanSendAudio: push audio to the speaker of a network camera or video
 * server over TCP.
 *
 * A host creates up to 16 instances (handles 1 to 16), gives each a device's
 * address, port, user ID, password and time-out, connects it and hands it
 * 16-bit mono PCM or the path of a WAV file. The audio goes out as IMA ADPCM
 * voice frames of 321 samples each. Every function returns SA_OK (1) or a
 * negative code; nothing throws or logs.
 *
 * Calls for one handle must not overlap; creating and destroying functions
 * must not run beside any other call. Calls for different handles may run
 * side by side on different threads, a connect beside other instances' sends
 * included: all they share is the link time-out, one value for the whole
 * process that every wait of every instance uses and that each connect sets
 * to its own instance's time-out. Give every instance the same time-out and a
 * connect changes nothing for the others; otherwise each instance's waits
 * follow the time-out of the latest connect.
 *
 * Compiles as C99 and as C++.
 */
#ifndef VEXAN_SEND_AUDIO_H
#define VEXAN_SEND_AUDIO_H

#include <stdint.h>

#include "vexan_api.h"

/* Result codes. */
#define SA_OK 1
#define SA_ERR_VERSION_NULL (-1)        /* VexanSendAudio_GetVersion: null record pointer */
#define SA_ERR_INVALID_ARG (-101)       /* handle outside 1 to 16, a refused setting, a null buffer, an empty path */
#define SA_ERR_CREATE_FAILED (-103)     /* no instance could be created (Create: no free slot) */
#define SA_ERR_HANDLE_IN_USE (-104)     /* CreateEx: the slot already holds an instance */
#define SA_ERR_NOT_CREATED (-105)       /* the slot holds no initialised instance */
#define SA_ERR_NOT_INITIALISED (-106)   /* inside the library only; reported as -105 */
#define SA_ERR_ALREADY_CONNECTED (-205) /* ConnectServer on a connected instance */
#define SA_ERR_CONNECT_FAILED (-206)    /* settings incomplete, or the device refused or could not be reached */
#define SA_ERR_SEND_FAILED (-208)       /* a frame could not be sent (also: not connected); the channel is closed */
#define SA_ERR_CODEC_MODE (-401)        /* the encoder refused its mode */
#define SA_ERR_CODEC_LENGTH (-402)      /* the encoder refused the sample count */
#define SA_ERR_CODEC_STATE (-406)       /* the encoder was given no state record */
#define SA_ERR_CODEC_BUFFER (-407)      /* the encoder was given no input or output buffer */
#define SA_ERR_MEDIA_FILE (-408)        /* the WAV file could not be opened, navigated or read */

#define SA_MAX_INSTANCES 16
#define SA_TIMEOUT_MIN_MS 3000u
#define SA_TIMEOUT_MAX_MS 30000u

/* The library's version, most significant part first: 0, 2, 0, 0. */
typedef struct VEXAN_SENDAUDIO_VERSION {
    int32_t nMajor;
    int32_t nMinor;
    int32_t nRevision;
    int32_t nBuild;
} VEXAN_SENDAUDIO_VERSION;

VEXAN_EXTERN_C_BEGIN

VEXAN_API int32_t VEXAN_CALL VexanSendAudio_GetVersion(VEXAN_SENDAUDIO_VERSION *pVersion);

/* Creates an instance in the lowest free slot and writes its handle. */
VEXAN_API int32_t VEXAN_CALL VexanSendAudio_Create(int32_t *pnHandle);

/* Creates an instance under a handle chosen by the caller. */
VEXAN_API int32_t VEXAN_CALL VexanSendAudio_CreateEx(int32_t nHandle);

/* Disconnects and frees the instance; an empty slot is not an error. */
VEXAN_API int32_t VEXAN_CALL VexanSendAudio_Destroy(int32_t nHandle);

/* 1 when the handle names a created instance, else SA_ERR_NOT_CREATED. */
VEXAN_API int32_t VEXAN_CALL VexanSendAudio_IsCreate(int32_t nHandle);

/*
 * Stores the connection settings; refused while connected. The texts are
 * passed to the device byte for byte. A time-out outside 3000 to 30000 ms
 * keeps the previous one (5000 after creation) and is not an error.
 */
VEXAN_API int32_t VEXAN_CALL VexanSendAudio_SetConnectionInfo(int32_t nHandle, const char *szIPAddr, uint32_t nPort,
                                                              const char *szID, const char *szPassword,
                                                              uint32_t nTimeOut);

/* Connects and logs in to the device's audio channel. */
VEXAN_API int32_t VEXAN_CALL VexanSendAudio_ConnectServer(int32_t nHandle);

/* Closes the audio channel; not being connected is not an error. */
VEXAN_API int32_t VEXAN_CALL VexanSendAudio_DisconnectServer(int32_t nHandle);

/*
 * Encodes and sends nCount bytes of 16-bit mono PCM, 642 bytes (321 samples)
 * per frame. A last part shorter than 642 bytes is padded with silence. A
 * count of zero or less sends nothing and returns 1.
 */
VEXAN_API int32_t VEXAN_CALL VexanSendAudio_SendStreamBuffer(int32_t nHandle, int32_t nCount, const void *pData);

/*
 * Sends the "data" chunk of a WAV file as it stands, taken as 16-bit mono PCM
 * whatever the file's format chunk says (nothing is converted). A path that
 * names no regular file (a FIFO, a device) is refused at once.
 */
VEXAN_API int32_t VEXAN_CALL VexanSendAudio_SendMediaFile(int32_t nHandle, const char *szFile);

VEXAN_EXTERN_C_END

#endif /* VEXAN_SEND_AUDIO_H */
