// What the instance tests do at the end of a session with a loopback device.
#ifndef TESTS_SUPPORT_HOSTSESSION_H
#define TESTS_SUPPORT_HOSTSESSION_H

#include <cstddef>
#include <cstdint>

#include "loopdevice.h"

// Disconnects the instance behind the handle, waits until the device has
// ended that session, and returns what the device recorded in it.
LoopRecord DisconnectAndCollect(int32_t nHandle, LoopDevice &device, size_t nSession);

#endif  // TESTS_SUPPORT_HOSTSESSION_H
