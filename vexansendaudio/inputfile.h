// A read-only file addressed by offsets: the one place where opening a host's
// path differs between the targets.
#ifndef VEXANSENDAUDIO_INPUTFILE_H
#define VEXANSENDAUDIO_INPUTFILE_H

#include <cstdint>
#include <string>

namespace vsa {

class CInputFile {
public:
    CInputFile() = default;
    ~CInputFile();
    CInputFile(const CInputFile &) = delete;
    CInputFile &operator=(const CInputFile &) = delete;

    // The path is the host's own bytes (converted from the ANSI code page on
    // Windows). False at once when it names no regular file, or the file
    // cannot be opened for reading.
    bool Open(const std::string &strPath);
    void Close();

    uint64_t Size() const { return m_nSize; }

    // Reads up to nCount bytes at nOffset; the number read (short only at the
    // end of the file), or -1 on an error.
    int64_t ReadAt(uint64_t nOffset, void *pBuffer, uint32_t nCount) const;

private:
    intptr_t m_nHandle = -1;
    uint64_t m_nSize = 0;
};

}  // namespace vsa

#endif  // VEXANSENDAUDIO_INPUTFILE_H
