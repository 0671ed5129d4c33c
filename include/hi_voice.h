/*
 * HI_VOICE: the voice codec exported by the VexanSendAudio library.
 *
 * Callers own every state record; no function allocates or keeps anything
 * between calls. Frames are arrays of 16-bit little-endian words: word 0 is
 * the type word (0x0100), the low byte of word 1 the payload length in words,
 * then the payload. A frame occupies 4 + 2 * length bytes.
 *
 * Compiles as C99 and as C++.
 */
#ifndef HI_VOICE_H
#define HI_VOICE_H

#include <stdint.h>

#include "vexan_api.h"

/* Codec modes (16-bit signed). */
#define HI_VOICE_MODE_G711A 1        /* G.711 A-law, earlier sample in the low byte */
#define HI_VOICE_MODE_G711U 2        /* G.711 mu-law, earlier sample in the low byte */
#define HI_VOICE_MODE_DVI4 3         /* IMA ADPCM, predictor header, earlier sample in the high nibble */
#define HI_VOICE_MODE_G726_16 4      /* G.726 16 kbit/s, codes packed least significant bit first */
#define HI_VOICE_MODE_G726_24 5      /* G.726 24 kbit/s, least significant bit first */
#define HI_VOICE_MODE_G726_32 6      /* G.726 32 kbit/s, least significant bit first */
#define HI_VOICE_MODE_G726_40 7      /* G.726 40 kbit/s, least significant bit first */
#define HI_VOICE_MODE_IMA 35         /* IMA ADPCM block as in WAV files: first sample, step index, codes */
#define HI_VOICE_MODE_G726_16_MSB 36 /* G.726 16 kbit/s, codes packed most significant bit first */
/*
 * Modes 37 and 39: when count * bits / 16 words do not hold a whole number of
 * codes (sample counts that are not a multiple of 16), the payload cannot be
 * reordered and the frame is left in least-significant-bit-first order. Such
 * frames are never accepted by the decoder (it takes multiples of 80 samples).
 */
#define HI_VOICE_MODE_G726_24_MSB 37  /* G.726 24 kbit/s, most significant bit first */
#define HI_VOICE_MODE_G726_32_MSB 38  /* G.726 32 kbit/s, most significant bit first */
#define HI_VOICE_MODE_G726_40_MSB 39  /* G.726 40 kbit/s, most significant bit first */
#define HI_VOICE_MODE_G711A_SWAP 65   /* G.711 A-law, earlier sample in the high byte */
#define HI_VOICE_MODE_G711U_SWAP 66   /* G.711 mu-law, earlier sample in the high byte */
#define HI_VOICE_MODE_DVI4_STREAM 67  /* IMA ADPCM codes only, predictor carried across frames */
#define HI_VOICE_MODE_G726_16_WORD 68 /* 16 kbit/s ADPCM, eight 2-bit codes per word, first on top */

/* Transcoding modes: device-side layouts to base layouts. */
#define HI_VOICE_TRANS_G711A 97    /* mode 65 frames to mode 1 */
#define HI_VOICE_TRANS_G711U 98    /* mode 66 frames to mode 2 */
#define HI_VOICE_TRANS_DVI4 99     /* mode 67 frames to mode 3 (the frame grows by 4 bytes) */
#define HI_VOICE_TRANS_G726_16 100 /* mode 68 frames to mode 4 */

/* Result codes: 0 is success. */
#define HI_VOICE_OK 0
#define HI_VOICE_ERR_ENC_MODE ((int32_t)0xA1220001u)
#define HI_VOICE_ERR_ENC_COUNT ((int32_t)0xA1220002u)
#define HI_VOICE_ERR_DEC_MODE ((int32_t)0xA1220011u)
#define HI_VOICE_ERR_DEC_LENGTH ((int32_t)0xA1220012u)
#define HI_VOICE_ERR_DEC_TYPE ((int32_t)0xA1220013u)
#define HI_VOICE_ERR_NULL_STATE ((int32_t)0xA1220101u)
#define HI_VOICE_ERR_NULL_INPUT ((int32_t)0xA1220102u)
#define HI_VOICE_ERR_NULL_OUTPUT ((int32_t)0xA1220103u)
#define HI_VOICE_ERR_TRANS_STATE ((int32_t)0xA1221001u)
#define HI_VOICE_ERR_TRANS_MODE ((int32_t)0xA1221002u)

/* Sizes. */
#define HI_VOICE_STATE_BYTES 1024
#define HI_VOICE_TRANS_STATE_BYTES 3072
#define HI_VOICE_TRANS_DEC_OFFSET 2048 /* decoder record inside the transcoding record */
#define HI_VOICE_MAX_SAMPLES 481       /* samples per frame, encode and decode */
#define HI_VOICE_MAX_FRAME_BYTES 484   /* room for the largest frame of every mode */
#define HI_VOICE_VERSION_BYTES 42      /* version text and its NUL */

/*
 * State record of one encoder or one decoder: its first 16-bit word is the
 * mode, the rest belongs to the mode's coder. Byte-aligned: it may sit at any
 * address.
 */
typedef struct HI_VOICE_STATE {
    uint8_t au8Data[HI_VOICE_STATE_BYTES];
} HI_VOICE_STATE;

/* Transcoding record: the encoder's record at byte 0, the decoder's at byte 2048. */
typedef struct HI_VOICE_TRANS_STATE {
    uint8_t au8Data[HI_VOICE_TRANS_STATE_BYTES];
} HI_VOICE_TRANS_STATE;

/*
 * A voice frame. Only its first 4 + 2 * length bytes are read or written, so
 * any byte buffer that holds the frame may be passed as an HI_VOICE_FRAME.
 */
typedef struct HI_VOICE_FRAME {
    uint8_t au8Data[HI_VOICE_MAX_FRAME_BYTES];
} HI_VOICE_FRAME;

VEXAN_EXTERN_C_BEGIN

/* Copies the 41-character version text and its NUL; the buffer must hold 42 bytes. -1 for null. */
VEXAN_API int32_t VEXAN_CALL HI_VOICE_GetVersion(char *pszVersion);

/* Makes the record an encoder (decoder) for the mode. */
VEXAN_API int32_t VEXAN_CALL HI_VOICE_EncReset(HI_VOICE_STATE *pState, int16_t nMode);
VEXAN_API int32_t VEXAN_CALL HI_VOICE_DecReset(HI_VOICE_STATE *pState, int16_t nMode);

/* Encodes nCount samples (1 to 481) into one frame; pFrame must hold the mode's largest frame. */
VEXAN_API int32_t VEXAN_CALL HI_VOICE_EncodeFrame(HI_VOICE_STATE *pState, const int16_t *pSamples,
                                                  HI_VOICE_FRAME *pFrame, int16_t nCount);

/*
 * Decodes one frame into at most 481 samples and stores their number. In modes
 * 36 to 39 the payload is rewritten in place (left least significant bit first),
 * so such a frame must not be decoded twice from the same buffer.
 */
VEXAN_API int32_t VEXAN_CALL HI_VOICE_DecodeFrame(HI_VOICE_STATE *pState, HI_VOICE_FRAME *pFrame, int16_t *pSamples,
                                                  int16_t *pnCount);

/* Resets both halves of a transcoding record for a transcoding mode (97 to 100). */
VEXAN_API int32_t VEXAN_CALL HI_VOICE_TransCodeReset(HI_VOICE_TRANS_STATE *pState, int16_t nMode);

/*
 * Transcodes one frame in place. Mode 99 makes the frame 4 bytes longer: the
 * buffer must hold 4 + 2 * (length + 2) bytes (at most 248).
 */
VEXAN_API int32_t VEXAN_CALL HI_VOICE_TransCodeFrame(HI_VOICE_TRANS_STATE *pState, HI_VOICE_FRAME *pFrame);

VEXAN_EXTERN_C_END

#endif /* HI_VOICE_H */
