// IMA ADPCM frames: one coder, three payload layouts (the mode table says
// which): a block header or none, and either order of the two codes in a byte.
#ifndef VOICE_ADPCM_H
#define VOICE_ADPCM_H

#include <cstdint>

namespace vsa {

// What the 2-word block header at the start of the payload holds.
enum class AdpcmHeader {
    None,         // codes only; the predictor is carried from frame to frame
    Predictor,    // the predicted value and step index held before the frame
    FirstSample,  // the frame's first sample, uncoded, and the step index
};

struct AdpcmLayout {
    AdpcmHeader header;
    bool bEarlierInLowNibble;  // else in the high nibble
};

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

// Codes nCount samples (1 to 481) and writes the whole frame in the layout.
void Adpcm_EncodeFrame(AdpcmState *pState, const int16_t *pSamples, uint8_t *pFrame, const AdpcmLayout &layout,
                       int nCount);

// Decodes a frame whose length the layout accepts (with a header: 2 to 122,
// without: 1 to 120) and stores the number of samples written. The frame is
// only read.
void Adpcm_DecodeFrame(AdpcmState *pState, const uint8_t *pFrame, int16_t *pSamples, const AdpcmLayout &layout,
                       int16_t *pnCount);

}  // namespace vsa

#endif  // VOICE_ADPCM_H
