#include "vexansendaudio/riffreader.h"

#include <algorithm>

namespace vsa {

namespace {

uint32_t ReadLe32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint64_t kHeaderBytes = 8;
constexpr uint64_t kFormTypeBytes = 4;

}  // namespace

uint64_t CRiffReader::ChunkEnd(const RiffChunk &chunk)
{
    // Chunk data is padded to an even length: 5 bytes at offset 20 end at 26.
    return chunk.nDataOffset + chunk.nSize + (chunk.nSize & 1u);
}

uint64_t CRiffReader::ParentEnd(const RiffChunk &parent) const
{
    // A declared size may reach beyond the file, so the file's end limits it.
    return std::min<uint64_t>(parent.nDataOffset + parent.nSize, m_file.Size());
}

// Leaves m_nPos on the header; the caller has to move it on.
bool CRiffReader::ReadHeader(uint64_t nEnd, RiffChunk &chunk)
{
    if (m_nPos + kHeaderBytes > nEnd) {
        return false;
    }
    uint8_t header[kHeaderBytes];
    if (m_file.ReadAt(m_nPos, header, sizeof header) != static_cast<int64_t>(sizeof header)) {
        return false;
    }
    chunk = RiffChunk();
    chunk.nId = ReadLe32(header);
    chunk.nSize = ReadLe32(header + 4);
    chunk.nDataOffset = m_nPos + kHeaderBytes;
    return true;
}

bool CRiffReader::FindRiff(uint32_t nFormType, RiffChunk &chunk)
{
    const uint64_t nEnd = m_file.Size();
    while (ReadHeader(nEnd, chunk)) {
        if (chunk.nId == RIFF_ID_RIFF && chunk.nSize >= kFormTypeBytes && chunk.nDataOffset + kFormTypeBytes <= nEnd) {
            uint8_t form[kFormTypeBytes];
            if (m_file.ReadAt(chunk.nDataOffset, form, sizeof form) != static_cast<int64_t>(sizeof form)) {
                return false;
            }
            chunk.nFormType = ReadLe32(form);
            if (chunk.nFormType == nFormType) {
                m_nPos = chunk.nDataOffset + kFormTypeBytes;
                return true;
            }
        }
        m_nPos = ChunkEnd(chunk);  // at least 8 bytes on
    }
    return false;
}

bool CRiffReader::FindChunk(const RiffChunk &parent, uint32_t nId, RiffChunk &chunk)
{
    const uint64_t nEnd = ParentEnd(parent);
    while (ReadHeader(nEnd, chunk)) {
        if (chunk.nId == nId) {
            m_nPos = chunk.nDataOffset;
            return true;
        }
        m_nPos = ChunkEnd(chunk);
    }
    return false;
}

void CRiffReader::Ascend(const RiffChunk &chunk)
{
    m_nPos = ChunkEnd(chunk);
}

uint32_t CRiffReader::AvailableData(const RiffChunk &chunk) const
{
    const uint64_t nEnd = m_file.Size();
    if (chunk.nDataOffset >= nEnd) {
        return 0;
    }
    // Never more than nSize, so the result fits 32 bits.
    return static_cast<uint32_t>(std::min<uint64_t>(chunk.nSize, nEnd - chunk.nDataOffset));
}

// Does not stop at the chunk's end; callers limit nCount themselves, for instance by
// AvailableData.
int64_t CRiffReader::Read(void *pBuffer, uint32_t nCount)
{
    int64_t nRead = m_file.ReadAt(m_nPos, pBuffer, nCount);
    if (nRead > 0) {
        m_nPos += static_cast<uint64_t>(nRead);
    }
    return nRead;
}

}  // namespace vsa
