// The clock the tools time with: steady, so a changed wall clock moves nothing.
#ifndef HOSTSUPPORT_CLOCK_H
#define HOSTSUPPORT_CLOCK_H

#include <chrono>

namespace vsatool {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace vsatool

#endif  // HOSTSUPPORT_CLOCK_H
