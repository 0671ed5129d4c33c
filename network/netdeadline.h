// The time left of a wait limit, for waits that resume after a signal and for
// loops bounded by the link time-out: the same arithmetic on both platforms.
#ifndef NETWORK_NETDEADLINE_H
#define NETWORK_NETDEADLINE_H

#include <chrono>
#include <cstdint>

namespace vsa {

class CNetDeadline {
public:
    // A negative limit means none.
    explicit CNetDeadline(int32_t nTimeoutMs) :
        m_bLimited(nTimeoutMs >= 0), m_end(Clock::now() + std::chrono::milliseconds(m_bLimited ? nTimeoutMs : 0))
    {}

    // Whole milliseconds left, 0 once the limit has passed; -1 without a limit.
    int32_t LeftMs() const
    {
        if (!m_bLimited) {
            return -1;
        }
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - Clock::now()).count();
        return nLeft > 0 ? static_cast<int32_t>(nLeft) : 0;
    }

    bool Passed() const { return m_bLimited && Clock::now() >= m_end; }

private:
    using Clock = std::chrono::steady_clock;
    bool m_bLimited;
    Clock::time_point m_end;
};

}  // namespace vsa

#endif  // NETWORK_NETDEADLINE_H
