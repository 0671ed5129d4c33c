/*
 * Lends numbered send-audio instances to callers while the instances themselves live in worker
 * processes, several to a worker. A caller takes a handle with Acquire, runs its requests over
 * that slot's own channel, and gives it back with Release. One supervisor thread watches the
 * workers' control channels, and it alone kills, reaps and restarts them once Create has
 * succeeded; a call that finds its channel broken only marks the worker lost and wakes that
 * thread. m_mutex guards the free list, tickets and worker states, each slot's callMutex its
 * channel, and the two are not held together. A lent handle whose worker ended stays lost until it
 * is released, even after the worker is back.
 */
#include "instancepool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "VexanSendAudio.h"
#include "log.h"
#include "resultcodes.h"

namespace vsagw {

namespace {

using Clock = std::chrono::steady_clock;

// Time for a worker to create its instances and say so (sanitized builds start slowly).
constexpr int kReadyWaitMs = 20000;
// Time for a stopping worker to end its calls and destroy its instances.
constexpr int kStopGraceMs = 5000;
// A worker that ran this long is started again at once; one that keeps
// ending sooner waits a little longer each time, up to kMaxRestartDelay.
constexpr std::chrono::seconds kStableRun(10);
constexpr std::chrono::milliseconds kFirstRestartDelay(200);
constexpr std::chrono::milliseconds kMaxRestartDelay(10000);
// The longest the supervisor sleeps when no deadline is nearer; a wake byte or a worker's message
// ends the sleep sooner.
constexpr int kSuperviseTickMs = 1000;
// What a reply may take beyond the library's own time-out.
constexpr int kReplySlackMs = 2000;

int RemainingMs(Clock::time_point until, Clock::time_point now)
{
    if (until <= now) return 0;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
}

}  // namespace

CInstancePool::~CInstancePool()
{
    Destroy();
}

CInstancePool::CSlot *CInstancePool::SlotOf(int32_t nHandle) const
{
    // Handles count from 1, so the 0 that Acquire returns on failure names no slot, here or in the
    // methods that look one up.
    if (nHandle < 1 || static_cast<size_t>(nHandle) > m_slots.size()) return nullptr;
    return m_slots[static_cast<size_t>(nHandle) - 1].get();
}

// Brings all workers up or none. With nCount of 0 or less it succeeds with no worker, pipe or
// supervisor, and Acquire then waits until it is cancelled or the pool stops. After a failure
// Destroy has left m_bStopping set, so the pool lends nothing.
bool CInstancePool::Create(int nCount, uint32_t nTimeoutMs, std::string &strError)
{
    m_nTimeoutMs = nTimeoutMs;
    if (nCount <= 0) return true;
    m_strProgram = WorkerProgramPath();
    if (pipe2(m_wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        strError = std::string("pipe2: ") + strerror(errno);
        return false;
    }
    // Rounds up, so that the last worker takes the remainder: were kWorkerMaxSlots 4, an nCount of
    // 10 would give 3 workers with 4, 4 and 2 slots, whose nFirstSlot is 0, 4 and 8.
    const int nWorkers = (nCount + kWorkerMaxSlots - 1) / kWorkerMaxSlots;
    m_workers.resize(static_cast<size_t>(nWorkers));
    for (int i = 0; i < nWorkers; ++i) {
        m_workers[i].nFirstSlot = i * kWorkerMaxSlots;
        m_workers[i].nSlots = std::min(kWorkerMaxSlots, nCount - i * kWorkerMaxSlots);
    }
    for (int i = 0; i < nCount; ++i) {
        m_slots.push_back(std::make_unique<CSlot>());
        m_slots.back()->nWorker = i / kWorkerMaxSlots;
    }
    bool bOk = true;
    // All workers are spawned before the first is waited for, so they create their instances side
    // by side and not one after another.
    for (size_t i = 0; i < m_workers.size() && bOk; ++i) bOk = StartWorker(i, strError);
    for (size_t i = 0; i < m_workers.size() && bOk; ++i) bOk = AwaitReady(i, kReadyWaitMs, strError);
    if (!bOk) {
        Destroy();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (CWorker &worker : m_workers) WorkerUpLocked(worker);
    }
    // Started last: until here this thread reads the control channels itself in AwaitReady, and
    // the supervisor would take the Ready messages from it.
    m_supervisor = std::thread([this] { Supervise(); });
    return true;
}

// Spawns the process and hands its channels to the slots, leaving the worker Starting; its handles
// become free only when Ready arrives and WorkerUpLocked runs. If the spawn fails, state and
// generation stay as they were.
bool CInstancePool::StartWorker(size_t nWorker, std::string &strError)
{
    CWorker &worker = m_workers[nWorker];
    if (!SpawnWorker(m_strProgram, worker.nSlots, worker.process, strError)) {
        strError = "worker " + std::to_string(nWorker + 1) + ": " + strError;
        return false;
    }
    const auto now = Clock::now();
    uint64_t nGeneration = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        worker.eState = WorkerState::Starting;
        // Numbers this run of the worker. A call that failed on run 3 but reports it after run 4
        // has begun is then ignored by MarkLostLocked, and does not bring down the new process.
        nGeneration = ++worker.nGeneration;
        worker.startedAt = now;
        worker.readyBy = now + std::chrono::milliseconds(kReadyWaitMs);
    }
    for (int i = 0; i < worker.nSlots; ++i) {
        CSlot &slot = *m_slots[static_cast<size_t>(worker.nFirstSlot + i)];
        std::lock_guard<std::mutex> lock(slot.callMutex);
        slot.nFd = worker.process.slotFds[static_cast<size_t>(i)];
        slot.nGeneration = nGeneration;
    }
    LogLine("vexan-gateway: worker " + std::to_string(nWorker + 1) + " started (pid " +
            std::to_string(worker.process.nPid) + ", instances " + std::to_string(worker.nFirstSlot + 1) + " to " +
            std::to_string(worker.nFirstSlot + worker.nSlots) + ")");
    return true;
}

// The worker's first word: its instances exist (or why not).
bool CInstancePool::AwaitReady(size_t nWorker, int nWaitMs, std::string &strError)
{
    CWorker &worker = m_workers[nWorker];
    CRecvBuffer buffer;
    CWorkerMessage message;
    const RecvStatus eStatus = ReceiveWorkerMessage(worker.process.nControlFd, nWaitMs, buffer, message);
    const std::string strWho = "worker " + std::to_string(nWorker + 1) + ": ";
    if (eStatus == RecvStatus::TimedOut) {
        strError = strWho + "did not start within " + std::to_string(nWaitMs) + " ms";
        return false;
    }
    // Ready carries two 4-byte integers, the library's result and the number of instances created;
    // any other message or length counts as an end.
    if (eStatus != RecvStatus::Ok || message.eType != WorkerMsg::Ready || message.body.size() != 8) {
        strError = strWho + "ended before it was ready";
        return false;
    }
    int32_t rc = 0;
    int32_t nCreated = 0;
    DecodeInt32(std::vector<uint8_t>(message.body.begin(), message.body.begin() + 4), rc);
    DecodeInt32(std::vector<uint8_t>(message.body.begin() + 4, message.body.end()), nCreated);
    // Creation stops at the first failure as this text counts it: with 3 created, instance 4 is
    // the one named.
    if (rc != SA_OK || nCreated != worker.nSlots) {
        strError = strWho + "cannot create send-audio instance " + std::to_string(nCreated + 1) +
                   " (VexanSendAudio_Create: " + std::to_string(rc) + ")";
        return false;
    }
    return true;
}

// The caller holds m_mutex. A slot still lent from the worker's earlier run is left out, since its
// holder must see it as lost first; Release adds it later. MarkLostLocked took this worker's
// handles out before, so none gets in twice.
void CInstancePool::WorkerUpLocked(CWorker &worker)
{
    worker.eState = WorkerState::Up;
    for (int i = 0; i < worker.nSlots; ++i) {
        const CSlot &slot = *m_slots[static_cast<size_t>(worker.nFirstSlot + i)];
        if (!slot.bLent) m_free.push_back(worker.nFirstSlot + i + 1);
    }
    // Lowest handles at the back, taken first, so that a quiet gateway reuses the same few.
    std::sort(m_free.begin(), m_free.end(), std::greater<int32_t>());
    m_cv.notify_all();
}

// True when the worker had instances lent out; they fail from now on.
bool CInstancePool::MarkLostLocked(size_t nWorker, uint64_t nGeneration)
{
    CWorker &worker = m_workers[nWorker];
    // Only the first report of a run's end does anything. A stale generation, or a worker already
    // Lost or Down, returns false, even if lent slots were marked earlier.
    if (worker.nGeneration != nGeneration ||
        (worker.eState != WorkerState::Starting && worker.eState != WorkerState::Up))
        return false;
    worker.eState = WorkerState::Lost;
    // Slots count from 0 and handles from 1: nFirstSlot 8 with 4 slots means handles 9 to 12.
    const int32_t nFirst = worker.nFirstSlot + 1;
    const int32_t nLast = worker.nFirstSlot + worker.nSlots;
    m_free.erase(std::remove_if(m_free.begin(), m_free.end(),
                                [&](int32_t nHandle) { return nHandle >= nFirst && nHandle <= nLast; }),
                 m_free.end());
    bool bLent = false;
    for (int32_t nHandle = nFirst; nHandle <= nLast; ++nHandle) {
        CSlot &slot = *m_slots[static_cast<size_t>(nHandle) - 1];
        if (!slot.bLent) continue;
        slot.bLost = true;
        bLent = true;
    }
    return bLent;
}

// Runs on the thread whose call failed, so it only marks and wakes. The kill, the reaping and the
// lost listener are left to the supervisor, which finds the state Lost on its next turn.
void CInstancePool::MarkLost(size_t nWorker, uint64_t nGeneration)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        MarkLostLocked(nWorker, nGeneration);
    }
    WakeSupervisor();
}

void CInstancePool::WakeSupervisor()
{
    const char c = 1;
    // A failed write to a full pipe does no harm: the pipe is readable then, which is all the wake
    // needs.
    if (m_wakeFds[1] >= 0) (void)!write(m_wakeFds[1], &c, 1);
}

// Shut first, so that a call waiting on a slot returns, then closed under its lock.
void CInstancePool::CloseSlots(CWorker &worker)
{
    for (int i = 0; i < worker.nSlots; ++i) {
        CSlot &slot = *m_slots[static_cast<size_t>(worker.nFirstSlot + i)];
        // Taken from the process record and not from slot.nFd, because reading that needs
        // callMutex, which a call blocked on this channel holds until the shutdown frees it.
        const int nFd = worker.process.slotFds.empty() ? -1 : worker.process.slotFds[static_cast<size_t>(i)];
        if (nFd >= 0) shutdown(nFd, SHUT_RDWR);
        std::lock_guard<std::mutex> lock(slot.callMutex);
        slot.nFd = -1;
    }
    // Closed only once every slot holds -1: a call could otherwise use a descriptor number that
    // the system has since given to something else.
    CloseWorkerChannels(worker.process);
}

void CInstancePool::Supervise()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Destroy sets the flag before it writes the wake byte, so a poll cut short by that
            // byte leads to a check that sees it.
            if (m_bStopping) return;
        }
        SuperviseOnce();
    }
}

// One turn in three steps: note the states and the nearest deadline under m_mutex, poll without
// it, then act on the noted states. A worker marked lost after they were noted is dealt with now
// if its channel also broke, otherwise on the next turn, which does not wait.
void CInstancePool::SuperviseOnce()
{
    // The wake pipe is entry 0, so the worker in owners[i] is entry i + 1. Workers without a
    // process are not polled, which is why owners is needed to map back.
    std::vector<pollfd> fds{{m_wakeFds[0], POLLIN, 0}};
    std::vector<size_t> owners;
    std::vector<WorkerState> states;
    int nWaitMs = kSuperviseTickMs;
    const auto before = Clock::now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_workers.size(); ++i) {
            const CWorker &worker = m_workers[i];
            states.push_back(worker.eState);
            if (worker.process.nPid > 0) {
                fds.push_back({worker.process.nControlFd, POLLIN, 0});
                owners.push_back(i);
            }
            if (worker.eState == WorkerState::Lost) nWaitMs = 0;
            if (worker.eState == WorkerState::Starting)
                nWaitMs = std::min(nWaitMs, RemainingMs(worker.readyBy, before));
            if (worker.eState == WorkerState::Down) nWaitMs = std::min(nWaitMs, RemainingMs(worker.restartAt, before));
        }
    }
    poll(fds.data(), fds.size(), nWaitMs);
    char drain[64];
    // The pipe does not block, so this ends when it is empty. Left undrained, it would make every
    // later poll return at once.
    while (read(m_wakeFds[0], drain, sizeof drain) > 0) {
    }
    std::vector<bool> readable(m_workers.size(), false);
    for (size_t i = 0; i < owners.size(); ++i) readable[owners[i]] = fds[i + 1].revents != 0;
    const auto now = Clock::now();
    for (size_t i = 0; i < m_workers.size(); ++i) {
        CWorker &worker = m_workers[i];
        std::string strError;
        if (states[i] == WorkerState::Lost) {
            OnWorkerEnded(i);
        } else if (states[i] == WorkerState::Starting && readable[i]) {
            // No wait is needed, as poll has just reported the channel readable; the end of a
            // worker also shows up that way and comes back as false.
            if (AwaitReady(i, 0, strError)) {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (worker.eState == WorkerState::Starting) WorkerUpLocked(worker);
            } else {
                LogLine("vexan-gateway: " + strError);
                OnWorkerEnded(i);
            }
        } else if (states[i] == WorkerState::Starting && now >= worker.readyBy) {
            LogLine("vexan-gateway: worker " + std::to_string(i + 1) + " did not start within " +
                    std::to_string(kReadyWaitMs) + " ms");
            OnWorkerEnded(i);
        } else if (states[i] == WorkerState::Up && readable[i] && !TakeFailedPlays(i)) {
            OnWorkerEnded(i);  // anything else it says unasked is its end
        } else if (states[i] == WorkerState::Down && now >= worker.restartAt) {
            if (!StartWorker(i, strError)) {
                LogLine("vexan-gateway: " + strError);
                std::lock_guard<std::mutex> lock(m_mutex);
                // The worker is still Down, so this sets the next attempt 10 s ahead; with the old
                // restartAt the spawn would be retried every turn without a pause.
                worker.restartAt = now + kMaxRestartDelay;
            }
        }
    }
}

// The listener is copied under m_mutex but called without it, so it may use pool methods that take
// that mutex.
void CInstancePool::RunLostListener()
{
    std::function<void()> onLost;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        onLost = m_onLost;
    }
    if (onLost) onLost();
}

// What a worker that is up says unasked: which slots' plays failed. False
// when it said anything else, or its channel ended: the worker's end.
bool CInstancePool::TakeFailedPlays(size_t nWorker)
{
    CWorker &worker = m_workers[nWorker];
    CRecvBuffer buffer;
    CWorkerMessage message;
    bool bAny = false;
    for (int n = 0; n < worker.nSlots; ++n) {  // each slot's play fails once before the gateway answers it
        const RecvStatus eStatus = ReceiveWorkerMessage(worker.process.nControlFd, 0, buffer, message);
        if (eStatus == RecvStatus::TimedOut) break;
        int32_t nSlot = -1;
        if (eStatus != RecvStatus::Ok || message.eType != WorkerMsg::PlayFailed || !DecodeInt32(message.body, nSlot) ||
            nSlot < 0 || nSlot >= worker.nSlots)
            return false;
        // The message counts slots within its worker: slot 2 of a worker whose nFirstSlot is 8 is
        // m_slots[10], handle 11.
        m_slots[static_cast<size_t>(worker.nFirstSlot + nSlot)]->bPlayEnded = true;
        bAny = true;
    }
    if (bAny) RunLostListener();
    return true;
}

// The worker has ended, or is to: its lent instances fail at once, it is
// reaped, and it starts again.
void CInstancePool::OnWorkerEnded(size_t nWorker)
{
    CWorker &worker = m_workers[nWorker];
    bool bHadLent = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Marked before the kill, so that new calls on lent handles return at once and no one is
        // lent a handle of this worker meanwhile.
        bHadLent = MarkLostLocked(nWorker, worker.nGeneration);
        // When a call reported the loss first, MarkLostLocked returns false here, and the slots'
        // own flags tell whether the listener has to run.
        for (int i = 0; i < worker.nSlots; ++i) bHadLent = bHadLent || m_slots[worker.nFirstSlot + i]->bLost;
    }
    if (bHadLent) RunLostListener();
    const pid_t nPid = worker.process.nPid;
    kill(nPid, SIGKILL);  // it may still run: a call found it stuck or out of step
    const std::string strHow = ReapWorker(nPid, 0);
    CloseSlots(worker);
    worker.process.nPid = -1;
    const auto now = Clock::now();
    std::chrono::milliseconds delay(0);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counts runs under 10 s in a row. The first such end restarts with no delay, the second
        // waits 200 ms, the third 400, the seventh 6400; the eighth would give 12800 and is cut to
        // 10000. The inner cap of 6 keeps the shift from overflowing as the count grows.
        worker.nQuickEnds = now - worker.startedAt >= kStableRun ? 0 : worker.nQuickEnds + 1;
        if (worker.nQuickEnds > 1)
            delay = std::min(kMaxRestartDelay, kFirstRestartDelay * (1 << std::min(worker.nQuickEnds - 2, 6)));
        worker.eState = WorkerState::Down;
        worker.restartAt = now + delay;
    }
    LogLine("vexan-gateway: worker " + std::to_string(nWorker + 1) + " (pid " + std::to_string(nPid) + ") " + strHow +
            (bHadLent ? "; its devices' work ended" : "") + "; starting it again in " + std::to_string(delay.count()) +
            " ms");
}

// Can run again, as it does when the destructor follows a failed Create: the thread is no longer
// joinable, the pids are -1 and the pipe ends closed. The slots themselves stay, so a late call
// finds nFd at -1 and gets kResultWorkerLost.
void CInstancePool::Destroy()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
        m_cv.notify_all();
    }
    WakeSupervisor();
    // Joined before any worker is told to stop, since the supervisor would take a stopping worker
    // for a failed one and start it again.
    if (m_supervisor.joinable()) m_supervisor.join();
    for (CWorker &worker : m_workers)
        if (worker.process.nPid > 0) SendWorkerMessage(worker.process.nControlFd, WorkerMsg::Stop, nullptr, 0);
    // One deadline for all: every worker has been told to stop already, so they wind down together
    // and share the 5 s. Once it has passed, the rest are reaped with a wait of 0.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStopGraceMs);
    for (size_t i = 0; i < m_workers.size(); ++i) {
        CWorker &worker = m_workers[i];
        if (worker.process.nPid <= 0) continue;
        const std::string strHow = ReapWorker(worker.process.nPid, RemainingMs(deadline, Clock::now()));
        LogLine("vexan-gateway: worker " + std::to_string(i + 1) + " stopped: " + strHow);
        CloseSlots(worker);
        worker.process.nPid = -1;
    }
    for (int &nFd : m_wakeFds) {
        if (nFd >= 0) close(nFd);
        nFd = -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free.clear();
}

// Waits in order of arrival for a free instance and returns its handle, or 0 when cancelled or
// stopping. bCancel runs with m_mutex held and must not call pool methods that take it; onWait
// runs without it, at most once.
int32_t CInstancePool::Acquire(const std::function<bool()> &bCancel, const std::function<void()> &onWait)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t nTicket = m_nNextTicket++;
    m_tickets.push_back(nTicket);
    bool bWaitTold = false;
    for (;;) {
        if (bCancel() || m_bStopping) {
            // Leaving the queue can put another ticket at the front, so the others are woken to
            // look again.
            m_tickets.erase(std::find(m_tickets.begin(), m_tickets.end(), nTicket));
            m_cv.notify_all();
            return 0;
        }
        if (!m_free.empty() && m_tickets.front() == nTicket) break;
        if (!bWaitTold) {
            // Told here, under the same look at the pool that found no instance:
            // a check before the call could see one that another device then takes.
            bWaitTold = true;
            lock.unlock();
            onWait();
            lock.lock();
            continue;
        }
        // The time limit has bCancel asked again at least about every 250 ms, even when nobody
        // calls Wake.
        m_cv.wait_for(lock, std::chrono::milliseconds(250));
    }
    m_tickets.pop_front();
    const int32_t nHandle = m_free.back();
    m_free.pop_back();
    SlotOf(nHandle)->bLent = true;
    // Several instances may be free, and the next ticket is now at the front; without this it
    // would sleep out its wait.
    m_cv.notify_all();
    return nHandle;
}

// To be called once for each handle Acquire gave: a second call while the worker is up would put
// the handle in the free list twice and lend it to two callers. A 0 is ignored.
void CInstancePool::Release(int32_t nHandle)
{
    CSlot *pSlot = SlotOf(nHandle);
    if (pSlot == nullptr) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    pSlot->bLent = false;
    pSlot->bLost = false;
    // A lost one comes back with its worker.
    if (m_workers[static_cast<size_t>(pSlot->nWorker)].eState == WorkerState::Up) m_free.push_back(nHandle);
    m_cv.notify_all();
}

void CInstancePool::Wake()
{
    // The lock keeps the wake from falling between a waiter's look at bCancel and its going to
    // sleep, where it would be missed.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cv.notify_all();
}

bool CInstancePool::Lost(int32_t nHandle) const
{
    const CSlot *pSlot = SlotOf(nHandle);
    return pSlot != nullptr && pSlot->bLost;
}

bool CInstancePool::PlayEnded(int32_t nHandle) const
{
    const CSlot *pSlot = SlotOf(nHandle);
    // Stays true until the next BeginPlay on the handle clears it; Release does not.
    return pSlot != nullptr && pSlot->bPlayEnded;
}

void CInstancePool::SetLostListener(std::function<void()> onLost)
{
    // An empty function turns the notice off, though a copy RunLostListener has already taken may
    // still run after this returns.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onLost = std::move(onLost);
}

// One request and its reply on the slot's channel. A channel that fails or
// stays silent past the library's time-out means the worker is gone or stuck.
int32_t CInstancePool::Call(int32_t nHandle, int nReplyMs, WorkerMsg eType, const uint8_t *pBody, size_t nBytes)
{
    CSlot *pSlot = SlotOf(nHandle);
    if (pSlot == nullptr) return SA_ERR_INVALID_ARG;
    // Held from request to reply, so that two threads on one handle cannot take each other's
    // answers.
    std::unique_lock<std::mutex> lock(pSlot->callMutex);
    if (pSlot->bLost || pSlot->nFd < 0) return kResultWorkerLost;
    CWorkerMessage &reply = pSlot->reply;
    RecvStatus eStatus = RecvStatus::Closed;
    if (SendWorkerMessage(pSlot->nFd, eType, pBody, nBytes))
        eStatus = ReceiveWorkerMessage(pSlot->nFd, nReplyMs, pSlot->buffer, reply);
    int32_t rc = 0;
    // An error code from the library is returned as it is and leaves the worker alone. A reply of
    // another type or one that does not decode means the channel is out of step, and is handled as
    // a failed channel.
    if (eStatus == RecvStatus::Ok && reply.eType == WorkerMsg::Result && DecodeInt32(reply.body, rc)) return rc;
    return ChannelFailed(nHandle, lock, eStatus, nReplyMs);
}

// The slot's channel failed, or stayed silent past nReplyMs: its worker is gone or stuck.
int32_t CInstancePool::ChannelFailed(int32_t nHandle, std::unique_lock<std::mutex> &lock, RecvStatus eStatus,
                                     int nReplyMs)
{
    const CSlot &slot = *SlotOf(nHandle);
    const size_t nWorker = static_cast<size_t>(slot.nWorker);
    // Read before the unlock: afterwards the supervisor may have put a new run's generation in the
    // slot, and the healthy new worker would be marked lost.
    const uint64_t nGeneration = slot.nGeneration;
    // Released before MarkLost takes m_mutex, and so that CloseSlots can get this lock.
    lock.unlock();
    if (eStatus == RecvStatus::TimedOut)
        LogLine("vexan-gateway: instance " + std::to_string(nHandle) + ": worker " + std::to_string(nWorker + 1) +
                " gave no answer within " + std::to_string(nReplyMs) + " ms");
    MarkLost(nWorker, nGeneration);
    return kResultWorkerLost;
}

int32_t CInstancePool::Connect(int32_t nHandle, const CDeviceConfig &device, uint32_t nTimeoutMs)
{
    CConnectRequest request{device.strHost, device.nPort, device.strUser, device.strPassword, nTimeoutMs};
    std::vector<uint8_t> body;
    const bool bEncoded = EncodeConnect(request, body);
    // Wipes this copy of the password, also when encoding failed. A plain memset on memory that is
    // not read again could be optimised away.
    explicit_bzero(request.strPassword.data(), request.strPassword.size());
    if (!bEncoded) return SA_ERR_INVALID_ARG;
    // A connect, the greeting and the login, each within the time-out.
    const int nReplyMs = 3 * static_cast<int>(std::max(nTimeoutMs, m_nTimeoutMs)) + kReplySlackMs;
    const int32_t rc = Call(nHandle, nReplyMs, WorkerMsg::Connect, body.data(), body.size());
    // The encoded request holds the password too.
    explicit_bzero(body.data(), body.size());
    return rc;
}

int32_t CInstancePool::Send(int32_t nHandle, const uint8_t *pData, size_t nBytes)
{
    // With a time-out of 3000 ms each piece may take 8000 ms. The first piece that fails ends the
    // loop, with the earlier ones already handed over; zero bytes send nothing and give SA_OK.
    const int nReplyMs = 2 * static_cast<int>(m_nTimeoutMs) + kReplySlackMs;
    // Pieces of whole frames, so that only the very last can be padded.
    for (size_t nOffset = 0; nOffset < nBytes; nOffset += kWorkerMaxPcmBytes) {
        const size_t nPiece = std::min(kWorkerMaxPcmBytes, nBytes - nOffset);
        const int32_t rc = Call(nHandle, nReplyMs, WorkerMsg::Send, pData + nOffset, nPiece);
        if (rc != SA_OK) return rc;
    }
    return SA_OK;
}

// Sends the whole play and returns without waiting; the worker's Played answer is left for EndPlay
// to read. Another request on this handle in between would read that answer as its own and count
// the worker as lost. Unlike Send, it does not split: more than kWorkerMaxPcmBytes is refused.
int32_t CInstancePool::BeginPlay(int32_t nHandle, const uint8_t *pPcm, size_t nBytes, size_t nFrameBytes,
                                 std::chrono::steady_clock::time_point firstAt,
                                 std::chrono::steady_clock::duration frame,
                                 std::chrono::steady_clock::time_point notBefore)
{
    CSlot *pSlot = SlotOf(nHandle);
    if (pSlot == nullptr || nBytes == 0 || nBytes > kWorkerMaxPcmBytes) return SA_ERR_INVALID_ARG;
    CPlayRequest request;
    // Times cross as nanoseconds on the steady clock, whose zero point is the same for all
    // processes of one running Linux system.
    request.nFirstAtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(firstAt.time_since_epoch()).count();
    request.nFrameNs = std::chrono::duration_cast<std::chrono::nanoseconds>(frame).count();
    request.nFrameBytes = static_cast<uint32_t>(nFrameBytes);
    request.nNotBeforeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(notBefore.time_since_epoch()).count();
    uint8_t head[kPlayHeaderBytes];
    EncodePlay(request, head);
    std::unique_lock<std::mutex> lock(pSlot->callMutex);
    if (pSlot->bLost || pSlot->nFd < 0) return kResultWorkerLost;
    // Cleared before the send, as the worker may report a failure right after it, and a later
    // clear would wipe that out.
    pSlot->bPlayEnded = false;
    if (SendWorkerMessage(pSlot->nFd, WorkerMsg::Play, head, sizeof head, pPcm, nBytes)) return SA_OK;
    return ChannelFailed(nHandle, lock, RecvStatus::Closed, 0);
}

// Collects the answer to BeginPlay, after asking the worker to stop if bCancel is set. The wait
// counts from this call: with a time-out of 3000 ms it is 8000 ms, so calling it without bCancel
// while 10 s of audio remain would time out and lose the worker.
CPlayedReply CInstancePool::EndPlay(int32_t nHandle, bool bCancel)
{
    CPlayedReply played;
    played.nResult = kResultWorkerLost;
    CSlot *pSlot = SlotOf(nHandle);
    if (pSlot == nullptr) return played;
    // The frame in hand may wait out the library's time-out.
    const int nReplyMs = 2 * static_cast<int>(m_nTimeoutMs) + kReplySlackMs;
    std::unique_lock<std::mutex> lock(pSlot->callMutex);
    if (pSlot->bLost || pSlot->nFd < 0) return played;
    RecvStatus eStatus = RecvStatus::Closed;
    if (!bCancel || SendWorkerMessage(pSlot->nFd, WorkerMsg::Cancel, nullptr, 0))
        eStatus = ReceiveWorkerMessage(pSlot->nFd, nReplyMs, pSlot->buffer, pSlot->reply);
    if (eStatus == RecvStatus::Ok && pSlot->reply.eType == WorkerMsg::Played && DecodePlayed(pSlot->reply.body, played))
        return played;
    // A decode that failed may have filled in some fields, so the reply starts afresh.
    played = CPlayedReply{};
    played.nResult = ChannelFailed(nHandle, lock, eStatus, nReplyMs);
    return played;
}

// The result is dropped, but a channel that fails here still marks the worker lost through Call.
void CInstancePool::Disconnect(int32_t nHandle)
{
    Call(nHandle, static_cast<int>(m_nTimeoutMs) + kReplySlackMs, WorkerMsg::Disconnect, nullptr, 0);
}

}  // namespace vsagw
