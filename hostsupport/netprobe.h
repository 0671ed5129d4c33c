// The tools' own look at a device that the library could not reach: the
// library reports one code for every way a connect fails, so the tools resolve
// the name and open a TCP connection themselves to say which way it was.
#ifndef HOSTSUPPORT_NETPROBE_H
#define HOSTSUPPORT_NETPROBE_H

#include <cstdint>
#include <functional>
#include <string>

namespace vsatool {

enum class Reach {
    Connected,    // a TCP connection opened (and was closed again)
    Unresolved,   // the name does not resolve
    Refused,      // the port refused the connection
    NoAnswer,     // nothing answered within the time-out
    OtherFailure  // the network said no for another reason (strReason)
};

struct ReachResult {
    Reach reach = Reach::OtherFailure;
    std::string strReason;  // the resolver's or the system's words
};

// Resolves strHost and tries each of its addresses with a non-blocking
// connect, all within nTimeoutMs. bCancel, when given, is asked about every
// 100 ms while a connect is pending; true gives up (a NoAnswer result).
ReachResult ProbeTcp(const std::string &strHost, uint16_t nPort, int nTimeoutMs,
                     const std::function<bool()> &bCancel = {});

}  // namespace vsatool

#endif  // HOSTSUPPORT_NETPROBE_H
