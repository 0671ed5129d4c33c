// The mode-68 16 kbit/s ADPCM coder. It has the shape of the G.726 16 kbit/s
// coder but its own integer arithmetic, so encoder and decoder only stay in
// step if both follow these steps bit for bit, 16-bit wrap-arounds included.
#include "voice/mode68.h"

#include "voice/voicecodec.h"

namespace vsa {

namespace {

constexpr int kCodesPerWord = 8;

// A value stored into one of the state's 16-bit fields, wrapped.
inline int16_t Wrap16(int32_t nValue)
{
    return static_cast<int16_t>(VoiceWrap16(nValue));
}

// The low 32 bits as a two's complement value.
inline int32_t Wrap32(int64_t nValue)
{
    const int64_t nLow = static_cast<int64_t>(static_cast<uint64_t>(nValue) & 0xFFFFFFFFu);
    return static_cast<int32_t>(nLow >= 0x80000000LL ? nLow - 0x100000000LL : nLow);
}

inline bool IsNegativeCode(int32_t nCode)
{
    return nCode == 2 || nCode == 3;
}

// What the encoder and the decoder both derive before the code is known.
struct Estimate {
    int32_t nSez;  // zero section of the signal estimate
    int32_t nSe;   // whole signal estimate
    int32_t nY;    // mixed quantizer scale factor
};

Estimate EstimateSignal(const Mode68State &s)
{
    // Accumulated in 64 bits and wrapped, so that a diverged predictor gives
    // the 32-bit result instead of undefined behaviour.
    int64_t nSez = 0;
    for (int n = 1; n <= kMode68Zeros; ++n) {
        nSez += int64_t{s.B[n - 1]} * Mode68_Dq(s, n);
    }
    Estimate est;
    est.nSez = Wrap32(nSez);
    est.nSe = Wrap32(int64_t{est.nSez} + int64_t{s.A[0]} * s.SR[0] + int64_t{s.A[1]} * s.SR[1]);
    const int32_t nAl = s.AP >= 256 ? 64 : s.AP >> 2;
    // Every state a reset can reach gives a scale factor within the limits of
    // YU. A record filled by hand may hold anything, so the mix is done wide
    // and held to those limits, which keeps the shifts below in range.
    const int64_t nY = ((int64_t{s.YU} - (s.YL >> 6)) * nAl + s.YL) >> 6;
    est.nY = static_cast<int32_t>(VoiceClamp<int64_t>(nY, kVoiceYuMin, kVoiceYuMax));
    return est;
}

// Base-2 logarithm of a magnitude in units of 1/128; -128 for 0.
int32_t LogMagnitude(int32_t nMagnitude)
{
    if (nMagnitude == 0) return -128;
    int32_t nExp = 0;
    while ((nMagnitude >> (nExp + 1)) != 0) ++nExp;
    return 128 * nExp + ((nMagnitude * 128) >> nExp) - 128;
}

int32_t Quantize(int16_t nSample, const Estimate &est)
{
    // Only the low 16 bits of the difference are used; they are the same
    // whether the subtraction is done in 32 or in 64 bits. A difference
    // beyond 16 bits (diverged predictor) thus still yields one of the codes.
    const int16_t nD = Wrap16(Wrap32((int64_t{nSample} * 8192 - est.nSe) >> 13));
    const int32_t nMagnitude = nD < 0 ? -int32_t{nD} : nD;
    const bool bLarge = LogMagnitude(nMagnitude) - (est.nY >> 2) >= kVoice16kDecision[0];
    if (nD < 0) return bLarge ? 2 : 3;
    return bLarge ? 1 : 0;
}

// Moves the state on by one code; returns the reconstructed signal, not yet
// limited to 16 bits.
int32_t Adapt(Mode68State &s, const Estimate &est, int32_t nCode)
{
    const Mode68State old = s;

    // Inverse quantization.
    const int32_t nDql = (est.nY >> 2) + kVoice16kDqln[nCode];
    const int32_t nDqMag = ((128 + nDql % 128) * 128) >> (14 - nDql / 128);
    const int32_t nDq = IsNegativeCode(nCode) ? -nDqMag : nDqMag;

    // Speed control averages and scale factors.
    const int32_t nFi = kVoice16kF[nCode];
    s.DMS = Wrap16(old.DMS + ((512 * nFi - old.DMS) >> 5));
    s.DML = Wrap16(old.DML + ((2048 * nFi - old.DML) >> 7));
    const int32_t nYut = est.nY + ((32 * kVoice16kW[nCode] - est.nY) >> 5);
    s.YU = Wrap16(VoiceClamp(nYut, kVoiceYuMin, kVoiceYuMax));
    s.YL = Wrap32(int64_t{old.YL} + s.YU - (old.YL >> 6));

    const bool bTransition = 7147 * nDql > old.YL && old.TD == 1;

    // Sign history.
    const int16_t nDqsez = Wrap16((est.nSez >> 13) + nDq);
    const int32_t nSgn = nDqsez > 0 ? 1 : (nDqsez < 0 ? -1 : 0);
    s.PK[1] = old.PK[0];
    s.PK[0] = nDqsez;

    // Reconstruction.
    const int32_t nSr = (est.nSe >> 13) + nDq;
    s.SR[1] = old.SR[0];
    s.SR[0] = Wrap16(nSr >> 1);

    // Pole coefficients.
    const int32_t nA1 = old.A[0];
    const int32_t nA2 = old.A[1];
    const int32_t nA1c = VoiceClamp(nA1, -8192, 8192);
    const int32_t nU = (old.PK[1] < 0 ? -4096 : 4096) + (old.PK[0] < 0 ? nA1c : -nA1c);
    const int32_t nG2 = (nU * nSgn) >> 5;
    const int32_t nA2p = VoiceClamp(nA2 + nG2 - (nA2 >> 7), -12288, 12288);
    const int32_t nA1t = nA1 + (old.PK[0] < 0 ? -192 : 192) * nSgn - (nA1 >> 8);
    const int32_t nLimit = 15360 - nA2p;
    const int32_t nA1p = VoiceClamp(nA1t, -nLimit, nLimit);
    const int32_t nTdp = nA2p < -11776 ? 1 : 0;
    s.A[1] = Wrap16(bTransition ? 0 : nA2p);
    s.A[0] = Wrap16(bTransition ? 0 : nA1p);
    s.TD = Wrap16(bTransition ? 0 : nTdp);

    // Speed control.
    const int32_t nSpread = 4 * s.DMS - s.DML;
    const bool bSteady = (nSpread < 0 ? -nSpread : nSpread) < (s.DML >> 3) && est.nY >= 1536 && nTdp == 0;
    const int32_t nAx = bSteady ? 0 : 1;
    s.AP = Wrap16(bTransition ? 256 : old.AP - (old.AP >> 4) + 32 * nAx);

    // Zero coefficients: Bn moves with the sign of DQ against that of the
    // old DQn; an old difference of 0 counts as non-negative.
    for (int n = 1; n <= kMode68Zeros; ++n) {
        const int32_t nOldB = old.B[n - 1];
        const int32_t nGk = ((nDq < 0) == (Mode68_Dq(old, n) < 0)) ? 64 : -64;
        s.B[n - 1] = Wrap16(bTransition ? 0 : nOldB - (nOldB >> 8) + nGk);
    }

    // Difference history, oldest first: every entry moves one older.
    for (int k = 0; k < kMode68Zeros - 1; ++k) {
        s.DQ[k] = old.DQ[k + 1];
    }
    Mode68_Dq(s, 1) = Wrap16(nDq);
    return nSr;
}

}  // namespace

void Mode68_Reset(Mode68State *pState)
{
    const int16_t nMode = pState->mode;
    Mode68State s{};
    s.mode = nMode;
    for (int16_t &nSr : s.SR) {
        nSr = 16;
    }
    for (int16_t &nDq : s.DQ) {
        nDq = 32;
    }
    s.YU = kVoiceYuMin;
    s.YL = 34816;
    *pState = s;
}

int32_t Mode68_EncodeSample(Mode68State *pState, int16_t nSample)
{
    const Estimate est = EstimateSignal(*pState);
    const int32_t nCode = Quantize(nSample, est);
    Adapt(*pState, est, nCode);
    return nCode;
}

int16_t Mode68_DecodeCode(Mode68State *pState, int32_t nCode)
{
    const Estimate est = EstimateSignal(*pState);
    const int32_t nSr = Adapt(*pState, est, nCode & 3);
    return static_cast<int16_t>(VoiceClamp(nSr, -32768, 32767));
}

void Mode68_EncodeFrame(Mode68State *pState, const int16_t *pSamples, uint8_t *pFrame, int16_t nCount)
{
    const int nWords = nCount / kCodesPerWord;
    VoiceWriteHeader(pFrame, nWords);
    // Every sample moves the state on; only whole words of codes are kept.
    uint32_t nWord = 0;
    for (int i = 0; i < nCount; ++i) {
        nWord = (nWord << 2) | static_cast<uint32_t>(Mode68_EncodeSample(pState, pSamples[i]));
        if (i % kCodesPerWord == kCodesPerWord - 1) {
            VoiceWriteWord(pFrame + kVoiceHeaderBytes + 2 * (i / kCodesPerWord), nWord);
            nWord = 0;
        }
    }
}

void Mode68_DecodeFrame(Mode68State *pState, const uint8_t *pFrame, int16_t *pSamples)
{
    const int nWords = VoiceFrameLength(pFrame);
    for (int j = 0; j < nWords; ++j) {
        const uint32_t nWord = VoiceReadWord(pFrame + kVoiceHeaderBytes + 2 * j);
        for (int k = 0; k < kCodesPerWord; ++k) {
            const int32_t nCode = static_cast<int32_t>((nWord >> (14 - 2 * k)) & 3u);
            *pSamples++ = Mode68_DecodeCode(pState, nCode);
        }
    }
}

}  // namespace vsa
