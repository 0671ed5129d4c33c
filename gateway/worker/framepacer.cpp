#include "framepacer.h"

#include <algorithm>

#include "VexanSendAudio.h"

namespace vsagw {

CFramePacer::CFramePacer(int nSlots, SendFn send, EndedFn ended, Clock::duration stallAfter) :
    m_send(std::move(send)), m_ended(std::move(ended)), m_stallAfter(stallAfter), m_plays(static_cast<size_t>(nSlots))
{
    std::lock_guard<std::mutex> lock(m_mutex);
    StartSenderLocked();
    m_watchdog = std::thread([this] { Watch(); });
}

CFramePacer::~CFramePacer()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
    }
    m_sendCv.notify_all();
    m_watchCv.notify_all();
    m_watchdog.join();
    // A thread in a send finishes it first, bounded by the library's time-out.
    for (CSender &sender : m_senders) sender.thread.join();
}

void CFramePacer::Begin(int nSlot, const CPlayRequest &request, const uint8_t *pPcm, size_t nBytes)
{
    bool bWakeSender = false;
    bool bWakeWatchdog = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        CPlay &play = m_plays[static_cast<size_t>(nSlot)];
        play = CPlay{};
        play.bActive = true;
        play.request = request;
        play.pPcm = pPcm;
        play.nBytes = nBytes;
        play.reply.nResult = SA_OK;
        bWakeSender = DueLocked(play) < m_sharedWakes;
        bWakeWatchdog = m_bWatchIdle;
    }
    if (bWakeSender) m_sendCv.notify_all();
    if (bWakeWatchdog) m_watchCv.notify_all();
}

CPlayedReply CFramePacer::End(int nSlot)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    CPlay &play = m_plays[static_cast<size_t>(nSlot)];
    if (!play.bEnded) {
        play.bEnding = true;
        m_endCv.wait(lock, [&play] { return !play.bInSend; });
        play.bEnding = false;
        play.bEnded = true;
    }
    play.bActive = false;
    return play.reply;
}

int CFramePacer::ThreadsStarted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nNextId - 1;
}

bool CFramePacer::Serves(const CSender &sender, const CPlay &play) const
{
    if (!play.bActive || play.bEnded || play.bEnding) return false;
    return play.nOwner == sender.nId || (play.nOwner == 0 && sender.nId == m_nShared);
}

// The next frame's time: on the play's clock, and not before its start.
CFramePacer::Clock::time_point CFramePacer::DueLocked(const CPlay &play) const
{
    const auto at = [](int64_t nNs) {
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nNs)));
    };
    return std::max(at(play.request.nNotBeforeNs),
                    at(play.request.nFirstAtNs + play.request.nFrameNs * static_cast<int64_t>(play.reply.nSent)));
}

void CFramePacer::Send(CSender &sender)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bStopping) {
        bool bAny = false;
        Clock::time_point next = Clock::time_point::max();
        for (const CPlay &play : m_plays) {
            if (!Serves(sender, play)) continue;
            bAny = true;
            next = std::min(next, DueLocked(play));
        }
        const bool bShared = sender.nId == m_nShared;
        if (!bAny && !bShared) break;  // the stalled device's play is over
        if (!bAny || next > Clock::now()) {
            if (bShared) m_sharedWakes = next;
            if (bAny)
                m_sendCv.wait_until(lock, next);
            else
                m_sendCv.wait(lock);
            if (bShared) m_sharedWakes = Clock::time_point::min();  // awake: it looks at every play
        } else {
            SendDueLocked(sender, lock);
        }
    }
    sender.bFinished = true;
    m_watchCv.notify_all();
}

// One frame of each play that is due, in slot order, so that a group's first
// frames all go before anyone's second. False when the watchdog moved the
// other plays to a new thread meanwhile.
bool CFramePacer::SendDueLocked(CSender &sender, std::unique_lock<std::mutex> &lock)
{
    const bool bShared = sender.nId == m_nShared;
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < m_plays.size(); ++i) {
        if (!Serves(sender, m_plays[i]) || DueLocked(m_plays[i]) > now) continue;
        SendOneLocked(sender, static_cast<int>(i), lock);
        if (bShared && sender.nId != m_nShared) return false;
        if (m_bStopping) break;
    }
    return true;
}

void CFramePacer::SendOneLocked(CSender &sender, int nSlot, std::unique_lock<std::mutex> &lock)
{
    CPlay &play = m_plays[static_cast<size_t>(nSlot)];
    const size_t nOffset = static_cast<size_t>(play.reply.nSent) * play.request.nFrameBytes;
    const size_t nPiece = std::min<size_t>(play.request.nFrameBytes, play.nBytes - nOffset);
    const uint8_t *pFrame = play.pPcm + nOffset;
    play.bInSend = true;
    sender.nInSlot = nSlot;
    sender.since = Clock::now();
    lock.unlock();
    const int32_t rc = m_send(nSlot, pFrame, nPiece);
    const Clock::duration took = Clock::now() - sender.since;
    lock.lock();
    play.bInSend = false;
    sender.nInSlot = -1;
    play.reply.nResult = rc;
    bool bEnded = false;
    if (rc != SA_OK) {
        play.reply.nFailedSendMs =
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        bEnded = true;
    } else {
        ++play.reply.nSent;
        bEnded = static_cast<size_t>(play.reply.nSent) * play.request.nFrameBytes >= play.nBytes;
    }
    if (play.bEnding) {
        m_endCv.notify_all();  // End was waiting for this frame and takes it from here
        return;
    }
    if (!bEnded) return;
    play.bEnded = true;
    // Under the lock, so that the slot's End, which follows, sees that it was told.
    m_ended(nSlot);
}

// Wakes every stall time while anything plays: a sending thread found in one
// send that long keeps that device, and a new one takes the rest.
void CFramePacer::Watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bStopping) {
        JoinFinishedLocked();
        if (!AnyActiveLocked()) {
            m_bWatchIdle = true;
            m_watchCv.wait(lock);
            m_bWatchIdle = false;
            continue;
        }
        m_watchCv.wait_for(lock, m_stallAfter);
        const Clock::time_point now = Clock::now();
        for (CSender &sender : m_senders) {
            if (sender.nId != m_nShared || sender.nInSlot < 0 || now - sender.since < m_stallAfter) continue;
            m_plays[static_cast<size_t>(sender.nInSlot)].nOwner = sender.nId;
            StartSenderLocked();
            break;
        }
    }
}

void CFramePacer::StartSenderLocked()
{
    m_senders.emplace_back();
    CSender &sender = m_senders.back();
    sender.nId = m_nNextId++;
    m_nShared = sender.nId;
    m_sharedWakes = Clock::time_point::min();
    sender.thread = std::thread([this, &sender] { Send(sender); });
}

// A stalled device's thread ends with its play; its entry goes once it has.
void CFramePacer::JoinFinishedLocked()
{
    for (auto it = m_senders.begin(); it != m_senders.end();) {
        if (!it->bFinished) {
            ++it;
            continue;
        }
        it->thread.join();  // it takes the lock no more
        it = m_senders.erase(it);
    }
}

bool CFramePacer::AnyActiveLocked() const
{
    return std::any_of(m_plays.begin(), m_plays.end(), [](const CPlay &play) { return play.bActive && !play.bEnded; });
}

}  // namespace vsagw
