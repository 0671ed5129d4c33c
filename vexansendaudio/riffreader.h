// Chunk navigation in a RIFF file. Sizes come from the file and are not
// trusted: no chunk is sought outside the parent chunk or the file, nothing is
// read past the end of the file, and every step makes progress.
#ifndef VEXANSENDAUDIO_RIFFREADER_H
#define VEXANSENDAUDIO_RIFFREADER_H

#include <cstdint>

#include "vexansendaudio/inputfile.h"

namespace vsa {

// Identifiers as 32-bit little-endian values.
constexpr uint32_t RIFF_ID_RIFF = 0x46464952;  // "RIFF"
constexpr uint32_t RIFF_ID_WAVE = 0x45564157;  // "WAVE"
constexpr uint32_t RIFF_ID_FMT = 0x20746D66;   // "fmt "
constexpr uint32_t RIFF_ID_DATA = 0x61746164;  // "data"

struct RiffChunk {
    uint32_t nId = 0;
    uint32_t nSize = 0;        // data bytes as the header declares them
    uint32_t nFormType = 0;    // RIFF chunks only
    uint64_t nDataOffset = 0;  // first data byte (the form type, for RIFF chunks)
};

class CRiffReader {
public:
    explicit CRiffReader(const CInputFile &file) : m_file(file) {}

    // From the current position on, skips every chunk that is not a RIFF chunk
    // of the form type. On success the position is just after the form type.
    bool FindRiff(uint32_t nFormType, RiffChunk &chunk);

    // From the current position on, skips chunks with other identifiers until
    // the end of the parent. On success the position is at the chunk's data.
    bool FindChunk(const RiffChunk &parent, uint32_t nId, RiffChunk &chunk);

    // Moves past the chunk's data and its pad byte.
    void Ascend(const RiffChunk &chunk);

    // The data bytes of the chunk that the file can supply. Only the file
    // bounds them: a parent whose size understates the file must not cut the
    // chunk short, even though the chunk search stays inside the parent.
    uint32_t AvailableData(const RiffChunk &chunk) const;

    // Reads up to nCount bytes from the current position, moving on by what was
    // read; -1 on an error.
    int64_t Read(void *pBuffer, uint32_t nCount);

private:
    bool ReadHeader(uint64_t nEnd, RiffChunk &chunk);
    uint64_t ParentEnd(const RiffChunk &parent) const;
    static uint64_t ChunkEnd(const RiffChunk &chunk);

    const CInputFile &m_file;
    uint64_t m_nPos = 0;
};

}  // namespace vsa

#endif  // VEXANSENDAUDIO_RIFFREADER_H
