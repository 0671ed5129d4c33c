// The result codes in words and the reasons a device failed are the tools'
// and the gateway's alike (hostsupport/results.h); the core names them as its own.
#ifndef GATEWAY_RESULTCODES_H
#define GATEWAY_RESULTCODES_H

#include "results.h"

namespace vsagw {

using vsatool::FailReason;
using vsatool::kResultWorkerLost;
using vsatool::ReasonName;
using vsatool::ResultMessage;
using vsatool::ResultName;

}  // namespace vsagw

#endif  // GATEWAY_RESULTCODES_H
