#include "readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vsatool {

std::string CannotReadText(const char *szKind, const std::string &strPath, int nErr)
{
    return std::string("cannot read the ") + szKind + " file " + strPath + ": " + std::strerror(nErr);
}

int OpenForReading(const char *szKind, const std::string &strPath, std::string &strError)
{
    // Not blocking on a FIFO without a writer: asking whether it can be read must not wait.
    const int nFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (nFd < 0) {
        strError = CannotReadText(szKind, strPath, errno);
        return -1;
    }
    // A folder opens too; reading it would fail later with a vaguer reason.
    struct stat st {};
    if (fstat(nFd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int nErr = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(nFd);
        strError = CannotReadText(szKind, strPath, nErr);
        return -1;
    }
    fcntl(nFd, F_SETFL, fcntl(nFd, F_GETFL) & ~O_NONBLOCK);
    return nFd;
}

bool CheckReadable(const char *szKind, const std::string &strPath, std::string &strError)
{
    const int nFd = OpenForReading(szKind, strPath, strError);
    if (nFd < 0) return false;
    close(nFd);
    return true;
}

bool ReadWholeFile(const char *szKind, const std::string &strPath, size_t nMaxBytes, std::string &strText,
                   std::string &strError)
{
    strText.clear();
    const int nFd = OpenForReading(szKind, strPath, strError);
    if (nFd < 0) return false;
    char block[16384];
    for (;;) {
        const ssize_t n = read(nFd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            strError = CannotReadText(szKind, strPath, errno);
            break;
        }
        if (n == 0) {
            close(nFd);
            return true;
        }
        if (strText.size() + static_cast<size_t>(n) > nMaxBytes) {
            strError =
                std::string("the ") + szKind + " file " + strPath + " is over " + std::to_string(nMaxBytes) + " bytes";
            break;
        }
        strText.append(block, static_cast<size_t>(n));
    }
    close(nFd);
    strText.clear();
    return false;
}

}  // namespace vsatool
