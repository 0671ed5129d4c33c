// vexan-device: a stand-in for a camera's audio port, for trying the library
// and its tools on one machine. It greets, checks the login, then reads the
// voice frames, decodes them and writes what it heard to a WAV file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "hi_voice.h"
#include "audioinput.h"
#include "libversion.h"
#include "cli.h"
#include "clock.h"
#include "secrets.h"

using namespace vsatool;

namespace {

// Connections are served strictly one after another: main opens the outputs, prints the address it
// listens on, then hands an accepted socket to a Connection, whose Serve runs Login and, if that
// succeeds, ReadFrames. Both fetch bytes through RecvAll, which waits in WaitFor under a deadline
// and gives up once the signal handler has set g_bStop. ReadFrames checks the frame header,
// decodes the frame and passes it to Keep, which writes the outputs and updates the counters. The
// WAV writer, the frames file and Totals belong to main and outlive a connection, so audio from a
// later sender follows that of an earlier one.
const char *const kTool = "vexan-device";
constexpr uint16_t kMsgGreeting = 0x3100;
constexpr uint16_t kMsgLogin = 0x3101;
constexpr uint8_t kEndMark = ':';
constexpr int kMaxMessage = 1024;
// Lengths count 16-bit words of payload. After a 4-byte block header that carries one sample
// itself, IMA packs two samples into a byte: 2 words are 4 bytes and give 1 sample, 122 words are
// 244 bytes and give 1 + 2 * 240 = 481.
constexpr int kMinFrameWords = 2;    // the block header alone: one sample
constexpr int kMaxFrameWords = 122;  // 481 samples
constexpr int kFlushEveryFrames = 64;

// The handler does nothing but set this flag, since little else may be done in a signal handler.
// The waits poll it in slices of at most 200 ms, so a stop is noticed even when the signal arrives
// just before a wait begins.
volatile sig_atomic_t g_bStop = 0;

void OnSignal(int)
{
    g_bStop = 1;
}

// Filled once by ParseOptions and read-only afterwards. The narrowing casts further down rely on
// the ranges given to AddNumber there, for example 0 to 65535 for the port and the greeting
// status.
struct Options {
    std::string strListen = "127.0.0.1";
    long long nPort = 0;
    std::string strUser;
    std::string strPasswordFile;
    std::string strOutput;
    std::string strFramesOut;
    bool bOnce = false;
    bool bRealtime = false;
    bool bQuiet = false;
    long long nGreetingStatus = 0;
    // -1 leaves the decision to the login check. The option accepts 1 to 65535, because status 0
    // in the reply means that the login was accepted.
    long long nRefuseStatus = -1;     // refuse every login with this status
    long long nBadLoginStatus = 515;  // the answer to a wrong user ID or password
    // -1 turns this off, while 0 is a real value: the connection is closed right after a
    // successful login, before a frame is read.
    long long nCloseAfter = -1;       // frames, then close
    long long nStopAfter = -1;        // frames, then stop reading
    long long nTimeoutMs = 10000;     // each read of the login exchange
    long long nIdleMs = 30000;        // silence between frames before giving up
    long long nHoldMs = 30000;        // how long a connection that stopped reading is held
    long long nRecvBuffer = 0;
};

// Sums over the whole run, printed by main at the end. A sender that closes between two frames
// raises neither nMalformed nor nRefused; a login answered with a nonzero status counts as
// refused, not as malformed.
struct Totals {
    uint64_t nFrames = 0;
    uint64_t nSamples = 0;
    uint64_t nBytes = 0;
    uint64_t nMalformed = 0;
    unsigned nConnections = 0;
    unsigned nRefused = 0;
    double dWallSeconds = 0;
};

// How a wait or a transfer ended. Error leaves its cause in errno, so nothing that may change
// errno should run between the failing call and IoText.
enum class Io { Ok, Eof, Timeout, Error, Stopped };

const char *IoText(Io io)
{
    switch (io) {
    case Io::Ok:
        return "ok";
    case Io::Eof:
        return "the sender closed the connection";
    case Io::Timeout:
        return "timed out";
    case Io::Error:
        // Callers pass IoText(io) as an argument to Log or Malformed, so errno is read before
        // those functions print anything that could overwrite it.
        return std::strerror(errno);
    case Io::Stopped:
        return "stopped by a signal";
    }
    return "?";
}

// Waits for the socket within the deadline, in short slices so that a signal ends the wait.
Io WaitFor(int fd, short nEvents, Clock::time_point deadline)
{
    for (;;) {
        // Tested on each turn, before the deadline, so a stop request wins over a time-out and
        // over data that is already waiting.
        if (g_bStop) return Io::Stopped;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The remaining time is cut to whole milliseconds, so less than 1 ms left counts as
        // expired.
        if (left <= 0) return Io::Timeout;
        pollfd p{fd, nEvents, 0};
        // With 730 ms left the slices are 200, 200, 200 and 130 ms. A slice that ends without an
        // event returns 0 and goes round again, where the flag and the deadline are tested afresh.
        int n = poll(&p, 1, static_cast<int>(left < 200 ? left : 200));
        // An error or a hang-up on the socket also makes poll return a positive count. That still
        // yields Ok here, and the recv or send that follows reports what happened.
        if (n > 0) return Io::Ok;
        if (n < 0 && errno != EINTR) return Io::Error;
    }
}

// Reads exactly n bytes or says why not. One deadline covers the whole request, so bytes that
// trickle in do not extend it. nGot is valid on failure too; callers use it to tell a close at a
// message boundary (0 bytes) from one in the middle.
Io RecvAll(int fd, uint8_t *p, size_t n, long long nTimeoutMs, size_t &nGot)
{
    nGot = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (nGot < n) {
        Io io = WaitFor(fd, POLLIN, deadline);
        if (io != Io::Ok) return io;
        ssize_t r = recv(fd, p + nGot, n - nGot, 0);
        if (r == 0) return Io::Eof;
        if (r < 0) {
            // After EINTR or EAGAIN nothing was read, so the loop returns to WaitFor, which also
            // checks the stop flag and the deadline.
            if (errno == EINTR || errno == EAGAIN) continue;
            return Io::Error;
        }
        nGot += static_cast<size_t>(r);
    }
    return Io::Ok;
}

// The counterpart of RecvAll: send may take only part of the buffer, so the loop goes on from
// nSent until all n bytes are handed over or the common deadline passes.
Io SendAll(int fd, const uint8_t *p, size_t n, long long nTimeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    size_t nSent = 0;
    while (nSent < n) {
        Io io = WaitFor(fd, POLLOUT, deadline);
        if (io != Io::Ok) return io;
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error,
        // which is reported as Io::Error.
        ssize_t r = send(fd, p + nSent, n - nSent, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Io::Error;
        }
        nSent += static_cast<size_t>(r);
    }
    return Io::Ok;
}

// Asks without waiting, as the time-out is 0. A closed connection counts as pending too, because a
// read would then return at once.
bool DataPending(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// The greeting and login messages are big-endian: the bytes 0x02 0x03 give 515. The words in the
// voice frame header are little-endian and are put together in ReadFrames instead.
uint16_t Be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// A status message of the audio channel: type, length 2, status, end mark.
Io SendStatus(int fd, uint16_t nType, uint16_t nStatus, long long nTimeoutMs)
{
    // A login reply with status 515 (0x0203) goes out as 31 01 00 02 02 03 3A. The length 2 covers
    // the status alone, not the end mark.
    const uint8_t msg[7] = {static_cast<uint8_t>(nType >> 8),   static_cast<uint8_t>(nType & 0xFF),   0,       2,
                            static_cast<uint8_t>(nStatus >> 8), static_cast<uint8_t>(nStatus & 0xFF), kEndMark};
    return SendAll(fd, msg, sizeof msg, nTimeoutMs);
}

// Printable form of a text from the wire: control bytes and quotes escaped.
std::string Printable(const std::string &s)
{
    std::string out;
    // The unsigned type matters: as a signed char, a byte of 0x80 or more would be negative, pass
    // the test c < 0x20 and be printed with too many hex digits. Here such bytes go through
    // unchanged, which keeps UTF-8 text readable.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F || c == '\'' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Serves one accepted socket. It borrows what it is given: main closes the descriptor and the
// outputs, and the references must outlive the object. The counters in the object start at 0 for a
// new connection, while m_totals keeps adding up.
class Connection {
public:
    Connection(int fd, std::string strPeer, const Options &opt, const std::string &strPassword, CWavWriter &wav,
               FILE *pFrames, Totals &totals) :
        m_fd(fd),
        m_strPeer(std::move(strPeer)), m_opt(opt), m_strPassword(strPassword), m_wav(wav), m_pFrames(pFrames),
        m_totals(totals)
    {}

    void Serve()
    {
        const auto start = Clock::now();
        if (Login()) ReadFrames();
        // Done after a failed login or a broken stream as well, so the outputs on disk are up to
        // date before the next sender is accepted.
        m_wav.UpdateHeader();
        if (m_pFrames != nullptr) std::fflush(m_pFrames);
        m_totals.dWallSeconds += SecondsSince(start);
        Log("%" PRIu64 " frames, %" PRIu64 " samples (%.3f s of audio)", m_nFrames, m_nSamples,
            static_cast<double>(m_nSamples) / kDeviceRate);
    }

private:
    // The arguments go straight to fprintf, so they must match the format, and a std::string has
    // to be passed as c_str().
    template <typename... Args>
    void Log(const char *szFormat, Args... args)
    {
        if (m_opt.bQuiet) return;
        std::fprintf(stderr, "%s: %s: ", kTool, m_strPeer.c_str());
        std::fprintf(stderr, szFormat, args...);
        std::fputc('\n', stderr);
    }

    // Counts and reports a breach of the protocol, even with --quiet. It does not close anything
    // itself: the caller has to return, which leads back to main and its close.
    template <typename... Args>
    void Malformed(const char *szFormat, Args... args)
    {
        ++m_totals.nMalformed;
        std::fprintf(stderr, "%s: %s: malformed stream: ", kTool, m_strPeer.c_str());
        std::fprintf(stderr, szFormat, args...);
        std::fputs("; closing the connection\n", stderr);
    }

    bool Login()
    {
        const uint16_t nGreeting = static_cast<uint16_t>(m_opt.nGreetingStatus);
        Io io = SendStatus(m_fd, kMsgGreeting, nGreeting, m_opt.nTimeoutMs);
        if (io != Io::Ok) {
            Log("cannot send the greeting: %s", IoText(io));
            return false;
        }
        // A nonzero greeting tells the sender not to go on, so its login is not read. This counts
        // neither as refused nor as malformed.
        if (nGreeting != 0) {
            Log("greeted with status %u as asked; closing", nGreeting);
            return false;
        }
        // Room for the 4-byte header, the longest body accepted and the end mark: 4 + 1024 + 1 =
        // 1029 bytes. The length check below must come before the body is read, since it is what
        // keeps the read inside this buffer.
        uint8_t msg[4 + kMaxMessage + 1];
        size_t nGot = 0;
        io = RecvAll(m_fd, msg, 4, m_opt.nTimeoutMs, nGot);
        if (io != Io::Ok) {
            if (io == Io::Eof && nGot == 0)
                Log("the sender closed the connection before logging in");
            else
                Malformed("login header: %s", IoText(io));
            return false;
        }
        const uint16_t nType = Be16(msg);
        // The length is taken as a signed 16-bit number, so 0x8000 and above turn negative and
        // fail the lower limit of the range check.
        const int nLen = static_cast<int16_t>(Be16(msg + 2));
        if (nType != kMsgLogin) {
            Malformed("message type 0x%04x where the login (0x3101) was due", nType);
            return false;
        }
        // Two 2-byte length fields are the least a body can hold, with an empty user ID and an
        // empty password; hence the minimum of 4.
        if (nLen < 4 || nLen > kMaxMessage) {
            Malformed("login length %d outside 4 to %d", nLen, kMaxMessage);
            return false;
        }
        // The extra byte is the end mark, which the length field does not count.
        io = RecvAll(m_fd, msg + 4, static_cast<size_t>(nLen) + 1, m_opt.nTimeoutMs, nGot);
        if (io != Io::Ok) {
            Malformed("login body: %s", IoText(io));
            return false;
        }
        if (msg[4 + nLen] != kEndMark) {
            Malformed("login end mark 0x%02x, not ':'", msg[4 + nLen]);
            return false;
        }
        const int nUser = Be16(msg + 4);
        // Makes sure the password length field lies inside the body before it is read. With nLen
        // 12 the body ends at offset 16; a 4-byte user ID puts that field at offsets 10 and 11,
        // and 6 + 4 + 2 = 12 is within 16.
        if (6 + nUser + 2 > 4 + nLen) {
            Malformed("user ID length %d does not fit the login of %d bytes", nUser, nLen);
            return false;
        }
        const int nPass = Be16(msg + 6 + nUser);
        // The two texts and their length fields must fill the body exactly: in the 12-byte example
        // the password has to be 4 bytes, as 4 + 4 + 4 = 12. This also bounds the copy of the
        // password below.
        if (nUser + nPass + 4 != nLen) {
            Malformed("user ID (%d) and password (%d) lengths do not add up to the login length %d", nUser, nPass,
                      nLen);
            return false;
        }
        const std::string strUser(reinterpret_cast<const char *>(msg + 6), static_cast<size_t>(nUser));
        const std::string strPass(reinterpret_cast<const char *>(msg + 8 + nUser), static_cast<size_t>(nPass));
        // Both are compared whatever the first gives, so the answer takes the same time.
        const bool bUserOk = SecretEquals(strUser, m_opt.strUser);
        const bool bPassOk = SecretEquals(strPass, m_strPassword);
        uint16_t nStatus = 0;
        // A forced refusal takes precedence over the outcome of the comparison, so even correct
        // credentials are turned away.
        if (m_opt.nRefuseStatus >= 0)
            nStatus = static_cast<uint16_t>(m_opt.nRefuseStatus);
        else if (!(bUserOk && bPassOk))
            nStatus = static_cast<uint16_t>(m_opt.nBadLoginStatus);
        io = SendStatus(m_fd, kMsgLogin, nStatus, m_opt.nTimeoutMs);
        if (io != Io::Ok) {
            Log("cannot send the login reply: %s", IoText(io));
            return false;
        }
        if (nStatus != 0) {
            ++m_totals.nRefused;
            Log("refused the login of user '%s' with status %u (%s)", Printable(strUser).c_str(), nStatus,
                m_opt.nRefuseStatus >= 0 ? "as asked" : "wrong user ID or password");
            return false;
        }
        Log("user '%s' logged in", Printable(strUser).c_str());
        return true;
    }

    void ReadFrames()
    {
        HI_VOICE_STATE dec;
        // The decoder is reset once per connection and not per frame, so its state runs on from
        // frame to frame and starts fresh for the next sender.
        HI_VOICE_DecReset(&dec, HI_VOICE_MODE_IMA);
        HI_VOICE_FRAME frame;
        int16_t pcm[HI_VOICE_MAX_SAMPLES];
        Clock::time_point playStart;
        for (;;) {
            // Both limits are tested before the next read, so exactly the number of frames asked
            // for is consumed. If both are reached at the same count, closing wins over holding.
            if (m_opt.nCloseAfter >= 0 && m_nFrames >= static_cast<uint64_t>(m_opt.nCloseAfter)) {
                Log("closing after %" PRIu64 " frames as asked", m_nFrames);
                return;
            }
            if (m_opt.nStopAfter >= 0 && m_nFrames >= static_cast<uint64_t>(m_opt.nStopAfter)) {
                Hold();
                return;
            }
            size_t nGot = 0;
            // Where this frame starts, counted from the first frame byte of the connection; the
            // login is not included.
            const uint64_t nOffset = m_nBytes;
            Io io = RecvAll(m_fd, frame.au8Data, 4, m_opt.nIdleMs, nGot);
            // A close with no byte of the next header read is the normal end of a stream. A close
            // inside a header or payload is malformed, while a time-out, a socket error or a
            // signal is merely logged.
            if (io == Io::Eof && nGot == 0) {
                Log("the sender closed the connection");
                return;
            }
            if (io != Io::Ok) {
                if (io == Io::Eof)
                    Malformed("the stream ends inside the header of frame %" PRIu64, m_nFrames + 1);
                else
                    Log("reading frame %" PRIu64 ": %s", m_nFrames + 1, IoText(io));
                return;
            }
            // Little-endian: the header bytes 00 01 give 0x0100.
            const uint16_t nTypeWord = static_cast<uint16_t>(frame.au8Data[0] | (frame.au8Data[1] << 8));
            const int nWords = frame.au8Data[2];
            if (nTypeWord != 0x0100) {
                Malformed("frame %" PRIu64 " at byte %" PRIu64 ": type word 0x%04x, not 0x0100", m_nFrames + 1, nOffset,
                          nTypeWord);
                return;
            }
            // The high byte of the length word must be 0, so the low byte alone is the length.
            // This test has to precede the payload read, as it limits that read to 244 bytes and
            // the whole frame to 248.
            if (frame.au8Data[3] != 0 || nWords < kMinFrameWords || nWords > kMaxFrameWords) {
                Malformed("frame %" PRIu64 " at byte %" PRIu64 ": length word 0x%02x%02x, not %d to %d words",
                          m_nFrames + 1, nOffset, frame.au8Data[3], frame.au8Data[2], kMinFrameWords, kMaxFrameWords);
                return;
            }
            const size_t nPayload = 2u * static_cast<size_t>(nWords);
            io = RecvAll(m_fd, frame.au8Data + 4, nPayload, m_opt.nIdleMs, nGot);
            if (io != Io::Ok) {
                if (io == Io::Eof)
                    Malformed("frame %" PRIu64 " cut short: %zu of %zu payload bytes", m_nFrames + 1, nGot, nPayload);
                else
                    Log("reading frame %" PRIu64 ": %s", m_nFrames + 1, IoText(io));
                return;
            }
            int16_t nCount = 0;
            const int32_t rc = HI_VOICE_DecodeFrame(&dec, &frame, pcm, &nCount);
            // The count is checked against the size of pcm as well, because Keep passes it on as
            // the number of samples to write.
            if (rc != HI_VOICE_OK || nCount < 0 || nCount > HI_VOICE_MAX_SAMPLES) {
                Malformed("frame %" PRIu64 ": the decoder refused it (0x%08" PRIx32 ")", m_nFrames + 1,
                          static_cast<uint32_t>(rc));
                return;
            }
            // The playback clock starts when the first frame has been decoded, so the time spent
            // on the login or waiting for that frame is not treated as playing time.
            if (m_nFrames == 0) playStart = Clock::now();
            Keep(frame, 4 + nPayload, pcm, static_cast<size_t>(nCount));
            // Keep has already counted this frame, so the header is refreshed at frames 64, 128
            // and so on, and also whenever the socket has run dry. The WAV file then matches what
            // was received during a pause, without a header update per frame in a fast stream.
            if (m_nFrames % kFlushEveryFrames == 0 || !DataPending(m_fd)) m_wav.UpdateHeader();
            if (m_opt.bRealtime && !WaitUntilPlayed(playStart)) return;
        }
    }

    // Takes a frame that has been checked and decoded. nBytes includes the 4-byte header, so the
    // frames file receives the frame exactly as it arrived.
    void Keep(const HI_VOICE_FRAME &frame, size_t nBytes, const int16_t *pcm, size_t nCount)
    {
        ++m_nFrames;
        ++m_totals.nFrames;
        m_nBytes += nBytes;
        m_totals.nBytes += nBytes;
        m_nSamples += nCount;
        m_totals.nSamples += nCount;
        if (m_pFrames != nullptr) std::fwrite(frame.au8Data, 1, nBytes, m_pFrames);
        if (m_wav.IsOpen()) m_wav.Write(pcm, nCount);
    }

    // Plays at 8000 samples a second: the next frame is read once this one would have sounded.
    bool WaitUntilPlayed(Clock::time_point playStart)
    {
        // The due time comes from the total number of samples and not from adding up single waits,
        // so rounding and late wake-ups do not accumulate. After one frame of 321 samples it is
        // 40125 microseconds past playStart.
        const auto due = playStart + std::chrono::microseconds(m_nSamples * 1000000 / kDeviceRate);
        while (Clock::now() < due) {
            if (g_bStop) return false;
            auto slice = std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(100));
            std::this_thread::sleep_for(slice);
        }
        return true;
    }

    // Keeps the connection open without reading, until the sender gives up or the hold ends.
    void Hold()
    {
        Log("stopped reading after %" PRIu64 " frames as asked", m_nFrames);
        const auto deadline = Clock::now() + std::chrono::milliseconds(m_opt.nHoldMs);
        while (!g_bStop && Clock::now() < deadline) {
#ifdef POLLRDHUP
            // Data left unread would make POLLIN fire at once, so it is not asked for. POLLHUP and
            // POLLERR are reported without being requested; POLLRDHUP, the peer shutting down its
            // sending side, has to be requested.
            pollfd p{m_fd, POLLRDHUP, 0};
#else
            pollfd p{m_fd, 0, 0};
#endif
            if (poll(&p, 1, 100) > 0 && (p.revents & (POLLHUP | POLLERR
#ifdef POLLRDHUP
                                                      | POLLRDHUP
#endif
                                                      )) != 0) {
                Log("the sender closed the connection while it was held");
                return;
            }
        }
        Log("hold ended; closing");
    }

    int m_fd;
    std::string m_strPeer;
    const Options &m_opt;
    const std::string &m_strPassword;
    CWavWriter &m_wav;
    FILE *m_pFrames;
    Totals &m_totals;
    uint64_t m_nFrames = 0;
    uint64_t m_nSamples = 0;
    uint64_t m_nBytes = 0;
};

// Returns the exit status when the program should end at once, or a negative value to carry on,
// which is how main tests it.
int ParseOptions(int argc, char **argv, Options &opt)
{
    CLI::App app(
        "Listens for the audio channel of one sender at a time, checks its\n"
        "login, decodes the voice frames it sends and writes them to a\n"
        "WAV file (8000 Hz, 16-bit, mono). The first line on standard\n"
        "output is the address listened on, ADDRESS:PORT. The password\n"
        "is the first line of --password-file, else $" +
        std::string(kPasswordEnv) + ", else empty.");
    InitApp(app, kTool, VersionWithLibrary(), ExitStatusText(false));
    app.add_option("--user", opt.strUser, "the user ID that may log in")->required()->type_name("ID");
    app.add_option("--password-file", opt.strPasswordFile, "the password, first line of FILE")->type_name("FILE");
    app.add_option("--listen", opt.strListen, "IPv4 address to listen on (127.0.0.1)")->type_name("ADDR");
    AddNumber(app, "--port", opt.nPort, "port, 0 for any free one (0)", "N", 0LL, 65535LL);
    app.add_option("--output", opt.strOutput, "write the decoded audio here")->type_name("FILE.wav");
    app.add_option("--frames-out", opt.strFramesOut, "write the received frames here")->type_name("FILE");
    app.add_flag("--once", opt.bOnce, "exit after the first connection");
    app.add_flag("--realtime", opt.bRealtime, "consume audio at playback speed");
    app.add_flag("-q,--quiet", opt.bQuiet, "no connection events on stderr");
    AddNumber(app, "--greeting-status", opt.nGreetingStatus, "greet with status N (0: go ahead)", "N", 0LL, 65535LL);
    AddNumber(app, "--refuse", opt.nRefuseStatus, "refuse every login with status N", "N", 1LL, 65535LL);
    AddNumber(app, "--bad-login-status", opt.nBadLoginStatus, "status for a wrong login (515)", "N", 1LL, 65535LL);
    AddNumber(app, "--close-after", opt.nCloseAfter, "close the connection after N frames", "N", 0LL, (1LL << 40));
    AddNumber(app, "--stop-reading-after", opt.nStopAfter, "stop reading after N frames, hold on", "N", 0LL,
              (1LL << 40));
    AddNumber(app, "--hold-ms", opt.nHoldMs, "how long such a connection is held (30000)", "MS", 0LL, 3600000LL);
    AddNumber(app, "--timeout", opt.nTimeoutMs, "limit on each read of the login (10000)", "MS", 1LL, 3600000LL);
    AddNumber(app, "--idle-ms", opt.nIdleMs, "limit on the wait for a frame (30000)", "MS", 1LL, 3600000LL);
    AddNumber(app, "--recv-buffer", opt.nRecvBuffer, "socket receive buffer size", "BYTES", 1LL, (1LL << 26));
    RefusePasswordOption(app);
    return ParseCommandLine(app, kTool, argc, argv);
}

// Returns the listening socket, which the caller must close, or -1 after printing the reason.
// strAddress is set on success only.
int Listen(const Options &opt, std::string &strAddress)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(opt.nPort));
    if (inet_pton(AF_INET, opt.strListen.c_str(), &addr.sin_addr) != 1) {
        std::fprintf(stderr, "%s: %s is not an IPv4 address\n", kTool, opt.strListen.c_str());
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        std::fprintf(stderr, "%s: socket: %s\n", kTool, std::strerror(errno));
        return -1;
    }
    int one = 1;
    // Lets a restart bind the same port while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (opt.nRecvBuffer > 0) {
        int n = static_cast<int>(opt.nRecvBuffer);
        // Set before listen, so that the accepted sockets inherit the size.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
    }
    socklen_t len = sizeof addr;
    // getsockname overwrites addr with the address really bound. With --port 0 this is where the
    // port chosen by the system becomes known.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::fprintf(stderr, "%s: cannot listen on %s port %lld: %s\n", kTool, opt.strListen.c_str(), opt.nPort,
                     std::strerror(errno));
        close(fd);
        return -1;
    }
    char szIp[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, szIp, sizeof szIp);
    strAddress = std::string(szIp) + ":" + std::to_string(ntohs(addr.sin_port));
    return fd;
}

std::string PeerName(const sockaddr_in &peer)
{
    char szIp[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, szIp, sizeof szIp);
    return std::string(szIp) + ":" + std::to_string(ntohs(peer.sin_port));
}

void InstallSignals()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;  // no SA_RESTART: a blocked wait returns and sees the flag
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A write to a closed pipe, for example on standard output, then fails with an error and does
    // not end the process.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    if (int rc = ParseOptions(argc, argv, opt); rc >= 0) return rc;
    std::string strPassword, strError;
    if (!ReadSecret("password", opt.strPasswordFile, kPasswordEnv, strPassword, strError)) {
        std::fprintf(stderr, "%s: %s\n", kTool, strError.c_str());
        return kExitUsage;
    }
    CWavWriter wav;
    if (!opt.strOutput.empty() && !wav.Open(opt.strOutput, kDeviceRate, 1, strError)) {
        std::fprintf(stderr, "%s: %s\n", kTool, strError.c_str());
        return kExitFailure;
    }
    FILE *pFrames = nullptr;
    if (!opt.strFramesOut.empty() && (pFrames = std::fopen(opt.strFramesOut.c_str(), "wb")) == nullptr) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", kTool, opt.strFramesOut.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    InstallSignals();
    std::string strAddress;
    const int listenFd = Listen(opt, strAddress);
    if (listenFd < 0) return kExitFailure;
    std::printf("%s\n", strAddress.c_str());
    // Standard output is buffered when it is a pipe, so without the flush a script waiting for the
    // address would not see it until the program ends.
    std::fflush(stdout);

    Totals totals;
    while (!g_bStop) {
        pollfd p{listenFd, POLLIN, 0};
        // Besides a time-out, this covers a poll interrupted by a signal; the loop condition then
        // sees g_bStop.
        if (poll(&p, 1, 200) <= 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = accept(listenFd, reinterpret_cast<sockaddr *>(&peer), &len);
        if (fd < 0) continue;
        ++totals.nConnections;
        // Serve returns only when this sender is finished. Others that connect meanwhile wait in
        // the backlog set by listen.
        Connection(fd, PeerName(peer), opt, strPassword, wav, pFrames, totals).Serve();
        close(fd);
        if (opt.bOnce) break;
    }
    close(listenFd);
    const bool bWritten = wav.Close() && (pFrames == nullptr || std::fclose(pFrames) == 0);
    std::printf("%s: connections=%u refused=%u frames=%" PRIu64 " samples=%" PRIu64
                " audio_seconds=%.3f wall_seconds=%.3f bytes=%" PRIu64 " malformed=%" PRIu64 "\n",
                kTool, totals.nConnections, totals.nRefused, totals.nFrames, totals.nSamples,
                static_cast<double>(totals.nSamples) / kDeviceRate, totals.dWallSeconds, totals.nBytes,
                totals.nMalformed);
    std::fflush(stdout);
    // The exit status depends on the outputs alone here: refused logins and malformed streams show
    // up in the figures, not in the status.
    if (!bWritten) {
        std::fprintf(stderr, "%s: writing the output failed\n", kTool);
        return kExitFailure;
    }
    return kExitOk;
}
