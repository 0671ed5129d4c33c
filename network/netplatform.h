// The socket layer under the device link: the only place where the POSIX and
// the Winsock interfaces differ. Sockets are held in signed 32-bit integers,
// -1 meaning none, as everywhere in the link.
#ifndef NETWORK_NETPLATFORM_H
#define NETWORK_NETPLATFORM_H

#include <cstdint>

namespace vsa {

constexpr int32_t NETP_NO_SOCKET = -1;

// Outcome of starting a connect.
enum NetpConnect {
    NETP_CONNECT_DONE = 0,     // connected at once
    NETP_CONNECT_PENDING = 1,  // under way: wait for writability, then ask netp_connect_error
    NETP_CONNECT_FAILED = 2
};

// What a wait watches for. A connect wait also ends when the attempt fails;
// a write wait watches writability alone.
enum NetpWaitFor { NETP_WAIT_READ = 0, NETP_WAIT_WRITE = 1, NETP_WAIT_CONNECT = 2 };

// Starts and ends the use of the socket library. 1 on success.
int32_t netp_startup();
void netp_cleanup();

// A TCP/IPv4 stream socket (close-on-exec where the platform has it), or -1.
int32_t netp_socket_tcp();
void netp_set_blocking(int32_t nSocket, bool bBlocking);

// nAddr and nPort in host byte order.
NetpConnect netp_connect(int32_t nSocket, uint32_t nAddr, uint16_t nPort);
// 0 when the attempt that was under way has connected, else its error.
int32_t netp_connect_error(int32_t nSocket);

// Waits until the socket is ready, for at most nTimeoutMs (negative: no limit).
// A signal that interrupts the wait resumes it for the time that remains.
// 1 ready, 0 timed out, -1 failed. An error or hang-up that the platform
// reports with readiness also ends the wait with 1, so that the next call
// reports it.
int32_t netp_wait(int32_t nSocket, NetpWaitFor eFor, int32_t nTimeoutMs);

// One send or receive call; bytes moved, or -1. A send to a closed peer fails
// without raising a signal; an interrupted call is resumed.
int32_t netp_send(int32_t nSocket, const void *pData, int32_t nCount);
int32_t netp_recv(int32_t nSocket, void *pBuffer, int32_t nCount);
// One send that does not wait: bytes moved, 0 when there is no room now (or
// the platform cannot tell without waiting: wait, then netp_send), -1 failed.
int32_t netp_send_now(int32_t nSocket, const void *pData, int32_t nCount);

void netp_linger_off(int32_t nSocket);
void netp_shutdown_both(int32_t nSocket);
void netp_close(int32_t nSocket);

// The first IPv4 address of the name (host name or dotted address), in host
// byte order. 1 on success.
int32_t netp_resolve_ipv4(const char *szHost, uint32_t *pnAddr);

}  // namespace vsa

#endif  // NETWORK_NETPLATFORM_H
