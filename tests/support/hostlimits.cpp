/*
 * Sets up and measures operating-system limits for tests: open descriptors, the SIGPIPE setting, a
 * refusing port and a listener with a full queue. The Windows half holds stubs that report failure
 * or no support, and the other half does the work with POSIX calls. FillerDescriptors and
 * FullBacklog acquire descriptors in their constructors and hold them until destruction, so the
 * condition lasts as long as the object. Their support flag starts false and is set only once the
 * condition has been reached, so a caller has to check it first.
 */
#include "hostlimits.h"

#ifdef _WIN32

int CountOpenDescriptors()
{
    return -1;
}

FillerDescriptors::FillerDescriptors(int) {}
FillerDescriptors::~FillerDescriptors() {}

bool BrokenPipeIsFatal()
{
    return false;
}

uint16_t RefusedPort()
{
    return 0;
}

FullBacklog::FullBacklog() {}
FullBacklog::~FullBacklog() {}

#else

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kMaxQueued = 64;
constexpr int kHandshakeWaitMs = 200;

int LoopbackSocket(uint16_t nPort, bool bListen, uint16_t *pnBound)
{
    int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nFd < 0) {
        return -1;
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(nPort);
    socklen_t nLen = sizeof addr;
    // Port 0 makes the system pick a free port, and getsockname then reads back which one it was.
    // The caller's port is written only on success.
    if (bind(nFd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || (bListen && listen(nFd, 0) != 0) ||
        getsockname(nFd, reinterpret_cast<sockaddr *>(&addr), &nLen) != 0) {
        close(nFd);
        return -1;
    }
    *pnBound = ntohs(addr.sin_port);
    return nFd;
}

// A non-blocking connect to the port: true when the handshake completed in time.
bool ConnectCompletes(uint16_t nPort, int *pnFd)
{
    *pnFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (*pnFd < 0) {
        return false;
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(nPort);
    if (connect(*pnFd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return false;
    }
    pollfd pfd = {*pnFd, POLLOUT, 0};
    return poll(&pfd, 1, kHandshakeWaitMs) == 1;
}

}  // namespace

int CountOpenDescriptors()
{
    DIR *pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) {
        return -1;
    }
    int nCount = 0;
    while (const dirent *pEntry = readdir(pDir)) {
        // Skips "." and "..", which are directory entries but not descriptors.
        if (pEntry->d_name[0] != '.') {
            ++nCount;
        }
    }
    closedir(pDir);
    return nCount - 1;  // the directory's own descriptor
}

FillerDescriptors::FillerDescriptors(int nAbove)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    // The 64 extra numbers leave room to open more descriptors once the filling is done: nAbove
    // 1024 needs a soft limit of 1088. A hard limit below that ends the attempt as unsupported.
    const rlim_t nNeed = static_cast<rlim_t>(nAbove) + 64;
    if (limit.rlim_cur < nNeed) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < nNeed) {
            return;
        }
        limit.rlim_cur = nNeed;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return;
        }
    }
    for (;;) {
        int nFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Giving up here leaves the flag false, but the descriptors opened so far stay in m_fds
        // and are closed by the destructor.
        if (nFd < 0) {
            return;
        }
        m_fds.push_back(nFd);
        // POSIX hands out the lowest free number. Once nAbove - 1 has been given, every lower
        // number is in use, so the next descriptor is nAbove or higher.
        if (nFd >= nAbove - 1) {
            break;
        }
    }
    m_bSupported = true;
}

FillerDescriptors::~FillerDescriptors()
{
    for (int nFd : m_fds) {
        close(nFd);
    }
}

bool BrokenPipeIsFatal()
{
    struct sigaction current;
    // A null new action only queries the current one, so the process keeps its signal setup.
    return sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

uint16_t RefusedPort()
{
    uint16_t nPort = 0;
    int nFd = LoopbackSocket(0, false, &nPort);
    if (nFd < 0) {
        return 0;
    }
    close(nFd);  // bound but never listening: connects are refused
    return nPort;
}

FullBacklog::FullBacklog()
{
    m_nListen = LoopbackSocket(0, true, &m_nPort);
    if (m_nListen < 0) {
        return;
    }
    for (int i = 0; i < kMaxQueued; ++i) {
        int nFd = -1;
        bool bDone = ConnectCompletes(m_nPort, &nFd);
        if (nFd >= 0) {
            // The connection that hangs is kept as well as the completed ones, since closing them
            // would give up the places they hold. If all kMaxQueued connects complete, the queue
            // was not shown to be full and the flag stays false.
            m_queued.push_back(nFd);
        }
        if (!bDone) {
            m_bSupported = nFd >= 0;  // this one hangs in its handshake: the queue is full
            return;
        }
    }
}

FullBacklog::~FullBacklog()
{
    for (int nFd : m_queued) {
        close(nFd);
    }
    if (m_nListen >= 0) {
        close(m_nListen);
    }
}

#endif
