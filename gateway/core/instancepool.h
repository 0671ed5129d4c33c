// The library's instances, lent to one device at a time. They live in worker
// processes, up to 16 each (the library's limit per process), started with
// the gateway and ended with it; each instance is a slot with its own local
// channel, and a call on it is one request and one reply there. Every
// instance gets the same time-out, so a connect needs no lock against the
// other instances' sends.
//
// A worker that dies is seen at once: the calls on its slots return
// kResultWorkerLost until their devices give them back, and it is started
// again; the other workers' slots go on untouched.
#ifndef GATEWAY_INSTANCEPOOL_H
#define GATEWAY_INSTANCEPOOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "workerchannel.h"
#include "workerprocess.h"

namespace vsagw {

class CInstancePool {
public:
    CInstancePool() = default;
    ~CInstancePool();
    CInstancePool(const CInstancePool &) = delete;
    CInstancePool &operator=(const CInstancePool &) = delete;

    // Starts enough workers for nCount instances, each call's replies bounded
    // by nTimeoutMs (the library's time-out), before any other call.
    bool Create(int nCount, uint32_t nTimeoutMs, std::string &strError);
    // Stops the workers in order; every instance must have been given back.
    void Destroy();

    // Waits in arrival order for a free instance; 0 when bCancel() turned true.
    // onWait() runs once, outside the pool's lock, if the caller must wait.
    // Wake() makes waiters look at bCancel again.
    int32_t Acquire(const std::function<bool()> &bCancel, const std::function<void()> &onWait);
    void Release(int32_t nHandle);
    void Wake();

    // Sets the device's connection information and connects.
    int32_t Connect(int32_t nHandle, const CDeviceConfig &device, uint32_t nTimeoutMs);
    int32_t Send(int32_t nHandle, const uint8_t *pData, size_t nBytes);
    void Disconnect(int32_t nHandle);
    // A paced play: BeginPlay hands frames over (at most kWorkerMaxPcmBytes),
    // frame i to go at firstAt + i x frame and not before notBefore, and returns at once; EndPlay
    // (bCancel: cut short after the frame in hand) takes how they went. Until
    // EndPlay no other call is made on the instance.
    int32_t BeginPlay(int32_t nHandle, const uint8_t *pPcm, size_t nBytes, size_t nFrameBytes,
                      std::chrono::steady_clock::time_point firstAt, std::chrono::steady_clock::duration frame,
                      std::chrono::steady_clock::time_point notBefore = {});
    CPlayedReply EndPlay(int32_t nHandle, bool bCancel);

    // The instance's worker ended while it was lent: calls fail until Release.
    bool Lost(int32_t nHandle) const;
    // The play handed over last ended early on a failed send: EndPlay has its reply.
    bool PlayEnded(int32_t nHandle) const;
    // Runs (on the pool's own thread) when a worker with lent instances ends,
    // or a play ends early, so that devices waiting for something else look
    // at Lost() and PlayEnded().
    void SetLostListener(std::function<void()> onLost);

private:
    enum class WorkerState { Starting, Up, Lost, Down };
    struct CWorker {
        CWorkerProcess process;  // the pool's thread's alone once started
        WorkerState eState = WorkerState::Down;
        uint64_t nGeneration = 0;  // a new one each start
        int nFirstSlot = 0;
        int nSlots = 0;
        std::chrono::steady_clock::time_point restartAt;
        std::chrono::steady_clock::time_point readyBy;
        std::chrono::steady_clock::time_point startedAt;
        int nQuickEnds = 0;  // ends soon after a start, in a row: they space the restarts
    };
    struct CSlot {
        int nWorker = 0;
        std::mutex callMutex;  // one call at a time; guards nFd and nGeneration
        int nFd = -1;
        uint64_t nGeneration = 0;
        CRecvBuffer buffer;
        CWorkerMessage reply;
        bool bLent = false;  // under m_mutex
        std::atomic<bool> bLost{false};
        std::atomic<bool> bPlayEnded{false};
    };

    bool StartWorker(size_t nWorker, std::string &strError);
    bool AwaitReady(size_t nWorker, int nWaitMs, std::string &strError);
    void WorkerUpLocked(CWorker &worker);
    bool MarkLostLocked(size_t nWorker, uint64_t nGeneration);
    void MarkLost(size_t nWorker, uint64_t nGeneration);
    void CloseSlots(CWorker &worker);
    void Supervise();
    void SuperviseOnce();
    void OnWorkerEnded(size_t nWorker);
    bool TakeFailedPlays(size_t nWorker);
    void RunLostListener();
    void WakeSupervisor();
    int32_t Call(int32_t nHandle, int nReplyMs, WorkerMsg eType, const uint8_t *pBody, size_t nBytes);
    int32_t ChannelFailed(int32_t nHandle, std::unique_lock<std::mutex> &lock, RecvStatus eStatus, int nReplyMs);
    CSlot *SlotOf(int32_t nHandle) const;

    std::string m_strProgram;
    uint32_t m_nTimeoutMs = 5000;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int32_t> m_free;
    std::deque<uint64_t> m_tickets;  // waiters, first come first served
    uint64_t m_nNextTicket = 0;
    std::vector<CWorker> m_workers;
    std::vector<std::unique_ptr<CSlot>> m_slots;  // handle h is m_slots[h - 1]
    std::function<void()> m_onLost;               // under m_mutex
    std::thread m_supervisor;
    int m_wakeFds[2] = {-1, -1};
    bool m_bStopping = false;
};

}  // namespace vsagw

#endif  // GATEWAY_INSTANCEPOOL_H
