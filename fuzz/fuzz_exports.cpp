// Any sequence of calls of the ten VexanSendAudio_ functions, with handles,
// texts, ports, time-outs, counts and pointers a careless host might pass,
// against a well-behaved device on 127.0.0.1. Every result is checked against
// a model of the handle table and of each instance's settings and connection;
// after the sequence every handle is destroyed and no descriptor may remain.
//
// Input: a run of operations, each an operation byte followed by its argument
// bytes (see Step).
#include <arpa/inet.h>
#include <atomic>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "VexanSendAudio.h"
#include "fuzz/fuzzinput.h"

namespace {

// Caps the operations taken from one input; bytes left after that are ignored.
constexpr int kMaxSteps = 64;

// A device that greets, reads one login message, accepts it and then reads
// and drops audio until the client leaves; all connections on one thread.
class CDevice {
public:
    CDevice()
    {
        // Non-blocking, so that a client gone between poll and accept4 gives an error instead of
        // stalling the one thread that serves all connections.
        m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        FUZZ_CHECK(m_nListen >= 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_CHECK(::bind(m_nListen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
        FUZZ_CHECK(::listen(m_nListen, 64) == 0);
        socklen_t nLen = sizeof addr;
        FUZZ_CHECK(::getsockname(m_nListen, reinterpret_cast<sockaddr *>(&addr), &nLen) == 0);
        m_nPort = ntohs(addr.sin_port);
        // The thread uses this object through its captured pointer, so the device must outlive it;
        // the caller keeps it in a static.
        m_thread = std::thread([this] { Run(); });
        m_thread.detach();  // lives as long as the process
    }
    uint16_t Port() const { return m_nPort; }
    int Open() const { return m_nOpen.load(); }

private:
    struct Session {
        int nFd;
        std::vector<uint8_t> login;
        bool bAccepted;
    };

    void Run()
    {
        static const uint8_t greeting[] = {0x31, 0x00, 0x00, 0x02, 0x00, 0x00, ':'};
        static const uint8_t reply[] = {0x31, 0x01, 0x00, 0x02, 0x00, 0x00, ':'};
        std::vector<Session> sessions;
        for (;;) {
            // Rebuilt on each pass: entry 0 is the listener and entry i + 1 belongs to
            // sessions[i].
            std::vector<pollfd> fds(1 + sessions.size());
            fds[0] = {m_nListen, POLLIN, 0};
            for (size_t i = 0; i < sessions.size(); ++i) fds[i + 1] = {sessions[i].nFd, POLLIN, 0};
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            // Going backwards, an erase moves just the sessions already handled, so the lower
            // indexes still match fds. New connections are added after this loop because they have
            // no entry in fds yet.
            for (size_t i = sessions.size(); i-- > 0;) {
                if (!fds[i + 1].revents) continue;
                Session &s = sessions[i];
                uint8_t buf[8192];
                // Before the login is accepted one byte is read at a time, so a read cannot run
                // past the end of the login message.
                ssize_t n = ::recv(s.nFd, buf, s.bAccepted ? sizeof buf : 1, 0);
                if (n <= 0) {
                    ::close(s.nFd);
                    sessions.erase(sessions.begin() + static_cast<long>(i));
                    // Lowered after the close, so Open() == 0 means that the descriptors of the
                    // counted sessions are already released.
                    --m_nOpen;
                    continue;
                }
                if (!s.bAccepted) {
                    s.login.push_back(buf[0]);
                    // Until the 4 header bytes are in, the goal is 4; then it is header,
                    // big-endian length and end mark. A length of 15 makes 5 + 15 = 20 bytes.
                    const size_t nWant = s.login.size() >= 4 ? 5 + ((s.login[2] << 8) | s.login[3]) : 4;
                    if (s.login.size() == nWant) {
                        ::send(s.nFd, reply, sizeof reply, MSG_NOSIGNAL);
                        s.bAccepted = true;
                    }
                }
            }
            if (fds[0].revents & POLLIN) {
                int nFd = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (nFd >= 0) {
                    // Counted before the greeting is sent, so a client that has received its
                    // greeting is already included in Open().
                    ++m_nOpen;
                    ::send(nFd, greeting, sizeof greeting, MSG_NOSIGNAL);
                    sessions.push_back({nFd, {}, false});
                }
            }
        }
    }

    int m_nListen = -1;
    uint16_t m_nPort = 0;
    std::atomic<int> m_nOpen{0};
    std::thread m_thread;
};

// What the host may know of one slot.
struct Slot {
    bool bCreated = false;
    bool bAddress = false;      // an address and a port are stored
    bool bGoodAddress = false;  // they name the device
    // A non-empty user id is stored; it stays set when a later call changes the address but is
    // refused for its id.
    bool bUser = false;
    bool bConnected = false;
};

struct Files {
    std::string strWav;    // a WAV file with 3 chunks of audio
    std::string strEmpty;  // a WAV file whose data chunk is empty
    std::string strJunk;   // not a RIFF file
};

// Appends the low byte first, as RIFF sizes need: 16 becomes 16, 0, 0, 0.
void PutLe32(std::vector<uint8_t> &out, uint32_t n)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

std::string WriteWav(const std::string &strPath, uint32_t nDataBytes)
{
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    // The RIFF size covers "WAVE" (4), the fmt chunk (8 + 16), the data header (8), the data and
    // its pad byte. For 1921 data bytes that is 1958, in a file of 1966 bytes.
    PutLe32(file, 4 + 24 + 8 + nDataBytes + (nDataBytes & 1));
    for (char c : std::string("WAVEfmt ")) file.push_back(static_cast<uint8_t>(c));
    PutLe32(file, 16);
    // PCM, one channel, 0x1F40 = 8000 Hz, 0x3E80 = 16000 bytes per second, 2 bytes per sample
    // frame, 16 bits.
    const uint8_t fmt[16] = {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0};
    file.insert(file.end(), fmt, fmt + 16);
    for (char c : std::string("data")) file.push_back(static_cast<uint8_t>(c));
    PutLe32(file, nDataBytes);
    // RIFF chunks are padded to an even length; the pad byte is written here but is not part of
    // the data size above.
    for (uint32_t i = 0; i < nDataBytes + (nDataBytes & 1); ++i) file.push_back(static_cast<uint8_t>(i * 7));
    int nFd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(nFd >= 0);
    FUZZ_CHECK(::write(nFd, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
    ::close(nFd);
    return strPath;
}

// The process id in the names keeps fuzzers running side by side from overwriting each other's
// files.
Files MakeFiles()
{
    const char *szDir = std::getenv("TMPDIR");
    const std::string strBase =
        std::string(szDir && *szDir ? szDir : "/tmp") + "/vsa_fuzz_exports_" + std::to_string(getpid());
    Files files;
    // 1921 bytes: two pieces of 642 and a last, short one of 637.
    files.strWav = WriteWav(strBase + "_a.wav", 3 * 642 - 5);
    files.strEmpty = WriteWav(strBase + "_e.wav", 0);
    files.strJunk = strBase + "_j.wav";
    int nFd = ::open(files.strJunk.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(nFd >= 0 && ::write(nFd, "not a wave", 10) == 10);
    ::close(nFd);
    return files;
}

// open returns the lowest unused number, so comparing two calls shows a leak: if 7 was free before
// and a socket left open now holds it, the second call gives a higher number.
int LowestFreeDescriptor()
{
    int nFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(nFd >= 0);
    ::close(nFd);
    return nFd;
}

uint16_t RefusedPort()
{
    // The initialiser runs once, and its socket stays open for the life of the process to keep the
    // port reserved.
    static uint16_t nPort = [] {
        int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_CHECK(::bind(nFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
        socklen_t nLen = sizeof addr;
        FUZZ_CHECK(::getsockname(nFd, reinterpret_cast<sockaddr *>(&addr), &nLen) == 0);
        return ntohs(addr.sin_port);  // kept bound, never listening: connects are refused
    }();
    return nPort;
}

// Bytes below 200 give a handle in range, so most operations reach a real slot; the rest pick from
// the odd list, as 201 does with 201 % 6 = 3, which is 1000.
int32_t PickHandle(CFuzzInput &in)
{
    static const int32_t odd[] = {0, -1, 17, 1000, INT32_MIN, INT32_MAX};
    uint8_t n = in.Byte();
    return n < 200 ? 1 + n % SA_MAX_INSTANCES : odd[n % 6];
}

bool ValidHandle(int32_t h)
{
    return h >= 1 && h <= SA_MAX_INSTANCES;
}

// Keeps a model of the library's handle table. An operation calls the library, compares the result
// with what the model predicts and then updates the model. The slots start blank, so the library's
// own table has to be emptied before the first step. The device and the files are held by
// reference and must outlive the host.
class CHost {
public:
    CHost(CDevice &device, const Files &files) : m_device(device), m_files(files) {}

    void Step(CFuzzInput &in)
    {
        switch (in.Byte() % 10) {
        case 0:
            Version(in);
            break;
        case 1:
            Create(in);
            break;
        case 2:
            CreateEx(in);
            break;
        case 3:
            Destroy(PickHandle(in));
            break;
        case 4:
            IsCreate(in);
            break;
        case 5:
            SetConnectionInfo(in);
            break;
        case 6:
            Connect(in);
            break;
        case 7:
            Disconnect(in);
            break;
        case 8:
            SendBuffer(in);
            break;
        default:
            SendFile(in);
            break;
        }
    }

    // Also correct for slots that were never created, since Destroy expects SA_OK for any handle
    // in range.
    void DestroyAll()
    {
        for (int32_t h = 1; h <= SA_MAX_INSTANCES; ++h) Destroy(h);
    }

private:
    // Handles start at 1 and are not checked here, so callers go through Refused first.
    Slot &At(int32_t h) { return m_slots[h - 1]; }

    // The result every handle-taking function gives before it looks further.
    bool Refused(int32_t h, int32_t nResult, bool bNeedsInstance)
    {
        // The range is judged before existence. A true result means the outcome has been checked
        // and the caller must stop, because At(h) may not be valid.
        if (!ValidHandle(h)) {
            FUZZ_CHECK(nResult == SA_ERR_INVALID_ARG);
            return true;
        }
        // CreateEx and Destroy pass false, as an empty slot is no error for them.
        if (bNeedsInstance && !At(h).bCreated) {
            FUZZ_CHECK(nResult == SA_ERR_NOT_CREATED);
            return true;
        }
        return false;
    }

    void Version(CFuzzInput &in)
    {
        if (in.Byte() & 1) {
            FUZZ_CHECK(VexanSendAudio_GetVersion(nullptr) == SA_ERR_VERSION_NULL);
            return;
        }
        // Filled with -1 so that a field the library leaves untouched fails the check below.
        VEXAN_SENDAUDIO_VERSION v{-1, -1, -1, -1};
        FUZZ_CHECK(VexanSendAudio_GetVersion(&v) == SA_OK);
        FUZZ_CHECK(v.nMajor == 0 && v.nMinor == 2 && v.nRevision == 0 && v.nBuild == 0);
    }

    void Create(CFuzzInput &in)
    {
        if (in.Byte() & 1) {
            FUZZ_CHECK(VexanSendAudio_Create(nullptr) == SA_ERR_INVALID_ARG);
            return;
        }
        // The odd start value shows whether a failed create leaves the caller's variable alone.
        int32_t h = -7;
        int32_t nResult = VexanSendAudio_Create(&h);
        int nFree = 0;
        while (nFree < SA_MAX_INSTANCES && m_slots[nFree].bCreated) ++nFree;
        // nFree is the index of the lowest empty slot, which the library is expected to hand out:
        // with handles 1 and 2 taken it is 2, and the new handle must be 3.
        if (nFree == SA_MAX_INSTANCES) {
            FUZZ_CHECK(nResult == SA_ERR_CREATE_FAILED && h == -7);
            return;
        }
        FUZZ_CHECK(nResult == SA_OK && h == nFree + 1);
        m_slots[nFree] = Slot();
        m_slots[nFree].bCreated = true;
    }

    void CreateEx(CFuzzInput &in)
    {
        int32_t h = PickHandle(in);
        int32_t nResult = VexanSendAudio_CreateEx(h);
        if (Refused(h, nResult, false)) return;
        if (At(h).bCreated) {
            FUZZ_CHECK(nResult == SA_ERR_HANDLE_IN_USE);
            return;
        }
        FUZZ_CHECK(nResult == SA_OK);
        // A new instance starts without settings, whatever the slot held before.
        At(h) = Slot();
        At(h).bCreated = true;
    }

    void Destroy(int32_t h)
    {
        int32_t nResult = VexanSendAudio_Destroy(h);
        if (Refused(h, nResult, false)) return;
        FUZZ_CHECK(nResult == SA_OK);
        // Forgets the settings and the connection too, so a handle created again has to be set up
        // from scratch.
        At(h) = Slot();
    }

    void IsCreate(CFuzzInput &in)
    {
        int32_t h = PickHandle(in);
        int32_t nResult = VexanSendAudio_IsCreate(h);
        if (Refused(h, nResult, true)) return;
        FUZZ_CHECK(nResult == SA_OK);
    }

    void SetConnectionInfo(CFuzzInput &in)
    {
        int32_t h = PickHandle(in);
        static const char *const addresses[] = {"127.0.0.1", "localhost", "", nullptr, "127.0.0.1"};
        const uint8_t nAddr = in.Byte() % 5;
        const char *szAddr = addresses[nAddr];
        const uint8_t nPortSel = in.Byte() % 4;
        // The last choice exceeds 16 bits but still names the device, because its low 16 bits are
        // the device's port: 65536 + 40000 = 105536, and 105536 & 0xFFFF = 40000.
        const uint32_t ports[] = {m_device.Port(), RefusedPort(), 0, 65536u + m_device.Port()};
        const uint32_t nPort = ports[nPortSel];
        const uint8_t nIdSel = in.Byte() % 4;
        static const char *const ids[] = {"admin", "", nullptr, "\xff\x01 id"};
        const char *szId = ids[nIdSel];
        const char *szPassword = (in.Byte() & 1) ? nullptr : "pw";
        static const uint32_t timeouts[] = {0, 2999, 3000, 30000, 30001, UINT32_MAX};
        // Neither the time-out nor the password appears in the checks below: no value of them may
        // change the result.
        const uint32_t nTimeOut = timeouts[in.Byte() % 6];

        int32_t nResult = VexanSendAudio_SetConnectionInfo(h, szAddr, nPort, szId, szPassword, nTimeOut);
        if (Refused(h, nResult, true)) return;
        Slot &s = At(h);
        // A connected instance refuses new settings, and the model keeps the old ones.
        if (s.bConnected) {
            FUZZ_CHECK(nResult == SA_ERR_INVALID_ARG);
            return;
        }
        // A bad address or port is refused before anything is stored, so an earlier address stays
        // in force.
        if (szAddr == nullptr || *szAddr == '\0' || nPort == 0) {
            FUZZ_CHECK(nResult == SA_ERR_INVALID_ARG);
            return;
        }
        // The address is stored before the id is judged. A call with the refused port and an empty
        // id therefore returns an error, yet a later connect goes to that port and fails.
        s.bAddress = true;
        s.bGoodAddress = (nPort & 0xFFFF) == m_device.Port();
        if (szId == nullptr || *szId == '\0') {
            FUZZ_CHECK(nResult == SA_ERR_INVALID_ARG);
            return;
        }
        s.bUser = true;
        FUZZ_CHECK(nResult == SA_OK);
    }

    void Connect(CFuzzInput &in)
    {
        int32_t h = PickHandle(in);
        int32_t nResult = VexanSendAudio_ConnectServer(h);
        if (Refused(h, nResult, true)) return;
        Slot &s = At(h);
        if (s.bConnected) {
            FUZZ_CHECK(nResult == SA_ERR_ALREADY_CONNECTED);
            return;
        }
        // A user id stored by an earlier call counts as well; the address and the id need not come
        // from the same successful call.
        const bool bReaches = s.bAddress && s.bUser && s.bGoodAddress;
        FUZZ_CHECK(nResult == (bReaches ? SA_OK : SA_ERR_CONNECT_FAILED));
        s.bConnected = bReaches;
    }

    void Disconnect(CFuzzInput &in)
    {
        int32_t h = PickHandle(in);
        int32_t nResult = VexanSendAudio_DisconnectServer(h);
        if (Refused(h, nResult, true)) return;
        FUZZ_CHECK(nResult == SA_OK);
        // The settings survive, so a later connect can succeed without setting them again.
        // Disconnecting an unconnected instance is expected to return SA_OK too.
        At(h).bConnected = false;
    }

    void SendBuffer(CFuzzInput &in)
    {
        int32_t h = PickHandle(in);
        static const int32_t counts[] = {0, -1, 1, 641, 642, 643, 2000, INT32_MIN};
        // One byte steers the call: bit 7 passes a null pointer, bit 6 together with it asks for
        // INT32_MAX bytes, and the low three bits choose the count. 0x05 sends 643 bytes; 0xC0 is
        // null with INT32_MAX.
        const uint8_t nSel = in.Byte();
        const bool bNull = (nSel & 0x80) != 0;
        int32_t nCount = counts[nSel % 8];
        // The huge count goes with a null pointer alone, as no buffer of that size is allocated.
        if (bNull && (nSel & 0x40)) nCount = INT32_MAX;
        // The buffer holds exactly the bytes the count names.
        CExactBuffer pcm(nCount > 0 && !bNull ? static_cast<size_t>(nCount) : 0);
        if (pcm.Size()) std::memset(pcm.Data(), nSel, pcm.Size());
        int32_t nResult = VexanSendAudio_SendStreamBuffer(h, nCount, bNull ? nullptr : pcm.Data());
        if (Refused(h, nResult, true)) return;
        Slot &s = At(h);
        // Null is judged before the count, so null with a count of 0 is still an error.
        if (bNull) {
            FUZZ_CHECK(nResult == SA_ERR_INVALID_ARG);
        } else if (nCount <= 0) {
            // With nothing to send the result is SA_OK even without a connection.
            FUZZ_CHECK(nResult == SA_OK);
        } else {
            FUZZ_CHECK(nResult == (s.bConnected ? SA_OK : SA_ERR_SEND_FAILED));
        }
    }

    void SendFile(CFuzzInput &in)
    {
        int32_t h = PickHandle(in);
        const uint8_t nSel = in.Byte() % 5;
        const std::string strMissing = m_files.strWav + ".missing";
        // The extra input byte is read just for choice 4, where it decides between a null path and
        // an empty one.
        const char *paths[] = {m_files.strWav.c_str(), m_files.strEmpty.c_str(), m_files.strJunk.c_str(),
                               strMissing.c_str(), nSel == 4 && (in.Byte() & 1) ? nullptr : ""};
        int32_t nResult = VexanSendAudio_SendMediaFile(h, paths[nSel]);
        if (Refused(h, nResult, true)) return;
        Slot &s = At(h);
        switch (nSel) {
        case 0:
            FUZZ_CHECK(nResult == (s.bConnected ? SA_OK : SA_ERR_SEND_FAILED));
            break;
        case 1:
            // An empty data chunk leaves nothing to send, so no connection is needed.
            FUZZ_CHECK(nResult == SA_OK);
            break;
        case 2:
        case 3:
            // A file that is missing or not a WAV is reported as such whether or not the instance
            // is connected.
            FUZZ_CHECK(nResult == SA_ERR_MEDIA_FILE);
            break;
        default:
            FUZZ_CHECK(nResult == SA_ERR_INVALID_ARG);
            break;
        }
    }

    CDevice &m_device;
    const Files &m_files;
    Slot m_slots[SA_MAX_INSTANCES];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static CDevice device;
    static const Files files = MakeFiles();
    // Opens the reserved socket before descriptors are measured; if the first SetConnectionInfo
    // opened it instead, it would look like a leak.
    static const uint16_t nRefused = RefusedPort();
    (void)nRefused;
    const int nFreeFd = LowestFreeDescriptor();

    CFuzzInput in(pData, nSize);
    CHost host(device, files);
    // Empties the library's table, which outlives a single run, to match the new host's blank
    // slots.
    host.DestroyAll();
    for (int i = 0; i < kMaxSteps && !in.Empty(); ++i) host.Step(in);
    host.DestroyAll();

    // The device closes its end once the client's is gone.
    for (int i = 0; i < 200 && device.Open() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The device runs in this process, so its ends of the connections occupy descriptors here as
    // well. They must be closed, within about 200 * 5 ms = 1 s, before the comparison below means
    // anything.
    FUZZ_CHECK(device.Open() == 0);
    FUZZ_CHECK(LowestFreeDescriptor() == nFreeFd);
    return 0;
}
