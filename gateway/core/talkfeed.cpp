#include "deviceparts.h"

#include <algorithm>

#include "VexanSendAudio.h"
#include "audioinput.h"
#include "log.h"
#include "resultcodes.h"

namespace vsagw {

namespace {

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

// A talk paused for an alarm whose connection is gone, or the gateway stopping, ends here.
void CTalkFeed::EndPausedTalk()
{
    const CDevice::CChangeNotice notice{m_device};
    std::shared_ptr<CTalkLink> pLink;
    size_t nIndex = 0;
    int32_t nCode = 0;
    {
        // Once stopping, the talk ends as stopped with the rest of the work.
        std::lock_guard<std::mutex> lock(m_device.m_mutex);
        if (!TalkPausedFor(m_device.m_eState)) return;
        pLink.swap(m_device.m_pTalk);
        nIndex = m_device.m_nTalkIndex;
        nCode = m_device.m_nLastError;
        m_device.FireLocked(DeviceEvent::TalkFailed);
    }
    pLink->Failed(nIndex, nCode);
}

// A new talk, or one an alarm paused; false when the connection failed.
bool CTalkFeed::RunTalk(int32_t nHandle, bool bResume)
{
    const CDevice::CChangeNotice notice{m_device};
    std::shared_ptr<CTalkLink> pLink;
    size_t nIndex = 0;
    {
        std::lock_guard<std::mutex> lock(m_device.m_mutex);
        pLink = m_device.m_pTalk;
        nIndex = m_device.m_nTalkIndex;
        m_device.FireLocked(bResume ? DeviceEvent::Resume : DeviceEvent::Talk);
        if (!bResume) ++m_device.m_totals.nTalkSessions;
        // Silence only once the talk has been quiet for a while, not before its first words.
        m_device.m_audioPlayedUntil = std::max(m_device.m_audioPlayedUntil, CDevice::Clock::now());
    }
    if (bResume)
        pLink->Resumed(nIndex);
    else
        pLink->Ready(nIndex);
    const TalkEnd eEnd = ServeTalk(nHandle, *pLink, nIndex);
    if (eEnd == TalkEnd::Paused) {
        LogLine("device " + m_device.m_config.strName + ": talk paused for an alarm");
        pLink->Paused(nIndex, "alarm");
        std::lock_guard<std::mutex> lock(m_device.m_mutex);
        m_device.FireLocked(DeviceEvent::Pause);
        return true;
    }
    std::lock_guard<std::mutex> lock(m_device.m_mutex);
    m_device.m_pTalk.reset();
    m_device.FireLocked(eEnd == TalkEnd::Lost ? DeviceEvent::TalkFailed : DeviceEvent::TalkEnd);
    return eEnd != TalkEnd::Lost;
}

// Each chunk goes out as soon as it comes, and silence while none comes for a
// while; an alarm pauses the talk after the frame in hand.
CTalkFeed::TalkEnd CTalkFeed::ServeTalk(int32_t nHandle, CTalkLink &link, size_t nIndex)
{
    for (;;) {
        bool bSilence = false;
        {
            std::unique_lock<std::mutex> lock(m_device.m_mutex);
            const CDevice::Clock::time_point silenceDue =
                std::max(m_device.m_playedUntil, m_device.m_audioPlayedUntil + kSilenceAfter);
            bSilence = !m_device.m_cv.wait_until(lock, silenceDue, [&] {
                return m_device.StoppingLocked() || m_device.AlarmCurrentLocked() || link.HasWork(nIndex) ||
                       m_device.m_pool.Lost(nHandle);
            });
            if (m_device.StoppingLocked()) {
                lock.unlock();
                link.Stopped(nIndex);
                return TalkEnd::Ended;
            }
            if (m_device.AlarmCurrentLocked()) return TalkEnd::Paused;
        }
        // Between chunks the worker's end shows only here; a send would find it too late.
        if (m_device.m_pool.Lost(nHandle)) {
            m_device.RecordError(kResultWorkerLost);
            LogLine("device " + m_device.m_config.strName + ": talk failed: " + ResultName(kResultWorkerLost));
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
        const int32_t rc = m_device.SendFrame(nHandle, frame.data(), frame.size(), eReason,
                                              bSilence ? CDevice::FrameKind::Silence : CDevice::FrameKind::Audio,
                                              m_device.PlayVolume(link.GroupVolume()));
        if (rc != SA_OK) {
            link.Failed(nIndex, rc);
            return TalkEnd::Lost;
        }
        if (!bSilence) link.Sent(nIndex);
    }
}

}  // namespace vsagw
