// systemd's readiness protocol through libsystemd; sd_notify is a no-op when
// NOTIFY_SOCKET is not set, as when the gateway runs by hand.
#include <systemd/sd-daemon.h>

#include <cinttypes>
#include <ctime>

#include "service.h"

namespace vsagw {

void ServiceReady()
{
    sd_notify(0, "READY=1\nSTATUS=listening");
}

void ServiceReloading()
{
    // The monotonic time lets systemd tell this reload from an earlier one.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nMicroseconds =
        static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    sd_notifyf(0, "RELOADING=1\nSTATUS=reading the configuration\nMONOTONIC_USEC=%" PRIu64, nMicroseconds);
}

void ServiceStopping()
{
    sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

}  // namespace vsagw
