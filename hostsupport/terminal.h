// Terminal and stream I/O: whether a stream is a terminal, reads from a
// descriptor that a signal may cut short, and a closed pipe as an error.
#ifndef HOSTSUPPORT_TERMINAL_H
#define HOSTSUPPORT_TERMINAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vsatool {

bool IsTerminal(FILE *pStream);
// Reads what the descriptor has, up to nMax bytes: the count, 0 at its end,
// -1 on an error or when a signal arrived (the caller checks its flag).
long ReadSome(int nFd, uint8_t *pBuffer, size_t nMax);
// Reads until nWant bytes or the end: the count.
size_t ReadUpTo(int nFd, uint8_t *pBuffer, size_t nWant);
void IgnoreBrokenPipe();  // a closed socket is reported as a failed send, not a signal

}  // namespace vsatool

#endif  // HOSTSUPPORT_TERMINAL_H
