#include "deviceparts.h"

#include <algorithm>

#include "VexanSendAudio.h"
#include "audioinput.h"
#include "log.h"
#include "resultcodes.h"

namespace vsagw {

void CDeviceWorker::Run()
{
    // The first probe at once: a device that cannot be reached shows so before any job fails on it.
    CDevice::Clock::time_point nextProbe = CDevice::Clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_device.m_mutex);
            const auto ready = [this] { return m_device.StoppingLocked() || m_device.HasWorkLocked(); };
            if (m_device.m_settings.nProbeIntervalS == 0)
                m_device.m_cv.wait(lock, ready);
            else
                m_device.m_cv.wait_until(lock, nextProbe, ready);
            if (m_device.StoppingLocked()) break;
            m_device.ApplyPendingLocked();  // before a probe or a connect: each takes the settings of its time
            if (!m_device.HasWorkLocked()) {
                lock.unlock();
                m_probe.Probe();
                nextProbe = CDevice::Clock::now() + std::chrono::seconds(m_device.m_settings.nProbeIntervalS);
                continue;
            }
        }
        ServeConnection();
        nextProbe = CDevice::Clock::now() + std::chrono::seconds(m_device.m_settings.nProbeIntervalS);
    }
    EndAllWork();
}

// What is left when the gateway stops ends as stopped.
void CDeviceWorker::EndAllWork()
{
    const CDevice::CChangeNotice notice{m_device};
    std::vector<CDevice::CQueued> ended;
    std::shared_ptr<CTalkLink> pTalk;
    size_t nTalkIndex = 0;
    {
        std::lock_guard<std::mutex> lock(m_device.m_mutex);
        while (m_device.m_work.HasCurrent()) ended.push_back(m_device.m_work.EndCurrent());
        pTalk.swap(m_device.m_pTalk);
        nTalkIndex = m_device.m_nTalkIndex;
    }
    for (const CDevice::CQueued &queued : ended) m_device.FinishPart(queued, JobState::Stopped, SA_OK);
    if (pTalk) pTalk->Stopped(nTalkIndex);
}

void CDeviceWorker::EnterWaiting()
{
    const CDevice::CChangeNotice notice{m_device};
    std::shared_ptr<CJob> pJob;
    size_t nIndex = 0;
    {
        std::lock_guard<std::mutex> lock(m_device.m_mutex);
        m_device.FireLocked(DeviceEvent::Wait);
        if (m_device.m_work.HasCurrent()) {
            pJob = m_device.m_work.Current().pJob;
            nIndex = m_device.m_work.Current().nIndex;
        }
    }
    if (pJob) pJob->Arrive(nIndex);
}

void CDeviceWorker::ServeConnection()
{
    const CDevice::CChangeNotice notice{m_device};
    const int32_t nHandle = m_device.m_pool.Acquire(
        [this] {
            std::lock_guard<std::mutex> lock(m_device.m_mutex);
            return m_device.StoppingLocked() || !m_device.HasWorkLocked();
        },
        [this] { EnterWaiting(); });
    if (nHandle == 0) {
        std::lock_guard<std::mutex> lock(m_device.m_mutex);
        m_device.FireLocked(DeviceEvent::Withdraw);
        if (m_device.m_bUnreachable)
            m_device.FireLocked(DeviceEvent::ProbeFailed);  // what the last probe found still holds
        return;
    }
    m_device.Fire(DeviceEvent::Connect);
    if (ConnectInstance(nHandle)) {
        ServeWork(nHandle);
        m_device.m_pool.Disconnect(nHandle);
    }
    m_device.m_pool.Release(nHandle);
    std::lock_guard<std::mutex> lock(m_device.m_mutex);
    m_device.FireLocked(DeviceEvent::Close);
}

bool CDeviceWorker::ConnectInstance(int32_t nHandle)
{
    const CDevice::Clock::time_point start = CDevice::Clock::now();
    const int32_t rc = m_device.m_pool.Connect(nHandle, m_device.m_config, m_device.m_settings.nTimeoutMs);
    if (rc == SA_OK) {
        std::lock_guard<std::mutex> lock(m_device.m_mutex);
        m_device.m_bUnreachable = false;
        return true;
    }
    const FailReason eReason = m_probe.DiagnoseConnect(rc, CDevice::Clock::now() - start);
    m_device.RecordError(rc, eReason);
    const char *szReason = ReasonName(eReason);
    LogLine("device " + m_device.m_config.strName + ": connect failed: " + ResultName(rc) + " (" + std::to_string(rc) +
            ")" + (szReason ? std::string(", ") + szReason : std::string()));
    // The state first: a client told of the failed job then finds the device in error.
    m_device.Fire(DeviceEvent::ConnectFailed);
    FailFirstWork(rc, eReason);
    return false;
}

// The device could not be reached: the talk waiting for it and its current job fail.
void CDeviceWorker::FailFirstWork(int32_t nCode, FailReason eReason)
{
    std::shared_ptr<CTalkLink> pTalk;
    size_t nTalkIndex = 0;
    CDevice::CQueued failed;
    {
        std::lock_guard<std::mutex> lock(m_device.m_mutex);
        if (m_device.m_pTalk && !TalkTakenUp(m_device.m_eState)) {
            pTalk.swap(m_device.m_pTalk);
            nTalkIndex = m_device.m_nTalkIndex;
        }
        if (m_device.m_work.HasCurrent()) failed = m_device.m_work.EndCurrent();
    }
    if (pTalk) pTalk->Failed(nTalkIndex, nCode);
    if (failed.pJob) m_device.FinishPart(failed, JobState::Failed, nCode, eReason);
}

void CDeviceWorker::ServeWork(int32_t nHandle)
{
    for (bool bConnected = true; bConnected;) {
        CDevice::CQueued current;
        CDevice::NextWork eNext = CDevice::NextWork::None;
        {
            std::lock_guard<std::mutex> lock(m_device.m_mutex);
            // New settings go on a new connection, once no talk waits paused on this one.
            if (m_device.StoppingLocked() || (m_device.m_bPending && !TalkPausedFor(m_device.m_eState))) break;
            eNext = m_device.NextWorkLocked();
            if (eNext == CDevice::NextWork::Play) {
                current = m_device.m_work.Current();
                m_device.m_work.TakeUp();
            }
        }
        if (eNext == CDevice::NextWork::None) break;
        if (eNext == CDevice::NextWork::Play)
            bConnected = m_play.PlayCurrent(nHandle, current) != CPlayRunner::PlayEnd::Lost;
        else
            bConnected = m_talk.RunTalk(nHandle, eNext == CDevice::NextWork::ResumeTalk);
    }
    m_talk.EndPausedTalk();
}

}  // namespace vsagw
