// Placeholder until the mode-68 coder lands.
#include "voice/mode68.h"
void Mode68_Reset(Mode68State *) {}
int32_t Mode68_EncodeSample(Mode68State *, int16_t) { return 0; }
int16_t Mode68_DecodeCode(Mode68State *, int32_t) { return 0; }
void Mode68_EncodeFrame(Mode68State *, const int16_t *, uint8_t *, int16_t) {}
void Mode68_DecodeFrame(Mode68State *, const uint8_t *, int16_t *) {}
