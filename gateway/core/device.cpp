/*
 * Holds what other threads ask of a device and the helpers its worker thread uses: queueing and
 * stopping jobs, claiming a talk, taking new settings and volume, choosing the next work, sending
 * frames and counting them. Callers change shared state under m_mutex and notify m_cv; the worker
 * created by Start asks NextWorkLocked what comes next and accounts for its audio through
 * SendFrame or FramesSent. Change listeners, sends and the ending of job parts run with m_mutex
 * let go, because they may come back into the device and the mutex is not recursive.
 */
#include "device.h"

#include <algorithm>

#include "VexanSendAudio.h"
#include "audioinput.h"
#include "deviceparts.h"
#include "log.h"
#include "netprobe.h"
#include "resultcodes.h"

namespace vsagw {

namespace {

// The IMA ADPCM voice frame for 321 samples: header words and 82 payload words.
constexpr uint64_t kWireFrameBytes = 168;

}  // namespace

// m_volume reads m_config, not the moved-from parameter, which works because m_config is declared
// before it. The pool is held by reference and must outlive the device.
CDevice::CDevice(CDeviceConfig config, CInstancePool &pool, const CWorkerSettings &settings) :
    m_config(std::move(config)), m_pool(pool), m_settings(settings), m_volume(m_config.nVolume)
{}

CDevice::~CDevice()
{
    RequestStop();
    Join();
}

void CDevice::Start()
{
    // Start must not run again before Join: assigning to a std::thread that is still joinable ends
    // the process.
    m_thread = std::thread([this] { CDeviceWorker(*this).Run(); });
}

void CDevice::RequestStop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        FireLocked(DeviceEvent::Stop);
        m_cv.notify_all();
    }
    m_pool.Wake();
}

void CDevice::Join()
{
    if (m_thread.joinable()) m_thread.join();
}

void CDevice::Wake()
{
    // A waiter holds this lock between testing its condition and going to sleep, so a notify made
    // under it cannot fall into that gap and be lost.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cv.notify_all();
}

std::vector<std::string> CDevice::Groups()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config.groups;
}

void CDevice::Reconfigure(const CDeviceConfig &config, const CWorkerSettings &settings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.groups = config.groups;
    m_settings.nMaxQueue = settings.nMaxQueue;
    // Host, port, login and the other settings are only parked here, since the worker reads them
    // without the lock. A second reload before they are applied replaces the first.
    m_pendingConfig = config;
    m_pendingSettings = settings;
    m_bPending = true;
    m_cv.notify_all();
}

// Must run on the worker's own thread with m_mutex held, as it replaces strings the worker reads
// unlocked. The configured volume is not copied, so one set at run time survives a reload.
void CDevice::ApplyPendingLocked()
{
    if (!m_bPending) return;
    m_config.strHost = m_pendingConfig.strHost;
    m_config.nPort = m_pendingConfig.nPort;
    m_config.strUser = m_pendingConfig.strUser;
    m_config.strPassword = m_pendingConfig.strPassword;
    m_settings = m_pendingSettings;
    m_bPending = false;
}

void CDevice::SetVolume(const CVolume &volume)
{
    m_volume.Set(volume);
    VolumeChanged();
}

void CDevice::VolumeChanged()
{
    // Frames handed over at the old volume are cut short; taking the lock
    // orders the change before a waiter's next look at it.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
    }
    m_cv.notify_all();
    NotifyChanged();
}

CVolume CDevice::PlayVolume(const CVolumeCell *pGroup) const
{
    const CVolume own = m_volume.Get();
    return pGroup ? CombinedVolume(own, pGroup->Get()) : own;
}

size_t CDevice::AddChangeListener(ChangeFn fn)
{
    auto pListener = std::make_shared<CListener>();
    pListener->fn = std::move(fn);
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    const size_t nId = m_nNextListener++;
    m_listeners.emplace_back(nId, std::move(pListener));
    return nId;
}

void CDevice::RemoveChangeListener(size_t nId)
{
    std::shared_ptr<CListener> pListener;
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        const auto it = std::find_if(m_listeners.begin(), m_listeners.end(),
                                     [nId](const auto &listener) { return listener.first == nId; });
        if (it == m_listeners.end()) return;
        pListener = it->second;
        m_listeners.erase(it);
    }
    // m_listenerMutex is already let go here: a listener in progress may itself add or remove
    // listeners, and would deadlock against a remover holding both locks.
    std::lock_guard<std::recursive_mutex> lock(pListener->mutex);  // a call in progress ends first
    // NotifyChanged may have copied this listener before the erase; the flag makes it skip the
    // call once it gets the mutex.
    pListener->bRemoved = true;
}

void CDevice::NotifyChanged()
{
    // The shared pointers are copied so that no call runs under m_listenerMutex and a listener
    // removed meanwhile stays alive. One added during the round is first called in the next.
    std::vector<std::shared_ptr<CListener>> listeners;
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        for (const auto &listener : m_listeners) listeners.push_back(listener.second);
    }
    for (const auto &pListener : listeners) {
        std::lock_guard<std::recursive_mutex> lock(pListener->mutex);
        if (!pListener->bRemoved) pListener->fn(*this);
    }
}

bool CDevice::Stopping()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return StoppingLocked();
}

bool CDevice::QueueHasRoom(JobPriority ePriority)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Enqueue does not test the limit itself, so a caller has to ask here first.
    return m_work.Waiting(ePriority) < m_settings.nMaxQueue;
}

bool CDevice::Enqueue(const std::shared_ptr<CJob> &pJob, size_t nIndex, JobPriority ePriority)
{
    const CChangeNotice notice{*this};
    CQueued putOff;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (StoppingLocked()) return false;
        m_work.Add({pJob, nIndex, ePriority});
        // A current job the worker is not playing (not started, or paused for a
        // talk) gives way at once; one it plays gives way after the frame in hand.
        if (!m_work.InHand() && m_work.AlarmWaiting()) {
            putOff = m_work.Current();
            m_work.YieldToAlarm();
        }
        m_cv.notify_all();
    }
    // Done after the lock is let go. Only a part that has not started is deferred; one paused for
    // a talk has started and is left as it is.
    if (putOff.pJob && !putOff.pJob->Started(putOff.nIndex)) putOff.pJob->Defer(putOff.nIndex);
    return true;
}

size_t CDevice::StopAndClear(bool &bStopped)
{
    const CChangeNotice notice{*this};
    std::vector<CQueued> ended;
    size_t nCleared = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ended = m_work.TakeWaiting();  // with any job an alarm interrupted
        // Counted before the current job may join the list: with three parts waiting and a paused
        // current one, four are finished below, but 3 is returned and bStopped is true.
        nCleared = ended.size();
        bStopped = m_work.HasCurrent();
        if (bStopped && m_work.InHand())
            m_bStopCurrent = true;  // the worker ends it after the frame in hand
        else if (bStopped)
            ended.push_back(m_work.EndCurrent());  // not started, or paused by a talk
        m_cv.notify_all();
    }
    for (const CQueued &queued : ended) FinishPart(queued, JobState::Stopped, SA_OK);
    m_pool.Wake();
    return nCleared;
}

bool CDevice::BeginTalk(const std::shared_ptr<CTalkLink> &pLink, size_t nIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pTalk || StoppingLocked()) return false;
    m_pTalk = pLink;
    m_nTalkIndex = nIndex;
    m_cv.notify_all();
    return true;
}

void CDevice::WithdrawTalk(const std::shared_ptr<CTalkLink> &pLink)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The pointer comparison keeps a late withdrawal from dropping another talk's claim. Once the
    // worker has taken the talk up, this does nothing.
    if (m_pTalk == pLink && !TalkTakenUp(m_eState)) m_pTalk.reset();
}

bool CDevice::EndTalk()
{
    std::shared_ptr<CTalkLink> pLink;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pLink = m_pTalk;
    }
    // Terminate is called on a copy of the link, outside the lock. The claim in m_pTalk is not
    // cleared here.
    if (pLink) pLink->Terminate("stopped");
    return pLink != nullptr;
}

bool CDevice::HasWorkLocked() const
{
    // True exactly when NextWorkLocked returns something other than None; change the two together.
    // A talk already being served does not count.
    return m_work.HasCurrent() || (m_pTalk && !TalkTakenUp(m_eState)) || TalkPausedFor(m_eState);
}

bool CDevice::AlarmCurrentLocked() const
{
    return m_work.HasCurrent() && m_work.Current().ePriority == JobPriority::Alarm;
}

// An alarm first, then the talk (a new one or one an alarm paused), then the current job.
CDevice::NextWork CDevice::NextWorkLocked() const
{
    if (AlarmCurrentLocked()) return NextWork::Play;
    if (TalkPausedFor(m_eState)) return NextWork::ResumeTalk;
    if (m_pTalk && !TalkTakenUp(m_eState)) return NextWork::Talk;
    return m_work.HasCurrent() ? NextWork::Play : NextWork::None;
}

void CDevice::Fire(DeviceEvent eEvent)
{
    const CChangeNotice notice{*this};
    std::lock_guard<std::mutex> lock(m_mutex);
    FireLocked(eEvent);
}

void CDevice::FireLocked(DeviceEvent eEvent)
{
    // Neither notifies listeners nor wakes waiters: a caller that holds the lock sees to both
    // itself.
    m_eState = NextDeviceState(m_eState, eEvent);
}

void CDevice::RecordError(int32_t nCode, FailReason eReason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nLastError = nCode;
    m_nLastErrorTime = UnixNow();
    m_eLastReason = eReason;
    ++m_totals.errors[{nCode, eReason}];
}

void CDevice::FinishPart(const CQueued &part, JobState eState, int32_t nCode, FailReason eReason)
{
    // A part whose Finish returns false is not counted, which keeps the totals to ends the job
    // accepted.
    if (!part.pJob->Finish(part.nIndex, eState, nCode, eReason)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_totals.jobs[eState];
}

// A send that fails at once found the connection closed; one that waited out
// the time-out found the device no longer reading.
int32_t CDevice::SendFrame(int32_t nHandle, const uint8_t *pData, size_t nBytes, FailReason &eReason, FrameKind eKind,
                           const CVolume &volume)
{
    // Plays and talks cut their audio into voice frames: one fits on the stack.
    uint8_t scaled[vsatool::kFrameBytes];
    std::vector<uint8_t> larger;
    if (eKind == FrameKind::Audio) {
        uint8_t *pOut = scaled;
        if (nBytes > sizeof scaled) {
            larger.resize(nBytes);
            pOut = larger.data();
        }
        ApplyVolume(pData, nBytes, volume, pOut);
        pData = pOut;
    }
    const Clock::time_point start = Clock::now();
    const int32_t rc = m_pool.Send(nHandle, pData, nBytes);
    if (rc != SA_OK) {
        eReason = SendFailed(rc, Clock::now() - start);
        return rc;
    }
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    // If the device still has three frames to play, the end moves to four ahead; if it ran dry a
    // second ago, it is one frame from now, so idle time never counts as played.
    m_playedUntil = std::max(m_playedUntil, now) + kFrameDuration;
    if (eKind == FrameKind::Silence) {
        ++m_totals.nSilenceFrames;
        return rc;
    }
    // Silence has returned above, so this mark stays at the end of the last audio frame, while
    // m_playedUntil also covers silence sent after it.
    m_audioPlayedUntil = m_playedUntil;
    ++m_totals.nFrames;
    m_totals.nBytes += kWireFrameBytes;
    return rc;
}

FailReason CDevice::SendFailed(int32_t nCode, Clock::duration took)
{
    FailReason eReason = FailReason::None;
    // The time-out is read without the lock, so this belongs on the worker's thread. Other result
    // codes keep the reason None.
    if (nCode == SA_ERR_SEND_FAILED)
        eReason = vsatool::WaitedOut(took, static_cast<int>(m_settings.nTimeoutMs)) ? FailReason::StoppedReading
                                                                                    : FailReason::Closed;
    RecordError(nCode, eReason);
    const char *szReason = ReasonName(eReason);
    LogLine("device " + m_config.strName + ": sending failed: " + ResultName(nCode) +
            (szReason ? std::string(", ") + szReason : std::string()));
    return eReason;
}

// Each frame pushes the end of playback one frame further, from the play's
// start at the earliest (a gap of nothing sent played nothing).
void CDevice::FramesSent(uint32_t nFrames, Clock::time_point from)
{
    // Without this return, the max below would move both marks up to from although nothing was
    // sent.
    if (nFrames == 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // With 16 frames and an end already past, playback ends 16 frames after from; with two frames
    // still unplayed at from, it ends 18 after. The byte total grows by 16 * 168 = 2688.
    m_playedUntil = std::max(m_playedUntil, from) + nFrames * kFrameDuration;
    m_audioPlayedUntil = m_playedUntil;
    m_totals.nFrames += nFrames;
    m_totals.nBytes += nFrames * kWireFrameBytes;
}

nlohmann::json CDevice::ToJson()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    nlohmann::json lastError = nullptr;
    if (m_nLastError != 0) {
        const char *szReason = ReasonName(m_eLastReason);
        lastError = {{"code", m_nLastError},
                     {"name", ResultName(m_nLastError)},
                     {"message", ResultMessage(m_nLastError)},
                     {"reason", szReason ? nlohmann::json(szReason) : nlohmann::json(nullptr)},
                     {"time", IsoTime(m_nLastErrorTime)}};
    }
    nlohmann::json unreachable = nullptr;
    // ReasonName is used without a null check here, unlike above: Probe sets m_bUnreachable only
    // together with a reason other than None.
    if (m_bUnreachable) unreachable = {{"reason", ReasonName(m_eUnreachable)}, {"since", IsoTime(m_nUnreachableSince)}};
    const CVolume volume = m_volume.Get();
    return {{"name", m_config.strName},
            {"host", m_config.strHost},
            {"port", m_config.nPort},
            {"groups", m_config.groups},
            {"volume", volume.nVolume},
            {"muted", volume.bMuted},
            {"state", DeviceStateName(m_eState)},
            {"job", m_work.HasCurrent() ? nlohmann::json(m_work.Current().pJob->Id()) : nlohmann::json(nullptr)},
            {"queue", m_work.Waiting()},
            {"seconds_sent", FramesToSeconds(m_totals.nFrames)},
            {"frames_sent", m_totals.nFrames},
            {"silence_frames_sent", m_totals.nSilenceFrames},
            {"last_error", lastError},
            {"unreachable", unreachable}};
}

CDeviceTotals CDevice::Totals()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CDeviceTotals totals = m_totals;
    // Compares the same names ToJson shows, so renaming a state in DeviceStateName must be
    // followed here. Both flags are filled in on the copy, not in m_totals.
    const std::string strShown = DeviceStateName(m_eState);
    totals.bPlaying = strShown == "playing" || strShown == "talking";
    totals.bUnreachable = m_bUnreachable;
    return totals;
}

}  // namespace vsagw
