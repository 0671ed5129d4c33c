// What the link must get right on Windows: device connections stay out of the
// host's child processes.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "loopdevice.h"
#include "network/netaudio.h"
#include "network/nettransport.h"

using namespace vsa;  // the library's own units, tested from inside

TEST(Win32, SocketsAreNotInherited)
{
    ASSERT_EQ(net_startup(), 1);
    LoopDevice device;
    int32_t nSocket = -1;
    ASSERT_EQ(net_open_audio_channel("127.0.0.1", device.Port(), "id", "pw", &nSocket), 1);
    const HANDLE hSocket = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<uint32_t>(nSocket)));
    DWORD nFlags = 0;
    const BOOL bKnown = GetHandleInformation(hSocket, &nFlags);
    const DWORD nError = GetLastError();
    net_close_audio_channel(nSocket);
    net_cleanup();
    ASSERT_TRUE(bKnown) << "GetHandleInformation failed on a socket, error " << nError;
    EXPECT_EQ(nFlags & HANDLE_FLAG_INHERIT, 0u);
}
