// The socket layer for Windows Sockets 2.2.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // getaddrinfo
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "network/netdeadline.h"
#include "network/netplatform.h"
#include "network/netresolve.h"

namespace vsa {

namespace {

SOCKET ToSocket(int32_t nSocket)
{
    return static_cast<SOCKET>(static_cast<uint32_t>(nSocket));
}

}  // namespace

int32_t netp_startup()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return 0;
    }
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
        WSACleanup();
        return 0;
    }
    return 1;
}

void netp_cleanup()
{
    WSACleanup();
}

int32_t netp_socket_tcp()
{
    // Not inherited by the host's child processes, as on Linux (close-on-exec).
    // Windows before 7 SP1 refuses the flag: the handle is changed afterwards.
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) {
            (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        }
    }
    if (s == INVALID_SOCKET) {
        return NETP_NO_SOCKET;
    }
    // Handles fit 32 bits on the 32-bit target.
    return static_cast<int32_t>(s);
}

void netp_set_blocking(int32_t nSocket, bool bBlocking)
{
    u_long nonBlk = bBlocking ? 0 : 1;
    (void)ioctlsocket(ToSocket(nSocket), FIONBIO, &nonBlk);
}

NetpConnect netp_connect(int32_t nSocket, uint32_t nAddr, uint16_t nPort)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(nAddr);
    addr.sin_port = htons(nPort);
    if (connect(ToSocket(nSocket), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        return NETP_CONNECT_DONE;
    }
    const int nError = WSAGetLastError();
    if (nError == WSAEWOULDBLOCK || nError == WSAEINPROGRESS || nError == WSAEINTR) {
        return NETP_CONNECT_PENDING;
    }
    return NETP_CONNECT_FAILED;
}

int32_t netp_connect_error(int32_t nSocket)
{
    int nError = 0;
    int nLen = sizeof nError;
    if (getsockopt(ToSocket(nSocket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&nError), &nLen) != 0) {
        const int nLast = WSAGetLastError();
        return nLast != 0 ? nLast : -1;
    }
    return nError;
}

int32_t netp_wait(int32_t nSocket, NetpWaitFor eFor, int32_t nTimeoutMs)
{
    if (nSocket == NETP_NO_SOCKET) {
        return -1;  // nothing to wait for: fail at once rather than at the time-out
    }
    const CNetDeadline deadline(nTimeoutMs);
    int32_t nWaitMs = nTimeoutMs;
    for (;;) {
        const SOCKET s = ToSocket(nSocket);
        fd_set fdset;
        FD_ZERO(&fdset);
        FD_SET(s, &fdset);
        // A failed connect shows in the error set, not the write set: watching
        // it ends the connect wait at once instead of at the time-out. Only
        // that wait watches it: urgent data from the device marks the set too,
        // and a send wait that ended on it would leave the send to block
        // without limit.
        fd_set errset;
        FD_ZERO(&errset);
        FD_SET(s, &errset);
        timeval tv;
        tv.tv_sec = nWaitMs / 1000;
        tv.tv_usec = (nWaitMs % 1000) * 1000;
        const bool bRead = eFor == NETP_WAIT_READ;
        int nReady = select(0, bRead ? &fdset : nullptr, bRead ? nullptr : &fdset,
                            eFor == NETP_WAIT_CONNECT ? &errset : nullptr, nTimeoutMs < 0 ? nullptr : &tv);
        if (nReady > 0) {
            return 1;
        }
        if (nReady == 0) {
            return 0;
        }
        if (WSAGetLastError() != WSAEINTR) {
            return -1;
        }
        nWaitMs = deadline.LeftMs();
    }
}

int32_t netp_send(int32_t nSocket, const void *pData, int32_t nCount)
{
    for (;;) {
        int nSent = send(ToSocket(nSocket), static_cast<const char *>(pData), nCount, 0);
        if (nSent != SOCKET_ERROR) {
            return nSent;
        }
        if (WSAGetLastError() != WSAEINTR) {
            return -1;
        }
    }
}

// Winsock has no per-call non-blocking send: the caller waits, then sends.
int32_t netp_send_now(int32_t, const void *, int32_t)
{
    return 0;
}

int32_t netp_recv(int32_t nSocket, void *pBuffer, int32_t nCount)
{
    for (;;) {
        int nGot = recv(ToSocket(nSocket), static_cast<char *>(pBuffer), nCount, 0);
        if (nGot != SOCKET_ERROR) {
            return nGot;
        }
        if (WSAGetLastError() != WSAEINTR) {
            return -1;
        }
    }
}

void netp_linger_off(int32_t nSocket)
{
    BOOL optval = TRUE;
    (void)setsockopt(ToSocket(nSocket), SOL_SOCKET, SO_DONTLINGER, reinterpret_cast<const char *>(&optval),
                     sizeof optval);
}

// Winsock fails every receive after SD_RECEIVE (WSAESHUTDOWN), even of bytes
// already queued, where POSIX still hands them out. The drain before the close
// needs them: closing with unread bytes resets the connection, and the reset
// can cost the device the last audio still in the send queue. So the sending
// direction ends here (the FIN follows the queued audio) and the receiving
// one at the close.
void netp_shutdown_both(int32_t nSocket)
{
    (void)shutdown(ToSocket(nSocket), SD_SEND);
}

void netp_close(int32_t nSocket)
{
    (void)shutdown(ToSocket(nSocket), SD_RECEIVE);
    (void)closesocket(ToSocket(nSocket));
}

int32_t netp_resolve_ipv4(const char *szHost, uint32_t *pnAddr)
{
    return NetpResolveIpv4(szHost, pnAddr);
}

}  // namespace vsa
