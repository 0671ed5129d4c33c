// The codec's shared definitions: the mode numbers, result codes and record
// types come from the public header (one copy of those numbers); this adds
// what the codec units and the send-audio instance share inside the library.
#ifndef VOICE_VOICECODEC_H
#define VOICE_VOICECODEC_H

#include <cstdint>
#include <cstring>

#include "hi_voice.h"

namespace vsa {

// The coders' constant tables come to about 150 KiB, nearly all of it five
// tables that trade memory for work in the inner loops: G.711 compression
// by one lookup per sample (8 KiB for A-law over x >> 3, 16 KiB for mu-law
// over x >> 2) instead of a segment search; G.726's coefficient floats for
// FMULT (32 KiB, one per 14-bit pattern of a coefficient's quarter), which
// take the place of eight normalisations a sample; G.726's codewords
// (32 KiB, one per sign and 12-bit DLN at each rate), which take the place
// of the search through up to 15 decision levels; and the IMA ADPCM
// decoder's step index after each code byte at each index (45 KiB), which
// moves the index chain two codes a lookup. The other IMA ADPCM tables add
// about 15 KiB. All are built at compile time from the coding rules, so
// they say nothing the rules do not; a frame touches only the rows of the
// step indices it passes through, and its work stays within a core's L2
// cache.

// Makes the compiler inline every call a coder's inner loop makes, so that
// its state stays in registers; other compilers just call.
#if defined(__GNUC__)
#define VOICE_FLATTEN __attribute__((flatten))
#else
#define VOICE_FLATTEN
#endif

// Marks a test that is almost never true, so that the compiler lays the
// common path out straight.
#if defined(__GNUC__)
#define VOICE_RARELY(condition) __builtin_expect(!!(condition), 0)
#else
#define VOICE_RARELY(condition) (condition)
#endif

// Arithmetic that more than one coder uses.

// nValue held to nLow..nHigh.
template <typename TValue>
constexpr TValue VoiceClamp(TValue nValue, TValue nLow, TValue nHigh)
{
    return nValue < nLow ? nLow : (nValue > nHigh ? nHigh : nValue);
}

// The low 16 bits of nValue read as a two's complement number: the
// wrap-around of a 16-bit field. The conversion is one sign extension; every
// compiler this library is built with takes it modulo 2^16, as C++20
// requires of all. Spelled with masks instead it costs two more operations,
// several times a sample in the G.726 coders.
constexpr int32_t VoiceWrap16(int32_t nValue)
{
    return static_cast<int16_t>(nValue);
}

// The limits of the fast quantizer scale factor YU (LIMB of G.726), which
// the G.726 and mode-68 coders share.
constexpr int32_t kVoiceYuMin = 544;
constexpr int32_t kVoiceYuMax = 5120;

// The 16 kbit/s quantizer of G.726, which the mode-68 coder takes over as it
// stands. Indexed by the 2-bit code: the inverse quantizer output (log
// domain), the scale factor multiplier W and the speed control value F.
// The one decision level: a normalised log difference at or above it is large.
inline constexpr int16_t kVoice16kDecision[1] = {261};
inline constexpr int16_t kVoice16kDqln[4] = {116, 365, 365, 116};
inline constexpr int16_t kVoice16kW[4] = {-22, 439, 439, -22};
inline constexpr int16_t kVoice16kF[4] = {0, 7, 7, 0};

// Every frame call builds its frame or samples in a stack buffer of this many
// 16-bit words.
constexpr int kVoiceWorkWords = 482;
constexpr uint16_t kVoiceTypeWord = 0x0100;  // voice frame, as written
constexpr int kVoiceHeaderBytes = 4;

// The mode word at bytes 0-1 of a state record, little-endian like the
// record's other fields.
inline int16_t VoiceRecordMode(const HI_VOICE_STATE *pState)
{
    int16_t nMode;
    std::memcpy(&nMode, pState->au8Data, sizeof nMode);
    return nMode;
}

inline void VoiceStoreRecordMode(HI_VOICE_STATE *pState, int16_t nMode)
{
    std::memcpy(pState->au8Data, &nMode, sizeof nMode);
}

// Coder states are loaded from the caller's byte-aligned record into a local
// structure and stored back, which keeps the coders free of alignment faults.
template <typename TState>
inline TState VoiceLoadState(const HI_VOICE_STATE *pState)
{
    static_assert(sizeof(TState) <= HI_VOICE_STATE_BYTES, "coder state must fit the record");
    TState state;
    std::memcpy(&state, pState->au8Data, sizeof state);
    return state;
}

template <typename TState>
inline void VoiceStoreState(HI_VOICE_STATE *pState, const TState &state)
{
    std::memcpy(pState->au8Data, &state, sizeof state);
}

// Payload length in words: the low byte of word 1.
inline int VoiceFrameLength(const uint8_t *pFrame)
{
    return pFrame[2];
}

inline int VoiceFrameBytes(const uint8_t *pFrame)
{
    return kVoiceHeaderBytes + 2 * VoiceFrameLength(pFrame);
}

// A 16-bit frame word, stored low byte first.
inline void VoiceWriteWord(uint8_t *pBytes, uint32_t nWord)
{
    pBytes[0] = static_cast<uint8_t>(nWord & 0xFF);
    pBytes[1] = static_cast<uint8_t>((nWord >> 8) & 0xFF);
}

inline uint16_t VoiceReadWord(const uint8_t *pBytes)
{
    return static_cast<uint16_t>(pBytes[0] | (pBytes[1] << 8));
}

// Writes the type word and the length word (0 to 255, so its high byte is 0).
inline void VoiceWriteHeader(uint8_t *pFrame, int nLengthWords)
{
    VoiceWriteWord(pFrame, kVoiceTypeWord);
    VoiceWriteWord(pFrame + 2, static_cast<uint8_t>(nLengthWords));
}

}  // namespace vsa

#endif  // VOICE_VOICECODEC_H
