/*
 * Starts a worker program with posix_spawn and ends it again, with socketpairs as the link between
 * the two processes. SpawnWorker makes one pair for control and one per slot, keeps one end of
 * each in CWorkerProcess and has the spawn's file actions place the other ends on consecutive
 * descriptors from kWorkerControlFd. After a success the caller holds the kept ends and the pid,
 * and gives them back with CloseWorkerChannels and ReapWorker, since no destructor does it.
 */
#include "workerprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "workerchannel.h"

extern char **environ;

namespace vsagw {

namespace {

// Above every descriptor the worker is given, so that placing them cannot
// overwrite one not yet placed.
constexpr int kStagingFd = 64;

std::string Errno(const char *szWhat)
{
    return std::string(szWhat) + ": " + std::strerror(errno);
}

// Leaves -1 behind, so closing the same variable twice is harmless and cannot hit a descriptor
// that has since been reused.
void CloseFd(int &nFd)
{
    if (nFd >= 0) close(nFd);
    nFd = -1;
}

// A socketpair whose worker end is moved up to kStagingFd or above.
bool ChannelPair(int &nOurs, int &nTheirs, std::string &strError)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        strError = Errno("socketpair");
        return false;
    }
    nOurs = fds[0];
    // Takes the lowest free descriptor from kStagingFd up. Close-on-exec stays set on it; the dup2
    // in the child makes the copy that survives the exec.
    nTheirs = fcntl(fds[1], F_DUPFD_CLOEXEC, kStagingFd);
    close(fds[1]);
    if (nTheirs < 0) {
        strError = Errno("fcntl");
        CloseFd(nOurs);
        return false;
    }
    return true;
}

class CSpawnActions {
public:
    CSpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~CSpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    CSpawnActions(const CSpawnActions &) = delete;
    CSpawnActions &operator=(const CSpawnActions &) = delete;
    posix_spawn_file_actions_t *Get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

class CSpawnAttr {
public:
    CSpawnAttr() { posix_spawnattr_init(&m_attr); }
    ~CSpawnAttr() { posix_spawnattr_destroy(&m_attr); }
    CSpawnAttr(const CSpawnAttr &) = delete;
    CSpawnAttr &operator=(const CSpawnAttr &) = delete;
    posix_spawnattr_t *Get() { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
};

}  // namespace

std::string WorkerProgramPath()
{
    char szPath[4096];
    const ssize_t nLength = readlink("/proc/self/exe", szPath, sizeof szPath - 1);
    if (nLength <= 0) return "vexan-gateway-worker";
    const std::string strSelf(szPath, static_cast<size_t>(nLength));
    const size_t nSlash = strSelf.rfind('/');
    // Without a slash rfind gives npos, and npos + 1 is 0, so the bare program name remains.
    return strSelf.substr(0, nSlash + 1) + "vexan-gateway-worker";
}

bool SpawnWorker(const std::string &strProgram, int nSlots, CWorkerProcess &proc, std::string &strError)
{
    // Overwrites the old descriptors without closing them, so proc must hold no open channels on
    // entry.
    proc = CWorkerProcess();
    std::vector<int> theirs;
    bool bOk = true;
    for (int i = 0; i <= nSlots && bOk; ++i) {
        int nOurs = -1;
        int nTheirs = -1;
        bOk = ChannelPair(nOurs, nTheirs, strError);
        if (!bOk) break;
        if (i == 0)
            proc.nControlFd = nOurs;
        else
            proc.slotFds.push_back(nOurs);
        theirs.push_back(nTheirs);
    }
    if (bOk) {
        CSpawnActions actions;
        CSpawnAttr attr;
        // Nothing but its channels: standard input and output go nowhere,
        // standard error is the gateway's log; every other descriptor closes.
        posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(actions.Get(), 1, "/dev/null", O_WRONLY, 0);
        // Index 0 is the control channel and slot n lands on kWorkerControlFd + n + 1. The targets
        // must stay below kStagingFd, which bounds nSlots.
        for (size_t i = 0; i < theirs.size(); ++i)
            posix_spawn_file_actions_adddup2(actions.Get(), theirs[i], kWorkerControlFd + static_cast<int>(i));
        // File actions run in the order they were added: this one has to follow the dup2 calls,
        // because it also closes the staged ends they copy from.
        posix_spawn_file_actions_addclosefrom_np(actions.Get(), kWorkerControlFd + static_cast<int>(theirs.size()));
        // A signal mask survives exec, so without this the worker would start with whatever the
        // calling thread has blocked.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(attr.Get(), &none);
        posix_spawnattr_setflags(attr.Get(), POSIX_SPAWN_SETSIGMASK);
        const std::string strSlots = std::to_string(nSlots);
        char *argv[] = {const_cast<char *>(strProgram.c_str()), const_cast<char *>("--slots"),
                        const_cast<char *>(strSlots.c_str()), nullptr};
        const int rc = posix_spawn(&proc.nPid, strProgram.c_str(), actions.Get(), attr.Get(), argv, environ);
        // posix_spawn returns the error number itself, hence strerror(rc) and not Errno.
        if (rc != 0) {
            strError = "cannot start " + strProgram + ": " + std::strerror(rc);
            proc.nPid = -1;
            bOk = false;
        }
    }
    // Needed after a success too: while the gateway held a worker's end open, it would not see the
    // channel close when the worker dies.
    for (int &nFd : theirs) CloseFd(nFd);
    if (!bOk) CloseWorkerChannels(proc);
    return bOk;
}

void CloseWorkerChannels(CWorkerProcess &proc)
{
    CloseFd(proc.nControlFd);
    for (int &nFd : proc.slotFds) CloseFd(nFd);
    proc.slotFds.clear();
}

std::string ReapWorker(pid_t nPid, int nGraceMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nGraceMs);
    bool bKilled = false;
    for (;;) {
        int nStatus = 0;
        // Polls until the deadline, then blocks, since after SIGKILL the end is certain to come. A
        // grace of 0 still checks once before killing.
        const pid_t rc = waitpid(nPid, &nStatus, bKilled ? 0 : WNOHANG);
        if (rc == nPid) {
            if (WIFEXITED(nStatus)) return "exited with status " + std::to_string(WEXITSTATUS(nStatus));
            if (WIFSIGNALED(nStatus)) return "killed by signal " + std::to_string(WTERMSIG(nStatus));
            continue;
        }
        if (rc < 0 && errno != EINTR) return Errno("waitpid");
        if (!bKilled && std::chrono::steady_clock::now() >= deadline) {
            kill(nPid, SIGKILL);
            bKilled = true;
            continue;
        }
        if (!bKilled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace vsagw
