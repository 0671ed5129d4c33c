// One configured device: its queue of jobs, the talk that claimed it, its
// state and totals, and the worker thread that drives the library for it
// (its parts are in deviceparts.h).
#ifndef GATEWAY_DEVICE_H
#define GATEWAY_DEVICE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "config.h"
#include "devicestate.h"
#include "instancepool.h"
#include "jobs.h"
#include "talk.h"
#include "volume.h"

namespace vsagw {

struct CDeviceTotals {
    uint64_t nFrames = 0;  // of audio: plays and talks
    uint64_t nBytes = 0;
    uint64_t nSilenceFrames = 0;  // that kept the connection fed while there was no audio
    uint64_t nTalkSessions = 0;
    bool bPlaying = false;
    bool bUnreachable = false;
    // Library errors by result code and the way it failed.
    std::map<std::pair<int32_t, FailReason>, uint64_t> errors;
    std::map<JobState, uint64_t> jobs;  // this device's parts of jobs, by how they ended
};

class CDevice {
public:
    using Clock = std::chrono::steady_clock;

    CDevice(CDeviceConfig config, CInstancePool &pool, const CWorkerSettings &settings);
    ~CDevice();
    CDevice(const CDevice &) = delete;
    CDevice &operator=(const CDevice &) = delete;

    const std::string &Name() const { return m_config.strName; }
    std::vector<std::string> Groups();

    void Start();
    // Ends the current frame's job and the talk, clears the queue; the worker
    // disconnects, gives its instance back and ends. Join waits for that.
    void RequestStop();
    void Join();

    // Room for one more job of that priority: an alarm is not turned away because
    // ordinary jobs fill the queue (alarms have max_queue places of their own).
    bool QueueHasRoom(JobPriority ePriority = JobPriority::Normal);
    // The job's part nIndex is this device's; false once stopping. An alarm
    // goes ahead of the queue and interrupts a play or a talk after the frame in hand.
    bool Enqueue(const std::shared_ptr<CJob> &pJob, size_t nIndex, JobPriority ePriority = JobPriority::Normal);
    // Stops the current job and empties the queue; returns how many queued
    // jobs were cleared, and bStopped when a current job was stopped.
    size_t StopAndClear(bool &bStopped);

    // Takes the device for a talk; false when it is talking already.
    bool BeginTalk(const std::shared_ptr<CTalkLink> &pLink, size_t nIndex);
    // Gives the device back before its worker has taken up the talk.
    void WithdrawTalk(const std::shared_ptr<CTalkLink> &pLink);
    // Ends the talk on the device, if any, as a stop does: true when there was one.
    bool EndTalk();
    void Wake();

    // New settings from a reload: groups and the queue's limit at once, the
    // rest from the next job (the worker reconnects between jobs to take them).
    void Reconfigure(const CDeviceConfig &config, const CWorkerSettings &settings);

    nlohmann::json ToJson();
    CDeviceTotals Totals();

    // The device's own volume and mute, kept across jobs and reloads; a
    // change is heard from the next frame sent and fires the listeners.
    CVolume Volume() const { return m_volume.Get(); }
    void SetVolume(const CVolume &volume);

    // Each runs after the device's state, job, queue or volume may have
    // changed, outside its lock, on the thread that changed it; it must not
    // wait. A listener may be added and removed at any time: the id removes
    // it, and once Remove has returned it runs no more (a call in progress on
    // another thread is waited for, so Remove must not be asked while holding
    // a lock the listener takes).
    using ChangeFn = std::function<void(CDevice &device)>;
    size_t AddChangeListener(ChangeFn fn);
    void RemoveChangeListener(size_t nId);
    // Runs the listeners: for a change the device does not see itself.
    void NotifyChanged();
    // Its volume or its group's changed: a play in hand goes on at the new one, and the listeners run.
    void VolumeChanged();

private:
    // Declared first in a function that changes the row, it tells the
    // listeners once every lock taken after it has been let go.
    struct CChangeNotice {
        CDevice &device;
        ~CChangeNotice() { device.NotifyChanged(); }
    };
    // One listener's calls, one at a time; recursive, so that a listener may
    // change the device again, or remove itself, from its own call.
    struct CListener {
        std::recursive_mutex mutex;
        bool bRemoved = false;
        ChangeFn fn;
    };
    std::mutex m_listenerMutex;  // apart from m_mutex: listeners run with it let go
    size_t m_nNextListener = 1;
    std::vector<std::pair<size_t, std::shared_ptr<CListener>>> m_listeners;

    friend class CDeviceWorker;
    friend class CPlayRunner;
    friend class CTalkFeed;
    friend class CDeviceProbe;

    using CQueued = CQueuedPart;
    enum class NextWork { None, Play, Talk, ResumeTalk };
    enum class FrameKind { Audio, Silence };

    bool HasWorkLocked() const;
    NextWork NextWorkLocked() const;
    bool AlarmCurrentLocked() const;
    void FinishPart(const CQueued &part, JobState eState, int32_t nCode, FailReason eReason = FailReason::None);
    // Audio goes at the volume given (see PlayVolume), silence as it is.
    int32_t SendFrame(int32_t nHandle, const uint8_t *pData, size_t nBytes, FailReason &eReason,
                      FrameKind eKind = FrameKind::Audio, const CVolume &volume = CVolume());
    // What the next frame plays at: the device's volume, with the group's when it has one.
    CVolume PlayVolume(const CVolumeCell *pGroup) const;
    // The audio frames a paced play sent from the time from on, counted and
    // paced as SendFrame does one at a time.
    void FramesSent(uint32_t nFrames, Clock::time_point from);
    // A failed send's reason (from the time it took), recorded and logged.
    FailReason SendFailed(int32_t nCode, Clock::duration took);
    void RecordError(int32_t nCode, FailReason eReason = FailReason::None);
    // Every change of m_eState goes through the machine's table.
    void Fire(DeviceEvent eEvent);
    void FireLocked(DeviceEvent eEvent);
    bool Stopping();
    bool StoppingLocked() const { return m_eState == DeviceState::Stopped; }
    void ApplyPendingLocked();

    // The name never changes; the worker alone changes the rest, under m_mutex,
    // so it reads them without the lock and every other thread with it.
    CDeviceConfig m_config;
    CInstancePool &m_pool;
    CWorkerSettings m_settings;
    CVolumeCell m_volume;  // apart from the lock: read at every frame, set from any thread
    bool m_bPending = false;
    CDeviceConfig m_pendingConfig;
    CWorkerSettings m_pendingSettings;
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    DeviceState m_eState = DeviceState::Idle;
    bool m_bStopCurrent = false;  // asked of the part in hand: it ends after the frame it sends
    CWorkQueue m_work;            // the current job and those behind it
    // The talk that claimed the device; the state says whether the worker has taken it up.
    std::shared_ptr<CTalkLink> m_pTalk;
    size_t m_nTalkIndex = 0;
    int32_t m_nLastError = 0;
    long long m_nLastErrorTime = 0;
    FailReason m_eLastReason = FailReason::None;
    // The last probe failed, and how; cleared by a probe or a connect that succeeds.
    bool m_bUnreachable = false;
    FailReason m_eUnreachable = FailReason::None;
    long long m_nUnreachableSince = 0;
    CDeviceTotals m_totals;
    // When the device will have played everything sent so far (pacing), and
    // the audio as against the silence that fills the gaps of a talk.
    Clock::time_point m_playedUntil;
    Clock::time_point m_audioPlayedUntil;
};

}  // namespace vsagw

#endif  // GATEWAY_DEVICE_H
