// What the gateway tells the service manager that started it: ready once it
// listens, reloading while it reads its configuration again, and stopping.
// Without a service manager (or built without libsystemd) each call does nothing.
#ifndef GATEWAY_SERVICE_H
#define GATEWAY_SERVICE_H

namespace vsagw {

void ServiceReady();
void ServiceReloading();
void ServiceStopping();

}  // namespace vsagw

#endif  // GATEWAY_SERVICE_H
