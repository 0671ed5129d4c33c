// The client side of the audio channel login against any device bytes: a
// device on 127.0.0.1 sends the first part of the input as its greeting, reads
// the login, sends the rest as its reply and ends the connection. The outcome
// of net_open_audio_channel must be the one that the message rules give for
// those bytes, the login must arrive intact, and no descriptor may stay open.
//
// Input: greeting length (16-bit little-endian), the greeting bytes, then the
// reply bytes. Bytes after a complete greeting are read as the reply's start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "fuzz/fuzzinput.h"
#include "network/netaudio.h"
#include "network/nettransport.h"

using namespace vsa;  // the library's own units, tested from inside

namespace {

const char kUser[] = "admin";
const char kPassword[] = "secret";
const uint8_t kLogin[] = {0x31, 0x01, 0x00, 0x0f, 0x00, 0x05, 'a', 'd', 'm', 'i',
                          'n',  0x00, 0x06, 's',  'e',  'c',  'r', 'e', 't', ':'};
constexpr int kDeviceWaitMs = 3000;

// One message read from a byte stream the way the link reads it: a reason-free
// verdict, the type and the status taken from the first two buffer bytes.
struct Parsed {
    bool bOk = false;
    int32_t nId = 0;
    int32_t nStatus = 0;
};

Parsed ParseMessage(const std::vector<uint8_t> &stream, size_t &nPos)
{
    Parsed msg;
    auto take = [&](size_t n, const uint8_t *&p) {
        if (stream.size() - nPos < n) return false;
        p = stream.data() + nPos;
        nPos += n;
        return true;
    };
    const uint8_t *p = nullptr;
    if (!take(2, p)) return msg;
    msg.nId = static_cast<int16_t>((p[0] << 8) | p[1]);
    if (!take(2, p)) return msg;
    uint8_t buf[2] = {p[0], p[1]};
    const int32_t nLen = static_cast<int16_t>((p[0] << 8) | p[1]);
    if (nLen > NET_MSG_BUFFER_BYTES) return msg;
    if (nLen > 0) {
        if (!take(static_cast<size_t>(nLen), p)) return msg;
        buf[0] = p[0];
        if (nLen > 1) buf[1] = p[1];
    }
    if (!take(1, p) || *p != MSG_END_MARK) return msg;
    msg.bOk = true;
    msg.nStatus = (buf[0] << 8) | buf[1];
    return msg;
}

// The reason (or 0 for an open channel) that the rules give; whether the
// client gets as far as sending its login.
int32_t ExpectedOutcome(const std::vector<uint8_t> &greeting, const std::vector<uint8_t> &reply, bool &bLogin)
{
    size_t nPos = 0;
    bLogin = false;
    Parsed hello = ParseMessage(greeting, nPos);
    if (!hello.bOk) return NETERR_GREETING_READ;
    if (hello.nId != MSG_AUDIO_GREETING) return NETERR_GREETING_TYPE;
    if (hello.nStatus != 0) return hello.nStatus;
    bLogin = true;
    std::vector<uint8_t> stream(greeting.begin() + static_cast<long>(nPos), greeting.end());
    stream.insert(stream.end(), reply.begin(), reply.end());
    nPos = 0;
    Parsed answer = ParseMessage(stream, nPos);
    if (!answer.bOk) return NETERR_LOGIN_IO;
    if (answer.nId != MSG_AUDIO_LOGIN) return NETERR_REPLY_TYPE;
    return answer.nStatus;
}

int ListenSocket(uint16_t &nPort)
{
    int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(nFd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(nFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(::listen(nFd, 4) == 0);
    socklen_t nLen = sizeof addr;
    FUZZ_CHECK(::getsockname(nFd, reinterpret_cast<sockaddr *>(&addr), &nLen) == 0);
    nPort = ntohs(addr.sin_port);
    return nFd;
}

void SendAll(int nFd, const std::vector<uint8_t> &bytes)
{
    size_t nDone = 0;
    while (nDone < bytes.size()) {
        ssize_t n = ::send(nFd, bytes.data() + nDone, bytes.size() - nDone, MSG_NOSIGNAL);
        if (n <= 0) return;  // the client has gone: nothing more to say
        nDone += static_cast<size_t>(n);
    }
}

// Reads up to nWant bytes, or until the client ends its side.
std::vector<uint8_t> Receive(int nFd, size_t nWant)
{
    std::vector<uint8_t> got;
    uint8_t chunk[256];
    while (got.size() < nWant) {
        ssize_t n = ::recv(nFd, chunk, std::min(sizeof chunk, nWant - got.size()), 0);
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

// The device: one connection, every wait bounded by the socket time-outs.
void Serve(int nListen, const std::vector<uint8_t> &greeting, const std::vector<uint8_t> &reply, bool bLogin,
           std::vector<uint8_t> &login)
{
    pollfd pfd{nListen, POLLIN, 0};
    if (::poll(&pfd, 1, kDeviceWaitMs) != 1) return;
    int nFd = ::accept4(nListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (nFd < 0) return;
    timeval tv{kDeviceWaitMs / 1000, 0};
    ::setsockopt(nFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(nFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SendAll(nFd, greeting);
    if (bLogin) {
        login = Receive(nFd, sizeof kLogin);
        SendAll(nFd, reply);
    }
    ::shutdown(nFd, SHUT_WR);
    Receive(nFd, SIZE_MAX);  // until the client closes
    ::close(nFd);
}

int LowestFreeDescriptor()
{
    int nFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(nFd >= 0);
    ::close(nFd);
    return nFd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static uint16_t nPort = 0;
    static const int nListen = ListenSocket(nPort);
    // Short enough for many runs; the device always ends its side, so no
    // wait of the link should run out.
    net_set_timeout(2000);

    const int nFreeFd = LowestFreeDescriptor();

    CFuzzInput in(pData, nSize);
    size_t nGreeting = std::min<size_t>(in.U16(), in.Remaining());
    std::vector<uint8_t> greeting(nGreeting);
    in.Bytes(greeting.data(), nGreeting);
    std::vector<uint8_t> reply(in.Remaining());
    in.Bytes(reply.data(), reply.size());

    bool bLogin = false;
    const int32_t nExpected = ExpectedOutcome(greeting, reply, bLogin);
    std::vector<uint8_t> login;
    std::thread device(Serve, nListen, std::cref(greeting), std::cref(reply), bLogin, std::ref(login));
    int32_t nValue = -1;
    int32_t nOpened = net_open_audio_channel("127.0.0.1", nPort, kUser, kPassword, &nValue);
    if (nOpened == 1) {
        FUZZ_CHECK(nValue >= 0);
        net_close_audio_channel(nValue);
    }
    device.join();

    if (nOpened != 1 && nValue != nExpected) {
        std::fprintf(stderr, "open failed with reason %d, expected %d\n", nValue, nExpected);
    }
    FUZZ_CHECK(nOpened == (nExpected == 0 ? 1 : 0));
    if (nOpened != 1) FUZZ_CHECK(nValue == nExpected);
    if (bLogin) FUZZ_CHECK(login.size() == sizeof kLogin && std::memcmp(login.data(), kLogin, sizeof kLogin) == 0);
    FUZZ_CHECK(LowestFreeDescriptor() == nFreeFd);
    return 0;
}
