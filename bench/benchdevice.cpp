/*
 * Runs a loopback TCP listener whose acceptor thread hands a new connection to a session thread,
 * and provides the client half that connects and logs in. A session goes through greeting, login
 * and reply, then drains its socket and adds the sizes to one atomic byte count. Both halves use
 * the same receive helper, which works against an absolute deadline. Waits are short slices
 * between looks at the stop flag, which is how the destructor gets the threads to end before it
 * joins them.
 */
#include "benchdevice.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int kSliceMs = 20;         // how often a waiting thread looks at the stop flag
constexpr int kLifetimeMs = 600000;  // a session ends by then whatever happens
constexpr size_t kReadBytes = 65536;
constexpr int kLoginMs = 5000;  // a client gives up on the login exchange by then

// An error or hang-up on the socket also counts as ready, so the recv that follows reports it; a
// time-out or a failed poll gives false.
bool WaitFor(int nSocket, short nEvents, int nMs)
{
    pollfd pfd{nSocket, nEvents, 0};
    return poll(&pfd, 1, nMs) > 0;
}

bool SendAll(int nSocket, const uint8_t *p, size_t n)
{
    while (n > 0) {
        // send may take part of the data, hence the loop; MSG_NOSIGNAL turns a vanished peer into
        // an error instead of a SIGPIPE.
        ssize_t nSent = send(nSocket, p, n, MSG_NOSIGNAL);
        if (nSent <= 0) {
            return false;
        }
        p += nSent;
        n -= static_cast<size_t>(nSent);
    }
    return true;
}

// A framed status message: type, length 2, status, end mark.
bool SendStatus(int nSocket, uint16_t nType)
{
    const uint8_t msg[] = {static_cast<uint8_t>(nType >> 8), static_cast<uint8_t>(nType), 0, 2, 0, 0, ':'};
    return SendAll(nSocket, msg, sizeof msg);
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The deadline is a point on the NowMs() clock, not a time-out, so several calls in a row share
// one budget.
bool RecvExactly(int nSocket, uint8_t *p, size_t n, const std::atomic<bool> &bStop, int64_t nDeadlineMs)
{
    while (n > 0) {
        if (bStop || NowMs() >= nDeadlineMs) {
            return false;
        }
        if (!WaitFor(nSocket, POLLIN, kSliceMs)) {
            continue;
        }
        ssize_t nGot = recv(nSocket, p, n, 0);
        if (nGot <= 0) {
            return false;
        }
        p += nGot;
        n -= static_cast<size_t>(nGot);
    }
    return true;
}

// Greeting, one framed login message of any content, reply.
bool AcceptLogin(int nSocket, const std::atomic<bool> &bStop, int64_t nDeadlineMs)
{
    if (!SendStatus(nSocket, 0x3100)) {
        return false;
    }
    uint8_t header[4];
    if (!RecvExactly(nSocket, header, sizeof header, bStop, nDeadlineMs)) {
        return false;
    }
    // The length is big-endian and leaves out the end mark: 0, 15 gives 16 bytes still to read.
    // The largest, 65535, gives 65536, which fits in body.
    size_t nRest = ((static_cast<size_t>(header[2]) << 8) | header[3]) + 1;
    uint8_t body[65536 + 1];
    return RecvExactly(nSocket, body, nRest, bStop, nDeadlineMs) && SendStatus(nSocket, 0x3101);
}

int BenchConnect(uint16_t nPort)
{
    int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (nSocket < 0) {
        return -1;
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(nPort);
    if (connect(nSocket, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        close(nSocket);
        return -1;
    }
    return nSocket;
}

}  // namespace

BenchDevice::BenchDevice()
{
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (m_nListen < 0) {
        return;
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    // Port 0 in the cleared address lets the system pick a free port, which getsockname reads
    // back.
    if (bind(m_nListen, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || listen(m_nListen, 16) != 0 ||
        getsockname(m_nListen, reinterpret_cast<sockaddr *>(&addr), &nLen) != 0) {
        close(m_nListen);
        m_nListen = -1;
        return;
    }
    m_nPort = ntohs(addr.sin_port);
    m_acceptor = std::thread(&BenchDevice::AcceptLoop, this);
}

BenchDevice::~BenchDevice()
{
    m_bStop = true;
    // The acceptor goes first because it is what adds to m_sessions; once it has ended, the vector
    // can be walked without the lock.
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    for (std::thread &t : m_sessions) {
        t.join();
    }
    if (m_nListen >= 0) {
        close(m_nListen);
    }
}

void BenchDevice::AcceptLoop()
{
    while (!m_bStop) {
        if (!WaitFor(m_nListen, POLLIN, kSliceMs)) {
            continue;
        }
        int nSocket = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (nSocket < 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // The session thread owns nSocket from here and closes it; its thread object stays in the
        // vector until the destructor joins it.
        m_sessions.emplace_back(&BenchDevice::Serve, this, nSocket);
    }
}

void BenchDevice::Serve(int nSocket)
{
    const int64_t nDeadline = NowMs() + kLifetimeMs;
    if (AcceptLogin(nSocket, m_bStop, nDeadline)) {
        // Blocking reads keep up best; the receive time-out only lets the
        // stop flag through.
        timeval tv{0, kSliceMs * 1000};
        (void)setsockopt(nSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t buf[kReadBytes];
        while (!m_bStop && NowMs() < nDeadline) {
            ssize_t nGot = recv(nSocket, buf, sizeof buf, 0);
            // Zero means the peer closed; EAGAIN is the receive time-out, after which the loop
            // looks at the stop flag again.
            if (nGot == 0 || (nGot < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                break;
            }
            if (nGot > 0) {
                m_nBytes += static_cast<uint64_t>(nGot);
            }
        }
    }
    close(nSocket);
}

int BenchConnectLoggedIn(uint16_t nPort)
{
    int nSocket = BenchConnect(nPort);
    if (nSocket < 0) {
        return -1;
    }
    // The login the library sends for user "admin" and password "secret".
    static const uint8_t login[] = {0x31, 0x01, 0, 15,  0,   5,   'a', 'd', 'm', 'i',
                                    'n',  0,    6, 's', 'e', 'c', 'r', 'e', 't', ':'};
    const std::atomic<bool> bNever{false};
    uint8_t greeting[7];
    uint8_t reply[7];
    const int64_t nDeadline = NowMs() + kLoginMs;
    // The 7 bytes are a 4-byte header, 2 status bytes and the end mark, so reply[4] and reply[5]
    // are the status.
    if (!RecvExactly(nSocket, greeting, sizeof greeting, bNever, nDeadline) || !SendAll(nSocket, login, sizeof login) ||
        !RecvExactly(nSocket, reply, sizeof reply, bNever, nDeadline) || reply[4] != 0 || reply[5] != 0) {
        close(nSocket);
        return -1;
    }
    return nSocket;
}
