// Built without libsystemd: the unit is Type=exec and waits for nothing.
#include "service.h"

namespace vsagw {

void ServiceReady() {}

void ServiceReloading() {}

void ServiceStopping() {}

}  // namespace vsagw
