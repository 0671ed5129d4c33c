// IMA ADPCM frames: mode 3 (block header with the predictor, earlier sample in
// the high nibble), mode 35 (the WAV block: first sample, step index, earlier
// sample in the low nibble) and mode 67 (codes only, predictor carried on).
#ifndef VOICE_ADPCM_H
#define VOICE_ADPCM_H

#include <cstdint>

// The first six bytes of the HI_VOICE_STATE record in the ADPCM modes.
struct AdpcmState {
    int16_t m_nMode;       // the record's mode word, left as it is
    int16_t m_nPredicted;  // the last reconstructed sample
    int8_t m_nStepIndex;   // into the step-size table, 0 to 88
    uint8_t m_u8Spare;     // not used, kept as found
};
static_assert(sizeof(AdpcmState) == 6, "AdpcmState layout");

// Predicted value and step index to 0.
void Adpcm_Reset(AdpcmState *pState);

// Codes nCount samples (1 to 481) and writes the whole frame of the mode.
void Adpcm_EncodeFrame(AdpcmState *pState, const int16_t *pSamples, uint8_t *pFrame, int16_t nMode, int nCount);

// Decodes a frame whose length the mode accepts (modes 3 and 35: 2 to 122,
// mode 67: 1 to 120) and stores the number of samples written. The frame is
// only read.
void Adpcm_DecodeFrame(AdpcmState *pState, const uint8_t *pFrame, int16_t *pSamples, int16_t nMode, int16_t *pnCount);

#endif  // VOICE_ADPCM_H
