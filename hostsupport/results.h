// The library's result codes in words, for answers, logs and the tools' JSON,
// and the ways a device can fail that one code stands for.
#ifndef HOSTSUPPORT_RESULTS_H
#define HOSTSUPPORT_RESULTS_H

#include <cstdint>

namespace vsatool {

// The gateway's own results, beside the library's (which run from -1 to -408).
constexpr int32_t kResultWorkerLost = -1001;  // the worker process serving the device ended

const char *ResultName(int32_t nCode);     // "SA_ERR_CONNECT_FAILED"; "SA_ERR_UNKNOWN" for a code not listed
const char *ResultMessage(int32_t nCode);  // "the device could not be reached or refused the login"

// Which way a device could not be reached, logged in to or fed: the library
// gives one code for all the ways a connect fails and one for a send.
enum class FailReason { None, CannotResolve, Refused, NoAnswer, LoginRefused, Closed, StoppedReading };
const char *ReasonName(FailReason eReason);  // "login-refused"; nullptr for None

}  // namespace vsatool

#endif  // HOSTSUPPORT_RESULTS_H
