// What the instance tests do at the end of a session with a loopback device.
#ifndef TESTS_SUPPORT_HOSTSESSION_H
#define TESTS_SUPPORT_HOSTSESSION_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "loopdevice.h"

// A fixture holding one created instance, destroyed after each test.
class OneInstance : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    int32_t m_nHandle = 0;
};

// Disconnects the instance behind the handle, waits until the device has
// ended that session, and returns what the device recorded in it.
LoopRecord DisconnectAndCollect(int32_t nHandle, LoopDevice &device, size_t nSession);

#endif  // TESTS_SUPPORT_HOSTSESSION_H
