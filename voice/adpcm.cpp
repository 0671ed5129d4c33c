// IMA ADPCM: one 4-bit code per sample, the step size adapting by the code's
// magnitude. Encoder and decoder share the predictor arithmetic, so a decoder
// started from the encoder's state reproduces its reconstruction exactly.
#include "voice/adpcm.h"

#include <algorithm>

#include "voice/voicecodec.h"

namespace vsa {

namespace {

constexpr int kMaxStepIndex = 88;

constexpr int16_t kStepSize[kMaxStepIndex + 1] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// By the whole code: the sign bit does not change the adjustment.
constexpr int8_t kIndexAdjust[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr int kSignBit = 0x08;
constexpr int kHeaderWords = 2;  // the block header, in layouts that have one

// The predictor in registers while a frame is coded.
struct Predictor {
    int nValue;
    int nStepIndex;
};

constexpr int ClampStepIndex(int nIndex)
{
    return VoiceClamp(nIndex, 0, kMaxStepIndex);
}

constexpr int ClampSample(int nValue)
{
    return VoiceClamp(nValue, -32768, 32767);
}

// The parts of the step that a code magnitude adds up: step, step / 2, step / 4.
constexpr int StepParts(int nStep, int nMagnitude)
{
    return ((nMagnitude & 4) ? nStep : 0) + ((nMagnitude & 2) ? nStep >> 1 : 0) + ((nMagnitude & 1) ? nStep >> 2 : 0);
}

// What follows from each code magnitude (the code without its sign bit) at
// one step index: the next step size, needed at once, and the byte offset
// of the next index's row, needed a sample later. Both are indexed by the
// complement of the magnitude, the parts not taken, which the quantiser
// finds first: one operation less before the lookup that the next sample
// waits for.
struct EncodeRow {
    uint16_t anNextStep[8];
    uint16_t anNextRow[8];
};

struct EncodeTable {
    EncodeRow rows[kMaxStepIndex + 1];
};

constexpr EncodeTable MakeEncodeTable()
{
    EncodeTable table{};
    for (int nIndex = 0; nIndex <= kMaxStepIndex; ++nIndex) {
        EncodeRow &row = table.rows[nIndex];
        for (int nMagnitude = 0; nMagnitude < 8; ++nMagnitude) {
            const int nNext = ClampStepIndex(nIndex + kIndexAdjust[nMagnitude]);
            row.anNextRow[7 - nMagnitude] = static_cast<uint16_t>(nNext * sizeof(EncodeRow));
            row.anNextStep[7 - nMagnitude] = static_cast<uint16_t>(kStepSize[nNext]);
        }
    }
    return table;
}

constexpr EncodeTable kEncodeTable = MakeEncodeTable();

// The encoder's predictor while a run is coded: the value, the step size and
// the byte offset of the step index's row.
struct EncodePredictor {
    int nValue;
    int nStep;
    uint32_t nRowOffset;
};

const EncodeRow &RowAt(uint32_t nRowOffset)
{
    return *reinterpret_cast<const EncodeRow *>(reinterpret_cast<const uint8_t *>(kEncodeTable.rows) + nRowOffset);
}

// One part of the step taken from what is left of a magnitude, when it
// reaches it. The trial difference is what is left if it is not negative;
// its sign bit says the part was not taken. Magnitudes and steps lie below
// 2^16, so no trial overflows.
struct Take {
    int nLeft;
    uint32_t nNotTaken;  // 1 or 0
};

Take TakePart(int nLeft, int nPart)
{
    const int nTrial = nLeft - nPart;
    return Take{nTrial < 0 ? nLeft : nTrial, static_cast<uint32_t>(nTrial) >> 31};
}

// The difference is quantised against step, step / 2 and step / 4 in turn,
// each part taken when what is left reaches it. Written without branches:
// speech makes these decisions unpredictable, and a mispredicted branch
// costs more than the whole sample. The reconstruction is the prediction
// moved by step / 8 plus the parts taken, which is the sample itself moved
// by step / 8 less what is left over.
//
// nDiff comes in as the sample's difference from the prediction and goes
// out as the next sample's difference from the new one. It is formed from
// what is left over and the samples, not from the new prediction: one step
// less on the path from one sample to the next, which is what bounds the
// coder's speed.
int EncodeSample(EncodePredictor &pred, int nSample, int nNextSample, int &nDiff)
{
    const int nStep = pred.nStep;
    const bool bNegative = nDiff < 0;
    const int nMagnitude = bNegative ? -nDiff : nDiff;
    const Take take4 = TakePart(nMagnitude, nStep);
    const Take take2 = TakePart(take4.nLeft, nStep >> 1);
    const Take take1 = TakePart(take2.nLeft, nStep >> 2);
    // The parts not taken, in the code's bit order, are its complement.
    const uint32_t nNotTaken = ((take4.nNotTaken << 2) | (take2.nNotTaken << 1)) | take1.nNotTaken;
    const int nCodeMagnitude = static_cast<int>(nNotTaken ^ 7);

    // Up: sample + step / 8 - left; down: sample - step / 8 + left, which
    // is sample + ~(step / 8) - ~left. The sign is applied by masks: the
    // compiler would make branches of selections by it.
    const int nSignMask = -static_cast<int>(bNegative);
    const int nBase = nSample + ((pred.nStep >> 3) ^ nSignMask);
    const int nLeftSigned = take1.nLeft ^ nSignMask;
    int nValue = nBase - nLeftSigned;
    nDiff = (nNextSample - nBase) + nLeftSigned;
    // Only a prediction at the edge of the range passes it: a branch that
    // is almost never taken costs nothing.
    if (VOICE_RARELY(nValue > 32767 || nValue < -32768)) {
        nValue = ClampSample(nValue);
        nDiff = nNextSample - nValue;
    }
    pred.nValue = nValue;

    const EncodeRow &row = RowAt(pred.nRowOffset);
    pred.nStep = row.anNextStep[nNotTaken];
    pred.nRowOffset = row.anNextRow[nNotTaken];
    return nCodeMagnitude | (nSignMask & kSignBit);
}

// The decoder's signed delta for each step index and whole code, and the
// byte offset of the row of the index that follows.
struct DecodeEntry {
    int32_t nDelta;
    uint32_t nNextRow;
};

struct DecodeRow {
    DecodeEntry entries[16];
};

struct DecodeTable {
    DecodeRow rows[kMaxStepIndex + 1];
};

constexpr DecodeTable MakeDecodeTable()
{
    DecodeTable table{};
    for (int nIndex = 0; nIndex <= kMaxStepIndex; ++nIndex) {
        for (int nCode = 0; nCode < 16; ++nCode) {
            const int nMagnitude = (kStepSize[nIndex] >> 3) + StepParts(kStepSize[nIndex], nCode & 7);
            const int nNext = ClampStepIndex(nIndex + kIndexAdjust[nCode]);
            table.rows[nIndex].entries[nCode] = {(nCode & kSignBit) != 0 ? -nMagnitude : nMagnitude,
                                                 static_cast<uint32_t>(nNext * sizeof(DecodeRow))};
        }
    }
    return table;
}

constexpr DecodeTable kDecodeTable = MakeDecodeTable();

// The step index after a byte's two codes, for each step index and byte
// with the earlier code in the low nibble: the index chain, which depends
// on the codes alone, moves a byte at a time by one lookup. Entries hold
// the byte offset of the index's row here, which is a fixed multiple of
// that of its row of deltas.
struct ChainTable {
    uint16_t anNextRow[kMaxStepIndex + 1][256];
};

constexpr uint32_t kChainRowBytes = 256 * sizeof(uint16_t);
constexpr uint32_t kChainPerDecodeRow = kChainRowBytes / sizeof(DecodeRow);
static_assert(kChainPerDecodeRow * sizeof(DecodeRow) == kChainRowBytes, "row sizes");

constexpr ChainTable MakeChainTable()
{
    ChainTable table{};
    for (int nIndex = 0; nIndex <= kMaxStepIndex; ++nIndex) {
        for (int nByte = 0; nByte < 256; ++nByte) {
            const int nMiddle = ClampStepIndex(nIndex + kIndexAdjust[nByte & 0x0F]);
            const int nNext = ClampStepIndex(nMiddle + kIndexAdjust[nByte >> 4]);
            table.anNextRow[nIndex][nByte] = static_cast<uint16_t>(static_cast<uint32_t>(nNext) * kChainRowBytes);
        }
    }
    return table;
}

constexpr ChainTable kChainTable = MakeChainTable();

// Samples are summed in blocks of this many bytes' codes: a block whose
// sum stays in range needs no clamp.
constexpr int kSumBlockBytes = 16;

// A byte with its earlier code in the low nibble.
template <bool bEarlierLow>
uint32_t EarlierLow(uint32_t nByte)
{
    return bEarlierLow ? nByte : ((nByte >> 4) | (nByte << 4)) & 0xFF;
}

const DecodeEntry &EntryAt(uint32_t nRowOffset, uint32_t nCode)
{
    const uint8_t *pRow = reinterpret_cast<const uint8_t *>(kDecodeTable.rows) + nRowOffset;
    return reinterpret_cast<const DecodeRow *>(pRow)->entries[nCode];
}

// First pass, one block: the step index chain, a byte a lookup, and the
// delta of every code from the index it meets. Nothing here waits for the
// predictor, and the deltas of a byte wait only for its index, so they are
// worked out while the chain moves on. Gives the chain's row after the block.
template <bool bEarlierLow>
uint32_t BlockDeltas(const uint8_t *pCodes, int nBytes, uint32_t nChainRow, int32_t *pDeltas)
{
    const uint8_t *pChain = reinterpret_cast<const uint8_t *>(kChainTable.anNextRow);
    for (int k = 0; k < nBytes; ++k) {
        const uint32_t nByte = EarlierLow<bEarlierLow>(pCodes[k]);
        const DecodeEntry &first = EntryAt(nChainRow / kChainPerDecodeRow, nByte & 0x0F);
        pDeltas[2 * k] = first.nDelta;
        pDeltas[2 * k + 1] = EntryAt(first.nNextRow, nByte >> 4).nDelta;
        nChainRow = *reinterpret_cast<const uint16_t *>(pChain + nChainRow + 2 * nByte);
    }
    return nChainRow;
}

// Second pass, one block: the predictor moved by each delta. The sum is
// taken without the clamp; only if it leaves the range is the block summed
// again with it, which gives the same values up to the first that would
// have left the range.
int SumBlock(const int32_t *pDeltas, int nCodes, int nValue, int16_t *pSamples)
{
    int32_t anSum[2 * kSumBlockBytes];
    int32_t nSum = nValue;
    for (int i = 0; i < nCodes; ++i) {
        nSum += pDeltas[i];
        anSum[i] = nSum;
    }
    uint32_t nOutside = 0;
    for (int i = 0; i < nCodes; ++i) {
        nOutside |= static_cast<uint32_t>(anSum[i] + 32768) > 65535u;
    }
    if (VOICE_RARELY(nOutside != 0)) {
        for (int i = 0; i < nCodes; ++i) {
            nValue = ClampSample(nValue + pDeltas[i]);
            pSamples[i] = static_cast<int16_t>(nValue);
        }
        return nValue;
    }
    for (int i = 0; i < nCodes; ++i) {
        pSamples[i] = static_cast<int16_t>(anSum[i]);
    }
    return nSum;
}

// Two codes per byte; bEarlierLow puts the earlier one in the low nibble. An
// unpaired last code goes alone into the low nibble of a further byte. The
// order is a template argument: constant shifts leave a register free.
template <bool bEarlierLow>
void EncodeRun(const int16_t *pSamples, uint8_t *pCodes, int nSamples, Predictor &state)
{
    EncodePredictor pred{state.nValue, kStepSize[state.nStepIndex],
                         static_cast<uint32_t>(state.nStepIndex * sizeof(EncodeRow))};
    constexpr int nFirstShift = bEarlierLow ? 0 : 4;
    int nDiff = nSamples > 0 ? pSamples[0] - pred.nValue : 0;
    const int16_t *pSample = pSamples;
    // Pairs whose second sample has a successor, then the last one or two.
    const int nPairs = nSamples > 2 ? (nSamples - 1) / 2 : 0;
    for (int i = 0; i < nPairs; ++i, pSample += 2) {
        const int nFirst = EncodeSample(pred, pSample[0], pSample[1], nDiff);
        const int nSecond = EncodeSample(pred, pSample[1], pSample[2], nDiff);
        *pCodes++ = static_cast<uint8_t>((nFirst << nFirstShift) | (nSecond << (4 - nFirstShift)));
    }
    const int nLeft = nSamples - 2 * nPairs;
    if (nLeft == 2) {
        const int nFirst = EncodeSample(pred, pSample[0], pSample[1], nDiff);
        const int nSecond = EncodeSample(pred, pSample[1], 0, nDiff);
        *pCodes = static_cast<uint8_t>((nFirst << nFirstShift) | (nSecond << (4 - nFirstShift)));
    } else if (nLeft == 1) {
        *pCodes = static_cast<uint8_t>(EncodeSample(pred, pSample[0], 0, nDiff));
    }
    state.nValue = pred.nValue;
    state.nStepIndex = static_cast<int>(pred.nRowOffset / sizeof(EncodeRow));
}

// Decodes nCodes codes (an even number) two per byte: a block's deltas
// from the codes alone, then the predictor moved by them.
template <bool bEarlierLow>
void DecodeRun(const uint8_t *pCodes, int16_t *pSamples, int nCodes, Predictor &state)
{
    const int nBytes = nCodes / 2;
    int32_t anDeltas[2 * kSumBlockBytes];
    uint32_t nChainRow = static_cast<uint32_t>(state.nStepIndex) * kChainRowBytes;
    int nValue = state.nValue;
    for (int k = 0; k < nBytes; k += kSumBlockBytes) {
        const int nBlock = nBytes - k < kSumBlockBytes ? nBytes - k : kSumBlockBytes;
        nChainRow = BlockDeltas<bEarlierLow>(pCodes + k, nBlock, nChainRow, anDeltas);
        nValue = SumBlock(anDeltas, 2 * nBlock, nValue, pSamples + 2 * k);
    }
    state = Predictor{nValue, static_cast<int>(nChainRow / kChainRowBytes)};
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

int HeaderWords(const AdpcmLayout &layout)
{
    return layout.header == AdpcmHeader::None ? 0 : kHeaderWords;
}

// The block header: a 16-bit value, then the step index and 0.
void WriteBlockHeader(uint8_t *pPayload, int nValue, int nStepIndex)
{
    VoiceWriteWord(pPayload, static_cast<uint32_t>(nValue));
    pPayload[2] = static_cast<uint8_t>(nStepIndex);
    pPayload[3] = 0;
}

// The header's step index is the signed byte the state field holds, brought
// into the table's range as after every code.
Predictor ReadBlockHeader(const uint8_t *pPayload)
{
    return Predictor{static_cast<int16_t>(VoiceReadWord(pPayload)), ClampStepIndex(static_cast<int8_t>(pPayload[2]))};
}

}  // namespace

void Adpcm_Reset(AdpcmState *pState)
{
    pState->m_nPredicted = 0;
    pState->m_nStepIndex = 0;
}

void Adpcm_EncodeFrame(AdpcmState *pState, const int16_t *pSamples, uint8_t *pFrame, const AdpcmLayout &layout,
                       int nCount)
{
    Predictor pred = LoadPredictor(*pState);
    uint8_t *pPayload = pFrame + kVoiceHeaderBytes;
    const int nHeaderWords = HeaderWords(layout);
    const int16_t *pCoded = pSamples;
    int nCoded = nCount;
    if (layout.header == AdpcmHeader::FirstSample) {
        pred.nValue = *pCoded++;
        --nCoded;
    }
    if (nHeaderWords != 0) {
        WriteBlockHeader(pPayload, pred.nValue, pred.nStepIndex);
    }
    uint8_t *pCodes = pPayload + 2 * nHeaderWords;
    if (layout.bEarlierInLowNibble) {
        EncodeRun<true>(pCoded, pCodes, nCoded, pred);
    } else {
        EncodeRun<false>(pCoded, pCodes, nCoded, pred);
    }
    VoiceWriteHeader(pFrame, nCoded / 4 + nHeaderWords);
    StorePredictor(*pState, pred);
}

void Adpcm_DecodeFrame(AdpcmState *pState, const uint8_t *pFrame, int16_t *pSamples, const AdpcmLayout &layout,
                       int16_t *pnCount)
{
    const uint8_t *pPayload = pFrame + kVoiceHeaderBytes;
    const int nHeaderWords = HeaderWords(layout);
    // With a header the frame sets the predictor; without, it runs on.
    Predictor pred = nHeaderWords != 0 ? ReadBlockHeader(pPayload) : LoadPredictor(*pState);
    int16_t *pOut = pSamples;
    if (layout.header == AdpcmHeader::FirstSample) {
        *pOut++ = static_cast<int16_t>(pred.nValue);
    }
    const int nCodes = 4 * (VoiceFrameLength(pFrame) - nHeaderWords);
    if (layout.bEarlierInLowNibble) {
        DecodeRun<true>(pPayload + 2 * nHeaderWords, pOut, nCodes, pred);
    } else {
        DecodeRun<false>(pPayload + 2 * nHeaderWords, pOut, nCodes, pred);
    }
    StorePredictor(*pState, pred);
    *pnCount = static_cast<int16_t>(nCodes + (pOut - pSamples));
}

}  // namespace vsa
