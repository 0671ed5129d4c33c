#include "deviceparts.h"

#include <algorithm>
#include <cstring>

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
    // The audio before the group's start: the members woken together by it
    // then take no lock of the job's, which they would take one after another.
    // Empty: the job ended, or its audio could not be had.
    const std::shared_ptr<const std::vector<uint8_t>> pPcm = job.Pcm();
    const std::vector<uint8_t> &pcm = *pPcm;
    uint64_t nFrame = job.Started(current.nIndex) ? job.Position(current.nIndex) : StartPart(current);
    const uint64_t nFrames = pcm.empty() ? 0 : job.FrameCount();
    while (nFrame < nFrames) {
        const SlotWait eWait = Interruption();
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
        const size_t nCount = static_cast<size_t>(std::min<uint64_t>(kFramesPerHandOver, nFrames - nFrame));
        const CVolume volume = m_device.PlayVolume(job.GroupVolume());
        const CPlayedReply played = PlayFrames(nHandle, pcm, static_cast<size_t>(nFrame), nCount, volume, job);
        job.FramesSent(current.nIndex, played.nSent, volume);
        nFrame += played.nSent;
        if (played.nResult != SA_OK) {
            const FailReason eReason =
                m_device.SendFailed(played.nResult, std::chrono::milliseconds(played.nFailedSendMs));
            EndCurrent(JobState::Failed, played.nResult, eReason);
            return PlayEnd::Lost;
        }
    }
    EndCurrent(JobState::Done, SA_OK);
    return PlayEnd::Done;
}

// The PCM of frames [nFirst, nFirst + nCount) as it goes to the device, at
// the volume given: the one place where a part's samples are made before
// they are encoded.
size_t CPlayRunner::ProduceFrames(const std::vector<uint8_t> &pcm, size_t nFirst, size_t nCount, const CVolume &volume)
{
    const size_t nOffset = nFirst * vsatool::kFrameBytes;
    const size_t nBytes = std::min(nCount * vsatool::kFrameBytes, pcm.size() - nOffset);
    ApplyVolume(pcm.data() + nOffset, nBytes, volume, m_frames.data());
    return nBytes;
}

// Hands the frames to the instance, paced as one at a time would be: each
// no more than the lead ahead of playback. They go on their own; this thread
// waits for the last, or for what cuts them short after the frame in hand:
// a stop, a talk, an alarm, a failed send, or a new volume (the rest then
// goes again at it, so a change is heard from the next frame sent).
CPlayedReply CPlayRunner::PlayFrames(int32_t nHandle, const std::vector<uint8_t> &pcm, size_t nFirst, size_t nCount,
                                     const CVolume &volume, const CJob &job)
{
    const size_t nBytes = ProduceFrames(pcm, nFirst, nCount, volume);
    CDevice::Clock::time_point from;
    {
        std::lock_guard<std::mutex> lock(m_device.m_mutex);
        from = std::max(m_device.m_playedUntil, CDevice::Clock::now());
    }
    const CDevice::Clock::time_point firstAt = from - std::chrono::milliseconds(m_device.m_settings.nLeadMs);
    const int32_t rc = m_device.m_pool.BeginPlay(nHandle, m_frames.data(), nBytes, vsatool::kFrameBytes, firstAt,
                                                 kFrameDuration, m_partStartsAt);
    m_partStartsAt = {};
    if (rc != SA_OK) {
        CPlayedReply failed;
        failed.nResult = rc;
        return failed;
    }
    const CDevice::Clock::time_point lastAt = firstAt + std::chrono::duration_cast<CDevice::Clock::duration>(
                                                            static_cast<int64_t>(nCount - 1) * kFrameDuration);
    bool bCut = false;
    {
        std::unique_lock<std::mutex> lock(m_device.m_mutex);
        bCut = m_device.m_cv.wait_until(lock, lastAt, [this, nHandle, &volume, &job] {
            return InterruptionLocked() != SlotWait::Go || m_device.m_pool.Lost(nHandle) ||
                   m_device.m_pool.PlayEnded(nHandle) || !(m_device.PlayVolume(job.GroupVolume()) == volume);
        });
    }
    const CPlayedReply played = m_device.m_pool.EndPlay(nHandle, bCut);
    m_device.FramesSent(played.nSent, from);
    return played;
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
    // A group starts a moment ahead, so that its members' first frames,
    // handed over as each wakes, all go at that moment.
    m_partStartsAt = firstPlays;
    return start.nFrame;
}

CPlayRunner::SlotWait CPlayRunner::Interruption()
{
    std::lock_guard<std::mutex> lock(m_device.m_mutex);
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
