// Placeholder until the G.726 coder lands.
#include "voice/g726.h"
void G726_Reset(G726State *, int32_t) {}
int32_t G726_EncodeSample(G726State *, int16_t) { return 0; }
int16_t G726_DecodeCodeword(G726State *, int32_t) { return 0; }
void G726_EncodeBlock(G726State *, const int16_t *, uint8_t *, int32_t) {}
void G726_DecodeBlock(G726State *, const uint8_t *, int16_t *, int32_t) {}
int32_t G726_ReorderToMsbFirst(uint8_t *, int32_t, int32_t) { return -1; }
int32_t G726_ReorderToLsbFirst(uint8_t *, int32_t, int32_t) { return -1; }
