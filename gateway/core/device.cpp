#include "device.h"

#include <algorithm>

#include "VexanSendAudio.h"
#include "audioinput.h"
#include "log.h"
#include "resultcodes.h"

namespace vsagw {

namespace {

// The IMA ADPCM voice frame for 321 samples: header words and 82 payload words.
constexpr uint64_t kWireFrameBytes = 168;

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

bool CDevice::Stopping()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStop;
}

bool CDevice::QueueHasRoom()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size() < m_settings.nMaxQueue;
}

bool CDevice::Enqueue(const std::shared_ptr<CJob> &pJob, size_t nIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bStop) return false;
    if (m_pCurrent)
        m_queue.push_back({pJob, nIndex});
    else
        m_pCurrent.reset(new CQueued{pJob, nIndex});
    m_cv.notify_all();
    return true;
}

void CDevice::PromoteNextLocked()
{
    if (m_pCurrent || m_queue.empty()) return;
    m_pCurrent.reset(new CQueued(m_queue.front()));
    m_queue.pop_front();
}

size_t CDevice::StopAndClear(bool &bStopped)
{
    std::vector<CQueued> ended;
    size_t nCleared = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        nCleared = m_queue.size();
        ended.assign(m_queue.begin(), m_queue.end());
        m_queue.clear();
        bStopped = m_pCurrent != nullptr;
        if (m_pCurrent && m_bCurrentActive) {
            m_bStopCurrent = true;  // the worker ends it after the frame in hand
        } else if (m_pCurrent) {
            ended.push_back(*m_pCurrent);  // not started, or paused by a talk
            m_pCurrent.reset();
        }
        m_cv.notify_all();
    }
    for (const CQueued &queued : ended) queued.pJob->Finish(queued.nIndex, JobState::Stopped, SA_OK);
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

bool CDevice::HasWorkLocked() const
{
    return m_pCurrent || (m_pTalk && !m_bTalking);
}

void CDevice::SetState(DeviceState eState)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eState = eState;
}

void CDevice::RecordError(int32_t nCode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nLastError = nCode;
    m_nLastErrorTime = UnixNow();
    m_bFailed = true;
    ++m_totals.errors[nCode];
}

void CDevice::Run()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this] { return m_bStop || HasWorkLocked(); });
            if (m_bStop) break;
            m_bFailed = false;
        }
        ServeConnection();
    }
    EndAllWork();
}

// What is left when the gateway stops ends as stopped.
void CDevice::EndAllWork()
{
    std::vector<CQueued> ended;
    std::shared_ptr<CTalkLink> pTalk;
    size_t nTalkIndex = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pCurrent) ended.push_back(*m_pCurrent);
        ended.insert(ended.end(), m_queue.begin(), m_queue.end());
        m_pCurrent.reset();
        m_queue.clear();
        pTalk.swap(m_pTalk);
        nTalkIndex = m_nTalkIndex;
        m_eState = DeviceState::Idle;
    }
    for (const CQueued &queued : ended) queued.pJob->Finish(queued.nIndex, JobState::Stopped, SA_OK);
    if (pTalk) pTalk->Stopped(nTalkIndex);
}

void CDevice::EnterWaiting()
{
    std::shared_ptr<CJob> pJob;
    size_t nIndex = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eState = DeviceState::Waiting;
        if (m_pCurrent) {
            pJob = m_pCurrent->pJob;
            nIndex = m_pCurrent->nIndex;
        }
    }
    if (pJob) pJob->Arrive(nIndex);
}

void CDevice::ServeConnection()
{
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
    m_eState = m_bFailed ? DeviceState::Error : DeviceState::Idle;
}

bool CDevice::ConnectInstance(int32_t nHandle)
{
    const int32_t rc = m_pool.Connect(nHandle, m_config, m_settings.nTimeoutMs);
    if (rc == SA_OK) return true;
    RecordError(rc);
    LogLine("device " + m_config.strName + ": connect failed: " + ResultName(rc) + " (" + std::to_string(rc) + ")");
    FailFirstWork(rc);
    return false;
}

// The device could not be reached: the talk waiting for it and its current job fail.
void CDevice::FailFirstWork(int32_t nCode)
{
    std::shared_ptr<CTalkLink> pTalk;
    size_t nTalkIndex = 0;
    std::unique_ptr<CQueued> pFailed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pTalk && !m_bTalking) {
            pTalk.swap(m_pTalk);
            nTalkIndex = m_nTalkIndex;
        }
        pFailed.swap(m_pCurrent);
        PromoteNextLocked();
    }
    if (pTalk) pTalk->Failed(nTalkIndex, nCode);
    if (pFailed) pFailed->pJob->Finish(pFailed->nIndex, JobState::Failed, nCode);
}

void CDevice::ServeWork(int32_t nHandle)
{
    for (;;) {
        CQueued current;
        bool bTalk = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bStop) return;
            bTalk = m_pTalk && !m_bTalking;
            if (!bTalk) {
                if (!m_pCurrent) return;
                current = *m_pCurrent;
                m_bCurrentActive = true;
            }
        }
        const bool bConnected = bTalk ? RunTalk(nHandle) : PlayCurrent(nHandle, current) != PlayEnd::Lost;
        if (!bConnected) return;
    }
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
        if (eWait == SlotWait::Talk) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bCurrentActive = false;  // paused; resumes after the talk
            return PlayEnd::Paused;
        }
        if (eWait == SlotWait::Stop) {
            EndCurrent(JobState::Stopped, SA_OK);
            return PlayEnd::Stopped;
        }
        const size_t nOffset = static_cast<size_t>(nFrame) * vsatool::kFrameBytes;
        const size_t nBytes = std::min(vsatool::kFrameBytes, pcm.size() - nOffset);
        const int32_t rc = SendFrame(nHandle, pcm.data() + nOffset, nBytes);
        if (rc != SA_OK) {
            LogLine("device " + m_config.strName + ": sending failed: " + ResultName(rc));
            EndCurrent(JobState::Failed, rc);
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
    const CStartPoint start = job.Start(current.nIndex, m_settings.nGroupWaitMs, [this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bStop || m_bStopCurrent;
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
    m_cv.wait_until(lock, due, [this] { return m_bStop || m_bStopCurrent || (m_pTalk && !m_bTalking); });
    if (m_bStop || m_bStopCurrent) return SlotWait::Stop;
    if (m_pTalk && !m_bTalking) return SlotWait::Talk;
    return SlotWait::Go;
}

int32_t CDevice::SendFrame(int32_t nHandle, const uint8_t *pData, size_t nBytes)
{
    const int32_t rc = m_pool.Send(nHandle, pData, nBytes);
    if (rc != SA_OK) {
        RecordError(rc);
        return rc;
    }
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_playedUntil = std::max(m_playedUntil, now) + kFrameDuration;
    ++m_totals.nFrames;
    m_totals.nBytes += kWireFrameBytes;
    return rc;
}

void CDevice::EndCurrent(JobState eState, int32_t nCode)
{
    std::unique_ptr<CQueued> pEnded;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pEnded.swap(m_pCurrent);
        m_bCurrentActive = false;
        m_bStopCurrent = false;
        PromoteNextLocked();
    }
    if (!pEnded) return;
    LogLine("device " + m_config.strName + ": job " + pEnded->pJob->Id() + " " + JobStateName(eState) + " after " +
            std::to_string(pEnded->pJob->Frames(pEnded->nIndex)) + " frames");
    pEnded->pJob->Finish(pEnded->nIndex, eState, nCode);
}

bool CDevice::RunTalk(int32_t nHandle)
{
    std::shared_ptr<CTalkLink> pLink;
    size_t nIndex = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pLink = m_pTalk;
        nIndex = m_nTalkIndex;
        m_bTalking = true;
        m_eState = DeviceState::Talking;
        ++m_totals.nTalkSessions;
    }
    pLink->Ready(nIndex);
    const bool bConnected = ServeTalk(nHandle, *pLink, nIndex);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pTalk.reset();
    m_bTalking = false;
    return bConnected;
}

// Each chunk goes out as soon as it comes; false when the connection failed.
bool CDevice::ServeTalk(int32_t nHandle, CTalkLink &link, size_t nIndex)
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [&] { return m_bStop || link.HasWork(nIndex) || m_pool.Lost(nHandle); });
            if (m_bStop) {
                lock.unlock();
                link.Stopped(nIndex);
                return true;
            }
        }
        // Between chunks the worker's end shows only here; a send would find it too late.
        if (m_pool.Lost(nHandle)) {
            RecordError(kResultWorkerLost);
            LogLine("device " + m_config.strName + ": talk failed: " + ResultName(kResultWorkerLost));
            link.Failed(nIndex, kResultWorkerLost);
            return false;
        }
        CChunk chunk;
        bool bEnded = false;
        if (!link.Next(nIndex, chunk, bEnded)) {
            if (bEnded) return true;
            continue;
        }
        const int32_t rc = SendFrame(nHandle, chunk->data(), chunk->size());
        if (rc != SA_OK) {
            LogLine("device " + m_config.strName + ": talk failed: " + ResultName(rc));
            link.Failed(nIndex, rc);
            return false;
        }
        link.Sent(nIndex);
    }
}

nlohmann::json CDevice::ToJson()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    nlohmann::json lastError = nullptr;
    if (m_nLastError != 0) {
        lastError = {{"code", m_nLastError},
                     {"name", ResultName(m_nLastError)},
                     {"message", ResultMessage(m_nLastError)},
                     {"time", IsoTime(m_nLastErrorTime)}};
    }
    return {{"name", m_config.strName},
            {"host", m_config.strHost},
            {"port", m_config.nPort},
            {"groups", m_config.groups},
            {"state", DeviceStateName(m_eState)},
            {"job", m_pCurrent ? nlohmann::json(m_pCurrent->pJob->Id()) : nlohmann::json(nullptr)},
            {"queue", m_queue.size()},
            {"seconds_sent", FramesToSeconds(m_totals.nFrames)},
            {"frames_sent", m_totals.nFrames},
            {"last_error", lastError}};
}

CDeviceTotals CDevice::Totals()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CDeviceTotals totals = m_totals;
    totals.bPlaying = m_eState == DeviceState::Playing || m_eState == DeviceState::Talking;
    return totals;
}

}  // namespace vsagw
