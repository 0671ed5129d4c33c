/*
 * Plays the device side of a TCP connection on loopback from a script and records what the client
 * sends. The constructor opens the listener and starts one acceptor thread, which gives each
 * connection it keeps a record and a session thread of its own. A session runs in order: greeting,
 * login and reply if the script has a login, then audio. Records and session threads are shared
 * under m_mutex, and each change to a record's contents is announced through m_changed, which
 * wakes the Wait methods. Threads wait in short slices so that they soon see the stop flag or
 * their deadline.
 */
#include "loopdevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "network/netplatform.h"

// Only the listening side needs calls the link itself never makes.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// getsockname takes its length as an int on Winsock and as a socklen_t elsewhere.
typedef int LoopSockLen;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
typedef socklen_t LoopSockLen;
#endif

using namespace vsa;  // the library's own units, tested from inside

namespace {

constexpr int kSliceMs = 20;      // how often a waiting session looks at the stop flag
constexpr int kTrickleGapMs = 3;  // between the bytes of a trickled step
constexpr size_t kChunk = 4096;
// Connections beyond this count are accepted and closed at once without a record, so Accepted()
// never exceeds 64.
constexpr size_t kMaxSessions = 64;
// A client that closes with nothing left to read sends no reset, and Linux
// stops opening its window once it has shut down reading: a flood can then
// stall until the kernel's FIN time-out. Past the client's end of stream, a
// flood that makes no progress for this long counts as refused.
constexpr int64_t kFloodStallMs = 1000;

// The steady clock keeps deadlines right when the system time is changed.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepMs(int nMs)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
}

// Returns the listening socket, or -1 with *pnPort left untouched.
int32_t ListenLoopback(int nRecvBufBytes, uint16_t *pnPort)
{
    int32_t nSocket = netp_socket_tcp();
    if (nSocket == NETP_NO_SOCKET) {
        return -1;
    }
    if (nRecvBufBytes > 0) {
        // Set before listening so that accepted sockets start with it.
        int nBuf = nRecvBufBytes;
        (void)setsockopt(nSocket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&nBuf), sizeof nBuf);
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
    addr.sin_port = 0;
    LoopSockLen nLen = sizeof addr;
    if (bind(nSocket, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || listen(nSocket, 16) != 0 ||
        getsockname(nSocket, reinterpret_cast<sockaddr *>(&addr), &nLen) != 0) {
        netp_close(nSocket);
        return -1;
    }
    *pnPort = ntohs(addr.sin_port);
    return nSocket;
}

int32_t AcceptOne(int32_t nListen)
{
    auto accepted = accept(nListen, nullptr, nullptr);
#ifdef _WIN32
    // SOCKET is unsigned, so the test for a negative value used on the other platforms would never
    // be true here.
    if (accepted == INVALID_SOCKET) {
        return -1;
    }
#else
    if (accepted < 0) {
        return -1;
    }
#endif
    return static_cast<int32_t>(accepted);
}

// One byte as urgent data, which the link itself never sends.
int32_t SendUrgent(int32_t nSocket, uint8_t nByte)
{
#ifdef _WIN32
    // Going through uint32_t keeps a handle with its top bit set from being sign-extended to a
    // 64-bit SOCKET.
    return send(static_cast<SOCKET>(static_cast<uint32_t>(nSocket)), reinterpret_cast<const char *>(&nByte), 1,
                MSG_OOB);
#else
    // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE,
    // which would end the test process.
    return static_cast<int32_t>(send(nSocket, &nByte, 1, MSG_OOB | MSG_NOSIGNAL));
#endif
}

// Urgent data waiting, within at most nWaitMs.
bool UrgentWithin(int32_t nSocket, int nWaitMs)
{
#ifdef _WIN32
    // Winsock marks the socket exceptional while urgent data waits.
    fd_set except;
    FD_ZERO(&except);
    FD_SET(static_cast<SOCKET>(static_cast<uint32_t>(nSocket)), &except);
    timeval tv;
    tv.tv_sec = nWaitMs / 1000;
    // The remainder goes in as microseconds: 20 ms gives 0 s and 20000 us, 1500 ms gives 1 s and
    // 500000 us.
    tv.tv_usec = (nWaitMs % 1000) * 1000;
    return select(0, nullptr, nullptr, &except, &tv) == 1;
#else
    pollfd pfd;
    pfd.fd = nSocket;
    pfd.events = POLLPRI;
    pfd.revents = 0;
    // poll also returns 1 for a hang-up or an error, which it reports unasked, so the POLLPRI bit
    // itself has to be checked.
    return poll(&pfd, 1, nWaitMs) == 1 && (pfd.revents & POLLPRI) != 0;
#endif
}

}  // namespace

bool LoopWaitUrgent(int32_t nSocket, int nTimeoutMs)
{
    // In slices, so that a wait cut short by a signal carries on.
    const int64_t nDeadline = NowMs() + nTimeoutMs;
    // The check comes before the deadline test, so a time-out of 0 still looks once; the wait can
    // overrun by about one slice.
    do {
        if (UrgentWithin(nSocket, kSliceMs)) {
            return true;
        }
    } while (NowMs() < nDeadline);
    return false;
}

int64_t LoopQueuedBytes(int32_t nSocket)
{
#ifdef _WIN32
    // FIONREAD stores a u_long on Winsock and an int elsewhere, so the variable's type must
    // differ. The query leaves the bytes queued.
    u_long nQueued = 0;
    if (ioctlsocket(static_cast<SOCKET>(static_cast<uint32_t>(nSocket)), FIONREAD, &nQueued) != 0) {
        return -1;
    }
#else
    int nQueued = 0;
    if (ioctl(nSocket, FIONREAD, &nQueued) != 0) {
        return -1;
    }
#endif
    return static_cast<int64_t>(nQueued);
}

void LoopReserveReceiveBuffer(int32_t nSocket, int nBytes)
{
#ifdef _WIN32
    (void)setsockopt(static_cast<SOCKET>(static_cast<uint32_t>(nSocket)), SOL_SOCKET, SO_RCVBUF,
                     reinterpret_cast<const char *>(&nBytes), sizeof nBytes);
#else
    // Fixing the size would stop Linux's own tuning, which goes further.
    (void)nSocket;
    (void)nBytes;
#endif
}

// The length field counts the payload alone, not the four header bytes or the end mark.
// Status(0x3101, 0) thus becomes 31 01 00 02 00 00 3A. The field has 16 bits, so a payload must
// stay within 65535 bytes to be described correctly.
LoopSend LoopSend::Message(uint16_t nType, const std::vector<uint8_t> &payload, uint8_t nEndMark)
{
    LoopSend step;
    step.eKind = kBytes;
    step.bytes.reserve(payload.size() + 5);
    step.bytes.push_back(static_cast<uint8_t>(nType >> 8));
    step.bytes.push_back(static_cast<uint8_t>(nType));
    step.bytes.push_back(static_cast<uint8_t>(payload.size() >> 8));
    step.bytes.push_back(static_cast<uint8_t>(payload.size()));
    for (uint8_t nByte : payload) {
        step.bytes.push_back(nByte);
    }
    step.bytes.push_back(nEndMark);
    return step;
}

LoopSend LoopSend::Status(uint16_t nType, uint16_t nStatus)
{
    return Message(nType, {static_cast<uint8_t>(nStatus >> 8), static_cast<uint8_t>(nStatus)});
}

LoopSend LoopSend::Raw(const std::vector<uint8_t> &bytes)
{
    LoopSend step;
    step.eKind = kBytes;
    step.bytes = bytes;
    return step;
}

// A default step has no bytes, so SendStep waits out any delay, sends nothing and reports success,
// and the session goes on.
LoopSend LoopSend::Nothing()
{
    return LoopSend();
}

LoopSend LoopSend::Close()
{
    LoopSend step;
    step.eKind = kClose;
    return step;
}

// This and the next two return the step itself so that calls can be chained. A chain that starts
// from a temporary must be copied into the script within the same expression.
LoopSend &LoopSend::Trickled()
{
    bTrickle = true;
    return *this;
}

LoopSend &LoopSend::UrgentLast()
{
    bUrgentLast = true;
    return *this;
}

LoopSend &LoopSend::After(int nMs)
{
    nDelayMs = nMs;
    return *this;
}

std::vector<uint8_t> LoopLoginMessage(const std::string &strID, const std::string &strPassword)
{
    const size_t nU = strID.size();
    const size_t nP = strPassword.size();
    // The 4 covers the two length prefixes of two bytes each. For "admin" and "secret" this is 5 +
    // 6 + 4 = 15, and the whole message has 4 + 15 + 1 = 20 bytes.
    const size_t nLen = nU + nP + 4;
    std::vector<uint8_t> msg = {0x31,
                                0x01,
                                static_cast<uint8_t>(nLen >> 8),
                                static_cast<uint8_t>(nLen),
                                static_cast<uint8_t>(nU >> 8),
                                static_cast<uint8_t>(nU)};
    msg.insert(msg.end(), strID.begin(), strID.end());
    msg.push_back(static_cast<uint8_t>(nP >> 8));
    msg.push_back(static_cast<uint8_t>(nP));
    msg.insert(msg.end(), strPassword.begin(), strPassword.end());
    msg.push_back(':');
    return msg;
}

LoopDevice::LoopDevice(const LoopScript &script, int nRecvBufBytes) :
    LoopDevice(std::vector<LoopScript>{script}, nRecvBufBytes)
{}

LoopDevice::LoopDevice(const std::vector<LoopScript> &scripts, int nRecvBufBytes) : m_scripts(scripts)
{
    if (m_scripts.empty()) {
        // AcceptLoop takes size() - 1 as the last script's index, which would wrap around on an
        // empty list.
        m_scripts.push_back(LoopScript());
    }
    m_bStarted = netp_startup();
    Listen(nRecvBufBytes);
    // The thread starts last because it uses the scripts and the listener without a lock. If
    // listening failed there is no thread, and Listening() returns false.
    if (m_nListen != -1) {
        m_acceptor = std::thread(&LoopDevice::AcceptLoop, this);
    }
}

LoopDevice::~LoopDevice()
{
    // The threads use sockets until they are joined, so this must come before the network
    // clean-up.
    Stop();
    if (m_bStarted) {
        netp_cleanup();
    }
}

void LoopDevice::Listen(int nRecvBufBytes)
{
    m_nListen = ListenLoopback(nRecvBufBytes, &m_nPort);
}

// The acceptor is joined first, so no session can be added after the list is taken. A second call
// finds nothing left to join or close and does no harm.
void LoopDevice::Stop()
{
    m_bStop = true;
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    std::vector<std::thread> sessions;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The threads are moved out and joined without the lock, because a session needs m_mutex
        // in Append and Mark before it can finish; joining under the lock would deadlock.
        sessions.swap(m_sessions);
    }
    for (std::thread &t : sessions) {
        t.join();
    }
    if (m_nListen != -1) {
        netp_close(m_nListen);
        m_nListen = -1;
    }
}

size_t LoopDevice::Accepted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records.size();
}

LoopRecord LoopDevice::Record(size_t nSession) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return nSession < m_records.size() ? m_records[nSession] : LoopRecord();
}

// Counts ended sessions whatever their index, so a return of true for 1 does not say which one
// ended. The condition is tested before waiting, so sessions that ended earlier count too.
bool LoopDevice::WaitEnded(size_t nSessions, int nTimeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
        size_t nEnded = 0;
        for (const LoopRecord &r : m_records) {
            nEnded += r.bEnded ? 1 : 0;
        }
        return nEnded >= nSessions;
    });
}

bool LoopDevice::WaitAudio(size_t nSession, size_t nBytes, int nTimeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
        // The session may not have been accepted yet, so the index is checked before the record is
        // touched.
        return nSession < m_records.size() && m_records[nSession].audio.size() >= nBytes;
    });
}

bool LoopDevice::Alive(int64_t nDeadline) const
{
    return !m_bStop && NowMs() < nDeadline;
}

void LoopDevice::Append(size_t nSession, bool bLogin, const uint8_t *p, size_t n)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The record is looked up by index under the lock at each call: a new connection can make
        // m_records reallocate, so a reference kept across calls could dangle.
        std::vector<uint8_t> &dst = bLogin ? m_records[nSession].login : m_records[nSession].audio;
        dst.insert(dst.end(), p, p + n);
    }
    m_changed.notify_all();
}

void LoopDevice::Mark(size_t nSession, bool bPeerClosed, bool bEnded)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Flags are only ever raised, so the closing Mark from Serve keeps an earlier bPeerClosed.
        m_records[nSession].bPeerClosed = m_records[nSession].bPeerClosed || bPeerClosed;
        m_records[nSession].bEnded = m_records[nSession].bEnded || bEnded;
    }
    m_changed.notify_all();
}

void LoopDevice::AcceptLoop()
{
    while (!m_bStop) {
        if (netp_wait(m_nListen, NETP_WAIT_READ, kSliceMs) != 1) {
            continue;
        }
        int32_t nSocket = AcceptOne(m_nListen);
        if (nSocket == -1) {
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_records.size() >= kMaxSessions) {
            netp_close(nSocket);
            continue;
        }
        size_t nSession = m_records.size();
        // The record must exist before the thread starts, because the session writes to it by
        // index.
        m_records.emplace_back();
        // The last script serves all later connections: with two scripts, sessions 0, 1 and 2 get
        // scripts 0, 1 and 1.
        const LoopScript &script = m_scripts[std::min(nSession, m_scripts.size() - 1)];
        m_sessions.emplace_back(&LoopDevice::Serve, this, nSession, nSocket, script);
    }
}

// False means the session is to end: a scripted close, a stop, the deadline or a failed send.
// Serve then skips the remaining steps.
bool LoopDevice::SendStep(int32_t nSocket, const LoopSend &step, int64_t nDeadline)
{
    const int64_t nStart = NowMs();
    while (NowMs() - nStart < step.nDelayMs) {
        if (!Alive(nDeadline)) {
            return false;
        }
        SleepMs(std::min(kSliceMs, step.nDelayMs));
    }
    // Tested after the delay, so a close can be postponed with After.
    if (step.eKind == LoopSend::kClose) {
        return false;
    }
    size_t nPos = 0;
    while (nPos < step.bytes.size()) {
        if (!Alive(nDeadline)) {
            return false;
        }
        if (netp_wait(nSocket, NETP_WAIT_WRITE, kSliceMs) != 1) {
            continue;
        }
        // Urgent data is sent by a call of its own once only the last byte is left. For 7 bytes
        // untrickled, the first piece is at most 6, and the seventh goes out as urgent.
        const bool bUrgent = step.bUrgentLast && nPos + 1 == step.bytes.size();
        size_t nPiece = step.bTrickle ? 1 : step.bytes.size() - nPos - (step.bUrgentLast && !bUrgent ? 1 : 0);
        int32_t nSent = bUrgent ? SendUrgent(nSocket, step.bytes[nPos])
                                : netp_send(nSocket, step.bytes.data() + nPos, static_cast<int32_t>(nPiece));
        if (nSent <= 0) {
            return false;
        }
        // A send may take only part of a piece; the loop then goes on from the first byte not
        // taken.
        nPos += static_cast<size_t>(nSent);
        if (step.bTrickle) {
            SleepMs(kTrickleGapMs);
        }
    }
    return true;
}

// Reads one framed message into the session's login record. False when the
// client closed (recorded), failed or the time ran out.
bool LoopDevice::ReadLogin(size_t nSession, int32_t nSocket, int64_t nDeadline)
{
    std::vector<uint8_t> got;
    // First just the header is wanted; its length field then sets the full size.
    size_t nWant = 4;
    while (got.size() < nWant) {
        if (!Alive(nDeadline)) {
            return false;
        }
        if (netp_wait(nSocket, NETP_WAIT_READ, kSliceMs) != 1) {
            continue;
        }
        uint8_t buf[kChunk];
        // Asks for no more than the message still lacks, so audio sent right behind the login
        // stays in the socket for ReadAudio.
        size_t nAsk = std::min(kChunk, nWant - got.size());
        int32_t nGot = netp_recv(nSocket, buf, static_cast<int32_t>(nAsk));
        if (nGot <= 0) {
            Mark(nSession, true, false);
            return false;
        }
        got.insert(got.end(), buf, buf + nGot);
        // Recorded piece by piece, so a login cut short still shows up in the record.
        Append(nSession, true, buf, static_cast<size_t>(nGot));
        if (nWant == 4 && got.size() == 4) {
            // Header, payload and end mark: a length field of 15 gives 4 + 15 + 1 = 20. The result
            // is at least 5, so this happens only once.
            nWant = 4 + ((static_cast<size_t>(got[2]) << 8) | got[3]) + 1;
        }
    }
    return true;
}

void LoopDevice::ReadAudio(size_t nSession, int32_t nSocket, const LoopScript &script, int64_t nDeadline)
{
    static const uint8_t junk[kChunk] = {0x55};
    size_t nTotal = 0;
    bool bEndOfStream = false;
    bool bFlooding = script.bFlood;
    int64_t nLastSentMs = NowMs();
    // With nCloseAfter at 0 the loop is never entered, and the connection closes right after the
    // preceding step.
    while (Alive(nDeadline) && nTotal < script.nCloseAfter) {
        // A flooding device goes on after the client's end of stream, until
        // its sends fail or stall; then it still takes what the client had sent.
        const bool bReading = !bEndOfStream && nTotal < script.nReadLimit;
        bool bSent = false;
        // While there is reading to do, the write check does not wait, so a full send path cannot
        // hold up the recording.
        if (bFlooding && netp_wait(nSocket, NETP_WAIT_WRITE, bReading ? 0 : kSliceMs) == 1) {
            if (netp_send(nSocket, junk, static_cast<int32_t>(kChunk)) < 0) {
                // A failed send ends only the flood; audio is still read if the client's stream
                // has not ended.
                bFlooding = false;
            } else {
                bSent = true;
                nLastSentMs = NowMs();
            }
        }
        if (bFlooding && bEndOfStream && NowMs() - nLastSentMs > kFloodStallMs) {
            bFlooding = false;
        }
        if (!bReading) {
            if (bEndOfStream && !bFlooding) {
                return;
            }
            if (!bFlooding) {
                // The read limit is reached but the connection stays open, unread, until the stop
                // or the deadline. A flooding session needs no sleep here, as its write check
                // already waits.
                SleepMs(kSliceMs);
            }
            continue;
        }
        // After a successful send only a glance, to keep the flood going; 1 ms if the flood is
        // blocked, so the loop does not spin; a full slice without a flood.
        if (netp_wait(nSocket, NETP_WAIT_READ, bFlooding ? (bSent ? 0 : 1) : kSliceMs) != 1) {
            continue;
        }
        uint8_t buf[kChunk];
        // Neither limit is overshot: with nReadLimit at 5000, a first read of 4096 leaves at most
        // 904 for the next. Both limits lie above nTotal here, so at least one byte is asked for.
        size_t nAsk = std::min({kChunk, script.nReadLimit - nTotal, script.nCloseAfter - nTotal});
        int32_t nGot = netp_recv(nSocket, buf, static_cast<int32_t>(nAsk));
        if (nGot <= 0) {
            Mark(nSession, true, false);
            // Only an orderly end of stream lets the flood go on; a receive error ends the
            // session.
            if (bFlooding && nGot == 0) {
                bEndOfStream = true;
                continue;
            }
            return;
        }
        nTotal += static_cast<size_t>(nGot);
        Append(nSession, false, buf, static_cast<size_t>(nGot));
    }
}

void LoopDevice::Serve(size_t nSession, int32_t nSocket, LoopScript script)
{
    // One deadline covers the whole session, so time spent on the greeting and login is taken from
    // the audio.
    const int64_t nDeadline = NowMs() + script.nLifetimeMs;
    if (SendStep(nSocket, script.greeting, nDeadline)) {
        if (!script.bLogin) {
            ReadAudio(nSession, nSocket, script, nDeadline);
        } else if (ReadLogin(nSession, nSocket, nDeadline) && SendStep(nSocket, script.reply, nDeadline)) {
            ReadAudio(nSession, nSocket, script, nDeadline);
        }
    }
    // The socket is closed before the session is marked ended, so a test woken by WaitEnded can
    // rely on the close having been made.
    netp_close(nSocket);
    Mark(nSession, false, true);
}
