// G.711 A-law and mu-law frames: modes 1 and 2 (earlier sample in the low
// byte of each payload word) and 65 and 66 (earlier sample in the high byte).
#ifndef VOICE_G711_H
#define VOICE_G711_H

#include <cstdint>

// Code words in the form G.711 transmits them (A-law with the even bits
// inverted, mu-law with all bits inverted).
uint8_t G711_AlawFromLinear(int16_t nSample);
uint8_t G711_UlawFromLinear(int16_t nSample);
int16_t G711_AlawToLinear(uint8_t u8Code);
int16_t G711_UlawToLinear(uint8_t u8Code);

// Writes the whole frame: type word, length nCount / 2, then one code word
// per carried sample. An odd last sample is not carried. nCount is 1 to 481.
void G711_EncodeFrame(const int16_t *pSamples, uint8_t *pFrame, int16_t nMode, int nCount);

// Expands the 2 * length code words of an accepted frame into samples.
void G711_DecodeFrame(const uint8_t *pFrame, int16_t *pSamples, int16_t nMode);

#endif  // VOICE_G711_H
