// Blocking TCP client operations, each wait bounded by the link time-out.
#include "network/nettransport.h"

#include "network/netdeadline.h"
#include "network/netplatform.h"

namespace vsa {

std::atomic<int32_t> net_timeout_ms{10000};

namespace {

constexpr int32_t kSendPieceBytes = 1460;
// The drain before a close ends after this much data even if the device keeps
// sending, and never takes longer than the link time-out.
constexpr int32_t kDrainChunkBytes = 1024;
constexpr int32_t kDrainMaxChunks = 256;

int32_t CurrentTimeout()
{
    return net_timeout_ms.load(std::memory_order_relaxed);
}

void SetReason(int32_t *pnReason, int32_t nReason)
{
    if (pnReason != nullptr) {
        *pnReason = nReason;
    }
}

int32_t FailConnect(int32_t nSocket, int32_t *pnReason, int32_t nReason)
{
    net_close(nSocket);
    SetReason(pnReason, nReason);
    return -1;
}

// A blocking connect; one cut short by a signal is awaited without a limit.
int32_t ConnectBlocking(int32_t nSocket, const NetAddress &addr, int32_t *pnReason)
{
    NetpConnect eStart = netp_connect(nSocket, addr.nAddr, addr.nPort);
    if (eStart == NETP_CONNECT_PENDING) {
        if (netp_wait(nSocket, NETP_WAIT_CONNECT, -1) != 1 || netp_connect_error(nSocket) != 0) {
            return FailConnect(nSocket, pnReason, NETERR_CONNECT);
        }
        return nSocket;
    }
    if (eStart != NETP_CONNECT_DONE) {
        return FailConnect(nSocket, pnReason, NETERR_CONNECT);
    }
    return nSocket;
}

}  // namespace

int32_t net_startup()
{
    return netp_startup();
}

void net_cleanup()
{
    netp_cleanup();
}

void net_set_timeout(int32_t nTimeoutMs)
{
    net_timeout_ms.store(nTimeoutMs, std::memory_order_relaxed);
}

int32_t net_connect_host(const char *szHost, int32_t nPort, int32_t *pnReason)
{
    uint32_t nAddr = 0;
    if (!netp_resolve_ipv4(szHost, &nAddr)) {
        SetReason(pnReason, NETERR_RESOLVE);
        return -1;
    }
    NetAddress addr;
    addr.nAddr = nAddr;
    addr.nPort = static_cast<uint16_t>(static_cast<uint32_t>(nPort) & 0xFFFFu);
    return net_connect_timeout(addr, pnReason, CurrentTimeout());
}

int32_t net_connect_timeout(const NetAddress &addr, int32_t *pnReason, int32_t nTimeoutMs)
{
    int32_t nSocket = netp_socket_tcp();
    if (nSocket == NETP_NO_SOCKET) {
        SetReason(pnReason, NETERR_CONNECT);
        return -1;
    }
    if (nTimeoutMs < 0) {
        return ConnectBlocking(nSocket, addr, pnReason);
    }
    netp_set_blocking(nSocket, false);
    NetpConnect eStart = netp_connect(nSocket, addr.nAddr, addr.nPort);
    if (eStart == NETP_CONNECT_FAILED) {
        return FailConnect(nSocket, pnReason, NETERR_CONNECT);
    }
    if (eStart == NETP_CONNECT_PENDING) {
        // A refused or failed attempt may also show as ready: only a clean
        // socket error counts as connected.
        if (netp_wait(nSocket, NETP_WAIT_CONNECT, nTimeoutMs) != 1 || netp_connect_error(nSocket) != 0) {
            return FailConnect(nSocket, pnReason, NETERR_CONNECT_TIMEOUT);
        }
    }
    netp_set_blocking(nSocket, true);
    return nSocket;
}

int32_t net_send_all(int32_t nSocket, const void *pData, int32_t nCount)
{
    const uint8_t *pPos = static_cast<const uint8_t *>(pData);
    int32_t nRemaining = nCount;
    while (nRemaining > 0) {
        int32_t nPiece = nRemaining < kSendPieceBytes ? nRemaining : kSendPieceBytes;
        // A voice frame nearly always finds room: one call, and a wait only when there is none.
        int32_t nSent = netp_send_now(nSocket, pPos, nPiece);
        if (nSent == 0) {
            if (netp_wait(nSocket, NETP_WAIT_WRITE, CurrentTimeout()) != 1) {
                return 0;
            }
            nSent = netp_send(nSocket, pPos, nPiece);
        }
        if (nSent <= 0) {
            return 0;
        }
        pPos += nSent;
        nRemaining -= nSent;
    }
    return 1;
}

int32_t net_recv_all(int32_t nSocket, void *pBuffer, int32_t nCount)
{
    uint8_t *pPos = static_cast<uint8_t *>(pBuffer);
    int32_t nRemaining = nCount;
    while (nRemaining > 0) {
        if (netp_wait(nSocket, NETP_WAIT_READ, CurrentTimeout()) != 1) {
            return 0;
        }
        int32_t nGot = netp_recv(nSocket, pPos, nRemaining);
        if (nGot <= 0) {
            return 0;
        }
        pPos += nGot;
        nRemaining -= nGot;
    }
    return 1;
}

void net_close(int32_t nSocket)
{
    if (nSocket == -1) {
        return;
    }
    netp_linger_off(nSocket);
    netp_shutdown_both(nSocket);
    // Never blocks, whatever state the connection is in.
    netp_set_blocking(nSocket, false);
    // Reading what is still queued spares the device a reset, which could cost
    // it the last audio; a device that keeps sending is cut off.
    const CNetDeadline deadline(CurrentTimeout());
    uint8_t temp[kDrainChunkBytes];
    for (int32_t i = 0; i < kDrainMaxChunks; ++i) {
        if (netp_recv(nSocket, temp, kDrainChunkBytes) <= 0) {
            break;
        }
        if (deadline.Passed()) {
            break;
        }
    }
    netp_close(nSocket);
}

}  // namespace vsa
