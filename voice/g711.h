// G.711 A-law and mu-law frames, two code words to a payload word in either
// order (the mode table says which).
#ifndef VOICE_G711_H
#define VOICE_G711_H

#include <cstdint>

namespace vsa {

// What a G.711 mode chooses: the law, and which byte of each payload word
// takes the earlier of its two samples.
struct G711Variant {
    bool bAlaw;               // else mu-law
    bool bEarlierInHighByte;  // else in the low byte
};

// Code words in the form G.711 transmits them (A-law with the even bits
// inverted, mu-law with all bits inverted).
uint8_t G711_AlawFromLinear(int16_t nSample);
uint8_t G711_UlawFromLinear(int16_t nSample);
int16_t G711_AlawToLinear(uint8_t u8Code);
int16_t G711_UlawToLinear(uint8_t u8Code);

// Writes the whole frame: type word, length nCount / 2, then one code word
// per carried sample. An odd last sample is not carried. nCount is 1 to 481.
void G711_EncodeFrame(const int16_t *pSamples, uint8_t *pFrame, const G711Variant &variant, int nCount);

// Expands the 2 * length code words of an accepted frame into samples.
void G711_DecodeFrame(const uint8_t *pFrame, int16_t *pSamples, const G711Variant &variant);

}  // namespace vsa

#endif  // VOICE_G711_H
