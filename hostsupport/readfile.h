// Reading the files a program is pointed at, and the one line it says when it
// cannot: "cannot read the KIND file PATH: REASON", the reason the system's.
#ifndef HOSTSUPPORT_READFILE_H
#define HOSTSUPPORT_READFILE_H

#include <cstddef>
#include <string>

namespace vsatool {

// "cannot read the KIND file PATH: REASON", the reason strerror(nErr).
std::string CannotReadText(const char *szKind, const std::string &strPath, int nErr);

// Opens PATH for reading, as a file and not a folder. The descriptor, or -1
// with the line above in strError.
int OpenForReading(const char *szKind, const std::string &strPath, std::string &strError);

// True when PATH opens for reading, else false with the line above.
bool CheckReadable(const char *szKind, const std::string &strPath, std::string &strError);

// The whole file, at most nMaxBytes of it: a longer one is refused, saying so.
bool ReadWholeFile(const char *szKind, const std::string &strPath, size_t nMaxBytes, std::string &strText,
                   std::string &strError);

}  // namespace vsatool

#endif  // HOSTSUPPORT_READFILE_H
