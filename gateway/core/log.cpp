/*
 * Writes whole log lines to stderr, one thread at a time, and supplies UTC time as seconds and as
 * text.
 */
#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vsagw {

void LogLine(const std::string &strLine)
{
    static std::mutex s_mutex;
    std::lock_guard<std::mutex> lock(s_mutex);
    std::fprintf(stderr, "%s\n", strLine.c_str());
    std::fflush(stderr);
}

std::string IsoTime(long long nUnixSeconds)
{
    const std::time_t t = static_cast<std::time_t>(nUnixSeconds);
    std::tm tmUtc{};
    // Fills the caller's own struct, so threads share no buffer; 0 seconds gives
    // 1970-01-01T00:00:00Z.
    gmtime_r(&t, &tmUtc);
    char szText[32];
    std::strftime(szText, sizeof szText, "%Y-%m-%dT%H:%M:%SZ", &tmUtc);
    return szText;
}

long long UnixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace vsagw
