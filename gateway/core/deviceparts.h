// The parts of a device's worker, each on the worker's thread alone: the
// loop that takes work and connections, the play of a job's part, the feed
// of a talk and the probe. They share the device's lock, queue and state.
#ifndef GATEWAY_DEVICEPARTS_H
#define GATEWAY_DEVICEPARTS_H

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "audioinput.h"

#include "device.h"

namespace vsagw {

// Whether an idle device can be reached, and why a connect failed.
class CDeviceProbe {
public:
    explicit CDeviceProbe(CDevice &device) : m_device(device) {}
    void Probe();
    FailReason DiagnoseConnect(int32_t nCode, CDevice::Clock::duration took);

private:
    CDevice &m_device;
};

// Sends the current part at playback pace, until it ends or gives way. The
// instance paces the frames; this thread hands them over some at a time.
class CPlayRunner {
public:
    enum class PlayEnd { Done, Paused, Stopped, Lost };
    explicit CPlayRunner(CDevice &device) : m_device(device) {}
    PlayEnd PlayCurrent(int32_t nHandle, const CDevice::CQueued &current);

private:
    enum class SlotWait { Go, Talk, Alarm, Stop };
    // Frames handed over at once: a wake-up of this thread for every 16, not for each.
    static constexpr size_t kFramesPerHandOver = 16;
    static_assert(kFramesPerHandOver * vsatool::kFrameBytes <= kWorkerMaxPcmBytes, "one Play carries them");

    uint64_t StartPart(const CDevice::CQueued &current);
    size_t ProduceFrames(const std::vector<uint8_t> &pcm, size_t nFirst, size_t nCount, const CVolume &volume);
    CPlayedReply PlayFrames(int32_t nHandle, const std::vector<uint8_t> &pcm, size_t nFirst, size_t nCount,
                            const CVolume &volume, const CJob &job);
    SlotWait Interruption();
    SlotWait InterruptionLocked() const;
    void EndCurrent(JobState eState, int32_t nCode, FailReason eReason = FailReason::None);

    CDevice &m_device;
    std::array<uint8_t, kFramesPerHandOver * vsatool::kFrameBytes> m_frames;  // the frames in hand
    CDevice::Clock::time_point m_partStartsAt{};  // the first hand-over of a part waits for its start
};

// Feeds the talk that claimed the device, and silence in its long pauses.
class CTalkFeed {
public:
    explicit CTalkFeed(CDevice &device) : m_device(device) {}
    // A new talk, or one an alarm paused; false when the connection failed.
    bool RunTalk(int32_t nHandle, bool bResume);
    void EndPausedTalk();

private:
    enum class TalkEnd { Ended, Paused, Lost };
    TalkEnd ServeTalk(int32_t nHandle, CTalkLink &link, size_t nIndex);

    CDevice &m_device;
};

// The worker's loop: waits for work or the next probe, takes an instance,
// connects and serves the work on that connection.
class CDeviceWorker {
public:
    explicit CDeviceWorker(CDevice &device) : m_device(device), m_probe(device), m_play(device), m_talk(device) {}
    void Run();

private:
    void EndAllWork();
    void EnterWaiting();
    void ServeConnection();
    bool ConnectInstance(int32_t nHandle);
    void FailFirstWork(int32_t nCode, FailReason eReason);
    void ServeWork(int32_t nHandle);

    CDevice &m_device;
    CDeviceProbe m_probe;
    CPlayRunner m_play;
    CTalkFeed m_talk;
};

}  // namespace vsagw

#endif  // GATEWAY_DEVICEPARTS_H
