// The mode-68 16 kbit/s ADPCM coder: eight 2-bit codes per payload word.
#ifndef VOICE_MODE68_H
#define VOICE_MODE68_H

#include <cstddef>
#include <cstdint>

namespace vsa {

// Lies at the start of the HI_VOICE_STATE record; mode is the record's mode
// word. SR[0] is SR1, A[0] A1, B[0] B1 and PK[0] PK1; the record holds the
// difference history oldest first, DQ6 in DQ[0] to DQ1 (the newest) in DQ[5],
// which Mode68_Dq reads by the symbol's number.
struct Mode68State {
    int16_t mode;
    int16_t SR[2];
    int16_t A[2];
    int16_t B[6];
    int16_t DQ[6];
    int16_t DMS, DML;
    int16_t AP;
    int16_t YU;
    int16_t TD;
    int16_t PK[2];
    int32_t YL;
};
// The record's byte layout: 24 16-bit fields, then YL at byte 48.
static_assert(offsetof(Mode68State, SR) == 2 && offsetof(Mode68State, A) == 6, "Mode68State layout");
static_assert(offsetof(Mode68State, B) == 10 && offsetof(Mode68State, DQ) == 22, "Mode68State layout");
static_assert(offsetof(Mode68State, DMS) == 34 && offsetof(Mode68State, PK) == 44, "Mode68State layout");
static_assert(offsetof(Mode68State, YL) == 48 && sizeof(Mode68State) == 52, "Mode68State layout");

constexpr int kMode68Zeros = 6;  // B1 to B6 weigh DQ1 to DQ6

// DQn, for n = 1 (the newest) to 6.
inline int16_t &Mode68_Dq(Mode68State &s, int n)
{
    return s.DQ[kMode68Zeros - n];
}

inline int16_t Mode68_Dq(const Mode68State &s, int n)
{
    return s.DQ[kMode68Zeros - n];
}

void Mode68_Reset(Mode68State *pState);
int32_t Mode68_EncodeSample(Mode68State *pState, int16_t nSample);
int16_t Mode68_DecodeCode(Mode68State *pState, int32_t nCode);

// Codes nCount samples and writes the whole frame: header, length nCount / 8,
// then the payload words.
void Mode68_EncodeFrame(Mode68State *pState, const int16_t *pSamples, uint8_t *pFrame, int16_t nCount);

// Decodes the 8 * length codes of the frame's payload into samples.
void Mode68_DecodeFrame(Mode68State *pState, const uint8_t *pFrame, int16_t *pSamples);

}  // namespace vsa

#endif  // VOICE_MODE68_H
