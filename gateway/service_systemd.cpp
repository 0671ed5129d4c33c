// systemd's readiness protocol through libsystemd; sd_notify is a no-op when
// NOTIFY_SOCKET is not set, as when the gateway runs by hand.
#include <systemd/sd-daemon.h>

#include "service.h"

namespace vsagw {

void ServiceReady()
{
    sd_notify(0, "READY=1\nSTATUS=listening");
}

void ServiceReloading()
{
    sd_notify(0, "RELOADING=1\nSTATUS=reading the configuration");
}

void ServiceStopping()
{
    sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

}  // namespace vsagw
