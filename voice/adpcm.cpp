// IMA ADPCM: one 4-bit code per sample, the step size adapting by the code's
// magnitude. Encoder and decoder share the predictor arithmetic, so a decoder
// started from the encoder's state reproduces its reconstruction exactly.
#include "voice/adpcm.h"

#include "voice/voicecodec.h"

namespace {

constexpr int kMaxStepIndex = 88;

const int16_t kStepSize[kMaxStepIndex + 1] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// By the whole code: the sign bit does not change the adjustment.
const int8_t kIndexAdjust[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr int kSignBit = 0x08;
constexpr int kHeaderWords = 2;  // block header of modes 3 and 35

// The predictor in registers while a frame is coded.
struct Predictor {
    int nValue;
    int nStepIndex;
};

int ClampStepIndex(int nIndex)
{
    return nIndex < 0 ? 0 : (nIndex > kMaxStepIndex ? kMaxStepIndex : nIndex);
}

int ClampSample(int nValue)
{
    return nValue < -32768 ? -32768 : (nValue > 32767 ? 32767 : nValue);
}

int EncodeSample(Predictor &pred, int nSample)
{
    int nStep = kStepSize[pred.nStepIndex];
    int nDiff = nSample - pred.nValue;
    int nCode = 0;
    if (nDiff < 0) {
        nCode = kSignBit;
        nDiff = -nDiff;
    }
    int nDelta = nStep >> 3;
    if (nDiff >= nStep) {
        nCode |= 4;
        nDiff -= nStep;
        nDelta += nStep;
    }
    nStep >>= 1;
    if (nDiff >= nStep) {
        nCode |= 2;
        nDiff -= nStep;
        nDelta += nStep;
    }
    nStep >>= 1;
    if (nDiff >= nStep) {
        nCode |= 1;
        nDelta += nStep;
    }
    pred.nValue = ClampSample((nCode & kSignBit) ? pred.nValue - nDelta : pred.nValue + nDelta);
    pred.nStepIndex = ClampStepIndex(pred.nStepIndex + kIndexAdjust[nCode]);
    return nCode;
}

int16_t DecodeCode(Predictor &pred, int nCode)
{
    const int nStep = kStepSize[pred.nStepIndex];
    int nDelta = nStep >> 3;
    if (nCode & 4) {
        nDelta += nStep;
    }
    if (nCode & 2) {
        nDelta += nStep >> 1;
    }
    if (nCode & 1) {
        nDelta += nStep >> 2;
    }
    pred.nValue = ClampSample((nCode & kSignBit) ? pred.nValue - nDelta : pred.nValue + nDelta);
    pred.nStepIndex = ClampStepIndex(pred.nStepIndex + kIndexAdjust[nCode]);
    return static_cast<int16_t>(pred.nValue);
}

// Two codes per byte; bEarlierLow puts the earlier one in the low nibble. An
// unpaired last code goes alone into the low nibble of a further byte.
void EncodeRun(const int16_t *pSamples, uint8_t *pCodes, int nSamples, Predictor &pred, bool bEarlierLow)
{
    const int nFirstShift = bEarlierLow ? 0 : 4;
    int k = 0;
    for (; k + 1 < nSamples; k += 2) {
        const int nFirst = EncodeSample(pred, pSamples[k]);
        const int nSecond = EncodeSample(pred, pSamples[k + 1]);
        pCodes[k / 2] = static_cast<uint8_t>((nFirst << nFirstShift) | (nSecond << (4 - nFirstShift)));
    }
    if (k < nSamples) {
        pCodes[k / 2] = static_cast<uint8_t>(EncodeSample(pred, pSamples[k]));
    }
}

// Decodes nCodes codes (an even number) two per byte.
void DecodeRun(const uint8_t *pCodes, int16_t *pSamples, int nCodes, Predictor &pred, bool bEarlierLow)
{
    const int nFirstShift = bEarlierLow ? 0 : 4;
    for (int k = 0; k < nCodes; k += 2) {
        const int nByte = pCodes[k / 2];
        pSamples[k] = DecodeCode(pred, (nByte >> nFirstShift) & 0x0F);
        pSamples[k + 1] = DecodeCode(pred, (nByte >> (4 - nFirstShift)) & 0x0F);
    }
}

Predictor LoadPredictor(const AdpcmState &state)
{
    // A record holds 0 to 88 unless the caller altered it; never index outside the table.
    return Predictor{state.m_nPredicted, ClampStepIndex(state.m_nStepIndex)};
}

void StorePredictor(AdpcmState &state, const Predictor &pred)
{
    state.m_nPredicted = static_cast<int16_t>(pred.nValue);
    state.m_nStepIndex = static_cast<int8_t>(pred.nStepIndex);
}

void WriteWord(uint8_t *pBytes, int nValue)
{
    pBytes[0] = static_cast<uint8_t>(nValue & 0xFF);
    pBytes[1] = static_cast<uint8_t>((nValue >> 8) & 0xFF);
}

int16_t ReadWord(const uint8_t *pBytes)
{
    return static_cast<int16_t>(pBytes[0] | (pBytes[1] << 8));
}

// Block header of modes 3 and 35: a 16-bit value, then the step index and 0.
void WriteBlockHeader(uint8_t *pPayload, int nValue, int nStepIndex)
{
    WriteWord(pPayload, nValue);
    pPayload[2] = static_cast<uint8_t>(nStepIndex);
    pPayload[3] = 0;
}

// The header's step index is the signed byte the state field holds, brought
// into the table's range as after every code.
Predictor ReadBlockHeader(const uint8_t *pPayload)
{
    return Predictor{ReadWord(pPayload), ClampStepIndex(static_cast<int8_t>(pPayload[2]))};
}

}  // namespace

void Adpcm_Reset(AdpcmState *pState)
{
    pState->m_nPredicted = 0;
    pState->m_nStepIndex = 0;
}

void Adpcm_EncodeFrame(AdpcmState *pState, const int16_t *pSamples, uint8_t *pFrame, int16_t nMode, int nCount)
{
    Predictor pred = LoadPredictor(*pState);
    uint8_t *pPayload = pFrame + kVoiceHeaderBytes;
    int nLength = 0;
    if (nMode == HI_VOICE_MODE_DVI4) {
        WriteBlockHeader(pPayload, pred.nValue, pred.nStepIndex);
        EncodeRun(pSamples, pPayload + 2 * kHeaderWords, nCount, pred, false);
        nLength = nCount / 4 + kHeaderWords;
    } else if (nMode == HI_VOICE_MODE_IMA) {
        pred.nValue = pSamples[0];
        WriteBlockHeader(pPayload, pred.nValue, pred.nStepIndex);
        EncodeRun(pSamples + 1, pPayload + 2 * kHeaderWords, nCount - 1, pred, true);
        nLength = (nCount - 1) / 4 + kHeaderWords;
    } else {
        EncodeRun(pSamples, pPayload, nCount, pred, false);
        nLength = nCount / 4;
    }
    VoiceWriteHeader(pFrame, nLength);
    StorePredictor(*pState, pred);
}

void Adpcm_DecodeFrame(AdpcmState *pState, const uint8_t *pFrame, int16_t *pSamples, int16_t nMode,
                       int16_t *pnCount)
{
    const uint8_t *pPayload = pFrame + kVoiceHeaderBytes;
    const int nLength = VoiceFrameLength(pFrame);
    int nCount = 0;
    Predictor pred{};
    if (nMode == HI_VOICE_MODE_DVI4) {
        pred = ReadBlockHeader(pPayload);
        nCount = 4 * (nLength - kHeaderWords);
        DecodeRun(pPayload + 2 * kHeaderWords, pSamples, nCount, pred, false);
    } else if (nMode == HI_VOICE_MODE_IMA) {
        pred = ReadBlockHeader(pPayload);
        pSamples[0] = static_cast<int16_t>(pred.nValue);
        const int nCodes = 4 * (nLength - kHeaderWords);
        DecodeRun(pPayload + 2 * kHeaderWords, pSamples + 1, nCodes, pred, true);
        nCount = nCodes + 1;
    } else {
        pred = LoadPredictor(*pState);
        nCount = 4 * nLength;
        DecodeRun(pPayload, pSamples, nCount, pred, false);
    }
    StorePredictor(*pState, pred);
    *pnCount = static_cast<int16_t>(nCount);
}
