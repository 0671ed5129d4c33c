#include "terminal.h"

#include <signal.h>
#include <unistd.h>

namespace vsatool {

bool IsTerminal(FILE *pStream)
{
    return isatty(fileno(pStream)) != 0;
}

long ReadSome(int nFd, uint8_t *pBuffer, size_t nMax)
{
    return static_cast<long>(read(nFd, pBuffer, nMax));
}

size_t ReadUpTo(int nFd, uint8_t *pBuffer, size_t nWant)
{
    size_t nGot = 0;
    while (nGot < nWant) {
        const long n = ReadSome(nFd, pBuffer + nGot, nWant - nGot);
        if (n <= 0) break;
        nGot += static_cast<size_t>(n);
    }
    return nGot;
}

void IgnoreBrokenPipe()
{
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace vsatool
