// The socket layer for Linux. poll, not select: a host process may hold more
// than 1024 descriptors. Sends never raise SIGPIPE, sockets are close-on-exec,
// and a signal never cuts a wait or a transfer short.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/netdeadline.h"
#include "network/netplatform.h"
#include "network/netresolve.h"

namespace vsa {

int32_t netp_startup()
{
    return 1;
}

void netp_cleanup() {}

int32_t netp_socket_tcp()
{
    int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return nSocket < 0 ? NETP_NO_SOCKET : nSocket;
}

void netp_set_blocking(int32_t nSocket, bool bBlocking)
{
    int nFlags = fcntl(nSocket, F_GETFL, 0);
    if (nFlags < 0) {
        return;
    }
    nFlags = bBlocking ? (nFlags & ~O_NONBLOCK) : (nFlags | O_NONBLOCK);
    (void)fcntl(nSocket, F_SETFL, nFlags);
}

NetpConnect netp_connect(int32_t nSocket, uint32_t nAddr, uint16_t nPort)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(nAddr);
    addr.sin_port = htons(nPort);
    if (connect(nSocket, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        return NETP_CONNECT_DONE;
    }
    // An interrupted connect carries on in the background, like one under way.
    if (errno == EINPROGRESS || errno == EINTR) {
        return NETP_CONNECT_PENDING;
    }
    return NETP_CONNECT_FAILED;
}

int32_t netp_connect_error(int32_t nSocket)
{
    int nError = 0;
    socklen_t nLen = sizeof nError;
    if (getsockopt(nSocket, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0) {
        return errno != 0 ? errno : -1;
    }
    return nError;
}

int32_t netp_wait(int32_t nSocket, NetpWaitFor eFor, int32_t nTimeoutMs)
{
    if (nSocket == NETP_NO_SOCKET) {
        return -1;  // nothing to wait for: fail at once rather than at the time-out
    }
    const CNetDeadline deadline(nTimeoutMs);
    int nWaitMs = nTimeoutMs < 0 ? -1 : nTimeoutMs;
    for (;;) {
        pollfd pfd;
        pfd.fd = nSocket;
        pfd.events = eFor == NETP_WAIT_READ ? POLLIN : POLLOUT;
        pfd.revents = 0;
        int nReady = poll(&pfd, 1, nWaitMs);
        if (nReady > 0) {
            if (pfd.revents & POLLNVAL) {
                return -1;
            }
            // Readable, writable, or an error/hang-up that the next call reports.
            return 1;
        }
        if (nReady == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
        nWaitMs = deadline.LeftMs();
    }
}

int32_t netp_send(int32_t nSocket, const void *pData, int32_t nCount)
{
    for (;;) {
        ssize_t nSent = send(nSocket, pData, static_cast<size_t>(nCount), MSG_NOSIGNAL);
        if (nSent >= 0) {
            return static_cast<int32_t>(nSent);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int32_t netp_send_now(int32_t nSocket, const void *pData, int32_t nCount)
{
    for (;;) {
        ssize_t nSent = send(nSocket, pData, static_cast<size_t>(nCount), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (nSent >= 0) {
            return static_cast<int32_t>(nSent);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int32_t netp_recv(int32_t nSocket, void *pBuffer, int32_t nCount)
{
    for (;;) {
        ssize_t nGot = recv(nSocket, pBuffer, static_cast<size_t>(nCount), 0);
        if (nGot >= 0) {
            return static_cast<int32_t>(nGot);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

void netp_linger_off(int32_t nSocket)
{
    linger lg;
    lg.l_onoff = 0;
    lg.l_linger = 0;
    (void)setsockopt(nSocket, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

void netp_shutdown_both(int32_t nSocket)
{
    (void)shutdown(nSocket, SHUT_RDWR);
}

void netp_close(int32_t nSocket)
{
    // Linux releases the descriptor even when close reports EINTR: no retry.
    (void)close(nSocket);
}

int32_t netp_resolve_ipv4(const char *szHost, uint32_t *pnAddr)
{
    return NetpResolveIpv4(szHost, pnAddr);
}

}  // namespace vsa
