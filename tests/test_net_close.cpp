// The link's close while bytes from the device wait unread: the device must
// get every byte that was sent and then an orderly end of stream. A reset
// instead would tell it the connection broke, and could cost it the last audio
// still in the client's send queue.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "network/netplatform.h"
#include "network/nettransport.h"

// Only the device's side needs calls that the link never makes.
#ifdef _WIN32
#include <winsock2.h>
typedef int CloseTestSockLen;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
typedef socklen_t CloseTestSockLen;
#endif

using namespace vsa;  // the library's own units, tested from inside

namespace {

constexpr int kWaitMs = 2000;

int32_t ListenLoopback(uint16_t *pnPort)
{
    int32_t nSocket = netp_socket_tcp();
    if (nSocket == NETP_NO_SOCKET) {
        return -1;
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CloseTestSockLen nLen = sizeof addr;
    if (bind(nSocket, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || listen(nSocket, 1) != 0 ||
        getsockname(nSocket, reinterpret_cast<sockaddr *>(&addr), &nLen) != 0) {
        netp_close(nSocket);
        return -1;
    }
    *pnPort = ntohs(addr.sin_port);
    return nSocket;
}

class NetClose : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(net_startup(), 1);
        net_set_timeout(kWaitMs);
        m_nListen = ListenLoopback(&m_nPort);
        ASSERT_NE(m_nListen, -1);
    }
    void TearDown() override
    {
        if (m_nDevice != -1) {
            netp_close(m_nDevice);
        }
        if (m_nListen != -1) {
            netp_close(m_nListen);
        }
        net_set_timeout(10000);
        net_cleanup();
    }

    // Connects the link to the listener and accepts the device's end.
    int32_t Connect()
    {
        int32_t nClient = net_connect_host("127.0.0.1", m_nPort, nullptr);
        if (nClient != -1 && netp_wait(m_nListen, NETP_WAIT_READ, kWaitMs) == 1) {
            m_nDevice = static_cast<int32_t>(accept(m_nListen, nullptr, nullptr));
        }
        return nClient;
    }

    int32_t m_nListen = -1;
    int32_t m_nDevice = -1;
    uint16_t m_nPort = 0;
};

TEST_F(NetClose, UnreadBytesFromTheDeviceDoNotResetTheConnection)
{
    const int32_t nClient = Connect();
    ASSERT_NE(nClient, -1);
    ASSERT_NE(m_nDevice, -1);
    const std::vector<uint8_t> unread(1000, 0x31);
    ASSERT_EQ(net_send_all(m_nDevice, unread.data(), static_cast<int32_t>(unread.size())), 1);
    ASSERT_EQ(netp_wait(nClient, NETP_WAIT_READ, kWaitMs), 1);  // queued at the client, never read

    std::vector<uint8_t> audio(32 * 1024);
    for (size_t i = 0; i < audio.size(); ++i) {
        audio[i] = static_cast<uint8_t>(i * 13 + i / 256);
    }
    ASSERT_EQ(net_send_all(nClient, audio.data(), static_cast<int32_t>(audio.size())), 1);
    net_close(nClient);

    std::vector<uint8_t> got;
    int32_t nLast = 1;
    for (int i = 0; i < 1000 && nLast > 0; ++i) {
        if (netp_wait(m_nDevice, NETP_WAIT_READ, kWaitMs) != 1) {
            break;
        }
        uint8_t buffer[4096];
        nLast = netp_recv(m_nDevice, buffer, sizeof buffer);
        if (nLast > 0) {
            got.insert(got.end(), buffer, buffer + nLast);
        }
    }
    EXPECT_EQ(nLast, 0) << "the device saw a reset (-1) or no end at all (1), not an orderly end (0)";
    EXPECT_EQ(got.size(), audio.size());
    EXPECT_TRUE(got == audio);
}

}  // namespace
