// Blocking TCP client operations towards a device, every wait bounded by the
// process-wide link time-out.
#ifndef NETWORK_NETTRANSPORT_H
#define NETWORK_NETTRANSPORT_H

#include <atomic>
#include <cstdint>

namespace vsa {

// Reason codes written on failure through the caller's out-pointer.
constexpr int32_t NETERR_RESOLVE = 264;
constexpr int32_t NETERR_GREETING_TYPE = 272;
constexpr int32_t NETERR_LOGIN_IO = 273;
constexpr int32_t NETERR_GREETING_READ = 274;
constexpr int32_t NETERR_CONNECT = 275;
constexpr int32_t NETERR_CONNECT_TIMEOUT = 276;
constexpr int32_t NETERR_REPLY_TYPE = 517;

// Link time-out in milliseconds shared by every socket of the process; 10000
// when the library is loaded, negative meaning no limit. Relaxed atomic: one
// shared value, written by each connect, read by every wait.
extern std::atomic<int32_t> net_timeout_ms;

// Socket start-up and clean-up, paired per send-audio instance. Start-up gives
// 1 when the socket library is available at the version the link needs.
int32_t net_startup();
void net_cleanup();

void net_set_timeout(int32_t nTimeoutMs);

// IPv4 address and port in host byte order, as resolved.
struct NetAddress {
    uint32_t nAddr;
    uint16_t nPort;
};

// Resolves the name (IPv4 only) and connects within net_timeout_ms. Returns the
// connected socket in blocking mode, or -1 with 264, 275 or 276 in *pnReason
// (pnReason may be null).
int32_t net_connect_host(const char *szHost, int32_t nPort, int32_t *pnReason);
int32_t net_connect_timeout(const NetAddress &addr, int32_t *pnReason, int32_t nTimeoutMs);

// 1 when all nCount bytes went out (or were received); 0 on a failed or timed
// out wait, an error or a closed peer. A count of 0 or less succeeds at once.
int32_t net_send_all(int32_t nSocket, const void *pData, int32_t nCount);
int32_t net_recv_all(int32_t nSocket, void *pBuffer, int32_t nCount);

// Graceful close: lingering off, shut down both ways, a bounded drain, close.
void net_close(int32_t nSocket);

}  // namespace vsa

#endif  // NETWORK_NETTRANSPORT_H
