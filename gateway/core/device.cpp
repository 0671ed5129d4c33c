#include "device.h"

#include <algorithm>

#include "VexanSendAudio.h"
#include "audioinput.h"
#include "log.h"
#include "netprobe.h"
#include "resultcodes.h"

namespace vsagw {

namespace {

// The IMA ADPCM voice frame for 321 samples: header words and 82 payload words.
constexpr uint64_t kWireFrameBytes = 168;

// A talk that has sent nothing for this long past what the device had to play
// gets silence frames, at playback pace, until it speaks again: a device drops
// a connection that goes long without a frame. Shorter gaps are a speaker's
// pauses and jitter, where a frame of silence would only add delay.
constexpr std::chrono::milliseconds kSilenceAfter(1000);

const std::vector<uint8_t> &SilenceFrame()
{
    static const std::vector<uint8_t> kSilence(vsatool::kFrameBytes, 0);
    return kSilence;
}

}  // namespace

const char *DeviceStateName(DeviceState eState)
{
    switch (eState) {
    case DeviceState::Idle:
        return "idle";
    case DeviceState::Waiting:
        return "waiting";
    case DeviceState::Connecting:
        return "connecting";
    case DeviceState::Playing:
        return "playing";
    case DeviceState::Talking:
        return "talking";
    case DeviceState::Error:
        return "error";
    case DeviceState::Unreachable:
        return "unreachable";
    }
    return "error";
}

CDevice::CDevice(CDeviceConfig config, CInstancePool &pool, const CWorkerSettings &settings) :
    m_config(std::move(config)), m_pool(pool), m_settings(settings)
{}

CDevice::~CDevice()
{
    RequestStop();
    Join();
}

void CDevice::Start()
{
    m_thread = std::thread([this] { Run(); });
}

void CDevice::RequestStop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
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
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cv.notify_all();
}

std::vector<std::string> CDevice::Groups()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config.groups;
}

// ---- reload ----
void CDevice::Reconfigure(const CDeviceConfig &config, const CWorkerSettings &settings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.groups = config.groups;
    m_settings.nMaxQueue = settings.nMaxQueue;
    m_pendingConfig = config;
    m_pendingSettings = settings;
    m_bPending = true;
    m_cv.notify_all();
}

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
// ---- end of reload ----

bool CDevice::Stopping()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStop;
}

bool CDevice::QueueHasRoom(JobPriority ePriority)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_work.Waiting(ePriority) < m_settings.nMaxQueue;
}

bool CDevice::Enqueue(const std::shared_ptr<CJob> &pJob, size_t nIndex, JobPriority ePriority)
{
    const CChangeNotice notice{*this};
    CQueued putOff;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStop) return false;
        m_work.Add({pJob, nIndex, ePriority});
        // A current job the worker is not playing (not started, or paused for a
        // talk) gives way at once; one it plays gives way after the frame in hand.
        if (!m_bCurrentActive && m_work.AlarmWaiting()) {
            putOff = m_work.Current();
            m_work.YieldToAlarm();
        }
        m_cv.notify_all();
    }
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
        nCleared = ended.size();
        bStopped = m_work.HasCurrent();
        if (bStopped && m_bCurrentActive)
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
    if (m_pTalk || m_bStop) return false;
    m_pTalk = pLink;
    m_nTalkIndex = nIndex;
    m_cv.notify_all();
    return true;
}

void CDevice::WithdrawTalk(const std::shared_ptr<CTalkLink> &pLink)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pTalk == pLink && !m_bTalking) m_pTalk.reset();
}

bool CDevice::EndTalk()
{
    std::shared_ptr<CTalkLink> pLink;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pLink = m_pTalk;
    }
    if (pLink) pLink->Terminate("stopped");
    return pLink != nullptr;
}

bool CDevice::HasWorkLocked() const
{
    return m_work.HasCurrent() || (m_pTalk && !m_bTalking) || m_bTalkPaused;
}

bool CDevice::AlarmCurrentLocked() const
{
    return m_work.HasCurrent() && m_work.Current().ePriority == JobPriority::Alarm;
}

// An alarm first, then the talk (a new one or one an alarm paused), then the current job.
CDevice::NextWork CDevice::NextWorkLocked() const
{
    if (AlarmCurrentLocked()) return NextWork::Play;
    if (m_bTalkPaused) return NextWork::ResumeTalk;
    if (m_pTalk && !m_bTalking) return NextWork::Talk;
    return m_work.HasCurrent() ? NextWork::Play : NextWork::None;
}

void CDevice::SetState(DeviceState eState)
{
    const CChangeNotice notice{*this};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eState = eState;
}

void CDevice::RecordError(int32_t nCode, FailReason eReason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nLastError = nCode;
    m_nLastErrorTime = UnixNow();
    m_eLastReason = eReason;
    m_bFailed = true;
    ++m_totals.errors[{nCode, eReason}];
}

void CDevice::FinishPart(const CQueued &part, JobState eState, int32_t nCode, FailReason eReason)
{
    if (!part.pJob->Finish(part.nIndex, eState, nCode, eReason)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_totals.jobs[eState];
}

bool CDevice::IdleLocked() const
{
    return m_eState == DeviceState::Idle || m_eState == DeviceState::Error || m_eState == DeviceState::Unreachable;
}

void CDevice::Run()
{
    // The first probe at once: a device that cannot be reached shows so before any job fails on it.
    Clock::time_point nextProbe = Clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const auto ready = [this] { return m_bStop || HasWorkLocked(); };
            if (m_settings.nProbeIntervalS == 0)
                m_cv.wait(lock, ready);
            else
                m_cv.wait_until(lock, nextProbe, ready);
            if (m_bStop) break;
            ApplyPendingLocked();  // before a probe or a connect: each takes the settings of its time
            if (!HasWorkLocked()) {
                lock.unlock();
                Probe();
                nextProbe = Clock::now() + std::chrono::seconds(m_settings.nProbeIntervalS);
                continue;
            }
            m_bFailed = false;
        }
        ServeConnection();
        nextProbe = Clock::now() + std::chrono::seconds(m_settings.nProbeIntervalS);
    }
    EndAllWork();
}

// A TCP connect to the audio port, no login: the device's state says whether it can be reached.
void CDevice::Probe()
{
    const CChangeNotice notice{*this};
    const vsatool::ReachResult probe = vsatool::ProbeTcp(m_config.strHost, static_cast<uint16_t>(m_config.nPort),
                                                         static_cast<int>(m_settings.nTimeoutMs), [this] {
                                                             std::lock_guard<std::mutex> lock(m_mutex);
                                                             return m_bStop || HasWorkLocked();
                                                         });
    const FailReason eReason = vsatool::ReasonOfReach(probe.reach);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bStop || HasWorkLocked() || !IdleLocked()) return;  // cut short: it says nothing
    const bool bWas = m_bUnreachable;
    m_bUnreachable = eReason != FailReason::None;
    if (m_bUnreachable && (!bWas || m_eUnreachable != eReason)) {
        m_eUnreachable = eReason;
        m_nUnreachableSince = UnixNow();
        LogLine("device " + m_config.strName + ": unreachable: " + ReasonName(eReason) + " (" + probe.strReason + ")");
    } else if (!m_bUnreachable && bWas) {
        LogLine("device " + m_config.strName + ": reachable again");
    }
    if (m_bUnreachable)
        m_eState = DeviceState::Unreachable;
    else if (m_eState == DeviceState::Unreachable)
        m_eState = DeviceState::Idle;
}

// What is left when the gateway stops ends as stopped.
void CDevice::EndAllWork()
{
    const CChangeNotice notice{*this};
    std::vector<CQueued> ended;
    std::shared_ptr<CTalkLink> pTalk;
    size_t nTalkIndex = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (m_work.HasCurrent()) ended.push_back(m_work.EndCurrent());
        pTalk.swap(m_pTalk);
        m_bTalking = m_bTalkPaused = false;
        nTalkIndex = m_nTalkIndex;
        m_eState = DeviceState::Idle;
    }
    for (const CQueued &queued : ended) FinishPart(queued, JobState::Stopped, SA_OK);
    if (pTalk) pTalk->Stopped(nTalkIndex);
}

void CDevice::EnterWaiting()
{
    const CChangeNotice notice{*this};
    std::shared_ptr<CJob> pJob;
    size_t nIndex = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eState = DeviceState::Waiting;
        if (m_work.HasCurrent()) {
            pJob = m_work.Current().pJob;
            nIndex = m_work.Current().nIndex;
        }
    }
    if (pJob) pJob->Arrive(nIndex);
}

void CDevice::ServeConnection()
{
    const CChangeNotice notice{*this};
    const int32_t nHandle = m_pool.Acquire(
        [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_bStop || !HasWorkLocked();
        },
        [this] { EnterWaiting(); });
    if (nHandle != 0) {
        SetState(DeviceState::Connecting);
        if (ConnectInstance(nHandle)) {
            ServeWork(nHandle);
            m_pool.Disconnect(nHandle);
        }
        m_pool.Release(nHandle);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eState = RestingStateLocked();
}

DeviceState CDevice::RestingStateLocked() const
{
    return m_bFailed ? DeviceState::Error : m_bUnreachable ? DeviceState::Unreachable : DeviceState::Idle;
}

bool CDevice::ConnectInstance(int32_t nHandle)
{
    const Clock::time_point start = Clock::now();
    const int32_t rc = m_pool.Connect(nHandle, m_config, m_settings.nTimeoutMs);
    if (rc == SA_OK) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bUnreachable = false;
        return true;
    }
    const FailReason eReason = DiagnoseConnect(rc, Clock::now() - start);
    RecordError(rc, eReason);
    const char *szReason = ReasonName(eReason);
    LogLine("device " + m_config.strName + ": connect failed: " + ResultName(rc) + " (" + std::to_string(rc) + ")" +
            (szReason ? std::string(", ") + szReason : std::string()));
    FailFirstWork(rc, eReason);
    return false;
}

// The library says only that the connect or the login failed; a TCP connect of
// our own tells a name that does not resolve, a closed port and silence from a
// device that took the connection and refused the login.
FailReason CDevice::DiagnoseConnect(int32_t nCode, Clock::duration took)
{
    if (nCode != SA_ERR_CONNECT_FAILED) return FailReason::None;
    return vsatool::DiagnoseConnect(m_config.strHost, static_cast<uint16_t>(m_config.nPort),
                                    static_cast<int>(m_settings.nTimeoutMs), took,
                                    [this] {
                                        std::lock_guard<std::mutex> lock(m_mutex);
                                        return m_bStop;
                                    })
        .eReason;
}

// The device could not be reached: the talk waiting for it and its current job fail.
void CDevice::FailFirstWork(int32_t nCode, FailReason eReason)
{
    std::shared_ptr<CTalkLink> pTalk;
    size_t nTalkIndex = 0;
    CQueued failed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pTalk && !m_bTalking) {
            pTalk.swap(m_pTalk);
            nTalkIndex = m_nTalkIndex;
        }
        if (m_work.HasCurrent()) failed = m_work.EndCurrent();
    }
    if (pTalk) pTalk->Failed(nTalkIndex, nCode);
    if (failed.pJob) FinishPart(failed, JobState::Failed, nCode, eReason);
}

void CDevice::ServeWork(int32_t nHandle)
{
    for (bool bConnected = true; bConnected;) {
        CQueued current;
        NextWork eNext = NextWork::None;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // New settings go on a new connection, once no talk waits paused on this one.
            if (m_bStop || (m_bPending && !m_bTalkPaused)) break;
            eNext = NextWorkLocked();
            if (eNext == NextWork::Play) {
                current = m_work.Current();
                m_bCurrentActive = true;
            }
        }
        if (eNext == NextWork::None) break;
        if (eNext == NextWork::Play)
            bConnected = PlayCurrent(nHandle, current) != PlayEnd::Lost;
        else
            bConnected = RunTalk(nHandle, eNext == NextWork::ResumeTalk);
    }
    EndPausedTalk();
}

// A talk paused for an alarm whose connection is gone, or the gateway stopping, ends here.
void CDevice::EndPausedTalk()
{
    std::shared_ptr<CTalkLink> pLink;
    size_t nIndex = 0;
    bool bStop = false;
    int32_t nCode = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bTalkPaused) return;
        pLink.swap(m_pTalk);
        nIndex = m_nTalkIndex;
        m_bTalking = m_bTalkPaused = false;
        bStop = m_bStop;
        nCode = m_nLastError;
    }
    if (bStop)
        pLink->Stopped(nIndex);
    else
        pLink->Failed(nIndex, nCode);
}

CDevice::PlayEnd CDevice::PlayCurrent(int32_t nHandle, const CQueued &current)
{
    CJob &job = *current.pJob;
    job.SetPlaying(current.nIndex);
    SetState(DeviceState::Playing);
    uint64_t nFrame = job.Started(current.nIndex) ? job.Position(current.nIndex) : StartPart(current);
    const std::shared_ptr<const std::vector<uint8_t>> pPcm = job.Pcm();
    const std::vector<uint8_t> &pcm = *pPcm;
    const uint64_t nFrames = pcm.empty() ? 0 : job.FrameCount();  // empty: the job ended meanwhile
    while (nFrame < nFrames) {
        const SlotWait eWait = WaitForFrameSlot();
        if (eWait == SlotWait::Talk || eWait == SlotWait::Alarm) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bCurrentActive = false;  // paused; resumes at this frame after the talk or the alarms
            if (eWait == SlotWait::Alarm) m_work.YieldToAlarm();
            return PlayEnd::Paused;
        }
        if (eWait == SlotWait::Stop) {
            EndCurrent(JobState::Stopped, SA_OK);
            return PlayEnd::Stopped;
        }
        const size_t nOffset = static_cast<size_t>(nFrame) * vsatool::kFrameBytes;
        const size_t nBytes = std::min(vsatool::kFrameBytes, pcm.size() - nOffset);
        FailReason eReason = FailReason::None;
        const int32_t rc = SendFrame(nHandle, pcm.data() + nOffset, nBytes, eReason);
        if (rc != SA_OK) {
            EndCurrent(JobState::Failed, rc, eReason);
            return PlayEnd::Lost;
        }
        job.FrameSent(current.nIndex);
        ++nFrame;
    }
    EndCurrent(JobState::Done, SA_OK);
    return PlayEnd::Done;
}

// Starts the device's part with its group and paces it on the group's clock;
// returns the first frame to send.
uint64_t CDevice::StartPart(const CQueued &current)
{
    CJob &job = *current.pJob;
    // An alarm does not wait for a group's start either: the part then plays whole after it.
    const CStartPoint start = job.Start(current.nIndex, m_settings.nGroupWaitMs, [this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bStop || m_bStopCurrent || m_work.AlarmWaiting();
    });
    if (start.nFrame > 0)
        LogLine("device " + m_config.strName + ": job " + job.Id() + " joined late, skipping " +
                std::to_string(start.nFrame) + " frames");
    const Clock::time_point firstPlays = start.playFrom + std::chrono::duration_cast<Clock::duration>(
                                                              static_cast<int64_t>(start.nFrame) * kFrameDuration);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_playedUntil = std::max(m_playedUntil, firstPlays);
    return start.nFrame;
}

// Waits until the next frame is due: no more than the lead ahead of playback.
CDevice::SlotWait CDevice::WaitForFrameSlot()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto due = m_playedUntil - std::chrono::milliseconds(m_settings.nLeadMs);
    m_cv.wait_until(lock, due, [this] { return InterruptionLocked() != SlotWait::Go; });
    return InterruptionLocked();
}

// What ends or pauses the current job before its next frame: a stop, an alarm
// that waits behind it, a talk (which waits for an alarm).
CDevice::SlotWait CDevice::InterruptionLocked() const
{
    if (m_bStop || m_bStopCurrent) return SlotWait::Stop;
    if (m_work.AlarmWaiting()) return SlotWait::Alarm;
    if (m_pTalk && !m_bTalking && !AlarmCurrentLocked()) return SlotWait::Talk;
    return SlotWait::Go;
}

// A send that fails at once found the connection closed; one that waited out
// the time-out found the device no longer reading.
int32_t CDevice::SendFrame(int32_t nHandle, const uint8_t *pData, size_t nBytes, FailReason &eReason, FrameKind eKind)
{
    const Clock::time_point start = Clock::now();
    const int32_t rc = m_pool.Send(nHandle, pData, nBytes);
    if (rc != SA_OK) {
        if (rc == SA_ERR_SEND_FAILED)
            eReason = vsatool::WaitedOut(Clock::now() - start, static_cast<int>(m_settings.nTimeoutMs))
                          ? FailReason::StoppedReading
                          : FailReason::Closed;
        RecordError(rc, eReason);
        const char *szReason = ReasonName(eReason);
        LogLine("device " + m_config.strName + ": sending failed: " + ResultName(rc) +
                (szReason ? std::string(", ") + szReason : std::string()));
        return rc;
    }
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_playedUntil = std::max(m_playedUntil, now) + kFrameDuration;
    if (eKind == FrameKind::Silence) {
        ++m_totals.nSilenceFrames;
        return rc;
    }
    m_audioPlayedUntil = m_playedUntil;
    ++m_totals.nFrames;
    m_totals.nBytes += kWireFrameBytes;
    return rc;
}

void CDevice::EndCurrent(JobState eState, int32_t nCode, FailReason eReason)
{
    const CChangeNotice notice{*this};
    CQueued ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_work.HasCurrent()) ended = m_work.EndCurrent();
        m_bCurrentActive = false;
        m_bStopCurrent = false;
        // With nothing more to do the device is at rest from now on, not once
        // its connection has closed: whoever sees the job end sees that too.
        if (ended.pJob && !HasWorkLocked()) m_eState = RestingStateLocked();
    }
    if (!ended.pJob) return;
    LogLine("device " + m_config.strName + ": job " + ended.pJob->Id() + " " + JobStateName(eState) + " after " +
            std::to_string(ended.pJob->Frames(ended.nIndex)) + " frames");
    FinishPart(ended, eState, nCode, eReason);
}

// A new talk, or one an alarm paused; false when the connection failed.
bool CDevice::RunTalk(int32_t nHandle, bool bResume)
{
    const CChangeNotice notice{*this};
    std::shared_ptr<CTalkLink> pLink;
    size_t nIndex = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pLink = m_pTalk;
        nIndex = m_nTalkIndex;
        m_bTalking = true;
        m_bTalkPaused = false;
        m_eState = DeviceState::Talking;
        if (!bResume) ++m_totals.nTalkSessions;
        // Silence only once the talk has been quiet for a while, not before its first words.
        m_audioPlayedUntil = std::max(m_audioPlayedUntil, Clock::now());
    }
    if (bResume)
        pLink->Resumed(nIndex);
    else
        pLink->Ready(nIndex);
    const TalkEnd eEnd = ServeTalk(nHandle, *pLink, nIndex);
    if (eEnd == TalkEnd::Paused) {
        LogLine("device " + m_config.strName + ": talk paused for an alarm");
        pLink->Paused(nIndex, "alarm");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bTalkPaused = true;
        return true;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pTalk.reset();
    m_bTalking = false;
    return eEnd != TalkEnd::Lost;
}

// Each chunk goes out as soon as it comes, and silence while none comes for a
// while; an alarm pauses the talk after the frame in hand.
CDevice::TalkEnd CDevice::ServeTalk(int32_t nHandle, CTalkLink &link, size_t nIndex)
{
    for (;;) {
        bool bSilence = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const Clock::time_point silenceDue = std::max(m_playedUntil, m_audioPlayedUntil + kSilenceAfter);
            bSilence = !m_cv.wait_until(lock, silenceDue, [&] {
                return m_bStop || AlarmCurrentLocked() || link.HasWork(nIndex) || m_pool.Lost(nHandle);
            });
            if (m_bStop) {
                lock.unlock();
                link.Stopped(nIndex);
                return TalkEnd::Ended;
            }
            if (AlarmCurrentLocked()) return TalkEnd::Paused;
        }
        // Between chunks the worker's end shows only here; a send would find it too late.
        if (m_pool.Lost(nHandle)) {
            RecordError(kResultWorkerLost);
            LogLine("device " + m_config.strName + ": talk failed: " + ResultName(kResultWorkerLost));
            link.Failed(nIndex, kResultWorkerLost);
            return TalkEnd::Lost;
        }
        CChunk chunk;
        bool bEnded = false;
        if (!bSilence && !link.Next(nIndex, chunk, bEnded)) {
            if (bEnded) return TalkEnd::Ended;
            continue;
        }
        const std::vector<uint8_t> &frame = bSilence ? SilenceFrame() : *chunk;
        FailReason eReason = FailReason::None;
        const int32_t rc =
            SendFrame(nHandle, frame.data(), frame.size(), eReason, bSilence ? FrameKind::Silence : FrameKind::Audio);
        if (rc != SA_OK) {
            link.Failed(nIndex, rc);
            return TalkEnd::Lost;
        }
        if (!bSilence) link.Sent(nIndex);
    }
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
    if (m_bUnreachable) unreachable = {{"reason", ReasonName(m_eUnreachable)}, {"since", IsoTime(m_nUnreachableSince)}};
    return {{"name", m_config.strName},
            {"host", m_config.strHost},
            {"port", m_config.nPort},
            {"groups", m_config.groups},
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
    totals.bPlaying = m_eState == DeviceState::Playing || m_eState == DeviceState::Talking;
    totals.bUnreachable = m_bUnreachable;
    return totals;
}

}  // namespace vsagw
