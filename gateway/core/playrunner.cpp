#include "deviceparts.h"

#include <algorithm>

#include "VexanSendAudio.h"
#include "audioinput.h"
#include "log.h"
#include "resultcodes.h"

namespace vsagw {

CPlayRunner::PlayEnd CPlayRunner::PlayCurrent(int32_t nHandle, const CDevice::CQueued &current)
{
    CJob &job = *current.pJob;
    job.SetPlaying(current.nIndex);
    m_device.Fire(DeviceEvent::Play);
    uint64_t nFrame = job.Started(current.nIndex) ? job.Position(current.nIndex) : StartPart(current);
    const std::shared_ptr<const std::vector<uint8_t>> pPcm = job.Pcm();
    const std::vector<uint8_t> &pcm = *pPcm;
    const uint64_t nFrames = pcm.empty() ? 0 : job.FrameCount();  // empty: the job ended meanwhile
    while (nFrame < nFrames) {
        const SlotWait eWait = WaitForFrameSlot();
        if (eWait == SlotWait::Talk || eWait == SlotWait::Alarm) {
            std::lock_guard<std::mutex> lock(m_device.m_mutex);
            m_device.m_work.PutDown();  // paused; resumes at this frame after the talk or the alarms
            if (eWait == SlotWait::Alarm) m_device.m_work.YieldToAlarm();
            return PlayEnd::Paused;
        }
        if (eWait == SlotWait::Stop) {
            EndCurrent(JobState::Stopped, SA_OK);
            return PlayEnd::Stopped;
        }
        const size_t nOffset = static_cast<size_t>(nFrame) * vsatool::kFrameBytes;
        const size_t nBytes = std::min(vsatool::kFrameBytes, pcm.size() - nOffset);
        FailReason eReason = FailReason::None;
        const CVolume volume = m_device.PlayVolume(job.GroupVolume());
        const int32_t rc =
            m_device.SendFrame(nHandle, pcm.data() + nOffset, nBytes, eReason, CDevice::FrameKind::Audio, volume);
        if (rc != SA_OK) {
            EndCurrent(JobState::Failed, rc, eReason);
            return PlayEnd::Lost;
        }
        job.FrameSent(current.nIndex, volume);
        ++nFrame;
    }
    EndCurrent(JobState::Done, SA_OK);
    return PlayEnd::Done;
}

// Starts the device's part with its group and paces it on the group's clock;
// returns the first frame to send.
uint64_t CPlayRunner::StartPart(const CDevice::CQueued &current)
{
    CJob &job = *current.pJob;
    // An alarm does not wait for a group's start either: the part then plays whole after it.
    const CStartPoint start = job.Start(current.nIndex, m_device.m_settings.nGroupWaitMs, [this] {
        std::lock_guard<std::mutex> lock(m_device.m_mutex);
        return m_device.StoppingLocked() || m_device.m_bStopCurrent || m_device.m_work.AlarmWaiting();
    });
    if (start.nFrame > 0)
        LogLine("device " + m_device.m_config.strName + ": job " + job.Id() + " joined late, skipping " +
                std::to_string(start.nFrame) + " frames");
    const CDevice::Clock::time_point firstPlays =
        start.playFrom +
        std::chrono::duration_cast<CDevice::Clock::duration>(static_cast<int64_t>(start.nFrame) * kFrameDuration);
    std::lock_guard<std::mutex> lock(m_device.m_mutex);
    m_device.m_playedUntil = std::max(m_device.m_playedUntil, firstPlays);
    return start.nFrame;
}

// Waits until the next frame is due: no more than the lead ahead of playback.
CPlayRunner::SlotWait CPlayRunner::WaitForFrameSlot()
{
    std::unique_lock<std::mutex> lock(m_device.m_mutex);
    const auto due = m_device.m_playedUntil - std::chrono::milliseconds(m_device.m_settings.nLeadMs);
    m_device.m_cv.wait_until(lock, due, [this] { return InterruptionLocked() != SlotWait::Go; });
    return InterruptionLocked();
}

// What ends or pauses the current job before its next frame: a stop, an alarm
// that waits behind it, a talk (which waits for an alarm).
CPlayRunner::SlotWait CPlayRunner::InterruptionLocked() const
{
    if (m_device.StoppingLocked() || m_device.m_bStopCurrent) return SlotWait::Stop;
    if (m_device.m_work.AlarmWaiting()) return SlotWait::Alarm;
    if (m_device.m_pTalk && !TalkTakenUp(m_device.m_eState) && !m_device.AlarmCurrentLocked()) return SlotWait::Talk;
    return SlotWait::Go;
}

void CPlayRunner::EndCurrent(JobState eState, int32_t nCode, FailReason eReason)
{
    const CDevice::CChangeNotice notice{m_device};
    CDevice::CQueued ended;
    {
        std::lock_guard<std::mutex> lock(m_device.m_mutex);
        if (m_device.m_work.HasCurrent()) ended = m_device.m_work.EndCurrent();
        m_device.m_bStopCurrent = false;
        // With nothing more to do the device is at rest from now on, not once
        // its connection has closed: whoever sees the job end sees that too.
        // A failed part takes its connection with it.
        if (eState == JobState::Failed)
            m_device.FireLocked(DeviceEvent::PartFailed);
        else if (ended.pJob && !m_device.HasWorkLocked())
            m_device.FireLocked(DeviceEvent::Done);
    }
    if (!ended.pJob) return;
    LogLine("device " + m_device.m_config.strName + ": job " + ended.pJob->Id() + " " + JobStateName(eState) +
            " after " + std::to_string(ended.pJob->Frames(ended.nIndex)) + " frames");
    m_device.FinishPart(ended, eState, nCode, eReason);
}

}  // namespace vsagw
