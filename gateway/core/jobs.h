// Play jobs: one audio clip for one or more devices, with a result per
// device, kept after they end so their status can be asked for.
#ifndef GATEWAY_JOBS_H
#define GATEWAY_JOBS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "resultcodes.h"
#include "volume.h"

namespace vsagw {

enum class JobState { Queued, Playing, Done, Failed, Stopped };

// An alarm goes ahead of the queue and interrupts what the device is doing.
enum class JobPriority { Normal, Alarm };
// One voice frame's playing time: 321 samples at 8000 Hz.
constexpr std::chrono::microseconds kFrameDuration(40125);
const char *JobStateName(JobState eState);
// Seconds of audio in whole voice frames.
double FramesToSeconds(uint64_t nFrames);

struct CDeviceResult {
    std::string strDevice;
    JobState eState = JobState::Queued;
    int32_t nCode = 0;     // the library's result once finished
    uint64_t nFrames = 0;  // sent
    bool bStarted = false;
    uint64_t nSkipped = 0;       // frames the group had played before this device joined
    int64_t nJoinedLateMs = -1;  // after the group's start; -1: on time
    FailReason eReason = FailReason::None;
    bool bSentAudio = false;  // volume is what the last frame sent played at
    CVolume volume;
};

// Where a device's part starts: nFrame is the first frame to send, and frame
// 0 plays from playFrom (frame k from playFrom + k frame times).
struct CStartPoint {
    std::chrono::steady_clock::time_point playFrom;
    uint64_t nFrame = 0;
};

class CJob {
public:
    using Clock = std::chrono::steady_clock;
    using FinishedFn = std::function<void(const nlohmann::json &job)>;

    CJob(std::string strId, std::vector<uint8_t> pcm, std::vector<std::string> devices, long long nCreated);
    CJob(std::string strId, std::shared_ptr<const std::vector<uint8_t>> pPcm, std::vector<std::string> devices,
         long long nCreated);

    const std::string &Id() const { return m_strId; }
    // 16-bit LE mono 8000 Hz, never changed; empty once the job has ended (its
    // result stays, its audio goes).
    std::shared_ptr<const std::vector<uint8_t>> Pcm();
    size_t FrameCount() const;
    double Duration() const;

    void SetPlaying(size_t nIndex);
    // Frames sent at that volume (none: the result keeps the volume it had).
    void FramesSent(size_t nIndex, uint64_t nFrames, const CVolume &volume = CVolume());
    uint64_t Frames(size_t nIndex);    // sent
    uint64_t Position(size_t nIndex);  // the next frame to send
    bool Started(size_t nIndex);
    // Ends the device's part; the last one to end runs the finish callbacks.
    // False when the part had ended already.
    bool Finish(size_t nIndex, JobState eState, int32_t nCode, FailReason eReason = FailReason::None);
    bool Finished(size_t nIndex);

    // Ends every device's part failed before any audio was sent: the audio
    // could not be had (a fetch or a decode failed). strError says why, as
    // the job's "error".
    void FailUnplayed(const std::string &strError);

    // The devices of a group job that are logged in start together: each calls
    // this once logged in and waits until every device has come (logged in,
    // failed, or waiting for an instance) or nGroupWaitMs after the first one
    // logged in. One that comes after the start joins late, at the frame the
    // group is at, and skips the frames before it; one that was waiting for an
    // instance at the start plays the whole clip when it gets one.
    CStartPoint Start(size_t nIndex, uint32_t nGroupWaitMs, const std::function<bool()> &bCancel);
    // A device that cannot start soon (no free instance) holds no one back.
    void Arrive(size_t nIndex);
    // A part put off by an alarm before it started holds no one back either,
    // and plays the whole clip when its turn comes.
    void Defer(size_t nIndex);

    // A group's job plays at the group's volume too: set before it is queued.
    void SetGroupVolume(std::shared_ptr<const CVolumeCell> pVolume) { m_pGroupVolume = std::move(pVolume); }
    const CVolumeCell *GroupVolume() const { return m_pGroupVolume.get(); }

    JobState State();
    nlohmann::json ToJson();
    // What was measured and applied before the job was queued; in ToJson as "loudness".
    void SetLoudness(nlohmann::json loudness);
    // fn runs once the job has ended (at once when it already has), on the
    // thread that ended it.
    void OnFinished(FinishedFn fn);

private:
    enum class Arrival { Pending, NoInstance, LoggedIn, Ended };
    bool AllCameLocked() const;
    void StartGroupLocked(Clock::time_point now);
    CStartPoint JoinAfterStartLocked(size_t nIndex, Clock::time_point now);
    JobState StateLocked() const;
    void StartIfAllCameLocked();
    nlohmann::json ToJsonLocked() const;

    const std::string m_strId;
    std::shared_ptr<const std::vector<uint8_t>> m_pPcm;
    const size_t m_nPcmBytes;
    const long long m_nCreated;
    std::mutex m_mutex;
    // The group's start, told to every member at once with its time: waiters
    // on a future wake together and read the time from it, where waiters on a
    // condition variable, or on the job's lock after the future, would each
    // take the lock in turn, and at a thousand devices that turn is the spread.
    std::promise<Clock::time_point> m_started;
    const std::shared_future<Clock::time_point> m_startedSignal = m_started.get_future().share();
    std::vector<CDeviceResult> m_results;
    std::vector<Arrival> m_arrival;
    std::vector<bool> m_wholeLater;  // was waiting for an instance at the group's start
    bool m_bFirstLoggedIn = false;
    Clock::time_point m_firstLoggedIn;
    bool m_bGroupStarted = false;
    Clock::time_point m_groupStart;
    size_t m_nFinished = 0;
    std::vector<FinishedFn> m_finished;
    std::string m_strError;     // why the job never played; empty when it did
    nlohmann::json m_loudness;  // null: none made
    std::shared_ptr<const CVolumeCell> m_pGroupVolume;
};

// One device's part of a job, as its queue holds it.
struct CQueuedPart {
    std::shared_ptr<CJob> pJob;
    size_t nIndex = 0;
    JobPriority ePriority = JobPriority::Normal;
};

// A device's work in the order it plays: the current part and those behind
// it. Alarms go ahead of every normal part and behind the alarms before them;
// a normal part that an alarm interrupts waits at the head of the normal ones
// and resumes once the alarms are played.
class CWorkQueue {
public:
    bool HasCurrent() const { return m_bHasCurrent; }
    const CQueuedPart &Current() const { return m_current; }
    size_t Waiting() const { return m_waiting.size(); }
    // Waiting parts of that priority: alarms and normal parts have a room each.
    size_t Waiting(JobPriority ePriority) const;
    bool Empty() const { return !m_bHasCurrent; }
    // The worker plays the current part: it gives way only after the frame in hand.
    bool InHand() const { return m_bInHand; }
    void TakeUp() { m_bInHand = m_bHasCurrent; }
    void PutDown() { m_bInHand = false; }

    // The part becomes current when nothing is.
    void Add(CQueuedPart part);
    // An alarm waits behind a normal current part: the current part should give way.
    bool AlarmWaiting() const;
    // The current part goes back ahead of the normal parts and the first alarm becomes current.
    void YieldToAlarm();
    // The current part ends; the next, if any, becomes current.
    CQueuedPart EndCurrent();
    // Takes the waiting parts out, in order, leaving the current part.
    std::vector<CQueuedPart> TakeWaiting();

private:
    std::deque<CQueuedPart>::iterator FirstNormal();
    void PromoteNext();

    bool m_bHasCurrent = false;
    bool m_bInHand = false;
    CQueuedPart m_current;
    std::deque<CQueuedPart> m_waiting;
};

// Hands out ids and keeps the jobs, the last kKeepFinished after they end.
class CJobStore {
public:
    static constexpr size_t kKeepFinished = 1000;

    // strGroup: the group the job was sent to, empty for a device's job.
    // Null when the audio of every job not yet ended, with this one's, would
    // be over nMaxQueuedBytes (max_queued_mb): the total is bounded whatever
    // the number of devices and queues.
    std::shared_ptr<CJob> Create(std::vector<uint8_t> pcm, std::vector<std::string> devices,
                                 const std::string &strGroup = std::string(), size_t nMaxQueuedBytes = SIZE_MAX);
    // The audio held by jobs not yet ended (and by parts still sending theirs).
    size_t QueuedAudioBytes() const { return m_pQueuedBytes->load(); }
    std::shared_ptr<CJob> Find(const std::string &strId);
    // The id of the newest job sent to the group while it is kept; empty when there is none.
    std::string LastOfGroup(const std::string &strGroup);
    // Totals by final state, and of all jobs taken, for the metrics.
    std::map<std::string, uint64_t> Totals();

private:
    void OnJobFinished(const std::string &strId, const std::string &strState);
    bool TakeAudio(size_t nBytes, size_t nMaxQueuedBytes);

    // Shared with each job's audio, whose release gives its bytes back even after the store is gone.
    const std::shared_ptr<std::atomic<size_t>> m_pQueuedBytes = std::make_shared<std::atomic<size_t>>(0);
    std::mutex m_mutex;
    uint64_t m_nNextId = 1;
    std::map<std::string, std::shared_ptr<CJob>> m_jobs;
    std::deque<std::string> m_finishedOrder;
    std::map<std::string, uint64_t> m_totals;
    // One entry per group name a job went to: names come from the configuration only.
    std::map<std::string, std::string> m_lastOfGroup;
};

}  // namespace vsagw

#endif  // GATEWAY_JOBS_H
