// The mode-68 16 kbit/s ADPCM coder: eight 2-bit codes per payload word.
#ifndef VOICE_MODE68_H
#define VOICE_MODE68_H

#include <cstddef>
#include <cstdint>

// Lies at the start of the HI_VOICE_STATE record; mode is the record's mode word.
struct Mode68State {
    int16_t mode;
    int16_t SR1, SR2;
    int16_t A1, A2;
    int16_t B1, B2, B3, B4, B5, B6;
    int16_t DQ6, DQ5, DQ4, DQ3, DQ2, DQ1;
    int16_t DMS, DML;
    int16_t AP;
    int16_t YU;
    int16_t TD;
    int16_t PK1, PK2;
    int32_t YL;
};
// The record's byte layout: 24 16-bit fields, then YL at byte 48.
static_assert(offsetof(Mode68State, PK2) == 46, "Mode68State layout");
static_assert(offsetof(Mode68State, YL) == 48, "Mode68State layout");
static_assert(sizeof(Mode68State) == 52, "Mode68State layout");

void Mode68_Reset(Mode68State *pState);
int32_t Mode68_EncodeSample(Mode68State *pState, int16_t nSample);
int16_t Mode68_DecodeCode(Mode68State *pState, int32_t nCode);

// Codes nCount samples and writes the whole frame: header, length nCount / 8,
// then the payload words.
void Mode68_EncodeFrame(Mode68State *pState, const int16_t *pSamples, uint8_t *pFrame, int16_t nCount);

// Decodes the 8 * length codes of the frame's payload into samples.
void Mode68_DecodeFrame(Mode68State *pState, const uint8_t *pFrame, int16_t *pSamples);

#endif  // VOICE_MODE68_H
