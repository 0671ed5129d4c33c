// G.711 on 16-bit samples: A-law on the 13-bit scale (x / 8), mu-law on the
// 14-bit scale (x / 4), both with the Recommendation's segment rules.
#include "voice/g711.h"

#include <array>

#include "voice/voicecodec.h"

namespace vsa {

namespace {

constexpr int kAlawInvert = 0x55;  // even bits of every A-law code word
constexpr int kUlawBias = 33;      // added to the 14-bit magnitude before the segment search
constexpr int kUlawClip = 8159;    // largest 14-bit magnitude that mu-law represents

// Segment of a 13-bit A-law magnitude: 0 below 32, then one per octave;
// 8 means beyond the largest segment.
constexpr int AlawSegment(int nMagnitude)
{
    int nSegment = 0;
    while (nSegment < 8 && nMagnitude >= (32 << nSegment)) {
        ++nSegment;
    }
    return nSegment;
}

// Segment of a biased mu-law magnitude (33 to 8192): 0 for 33 to 63, then one
// per octave; 8 for 8192.
constexpr int UlawSegment(int nBiased)
{
    int nSegment = 0;
    while (nSegment < 8 && nBiased >= (64 << nSegment)) {
        ++nSegment;
    }
    return nSegment;
}

// Decoding values, scaled from the 13-bit (A-law) and 14-bit (mu-law) scale
// to 16 bits.
constexpr int16_t AlawValue(int nCode)
{
    const int nBits = nCode ^ kAlawInvert;
    const int nSegment = (nBits >> 4) & 7;
    const int nStep = nBits & 0x0F;
    // 13-bit reconstruction: 2 * step + 1 in segment 0, (2 * step + 33) << (segment - 1) above.
    int nValue = nSegment == 0 ? 2 * nStep + 1 : (2 * nStep + 33) << (nSegment - 1);
    nValue *= 8;
    return static_cast<int16_t>((nBits & 0x80) ? nValue : -nValue);
}

constexpr int16_t UlawValue(int nCode)
{
    const int nBits = ~nCode & 0xFF;
    const int nSegment = (nBits >> 4) & 7;
    const int nStep = nBits & 0x0F;
    const int nValue = (((2 * nStep + kUlawBias) << nSegment) - kUlawBias) * 4;
    return static_cast<int16_t>((nBits & 0x80) ? -nValue : nValue);
}

template <int16_t (*Value)(int)>
constexpr std::array<int16_t, 256> ExpansionTable()
{
    std::array<int16_t, 256> table{};
    for (int nCode = 0; nCode < 256; ++nCode) {
        table[nCode] = Value(nCode);
    }
    return table;
}

constexpr std::array<int16_t, 256> kAlawExpand = ExpansionTable<AlawValue>();
constexpr std::array<int16_t, 256> kUlawExpand = ExpansionTable<UlawValue>();

static_assert(kAlawExpand[0xD5] == 8 && kAlawExpand[0x55] == -8, "A-law smallest steps");
static_assert(kAlawExpand[0xAA] == 32256 && kAlawExpand[0x2A] == -32256, "A-law largest steps");
static_assert(kUlawExpand[0xFF] == 0 && kUlawExpand[0x7F] == 0, "mu-law zeros");
static_assert(kUlawExpand[0x80] == 32124 && kUlawExpand[0x00] == -32124, "mu-law largest steps");

// Code word of a 13-bit A-law value (the sample's floor of x / 8).
constexpr uint8_t AlawCode(int nValue)
{
    int nMask = 0x80 | kAlawInvert;
    if (nValue < 0) {
        nMask = kAlawInvert;
        nValue = -nValue - 1;
    }
    const int nSegment = AlawSegment(nValue);
    if (nSegment >= 8) {
        return static_cast<uint8_t>(0x7F ^ nMask);
    }
    const int nShift = nSegment < 2 ? 1 : nSegment;
    return static_cast<uint8_t>(((nSegment << 4) | ((nValue >> nShift) & 0x0F)) ^ nMask);
}

// Code word of a 14-bit mu-law value (the sample's floor of x / 4).
constexpr uint8_t UlawCode(int nValue)
{
    int nMask = 0xFF;
    if (nValue < 0) {
        nMask = 0x7F;
        nValue = -nValue;
    }
    const int nBiased = (nValue < kUlawClip ? nValue : kUlawClip) + kUlawBias;
    const int nSegment = UlawSegment(nBiased);
    if (nSegment >= 8) {
        return static_cast<uint8_t>(0x7F ^ nMask);
    }
    return static_cast<uint8_t>(((nSegment << 4) | ((nBiased >> (nSegment + 1)) & 0x0F)) ^ nMask);
}

// Compression by lookup: a code depends only on the sample's top 13 (A-law)
// or 14 (mu-law) bits, so one table entry serves each scaled value. The
// index is the sample's bit pattern shifted down, negative values above the
// positive ones.
constexpr int kAlawShift = 3;
constexpr int kUlawShift = 2;

template <int nShift, uint8_t (*Code)(int)>
constexpr std::array<uint8_t, (65536 >> nShift)> CompressionTable()
{
    std::array<uint8_t, (65536 >> nShift)> table{};
    for (int nIndex = 0; nIndex < (65536 >> nShift); ++nIndex) {
        const int nValue = nIndex < (32768 >> nShift) ? nIndex : nIndex - (65536 >> nShift);
        table[nIndex] = Code(nValue);
    }
    return table;
}

constexpr std::array<uint8_t, 8192> kAlawCompress = CompressionTable<kAlawShift, AlawCode>();
constexpr std::array<uint8_t, 16384> kUlawCompress = CompressionTable<kUlawShift, UlawCode>();

static_assert(kAlawCompress[0] == 0xD5 && kAlawCompress[8191] == 0x55, "A-law codes of 0 and -1");
static_assert(kAlawCompress[4095] == 0xAA && kAlawCompress[4096] == 0x2A, "A-law codes of full scale");
static_assert(kUlawCompress[0] == 0xFF && kUlawCompress[16383] == 0x7E, "mu-law codes of 0 and -1");
static_assert(kUlawCompress[8191] == 0x80 && kUlawCompress[8192] == 0x00, "mu-law codes of full scale");

template <int nShift>
inline int CompressionIndex(int16_t nSample)
{
    return static_cast<uint16_t>(nSample) >> nShift;
}

// nEarlier is the byte of each payload word that takes the earlier sample.
template <int nShift>
void CompressWords(const uint8_t *pTable, const int16_t *pSamples, uint8_t *pPayload, int nWords, int nEarlier)
{
    for (int k = 0; k < nWords; ++k) {
        pPayload[2 * k + nEarlier] = pTable[CompressionIndex<nShift>(pSamples[2 * k])];
        pPayload[2 * k + 1 - nEarlier] = pTable[CompressionIndex<nShift>(pSamples[2 * k + 1])];
    }
}

}  // namespace

uint8_t G711_AlawFromLinear(int16_t nSample)
{
    return kAlawCompress[CompressionIndex<kAlawShift>(nSample)];
}

uint8_t G711_UlawFromLinear(int16_t nSample)
{
    return kUlawCompress[CompressionIndex<kUlawShift>(nSample)];
}

int16_t G711_AlawToLinear(uint8_t u8Code)
{
    return kAlawExpand[u8Code];
}

int16_t G711_UlawToLinear(uint8_t u8Code)
{
    return kUlawExpand[u8Code];
}

void G711_EncodeFrame(const int16_t *pSamples, uint8_t *pFrame, const G711Variant &variant, int nCount)
{
    const int nWords = nCount / 2;
    const int nEarlier = variant.bEarlierInHighByte ? 1 : 0;
    uint8_t *pPayload = pFrame + kVoiceHeaderBytes;
    if (variant.bAlaw) {
        CompressWords<kAlawShift>(kAlawCompress.data(), pSamples, pPayload, nWords, nEarlier);
    } else {
        CompressWords<kUlawShift>(kUlawCompress.data(), pSamples, pPayload, nWords, nEarlier);
    }
    VoiceWriteHeader(pFrame, nWords);
}

void G711_DecodeFrame(const uint8_t *pFrame, int16_t *pSamples, const G711Variant &variant)
{
    const std::array<int16_t, 256> &expand = variant.bAlaw ? kAlawExpand : kUlawExpand;
    const int nWords = VoiceFrameLength(pFrame);
    const int nEarlier = variant.bEarlierInHighByte ? 1 : 0;
    const uint8_t *pPayload = pFrame + kVoiceHeaderBytes;
    for (int k = 0; k < nWords; ++k) {
        pSamples[2 * k] = expand[pPayload[2 * k + nEarlier]];
        pSamples[2 * k + 1] = expand[pPayload[2 * k + 1 - nEarlier]];
    }
}

}  // namespace vsa
