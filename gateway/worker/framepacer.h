// The worker's plays, sent by one thread for all its instances: it wakes at
// the next frame due on any of them and sends every frame due then, so that
// sixteen devices playing cost one wake-up per frame time rather than
// sixteen. A device whose send blocks (it stopped reading) must not hold up
// the others: a watchdog that sees the sending thread in one send for longer
// than the stall time leaves that thread to the blocked device alone and
// starts a new one for the rest.
#ifndef GATEWAY_WORKER_FRAMEPACER_H
#define GATEWAY_WORKER_FRAMEPACER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "workerchannel.h"

namespace vsagw {

class CFramePacer {
public:
    using Clock = std::chrono::steady_clock;
    // Sends one frame on an instance: the library's result.
    using SendFn = std::function<int32_t(int nSlot, const uint8_t *pData, size_t nBytes)>;
    // Tells a slot's thread that its play has ended on its own (all sent, or a send failed).
    using EndedFn = std::function<void(int nSlot)>;

    CFramePacer(int nSlots, SendFn send, EndedFn ended, Clock::duration stallAfter);
    ~CFramePacer();
    CFramePacer(const CFramePacer &) = delete;
    CFramePacer &operator=(const CFramePacer &) = delete;

    // The slot's frames go from now on, each at its time; pPcm stays valid
    // until End. One play per slot at a time.
    void Begin(int nSlot, const CPlayRequest &request, const uint8_t *pPcm, size_t nBytes);
    // Ends the slot's play after the frame in hand, if it has not ended, and
    // says how it went (SA_OK when all went or it was cut short).
    CPlayedReply End(int nSlot);
    // Sending threads started so far (the first, and one for each stall seen).
    int ThreadsStarted() const;

private:
    struct CPlay {
        bool bActive = false;
        bool bEnded = false;   // all sent, a send failed, or cut short
        bool bInSend = false;  // a sending thread is in the library for it
        bool bEnding = false;  // End waits for the frame in hand
        int nOwner = 0;        // 0: the shared sending thread; else the one it stalled
        CPlayRequest request;
        const uint8_t *pPcm = nullptr;
        size_t nBytes = 0;
        CPlayedReply reply;
    };
    struct CSender {
        int nId = 0;
        std::thread thread;
        int nInSlot = -1;  // the slot whose frame it is sending, -1: none
        Clock::time_point since;
        bool bFinished = false;
    };

    void Send(CSender &sender);
    bool Serves(const CSender &sender, const CPlay &play) const;
    Clock::time_point DueLocked(const CPlay &play) const;
    bool SendDueLocked(CSender &sender, std::unique_lock<std::mutex> &lock);
    void SendOneLocked(CSender &sender, int nSlot, std::unique_lock<std::mutex> &lock);
    void Watch();
    void StartSenderLocked();
    void JoinFinishedLocked();
    bool AnyActiveLocked() const;

    SendFn m_send;
    EndedFn m_ended;
    const Clock::duration m_stallAfter;
    mutable std::mutex m_mutex;
    std::condition_variable m_sendCv;   // senders: a new play, a cut, a stop
    std::condition_variable m_endCv;    // End: the frame in hand has gone
    std::condition_variable m_watchCv;  // the watchdog: a play began, a stop
    std::vector<CPlay> m_plays;
    std::list<CSender> m_senders;  // a list: each thread holds its own entry
    int m_nShared = 0;             // the id of the thread that serves every slot not stalled
    int m_nNextId = 1;
    bool m_bStopping = false;
    // What the shared thread and the watchdog wait for, so that a new play
    // wakes them only when it must (its first frame comes sooner, or the
    // watchdog sleeps with nothing to watch).
    Clock::time_point m_sharedWakes = Clock::time_point::max();
    bool m_bWatchIdle = false;
    std::thread m_watchdog;
};

}  // namespace vsagw

#endif  // GATEWAY_WORKER_FRAMEPACER_H
