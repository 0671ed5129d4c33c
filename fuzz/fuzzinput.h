// Helpers shared by the fuzz targets: a reader over the fuzzer's bytes, the
// codec's mode table, and heap buffers of exact sizes so that AddressSanitizer
// reports the first byte read or written past what the interface promises.
#ifndef FUZZ_FUZZINPUT_H
#define FUZZ_FUZZINPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "hi_voice.h"

// Reads the fuzzer's bytes front to back; past the end it yields zeros.
class CFuzzInput {
public:
    CFuzzInput(const uint8_t *pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}

    uint8_t Byte() { return m_nPos < m_nSize ? m_pData[m_nPos++] : 0; }
    uint16_t U16()
    {
        uint16_t nLow = Byte();
        return static_cast<uint16_t>(nLow | (Byte() << 8));
    }
    int16_t S16() { return static_cast<int16_t>(U16()); }
    // Copies up to nCount bytes; the rest of the destination is zero-filled.
    void Bytes(void *pOut, size_t nCount)
    {
        size_t nTake = nCount < Remaining() ? nCount : Remaining();
        if (nTake) std::memcpy(pOut, m_pData + m_nPos, nTake);
        if (nCount > nTake) std::memset(static_cast<uint8_t *>(pOut) + nTake, 0, nCount - nTake);
        m_nPos += nTake;
    }
    size_t Remaining() const { return m_nSize - m_nPos; }
    bool Empty() const { return m_nPos >= m_nSize; }

private:
    const uint8_t *m_pData;
    size_t m_nSize;
    size_t m_nPos = 0;
};

// The sixteen codec modes.
static const int16_t kFuzzModes[] = {1, 2, 3, 4, 5, 6, 7, 35, 36, 37, 38, 39, 65, 66, 67, 68};
constexpr int kFuzzModeCount = static_cast<int>(sizeof kFuzzModes / sizeof kFuzzModes[0]);

inline bool FuzzIsMode(int16_t nMode)
{
    for (int16_t n : kFuzzModes)
        if (n == nMode) return true;
    return false;
}

// A selector byte names one of the modes; the last few values read any 16-bit value instead.
inline int16_t FuzzPickMode(CFuzzInput &in)
{
    uint8_t nSel = in.Byte();
    if (nSel >= 240) return in.S16();
    return kFuzzModes[nSel % kFuzzModeCount];
}

// Bits per G.726 code of a mode, 0 for the others.
inline int FuzzG726Bits(int16_t nMode)
{
    switch (nMode) {
    case 4:
    case 36:
        return 2;
    case 5:
    case 37:
        return 3;
    case 6:
    case 38:
        return 4;
    case 7:
    case 39:
        return 5;
    default:
        return 0;
    }
}

// The largest frame that encoding in the mode may write (484 for a value that is no mode).
inline size_t FuzzLargestFrame(int16_t nMode)
{
    switch (nMode) {
    case 3:
    case 35:
        return 248;
    case 67:
        return 244;
    case 4:
    case 36:
    case 68:
        return 124;
    case 5:
    case 37:
        return 184;
    case 6:
    case 38:
        return 244;
    case 7:
    case 39:
        return 304;
    default:
        return HI_VOICE_MAX_FRAME_BYTES;
    }
}

// Payload length in words that encoding n samples gives.
inline int FuzzEncodedLength(int16_t nMode, int n)
{
    switch (nMode) {
    case 1:
    case 2:
    case 65:
    case 66:
        return n / 2;
    case 3:
        return n / 4 + 2;
    case 35:
        return (n - 1) / 4 + 2;
    case 67:
        return n / 4;
    case 68:
        return n / 8;
    default:
        return n * FuzzG726Bits(nMode) / 16;
    }
}

// Samples that decoding a frame of the length gives, or -1 when the mode refuses the length.
inline int FuzzDecodedCount(int16_t nMode, int nLength)
{
    if (nLength == 0) return -1;
    auto inSteps = [nLength](int nStep) { return nLength % nStep == 0 && nLength <= 6 * nStep; };
    switch (nMode) {
    case 1:
    case 2:
    case 65:
    case 66:
        return inSteps(40) ? 2 * nLength : -1;
    case 3:
        return nLength <= 122 ? 4 * (nLength - 2) : -1;
    case 35:
        return nLength <= 122 ? 4 * (nLength - 2) + 1 : -1;
    case 67:
        return nLength <= 120 ? 4 * nLength : -1;
    case 4:
    case 36:
    case 68:
        return inSteps(10) ? 8 * nLength : -1;
    case 5:
    case 37:
        return inSteps(15) ? 16 * nLength / 3 : -1;
    case 6:
    case 38:
        return inSteps(20) ? 4 * nLength : -1;
    case 7:
    case 39:
        return inSteps(25) ? 16 * nLength / 5 : -1;
    default:
        return -1;
    }
}

// A heap block of exactly nBytes (at least one byte is never added), so that
// the sanitizer sees the first access beyond it.
class CExactBuffer {
public:
    explicit CExactBuffer(size_t nBytes) :
        m_nBytes(nBytes), m_pData(static_cast<uint8_t *>(std::malloc(nBytes ? nBytes : 1)))
    {}
    ~CExactBuffer() { std::free(m_pData); }
    CExactBuffer(const CExactBuffer &) = delete;
    CExactBuffer &operator=(const CExactBuffer &) = delete;
    uint8_t *Data() { return m_pData; }
    size_t Size() const { return m_nBytes; }

private:
    size_t m_nBytes;
    uint8_t *m_pData;
};

// A broken promise of the interface: reported like a crash, so the fuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// A state record reset for the mode; optionally its bytes are then overwritten
// from the input, at any offset within it, so that frame calls meet every
// record content.
inline void FuzzLoadRecord(CFuzzInput &in, uint8_t *pRecord, bool bTamper)
{
    if (!bTamper) return;
    uint8_t nPieces = static_cast<uint8_t>(in.Byte() % 4);
    for (uint8_t i = 0; i < nPieces; ++i) {
        uint8_t nOffset = in.Byte();  // coder states end before byte 108
        uint8_t nCount = in.Byte();
        size_t nRoom = HI_VOICE_STATE_BYTES - nOffset;
        in.Bytes(pRecord + nOffset, nCount < nRoom ? nCount : nRoom);
    }
}

#endif  // FUZZ_FUZZINPUT_H
