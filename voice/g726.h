// ITU-T G.726 ADPCM on 16-bit linear PCM at 2, 3, 4 and 5 bits per codeword.
#ifndef VOICE_G726_H
#define VOICE_G726_H

#include <cstddef>
#include <cstdint>

namespace vsa {

// Lies at the start of the HI_VOICE_STATE record; the low 16 bits of mode
// overlap the record's mode word. Field names after bits are the
// Recommendation's symbols; the delay lines and coefficient sets are arrays
// whose element k holds the symbol numbered k + 1 (B[0] is B1, DQ[0] is DQ1,
// the newest).
struct G726State {
    int32_t mode;
    int32_t format;  // 2: 16-bit linear PCM, the only format used
    int32_t bits;    // codeword width, 2 to 5
    int32_t A[2];
    int32_t AP;
    int32_t B[6];
    int32_t DML, DMS;
    int32_t DQ[6];
    int32_t PK[2];
    int32_t SR[2];
    int32_t TD;
    int32_t YL;
    int32_t YU;
};
// The record's byte layout: 27 32-bit fields in the order above.
static_assert(offsetof(G726State, A) == 12 && offsetof(G726State, AP) == 20, "G726State layout");
static_assert(offsetof(G726State, B) == 24 && offsetof(G726State, DML) == 48, "G726State layout");
static_assert(offsetof(G726State, DQ) == 56 && offsetof(G726State, PK) == 80, "G726State layout");
static_assert(offsetof(G726State, SR) == 88 && offsetof(G726State, TD) == 96, "G726State layout");
static_assert(offsetof(G726State, YU) == 104 && sizeof(G726State) == 108, "G726State layout");

void G726_Reset(G726State *pState, int32_t nBits);
int32_t G726_EncodeSample(G726State *pState, int16_t nSample);
int16_t G726_DecodeCodeword(G726State *pState, int32_t nCodeword);

// Codes nCount & ~1 samples, packing the codewords least significant bit first
// from bit 0 of byte 0; writes only the bytes the codewords reach, with 0 in
// the bits of the last byte that no codeword covers.
void G726_EncodeBlock(G726State *pState, const int16_t *pSamples, uint8_t *pPayload, int32_t nCount);

// Decodes floor(8 * nBytes / bits) codewords read least significant bit first.
void G726_DecodeBlock(G726State *pState, const uint8_t *pPayload, int16_t *pSamples, int32_t nBytes);

// In-place conversion between the two packings; -1 (payload untouched) when
// 8 * nBytes is not a multiple of nBits, else 0.
int32_t G726_ReorderToMsbFirst(uint8_t *pPayload, int32_t nBits, int32_t nBytes);
int32_t G726_ReorderToLsbFirst(uint8_t *pPayload, int32_t nBits, int32_t nBytes);

}  // namespace vsa

#endif  // VOICE_G726_H
