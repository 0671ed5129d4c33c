// A scriptable audio device on 127.0.0.1 for the link and instance tests.
// It listens on an ephemeral port and serves each connection on a thread of
// its own, following a script: send a greeting, read and record the login,
// send a reply, then record the audio. Every wait has a deadline; the
// destructor stops and joins everything.
#ifndef TESTS_SUPPORT_LOOPDEVICE_H
#define TESTS_SUPPORT_LOOPDEVICE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the device does at one step of the exchange.
struct LoopSend {
    enum Kind { kBytes, kNothing, kClose };
    Kind eKind = kNothing;
    std::vector<uint8_t> bytes;
    bool bTrickle = false;     // one byte at a time, a few milliseconds apart
    bool bUrgentLast = false;  // the last byte goes as TCP urgent (out-of-band) data
    int nDelayMs = 0;          // pause before this step

    // A framed message: type, length, payload, end mark (big-endian fields).
    static LoopSend Message(uint16_t nType, const std::vector<uint8_t> &payload, uint8_t nEndMark = ':');
    // A framed message whose payload is a 2-byte big-endian status.
    static LoopSend Status(uint16_t nType, uint16_t nStatus);
    static LoopSend Raw(const std::vector<uint8_t> &bytes);
    static LoopSend Nothing();  // send nothing and go on listening
    static LoopSend Close();    // close the connection here
    LoopSend &Trickled();
    LoopSend &UrgentLast();
    LoopSend &After(int nMs);
};

struct LoopScript {
    LoopSend greeting = LoopSend::Status(0x3100, 0);
    // With a login: read one framed message and record it, then send the reply.
    // Without: everything received after the greeting is recorded as audio.
    bool bLogin = true;
    LoopSend reply = LoopSend::Status(0x3101, 0);
    size_t nReadLimit = SIZE_MAX;   // stop reading audio after this many bytes, keep the connection
    size_t nCloseAfter = SIZE_MAX;  // close once this many audio bytes came (0: right after the reply)
    bool bFlood = false;      // after the reply, send junk until a send fails, even past the client's end of stream
    int nLifetimeMs = 10000;  // the session ends by then whatever happens
};

// What one connection brought.
struct LoopRecord {
    std::vector<uint8_t> login;  // the login message as received (may be partial)
    std::vector<uint8_t> audio;  // every byte after the login
    bool bPeerClosed = false;    // the client ended the connection
    bool bEnded = false;         // the session is over and its socket closed
};

class LoopDevice {
public:
    // Session i follows scripts[min(i, n - 1)]. nRecvBufBytes > 0 sets a small
    // receive buffer, so that a device that stops reading fills up soon.
    explicit LoopDevice(const LoopScript &script = LoopScript(), int nRecvBufBytes = 0);
    explicit LoopDevice(const std::vector<LoopScript> &scripts, int nRecvBufBytes = 0);
    ~LoopDevice();
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;

    bool Listening() const { return m_nListen != -1; }
    uint16_t Port() const { return m_nPort; }
    size_t Accepted() const;
    LoopRecord Record(size_t nSession) const;  // a copy; empty if there is no such session

    // Until nSessions sessions have ended, or the time-out; true if they did.
    bool WaitEnded(size_t nSessions, int nTimeoutMs) const;
    // Until session nSession has recorded at least nBytes of audio.
    bool WaitAudio(size_t nSession, size_t nBytes, int nTimeoutMs) const;

    void Stop();

private:
    void Listen(int nRecvBufBytes);
    void AcceptLoop();
    void Serve(size_t nSession, int32_t nSocket, LoopScript script);
    bool SendStep(int32_t nSocket, const LoopSend &step, int64_t nDeadline);
    bool ReadLogin(size_t nSession, int32_t nSocket, int64_t nDeadline);
    void ReadAudio(size_t nSession, int32_t nSocket, const LoopScript &script, int64_t nDeadline);
    bool Alive(int64_t nDeadline) const;
    void Append(size_t nSession, bool bLogin, const uint8_t *p, size_t n);
    void Mark(size_t nSession, bool bPeerClosed, bool bEnded);

    std::vector<LoopScript> m_scripts;
    int32_t m_nListen = -1;
    uint16_t m_nPort = 0;
    int32_t m_bStarted = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<LoopRecord> m_records;
    std::vector<std::thread> m_sessions;
};

// The login message a client should send for this user ID and password.
std::vector<uint8_t> LoopLoginMessage(const std::string &strID, const std::string &strPassword);

// What the client's end of a connection holds, for tests that must wait for
// it rather than sleep: whether urgent data has come in (waits at most
// nTimeoutMs for it), and how many bytes are queued for reading (-1 on error).
bool LoopWaitUrgent(int32_t nSocket, int nTimeoutMs);
int64_t LoopQueuedBytes(int32_t nSocket);
// Lets the client's receive buffer hold at least nBytes. Linux grows it as
// the data comes; Wine's stays at its first size unless asked.
void LoopReserveReceiveBuffer(int32_t nSocket, int nBytes);

#endif  // TESTS_SUPPORT_LOOPDEVICE_H
