// Starting and ending one worker process: the POSIX calls, in one place.
#ifndef GATEWAY_WORKERPROCESS_H
#define GATEWAY_WORKERPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vsagw {

struct CWorkerProcess {
    pid_t nPid = -1;
    int nControlFd = -1;       // the gateway's end of the control channel
    std::vector<int> slotFds;  // and of each slot's
};

// vexan-gateway-worker beside the running executable.
std::string WorkerProgramPath();

// Spawns the program (no fork of this process: posix_spawn, then exec) with
// only its own channels open; false with the reason when it cannot start.
bool SpawnWorker(const std::string &strProgram, int nSlots, CWorkerProcess &proc, std::string &strError);

// Closes the gateway's ends of the channels.
void CloseWorkerChannels(CWorkerProcess &proc);

// Waits at most nGraceMs for the process to end, then kills it; returns how it
// ended, in words ("exited with status 0", "killed by signal 9").
std::string ReapWorker(pid_t nPid, int nGraceMs);

}  // namespace vsagw

#endif  // GATEWAY_WORKERPROCESS_H
