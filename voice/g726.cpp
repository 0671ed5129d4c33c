// ITU-T G.726 ADPCM, uniform-PCM path, computed block by block in the
// Recommendation's fixed-width integer arithmetic. Intermediate values are
// kept as the Recommendation's unsigned bit patterns (16-bit two's complement
// as 0..65535, and so on) so that every wrap and sign extension happens where
// the Recommendation puts it; the state keeps the predictor coefficients as
// signed numbers and the signs PK1, PK2 as 0 or -1.
#include "voice/g726.h"

#include <type_traits>

#include "voice/voicecodec.h"

namespace vsa {

namespace {

constexpr int32_t kFormatLinear16 = 2;
constexpr int32_t kFloatZero = 32;  // 11-bit float of magnitude 0
constexpr int32_t kYlReset = 34816;
constexpr int32_t kYuReset = kVoiceYuMin;
constexpr int kPoles = 2;  // the pole section: A1, A2 over SR1, SR2
constexpr int kZeros = 6;  // the zero section: B1 to B6 over DQ1 to DQ6

// The quantizer, inverse quantizer, W(I) and F(I) of one rate. The last three
// are indexed by the whole codeword, sign included.
struct RateTables {
    const int16_t *pDecision;  // normalised log decision levels, ascending
    int32_t nDecisionLevels;
    const int16_t *pDqln;  // inverse quantizer output, log domain
    const int16_t *pW;     // scale factor multiplier, 1/16 units
    const int16_t *pF;     // speed control function
};

constexpr int16_t kDecision24[] = {8, 218, 331};
constexpr int16_t kDqln24[] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr int16_t kW24[] = {-4, 30, 137, 582, 582, 137, 30, -4};
constexpr int16_t kF24[] = {0, 1, 2, 7, 7, 2, 1, 0};

constexpr int16_t kDecision32[] = {-124, 80, 178, 246, 300, 349, 400};
constexpr int16_t kDqln32[] = {-2048, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, -2048};
constexpr int16_t kW32[] = {-12, 18, 41, 64, 112, 198, 355, 1122, 1122, 355, 198, 112, 64, 41, 18, -12};
constexpr int16_t kF32[] = {0, 0, 0, 1, 1, 1, 3, 7, 7, 3, 1, 1, 1, 0, 0, 0};

constexpr int16_t kDecision40[] = {-122, -16, 68, 139, 198, 250, 298, 339, 378, 413, 445, 475, 502, 528, 553};
constexpr int16_t kDqln40[] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395, 429, 459, 488, 514, 539, 566,
                               566,   539, 514, 488, 459, 429, 395, 358, 318, 274, 224, 169, 104, 28,  -66, -2048};
constexpr int16_t kW40[] = {14,  14,  24,  39,  40,  41,  58,  100, 141, 179, 219, 280, 358, 440, 529, 696,
                            696, 529, 440, 358, 280, 219, 179, 141, 100, 58,  41,  40,  39,  24,  14,  14};
constexpr int16_t kF40[] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6, 6,
                            6, 6, 5, 4, 3, 2, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};

constexpr RateTables kRates[] = {
    {kVoice16kDecision, 1, kVoice16kDqln, kVoice16kW, kVoice16kF},
    {kDecision24, 3, kDqln24, kW24, kF24},
    {kDecision32, 7, kDqln32, kW32, kF32},
    {kDecision40, 15, kDqln40, kW40, kF40},
};

// Widths outside 2..5 never come from the dispatch; clamping keeps a damaged
// record from indexing past the tables.
constexpr int32_t ClampBits(int32_t nBits)
{
    return VoiceClamp(nBits, 2, 5);
}

constexpr const RateTables &TablesFor(int32_t nBits)
{
    return kRates[ClampBits(nBits) - 2];
}

constexpr int32_t CodeMask(int32_t nBits)
{
    return (1 << ClampBits(nBits)) - 1;
}

int32_t Pattern16(int32_t nValue)
{
    return nValue & 0xFFFF;
}

// bWhen ? nThen : nElse, with both sides computed first. A plain
// conditional expression, left to the compiler, which makes conditional
// moves of most of them; choices by masks were tried and gave more
// instructions for no gain.
int32_t Pick(bool bWhen, int32_t nThen, int32_t nElse)
{
    return bWhen ? nThen : nElse;
}

// The magnitude of a 16-bit pattern read as two's complement, for a sign of
// 0 or 1: x, or 2^16 - x, within 15 bits. Computed, not chosen: compilers
// make a branch of this choice, and the sign is as good as random.
int32_t Magnitude16(int32_t nPattern, int32_t nSign)
{
    return ((nPattern ^ -nSign) + nSign) & 32767;
}

// 15-bit two's complement (SE, SEZ) widened to 16 bits.
int32_t Extend15To16(int32_t nPattern15)
{
    return (nPattern15 >> 14) != 0 ? nPattern15 + 32768 : nPattern15;
}

// Number of significant bits: 0 for 0, 1 for 1, 2 for 2..3, ... Counted by
// a loop here; the coder looks it up.
constexpr int32_t CountBits(int32_t nMagnitude)
{
    int32_t nLength = 0;
    while (nMagnitude > 0) {
        ++nLength;
        nMagnitude >>= 1;
    }
    return nLength;
}

struct BitLengthTable {
    uint8_t au8Length[256];
};

constexpr BitLengthTable MakeBitLengthTable()
{
    BitLengthTable table{};
    for (int32_t n = 0; n < 256; ++n) {
        table.au8Length[n] = static_cast<uint8_t>(CountBits(n));
    }
    return table;
}

constexpr BitLengthTable kBitLength = MakeBitLengthTable();

// Every magnitude the coder measures lies below 2^16; the loop covers any other.
int32_t BitLength(int32_t nMagnitude)
{
    if (nMagnitude < 0 || nMagnitude >= 65536) {
        return CountBits(nMagnitude);
    }
    // The byte that holds the top bit, by a shift rather than a branch.
    const int32_t nShift = static_cast<int32_t>((nMagnitude >> 8) != 0) << 3;
    return nShift + kBitLength.au8Length[nMagnitude >> nShift];
}

// The mantissa of the float of a magnitude of bit length nExp: 0 shifts to
// 0 and takes the zero mantissa; the others are 32 to 63.
int32_t FloatMantissa(int32_t nMagnitude, int32_t nExp)
{
    return ((nMagnitude << 6) >> nExp) | (static_cast<int32_t>(nMagnitude == 0) * kFloatZero);
}

// Magnitude to the 11-bit float (sign bit 10, exponent bits 9-6, mantissa 5-0).
int32_t ToFloat11(int32_t nSign, int32_t nMagnitude)
{
    int32_t nExp = BitLength(nMagnitude);
    return (nSign << 10) + (nExp << 6) + FloatMantissa(nMagnitude, nExp);
}

// FLOATA: sign-magnitude DQ to float.
int32_t FloatFromDq(int32_t nDq)
{
    return ToFloat11(nDq >> 15, nDq & 32767);
}

// The floats that FMULT multiplies, held so that one addition of a
// coefficient's word and a value's word gives all the product needs. A
// value's word (DQ or SR): mantissa in bits 0-5, 15 less the exponent in
// bits 11-15, the sign in bit 31. A coefficient's word (16 bits, its sign
// is the coefficient's own): mantissa less 32 in bits 6-10, 16 less the
// exponent in bits 11-15. In the sum bits 0-10 index the table of mantissa
// products and bits 11-15 hold 31 less the product's exponent, the shift
// that scales it.
constexpr int32_t kValueSignBit = static_cast<int32_t>(0x80000000u);
constexpr int32_t kExpShift = 11;
constexpr int32_t kProductIndexMask = 2047;

constexpr int32_t PackValue(bool bNegative, int32_t nExp, int32_t nMant)
{
    return (bNegative ? kValueSignBit : 0) | ((15 - nExp) << kExpShift) | nMant;
}

// A coefficient as FMULT converts it, for every 14-bit pattern of its
// quarter: the float of the 13-bit magnitude, packed. Eight conversions a
// sample become eight lookups. The mantissa of a 13-bit magnitude is 32 to
// 63 (32 for 0).
struct CoefFloatTable {
    uint16_t au16Float[16384];
};

constexpr CoefFloatTable MakeCoefFloatTable()
{
    CoefFloatTable table{};
    for (int32_t nQuarter = 0; nQuarter < 16384; ++nQuarter) {
        const bool bNegative = nQuarter >= 8192;
        // A negative coefficient's pattern gives 2^14 less its quarter: the
        // magnitude of the quarter, within 13 bits.
        const int32_t nMag = (bNegative ? 16384 - nQuarter : nQuarter) & 8191;
        const int32_t nExp = CountBits(nMag);
        const int32_t nMant = nMag == 0 ? kFloatZero : (nMag << 6) >> nExp;
        table.au16Float[nQuarter] = static_cast<uint16_t>(((16 - nExp) << kExpShift) | ((nMant - 32) << 6));
    }
    return table;
}

constexpr CoefFloatTable kCoefFloat = MakeCoefFloatTable();

// The rounded product of the two mantissas, (coefficient's * value's + 48)
// / 16, for each index of the summed words, moved up 12 bits: the shift by
// 31 less the exponent then scales it by 2^(exponent - 19) in 32 bits.
struct MantissaProductTable {
    uint32_t au32Product[kProductIndexMask + 1];
};

constexpr MantissaProductTable MakeMantissaProductTable()
{
    MantissaProductTable table{};
    for (int32_t nIndex = 0; nIndex <= kProductIndexMask; ++nIndex) {
        const int32_t nCoefMant = 32 + (nIndex >> 6);
        const int32_t nValueMant = nIndex & 63;
        table.au32Product[nIndex] = static_cast<uint32_t>(((nCoefMant * nValueMant + 48) >> 4) << 12);
    }
    return table;
}

constexpr MantissaProductTable kMantissaProduct = MakeMantissaProductTable();

// The 11-bit float (sign bit 10, exponent bits 6-9, mantissa bits 0-5)
// packed and back.
int32_t PackFloat11(int32_t nFloat)
{
    return PackValue(((nFloat >> 10) & 1) != 0, (nFloat >> 6) & 15, nFloat & 63);
}

// The float of a magnitude below 2^15, packed, with a sign of 0 or 1: what
// PackFloat11 makes of ToFloat11, without the 11-bit step.
int32_t PackMagnitude(int32_t nSign, int32_t nMagnitude)
{
    int32_t nExp = BitLength(nMagnitude);
    return static_cast<int32_t>(static_cast<uint32_t>(nSign) << 31) | ((15 - nExp) << kExpShift) |
           FloatMantissa(nMagnitude, nExp);
}

int32_t UnpackFloat11(int32_t nPacked)
{
    const int32_t nExp = 15 - ((nPacked >> kExpShift) & 15);
    return ((static_cast<uint32_t>(nPacked) >> 31) << 10) | (nExp << 6) | (nPacked & 63);
}

// While a block is coded the delay lines are held packed; the state record
// keeps them as 11-bit floats.
struct G726Work {
    G726State s;           // every other field
    int32_t anDq[kZeros];  // DQ1 to DQ6, packed
    int32_t anSr[kPoles];  // SR1, SR2, packed
    int32_t nLastDq;       // the DQ that DQ1 is the float of
};

// From a state within its widths.
G726Work LoadWork(const G726State &s)
{
    G726Work w{s, {}, {}, 0};
    for (int k = 0; k < kZeros; ++k) {
        w.anDq[k] = PackFloat11(s.DQ[k]);
    }
    for (int k = 0; k < kPoles; ++k) {
        w.anSr[k] = PackFloat11(s.SR[k]);
    }
    return w;
}

// After at least one sample. DQ1 is the float of the last DQ as the
// Recommendation forms it: wider than 11 bits only when a hand-filled
// record drove the inverse quantizer out of range, and held to 11 bits
// before its next use.
void StoreWork(const G726Work &w, G726State &s)
{
    s = w.s;
    s.DQ[0] = FloatFromDq(w.nLastDq);
    for (int k = 1; k < kZeros; ++k) {
        s.DQ[k] = UnpackFloat11(w.anDq[k]);
    }
    for (int k = 0; k < kPoles; ++k) {
        s.SR[k] = UnpackFloat11(w.anSr[k]);
    }
}

// FMULT: a coefficient (signed, 16 bits) times a value in the 11-bit float
// format. The product comes back signed: its 16-bit pattern is what the
// Recommendation adds up, and as those sums are taken modulo 2^16, the
// estimate adds the products first and takes the pattern once. The
// Recommendation scales the product mantissa by 2^(exponent - 19), a shift
// left or right; the table holds it 12 bits up, so one shift right by 31
// less the exponent (3 to 31: exponents add up to 28 at most) keeps the
// same bits.
int32_t FloatProduct(int32_t nCoef, int32_t nPacked)
{
    const int32_t nSum = static_cast<int32_t>(kCoefFloat.au16Float[(nCoef >> 2) & 16383]) + nPacked;
    const int32_t nSignMask = (nCoef ^ nPacked) >> 31;
    const uint32_t nShift = (static_cast<uint32_t>(nSum) >> kExpShift) & 31;
    const int32_t nMag = static_cast<int32_t>(kMantissaProduct.au32Product[nSum & kProductIndexMask] >> nShift) & 32767;
    return (nMag ^ nSignMask) - nSignMask;
}

// Signal estimate SE and partial (zero-predictor) estimate SEZ, 15-bit patterns.
struct Estimate {
    int32_t nSe;
    int32_t nSez;
};

Estimate PredictSignal(const G726Work &w)
{
    const G726State &s = w.s;
    int32_t nSezi = 0;
    for (int k = 0; k < kZeros; ++k) {
        nSezi += FloatProduct(s.B[k], w.anDq[k]);
    }
    nSezi &= 65535;
    int32_t nSei = nSezi;
    for (int k = 0; k < kPoles; ++k) {
        nSei += FloatProduct(s.A[k], w.anSr[k]);
    }
    nSei &= 65535;
    return {nSei >> 1, nSezi >> 1};
}

// LIMA and MIX: the quantizer scale factor Y from YU, YL and AP.
int32_t ScaleFactor(const G726State &s)
{
    int32_t nAl = s.AP >= 256 ? 64 : s.AP >> 2;
    int32_t nYlInt = s.YL >> 6;
    // YU and YL are within their widths, so the 14-bit difference does not
    // wrap; its magnitude is scaled and the sign put back.
    int32_t nDif = s.YU - nYlInt;
    int32_t nSignMask = nDif >> 31;
    int32_t nProdMag = (((nDif ^ nSignMask) - nSignMask) * nAl) >> 6;
    return (nYlInt + ((nProdMag ^ nSignMask) - nSignMask)) & 8191;
}

// The codeword of every 12-bit DLN pattern at one rate, for each sign of D
// (index 1: negative). The interval is the number of decision levels
// (ascending) not above the signed DLN; a negative D takes the complement,
// and above 2 bits a positive D in the lowest interval the all-ones word.
struct CodeTable {
    uint8_t au8Code[2][4096];
};

constexpr CodeTable MakeCodeTable(const RateTables &tables, int32_t nBits)
{
    CodeTable table{};
    const int32_t nMask = CodeMask(nBits);
    for (int32_t nDln = 0; nDln < 4096; ++nDln) {
        const int32_t nDlnSigned = nDln >= 2048 ? nDln - 4096 : nDln;
        int32_t nIndex = 0;
        for (int32_t k = 0; k < tables.nDecisionLevels; ++k) {
            nIndex += nDlnSigned >= tables.pDecision[k] ? 1 : 0;
        }
        table.au8Code[0][nDln] = static_cast<uint8_t>(nIndex == 0 && nBits > 2 ? nMask : nIndex);
        table.au8Code[1][nDln] = static_cast<uint8_t>(nMask - nIndex);
    }
    return table;
}

constexpr CodeTable kCodes[] = {
    MakeCodeTable(kRates[0], 2),
    MakeCodeTable(kRates[1], 3),
    MakeCodeTable(kRates[2], 4),
    MakeCodeTable(kRates[3], 5),
};

// SUBTA, LOG, SUBTB and QUAN: codeword for the 14-bit input nSl.
// The coder is instantiated per code width (2 to 5), so that the rate's
// tables, loop counts and shifts are constants.
template <int32_t nBits>
int32_t Quantize(int32_t nSl, const Estimate &est, int32_t nY)
{
    int32_t nD = (Pattern16(nSl) + 65536 - Extend15To16(est.nSe)) & 65535;
    int32_t nDs = nD >> 15;
    int32_t nDqm = Magnitude16(nD, nDs);
    int32_t nExp = nDqm > 1 ? BitLength(nDqm) - 1 : 0;
    int32_t nMant = ((nDqm << 7) >> nExp) & 127;
    int32_t nDl = (nExp << 7) + nMant;
    int32_t nDln = (nDl + 4096 - (nY >> 2)) & 4095;

    return kCodes[ClampBits(nBits) - 2].au8Code[nDs][nDln];
}

// RECONST, ADDA, ANTILOG: the quantized difference DQ, sign-magnitude.
template <int32_t nBits>
int32_t InverseQuantize(int32_t nCode, int32_t nY)
{
    int32_t nDqs = nCode >> (ClampBits(nBits) - 1);
    int32_t nDql = (TablesFor(nBits).pDqln[nCode] + 4096 + (nY >> 2)) & 4095;
    int32_t nDs = nDql >> 11;
    int32_t nDex = (nDql >> 7) & 15;
    int32_t nDqt = 128 + (nDql & 127);
    // The Recommendation scales DQT by 2^(DEX - 7), a shift right for the
    // DEX of a reset coder (14 or below) and left for those of a record
    // filled by hand: one shift left and one right keep the same bits. A
    // negative DQL gives 0.
    int32_t nDqMag = ((nDqt << nDex) >> 7) & (nDs - 1);
    return (nDqs << 15) + nDqMag;
}

// Sign-magnitude DQ as a 16-bit two's complement pattern.
int32_t DqTwosComplement(int32_t nDq)
{
    return Pick((nDq >> 15) != 0, (65536 - (nDq & 32767)) & 65535, nDq);
}

// TRANS: a large DQ while a tone is detected marks a transition.
int32_t TransitionDetected(const G726State &s, int32_t nDq)
{
    // Without a tone there is no transition: speech rarely holds one, so
    // the threshold is seldom worked out.
    if (s.TD != 1) {
        return 0;
    }
    int32_t nYlInt = s.YL >> 15;
    int32_t nYlFrac = (s.YL >> 10) & 31;
    int32_t nThr1 = (32 + nYlFrac) << nYlInt;
    int32_t nThr2 = nYlInt > 9 ? 31 << 10 : nThr1;
    int32_t nDqThr = (nThr2 + (nThr2 >> 1)) >> 1;
    return (nDq & 32767) > nDqThr ? 1 : 0;
}

// The filters below take differences in 11- to 17-bit patterns and shift
// them with their sign extended. For fields within their widths and the
// rate's W and F values, no difference leaves its pattern's signed range,
// so each is a signed difference and an arithmetic shift.

// FUNCTW, FILTD, LIMB, FILTE: new YU and YL.
void AdaptScaleFactor(G726State &s, int32_t nW, int32_t nY)
{
    int32_t nYut = (nY + ((nW * 32 - nY) >> 5)) & 8191;
    s.YU = VoiceClamp(nYut, kVoiceYuMin, kVoiceYuMax);
    // YL moves by YU less YL / 64 rounded towards minus infinity.
    s.YL = (s.YL + s.YU + ((-s.YL) >> 6)) & 524287;
}

// FUNCTF, FILTA, FILTB: new DMS and DML.
void AdaptAverages(G726State &s, int32_t nF)
{
    s.DMS = (s.DMS + (((nF << 9) - s.DMS) >> 5)) & 4095;
    s.DML = (s.DML + (((nF << 11) - s.DML) >> 7)) & 16383;
}

// SUBTC, FILTC, TRIGA: new AP, from the new DMS, DML and tone flag.
int32_t AdaptSpeed(const G726State &s, int32_t nTdp, int32_t nY, int32_t nTr)
{
    int32_t nDif = (s.DMS << 2) - s.DML;
    int32_t nSignMask = nDif >> 31;
    int32_t nDifMag = (nDif ^ nSignMask) - nSignMask;
    int32_t nDthr = s.DML >> 3;
    int32_t nAx = (nY >= 1536 && nDifMag < nDthr && nTdp == 0) ? 0 : 1;
    int32_t nApp = (s.AP + (((nAx << 9) - s.AP) >> 4)) & 1023;
    return nTr != 0 ? 256 : nApp;
}

// Inputs of the pole predictor update for one sample.
struct PoleInputs {
    int32_t nPk0;    // sign of DQ + SEZ: 1 when negative
    int32_t nSigpk;  // 1 when DQ + SEZ is 0
    int32_t nPk1;    // PK1 and PK2 as 0 or 1
    int32_t nPk2;
};

// The Recommendation computes the pole coefficients in 16- and 17-bit
// patterns. As signed numbers the sums below stay within those widths, so
// they are exact, except the new coefficient itself, which wraps as a 16-bit
// pattern before its limit is applied.

// UPA2 and LIMC: new A2 from the signed A1 and A2; |A2| <= 0.75.
int32_t UpdateA2(const PoleInputs &in, int32_t nA1, int32_t nA2)
{
    int32_t nFa1 = VoiceClamp(nA1, -8191, 8191) * 4;
    int32_t nFa = Pick((in.nPk0 ^ in.nPk1) != 0, nFa1, -nFa1);
    int32_t nUga2a = Pick((in.nPk0 ^ in.nPk2) == 0, 16384, -16384);
    int32_t nUga2 = Pick(in.nSigpk != 0, 0, (nUga2a + nFa) >> 7);
    int32_t nA2t = VoiceWrap16(nA2 + nUga2 - (nA2 >> 7));
    return VoiceClamp(nA2t, -12288, 12288);
}

// UPA1 and LIMD: new A1 from the signed A1 and new A2; |A1| <= 1 - 2^-4 - A2.
int32_t UpdateA1(const PoleInputs &in, int32_t nA1, int32_t nA2p)
{
    int32_t nUga1 = Pick(in.nSigpk != 0, 0, Pick((in.nPk0 ^ in.nPk1) == 0, 192, -192));
    int32_t nA1t = VoiceWrap16(nA1 + nUga1 - (nA1 >> 8));
    int32_t nLimit = 15360 - nA2p;
    return VoiceClamp(nA1t, -nLimit, nLimit);
}

// XOR and UPB: the gain each zero predictor coefficient moves by. The
// Recommendation compares the sign of DQ with that of each delayed DQn; both
// gains are found once a sample, and each coefficient picks by its DQn's sign.
struct ZeroGains {
    int32_t nWhenPositive;  // DQn >= 0
    int32_t nWhenNegative;
};

// Computed by masks: the sign of DQ is as good as random, and a branch on it,
// which the compiler makes of the choices written plainly, is mispredicted
// every other sample.
int32_t GainByMasks(int32_t nDiffer, int32_t nNonZero)
{
    return ((128 ^ nDiffer) - nDiffer) & nNonZero;
}

ZeroGains ZeroPredictorGains(int32_t nDq)
{
    const int32_t nDqs = nDq >> 15;
    const int32_t nNonZero = -static_cast<int32_t>((nDq & 32767) != 0);
    return {GainByMasks(-static_cast<int32_t>(nDqs != 0), nNonZero),
            GainByMasks(-static_cast<int32_t>(nDqs != 1), nNonZero)};
}

// The Recommendation's leak, the coefficient shifted right with its sign
// extended and subtracted in 16-bit patterns, is the signed coefficient less
// its arithmetic shift.
int32_t UpdateB(int32_t nB, int32_t nDqnPacked, const ZeroGains &gains, int32_t nLeak)
{
    int32_t nUgb = gains.nWhenPositive ^ ((gains.nWhenPositive ^ gains.nWhenNegative) & (nDqnPacked >> 31));
    return VoiceWrap16(nB - (nB >> nLeak) + nUgb);
}

// Gives A2 before the transition trigger, which the tone detector needs.
template <int32_t nBits>
int32_t UpdatePredictor(G726Work &w, const PoleInputs &in, int32_t nDq, int32_t nTr)
{
    G726State &s = w.s;
    int32_t nA2p = UpdateA2(in, s.A[0], s.A[1]);
    int32_t nA1p = UpdateA1(in, s.A[0], nA2p);
    // The leak is 2^-9 at 40 kbit/s and 2^-8 otherwise.
    const int32_t nLeak = nBits == 5 ? 9 : 8;
    const ZeroGains gains = ZeroPredictorGains(nDq);
    for (int k = 0; k < kZeros; ++k) {
        s.B[k] = UpdateB(s.B[k], w.anDq[k], gains, nLeak);
    }
    s.A[0] = nA1p;
    s.A[1] = nA2p;
    // A transition resets every coefficient. It needs a tone and then a
    // large step: a branch that is almost never taken costs less than
    // masking all eight each sample.
    if (VOICE_RARELY(nTr != 0)) {
        for (int32_t &nB : s.B) {
            nB = 0;
        }
        s.A[0] = 0;
        s.A[1] = 0;
    }
    return nA2p;
}

// TONE: a strongly negative A2 (below -0.71875) suggests a partial band signal.
int32_t ToneDetected(int32_t nA2p)
{
    return nA2p < -11776 ? 1 : 0;
}

// FLOATA and FLOATB: DQ (sign-magnitude) and SR (two's complement) enter
// the lines as packed floats. A DQ whose float is wider than 11 bits comes
// only from a hand-filled record; the line holds its 11 bits, as the next
// sample would.
void ShiftDelayLines(G726Work &w, int32_t nDq, int32_t nSr0, int32_t nPk0)
{
    for (int k = kZeros - 1; k > 0; --k) {
        w.anDq[k] = w.anDq[k - 1];
    }
    w.anDq[0] = PackMagnitude((nDq >> 15) & 1, nDq & 32767);
    w.nLastDq = nDq;
    w.anSr[1] = w.anSr[0];
    const int32_t nSrSign = nSr0 >> 15;
    w.anSr[0] = PackMagnitude(nSrSign, Magnitude16(nSr0, nSrSign));
    w.s.PK[1] = w.s.PK[0];
    w.s.PK[0] = -nPk0;
}

// Holds every field to its width. A record that went through G726_Reset and
// the coder never leaves these widths, so this changes nothing for it; a
// record the caller never reset cannot drive a shift out of range.
void KeepWidths(G726State &s)
{
    for (int k = 0; k < kZeros; ++k) {
        s.DQ[k] &= 2047;
        s.B[k] = VoiceWrap16(s.B[k]);
    }
    for (int k = 0; k < kPoles; ++k) {
        s.SR[k] &= 2047;
        s.A[k] = VoiceWrap16(s.A[k]);
        s.PK[k] = s.PK[k] != 0 ? -1 : 0;
    }
    s.AP &= 1023;
    s.DMS &= 4095;
    s.DML &= 16383;
    s.YU = VoiceClamp(s.YU, kVoiceYuMin, kVoiceYuMax);  // the limits of LIMB
    s.YL &= 524287;
    s.TD = s.TD == 1 ? 1 : 0;
}

// Everything after the codeword is known, shared by encoder and decoder.
// Gives the reconstructed signal SR as a 16-bit pattern.
template <int32_t nBits>
int32_t Adapt(G726Work &w, int32_t nCode, int32_t nY, const Estimate &est)
{
    G726State &s = w.s;
    const RateTables &tables = TablesFor(nBits);
    int32_t nDq = InverseQuantize<nBits>(nCode, nY);
    int32_t nTr = TransitionDetected(s, nDq);

    AdaptAverages(s, tables.pF[nCode]);
    AdaptScaleFactor(s, tables.pW[nCode], nY);

    int32_t nDqi = DqTwosComplement(nDq);
    int32_t nDqsez = (nDqi + Extend15To16(est.nSez)) & 65535;
    int32_t nSr = (nDqi + Extend15To16(est.nSe)) & 65535;
    // PK1 and PK2 are 0 or -1 here (KeepWidths, ShiftDelayLines).
    PoleInputs in{nDqsez >> 15, nDqsez == 0 ? 1 : 0, -s.PK[0], -s.PK[1]};

    int32_t nTdp = ToneDetected(UpdatePredictor<nBits>(w, in, nDq, nTr));
    s.AP = AdaptSpeed(s, nTdp, nY, nTr);
    s.TD = nTr != 0 ? 0 : nTdp;
    ShiftDelayLines(w, nDq, nSr, in.nPk0);
    return nSr;
}

// Codewords are packed into a bit string; these read and write it.
uint32_t ReadLsbFirst(const uint8_t *pPayload, int64_t nBitPos, int32_t nBits)
{
    int64_t nByte = nBitPos >> 3;
    int32_t nShift = static_cast<int32_t>(nBitPos & 7);
    uint32_t nWindow = pPayload[nByte];
    if (nShift + nBits > 8) {
        nWindow |= static_cast<uint32_t>(pPayload[nByte + 1]) << 8;
    }
    return (nWindow >> nShift) & ((1u << nBits) - 1);
}

uint32_t ReadMsbFirst(const uint8_t *pPayload, int64_t nBitPos, int32_t nBits)
{
    int64_t nByte = nBitPos >> 3;
    int32_t nShift = static_cast<int32_t>(nBitPos & 7);
    uint32_t nWindow = static_cast<uint32_t>(pPayload[nByte]) << 8;
    if (nShift + nBits > 8) {
        nWindow |= pPayload[nByte + 1];
    }
    return (nWindow >> (16 - nShift - nBits)) & ((1u << nBits) - 1);
}

// Collects codewords and writes each byte as soon as it is complete.
class BitWriter {
public:
    BitWriter(uint8_t *pOut, bool bMsbFirst) : m_pOut(pOut), m_bMsbFirst(bMsbFirst) {}

    void Put(uint32_t nCode, int32_t nBits)
    {
        if (m_bMsbFirst) {
            m_nAcc = (m_nAcc << nBits) | nCode;
        } else {
            m_nAcc |= nCode << m_nCount;
        }
        m_nCount += nBits;
        while (m_nCount >= 8) {
            m_nCount -= 8;
            if (m_bMsbFirst) {
                *m_pOut++ = static_cast<uint8_t>(m_nAcc >> m_nCount);
                m_nAcc &= (1u << m_nCount) - 1;
            } else {
                *m_pOut++ = static_cast<uint8_t>(m_nAcc);
                m_nAcc >>= 8;
            }
        }
    }

    // A partly filled last byte gets zeros in the bits no codeword covers.
    void Flush()
    {
        if (m_nCount > 0) {
            *m_pOut++ = static_cast<uint8_t>(m_bMsbFirst ? m_nAcc << (8 - m_nCount) : m_nAcc);
            m_nAcc = 0;
            m_nCount = 0;
        }
    }

private:
    uint8_t *m_pOut;
    bool m_bMsbFirst;
    uint32_t m_nAcc = 0;
    int32_t m_nCount = 0;
};

int32_t Reorder(uint8_t *pPayload, int32_t nBits, int32_t nBytes, bool bToMsbFirst)
{
    // Widths beyond 8 bits would need a wider read window; no mode has them.
    if (nBits < 1 || nBits > 8 || nBytes < 0 || (static_cast<int64_t>(nBytes) * 8) % nBits != 0) {
        return -1;
    }
    // The writer never passes the reader: byte i is written only once all
    // its bits, and those of any codeword crossing out of it, have been read.
    BitWriter writer(pPayload, bToMsbFirst);
    int64_t nTotal = static_cast<int64_t>(nBytes) * 8;
    for (int64_t nPos = 0; nPos + nBits <= nTotal; nPos += nBits) {
        uint32_t nCode = bToMsbFirst ? ReadLsbFirst(pPayload, nPos, nBits) : ReadMsbFirst(pPayload, nPos, nBits);
        writer.Put(nCode, nBits);
    }
    return 0;
}

// One sample each. Once a sample has been coded every field is within its
// width (each is masked, clamped or made of fields that were), so a block
// holds the widths once, before its first sample, as a single-sample call
// does before each.
template <int32_t nBits>
int32_t EncodeOne(G726Work &w, int16_t nSample)
{
    Estimate est = PredictSignal(w);
    int32_t nY = ScaleFactor(w.s);
    int32_t nCode = Quantize<nBits>(nSample >> 2, est, nY);
    Adapt<nBits>(w, nCode, nY, est);
    return nCode;
}

template <int32_t nBits>
int16_t DecodeOne(G726Work &w, int32_t nCodeword)
{
    Estimate est = PredictSignal(w);
    int32_t nY = ScaleFactor(w.s);
    int32_t nSr = VoiceWrap16(Adapt<nBits>(w, nCodeword & CodeMask(nBits), nY, est));
    return static_cast<int16_t>(VoiceClamp(nSr, -8192, 8191) * 4);
}

// The whole coding of a block is one function, so that the state stays in
// registers and the stack frame rather than being passed between calls.
template <int32_t nBits>
VOICE_FLATTEN void EncodeBlockAt(G726State &s, const int16_t *pSamples, uint8_t *pPayload, int32_t nCount)
{
    const int32_t nSamples = nCount & ~1;
    if (nSamples <= 0) {
        return;
    }
    KeepWidths(s);
    G726Work w = LoadWork(s);
    BitWriter writer(pPayload, false);
    for (int32_t i = 0; i < nSamples; ++i) {
        writer.Put(static_cast<uint32_t>(EncodeOne<nBits>(w, pSamples[i])), nBits);
    }
    writer.Flush();
    StoreWork(w, s);
}

template <int32_t nBits>
VOICE_FLATTEN void DecodeBlockAt(G726State &s, const uint8_t *pPayload, int16_t *pSamples, int32_t nBytes)
{
    const int64_t nTotal = static_cast<int64_t>(nBytes) * 8;
    if (nTotal < nBits) {
        return;
    }
    KeepWidths(s);
    G726Work w = LoadWork(s);
    for (int64_t nPos = 0; nPos + nBits <= nTotal; nPos += nBits) {
        *pSamples++ = DecodeOne<nBits>(w, static_cast<int32_t>(ReadLsbFirst(pPayload, nPos, nBits)));
    }
    StoreWork(w, s);
}

// One sample coded on a work copy of the record, held within its widths
// first, as a block does before its first sample.
template <typename TCoding>
auto CodeOneOnWork(G726State &s, TCoding coding)
{
    KeepWidths(s);
    G726Work w = LoadWork(s);
    const auto result = coding(w);
    StoreWork(w, s);
    return result;
}

template <int32_t nBits>
int32_t EncodeSampleAt(G726State &s, int16_t nSample)
{
    return CodeOneOnWork(s, [nSample](G726Work &w) { return EncodeOne<nBits>(w, nSample); });
}

template <int32_t nBits>
int16_t DecodeCodewordAt(G726State &s, int32_t nCodeword)
{
    return CodeOneOnWork(s, [nCodeword](G726Work &w) { return DecodeOne<nBits>(w, nCodeword); });
}

// Calls coding with the record's code width as a compile-time constant
// (std::integral_constant), so that each width has a coder of its own.
template <typename TCoding>
auto WithWidth(int32_t nBits, TCoding coding)
{
    switch (ClampBits(nBits)) {
    case 2:
        return coding(std::integral_constant<int32_t, 2>{});
    case 3:
        return coding(std::integral_constant<int32_t, 3>{});
    case 4:
        return coding(std::integral_constant<int32_t, 4>{});
    default:
        return coding(std::integral_constant<int32_t, 5>{});
    }
}

}  // namespace

void G726_Reset(G726State *pState, int32_t nBits)
{
    int32_t nMode = pState->mode;
    *pState = G726State{};
    pState->mode = nMode;
    pState->format = kFormatLinear16;
    pState->bits = nBits;
    for (int32_t &nDq : pState->DQ) {
        nDq = kFloatZero;
    }
    for (int32_t &nSr : pState->SR) {
        nSr = kFloatZero;
    }
    pState->YL = kYlReset;
    pState->YU = kYuReset;
}

int32_t G726_EncodeSample(G726State *pState, int16_t nSample)
{
    G726State &s = *pState;
    return WithWidth(s.bits, [&](auto width) { return EncodeSampleAt<decltype(width)::value>(s, nSample); });
}

int16_t G726_DecodeCodeword(G726State *pState, int32_t nCodeword)
{
    G726State &s = *pState;
    return WithWidth(s.bits, [&](auto width) { return DecodeCodewordAt<decltype(width)::value>(s, nCodeword); });
}

// The blocks work on a local copy of the state, which the compiler can keep
// close at hand rather than in the caller's record.
void G726_EncodeBlock(G726State *pState, const int16_t *pSamples, uint8_t *pPayload, int32_t nCount)
{
    G726State s = *pState;
    WithWidth(s.bits, [&](auto width) { EncodeBlockAt<decltype(width)::value>(s, pSamples, pPayload, nCount); });
    *pState = s;
}

void G726_DecodeBlock(G726State *pState, const uint8_t *pPayload, int16_t *pSamples, int32_t nBytes)
{
    G726State s = *pState;
    WithWidth(s.bits, [&](auto width) { DecodeBlockAt<decltype(width)::value>(s, pPayload, pSamples, nBytes); });
    *pState = s;
}

int32_t G726_ReorderToMsbFirst(uint8_t *pPayload, int32_t nBits, int32_t nBytes)
{
    return Reorder(pPayload, nBits, nBytes, true);
}

int32_t G726_ReorderToLsbFirst(uint8_t *pPayload, int32_t nBits, int32_t nBytes)
{
    return Reorder(pPayload, nBits, nBytes, false);
}

}  // namespace vsa
