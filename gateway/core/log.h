// One line at a time on standard error, whole lines from any thread.
#ifndef GATEWAY_LOG_H
#define GATEWAY_LOG_H

#include <string>

namespace vsagw {

// Never pass a token or a password here.
void LogLine(const std::string &strLine);

// "2026-12-23T22:00:00Z" for a time_t.
std::string IsoTime(long long nUnixSeconds);
long long UnixNow();

}  // namespace vsagw

#endif  // GATEWAY_LOG_H
