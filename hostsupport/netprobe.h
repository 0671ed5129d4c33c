// The tools' own look at a device that the library could not reach: the
// library reports one code for every way a connect fails, so the tools resolve
// the name and open a TCP connection themselves to say which way it was.
#ifndef HOSTSUPPORT_NETPROBE_H
#define HOSTSUPPORT_NETPROBE_H

#include <cstdint>
#include <functional>
#include <string>

#include "clock.h"
#include "results.h"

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

// How the probe's finding reads as a failure: None when it connected.
FailReason ReasonOfReach(Reach eReach);

// A library call that took 90 % of its time-out or more waited it out: nothing
// answered, or the device stopped taking what was sent.
bool WaitedOut(Clock::duration took, int nTimeoutMs);

struct ConnectDiagnosis {
    FailReason eReason = FailReason::None;
    ReachResult probe;  // what the probe found, its words included
};

// Why a connect that the library reported as failed (SA_ERR_CONNECT_FAILED,
// after `took`) failed: a probe of the port tells a name that does not
// resolve, a closed port and silence apart; a port that takes connections
// means the login got no greeting or reply (it waited out the time-out) or was
// refused. bCancel as for ProbeTcp.
ConnectDiagnosis DiagnoseConnect(const std::string &strHost, uint16_t nPort, int nTimeoutMs, Clock::duration took,
                                 const std::function<bool()> &bCancel = {});

}  // namespace vsatool

#endif  // HOSTSUPPORT_NETPROBE_H
