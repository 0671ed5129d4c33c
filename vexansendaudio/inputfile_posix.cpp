#include "vexansendaudio/inputfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vsa {

CInputFile::~CInputFile()
{
    Close();
}

bool CInputFile::Open(const std::string &strPath)
{
    Close();
    // Without a writer, a FIFO's open would wait for ever; O_NONBLOCK makes it
    // return, and has no effect on reading a regular file. O_NOCTTY keeps a
    // terminal from becoming the host's controlling terminal before the check
    // below refuses it.
    int nFd = ::open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (nFd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(nFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(nFd);
        return false;
    }
    m_nHandle = nFd;
    m_nSize = static_cast<uint64_t>(st.st_size);
    return true;
}

void CInputFile::Close()
{
    if (m_nHandle >= 0) {
        ::close(static_cast<int>(m_nHandle));
        m_nHandle = -1;
    }
    m_nSize = 0;
}

int64_t CInputFile::ReadAt(uint64_t nOffset, void *pBuffer, uint32_t nCount) const
{
    auto *pOut = static_cast<unsigned char *>(pBuffer);
    uint64_t nDone = 0;
    while (nDone < nCount) {
        ssize_t nRead =
            ::pread(static_cast<int>(m_nHandle), pOut + nDone, nCount - nDone, static_cast<off_t>(nOffset + nDone));
        if (nRead < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (nRead == 0) {
            break;
        }
        nDone += static_cast<uint64_t>(nRead);
    }
    return static_cast<int64_t>(nDone);
}

}  // namespace vsa
