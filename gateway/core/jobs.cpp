/*
 * Keeps play jobs from creation to final result, lines a job's devices up for a common start, and
 * orders one device's parts by priority. The store charges a clip's bytes against a limit, numbers
 * the job and registers a callback that files it once its last part has ended. A part that plays
 * passes through Start, the frame reports and Finish, which meet under the job's mutex; methods
 * ending in Locked expect it to be held. Finish callbacks run after that mutex is let go, and the
 * store takes its own there. The queue has no lock, so its caller must serialise the calls.
 */
#include "jobs.h"

#include <algorithm>
#include <iterator>

#include "VexanSendAudio.h"
#include "audioinput.h"
#include "log.h"
#include "resultcodes.h"

namespace vsagw {

const char *JobStateName(JobState eState)
{
    switch (eState) {
    case JobState::Queued:
        return "queued";
    case JobState::Playing:
        return "playing";
    case JobState::Done:
        return "done";
    case JobState::Failed:
        return "failed";
    case JobState::Stopped:
        return "stopped";
    }
    return "failed";
}

// The product is taken in whole numbers before the one division: 200 frames of 321 samples at 8000
// Hz give 8.025 seconds.
double FramesToSeconds(uint64_t nFrames)
{
    return static_cast<double>(nFrames * vsatool::kFrameSamples) / vsatool::kDeviceRate;
}

namespace {

bool IsFinal(JobState eState)
{
    return eState == JobState::Done || eState == JobState::Failed || eState == JobState::Stopped;
}

nlohmann::json ResultJson(const CDeviceResult &result)
{
    nlohmann::json json = {
        {"device", result.strDevice},
        {"state", JobStateName(result.eState)},
        {"frames", result.nFrames},
        {"seconds", FramesToSeconds(result.nFrames)},
        {"frames_skipped", result.nSkipped},
        {"joined_late_ms", result.nJoinedLateMs < 0 ? nlohmann::json(nullptr) : nlohmann::json(result.nJoinedLateMs)}};
    // The three fields stay null while the part is still going and also when it ended with code 0,
    // so a part ended by FailUnplayed shows as failed without a code.
    if (IsFinal(result.eState) && result.nCode != 0) {
        json["code"] = result.nCode;
        json["name"] = ResultName(result.nCode);
        json["message"] = result.eState == JobState::Stopped ? "stopped" : ResultMessage(result.nCode);
    } else {
        json["code"] = nullptr;
        json["name"] = nullptr;
        json["message"] = nullptr;
    }
    const char *szReason = ReasonName(result.eReason);
    json["reason"] = szReason ? nlohmann::json(szReason) : nlohmann::json(nullptr);
    if (result.bSentAudio) {
        json["volume"] = result.volume.nVolume;
        if (result.volume.bMuted) json["muted"] = true;
    }
    return json;
}

}  // namespace

CJob::CJob(std::string strId, std::vector<uint8_t> pcm, std::vector<std::string> devices, long long nCreated) :
    CJob(std::move(strId), std::make_shared<const std::vector<uint8_t>>(std::move(pcm)), std::move(devices), nCreated)
{}

// m_pPcm is declared before m_nPcmBytes, so it is set by the time its size is read; pPcm must not
// be null. The size is kept apart because FrameCount and Duration must still work after Finish has
// let the audio go.
CJob::CJob(std::string strId, std::shared_ptr<const std::vector<uint8_t>> pPcm, std::vector<std::string> devices,
           long long nCreated) :
    m_strId(std::move(strId)),
    m_pPcm(std::move(pPcm)), m_nPcmBytes(m_pPcm->size()), m_nCreated(nCreated),
    m_arrival(devices.size(), Arrival::Pending), m_wholeLater(devices.size(), false)
{
    for (std::string &strDevice : devices) {
        m_results.emplace_back();
        m_results.back().strDevice = std::move(strDevice);
    }
}

// Rounds up: a clip that ends partway through a frame counts that frame as a whole one, and an
// empty clip has none.
size_t CJob::FrameCount() const
{
    return (m_nPcmBytes + vsatool::kFrameBytes - 1) / vsatool::kFrameBytes;
}

// Two bytes make a sample, so 16000 bytes are 8000 samples, or one second. Unlike FramesToSeconds,
// this does not round to whole frames.
double CJob::Duration() const
{
    return static_cast<double>(m_nPcmBytes / 2) / vsatool::kDeviceRate;
}

// The caller gets a reference of its own, so audio being sent outlives the reset in Finish. After
// that reset a shared empty clip is returned in place of null.
std::shared_ptr<const std::vector<uint8_t>> CJob::Pcm()
{
    static const auto kNone = std::make_shared<const std::vector<uint8_t>>();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pPcm ? m_pPcm : kNone;
}

void CJob::SetPlaying(size_t nIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A part that has ended in the meantime keeps its final state.
    if (!IsFinal(m_results[nIndex].eState)) m_results[nIndex].eState = JobState::Playing;
}

void CJob::FramesSent(size_t nIndex, uint64_t nFrames, const CVolume &volume)
{
    if (nFrames == 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    CDeviceResult &result = m_results[nIndex];
    result.nFrames += nFrames;
    result.bSentAudio = true;
    result.volume = volume;
}

uint64_t CJob::Position(size_t nIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Both counts are needed for a late joiner: with 25 frames skipped and 10 sent, the next one
    // is frame 35.
    return m_results[nIndex].nSkipped + m_results[nIndex].nFrames;
}

bool CJob::Started(size_t nIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results[nIndex].bStarted;
}

uint64_t CJob::Frames(size_t nIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results[nIndex].nFrames;
}

bool CJob::Finished(size_t nIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return IsFinal(m_results[nIndex].eState);
}

// The first final state wins; later calls change nothing and return false. eState must be a final
// state, since the part is counted as finished whatever is passed.
bool CJob::Finish(size_t nIndex, JobState eState, int32_t nCode, FailReason eReason)
{
    std::vector<FinishedFn> callbacks;
    nlohmann::json json;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        CDeviceResult &result = m_results[nIndex];
        if (IsFinal(result.eState)) return false;
        result.eState = eState;
        result.nCode = nCode;
        result.eReason = eReason;
        m_arrival[nIndex] = Arrival::Ended;
        // If the others were waiting only for this part, its end lets them start now instead of at
        // their deadline.
        StartIfAllCameLocked();
        if (++m_nFinished < m_results.size()) return true;
        m_pPcm.reset();  // a part still sending holds its own reference
        callbacks.swap(m_finished);
        json = ToJsonLocked();
    }
    // The job's mutex is not recursive, so the callbacks run without it and may call the job's
    // methods. They all get the same JSON, made while the lock was held.
    for (const FinishedFn &fn : callbacks) fn(json);
    return true;
}

bool CJob::AllCameLocked() const
{
    for (const Arrival eArrival : m_arrival)
        if (eArrival == Arrival::Pending) return false;
    return true;
}

// A group plays from a moment after its start is known, long enough for its
// members' threads to wake and hand their first frames over, so that those
// go out together rather than in the order the threads woke.
static CJob::Clock::duration GroupStartAhead(size_t nMembers)
{
    if (nMembers <= 1) return CJob::Clock::duration::zero();
    // Two members get 1.04 ms, a hundred get 3 ms, and from 1200 members on the limit of 25 ms
    // holds.
    return std::min<CJob::Clock::duration>(std::chrono::milliseconds(25),
                                           std::chrono::milliseconds(1) + std::chrono::microseconds(20) * nMembers);
}

// May run only once per job, because a promise throws when its value is set a second time; both
// callers check m_bGroupStarted under the lock first.
void CJob::StartGroupLocked(Clock::time_point now)
{
    m_bGroupStarted = true;
    m_groupStart = now + GroupStartAhead(m_results.size());
    // Notes who lacks an instance at this moment. Start reads it later to tell a device that plays
    // the whole clip from one that joins partway.
    for (size_t i = 0; i < m_arrival.size(); ++i) m_wholeLater[i] = m_arrival[i] == Arrival::NoInstance;
    m_started.set_value(m_groupStart);
}

// The last member to come, by failing or by waiting for an instance, starts
// the group for those who logged in.
void CJob::StartIfAllCameLocked()
{
    if (m_bFirstLoggedIn && !m_bGroupStarted && AllCameLocked()) StartGroupLocked(Clock::now());
}

// The part the group has played is skipped: the device starts with the frame
// that is due next on the group's clock.
CStartPoint CJob::JoinAfterStartLocked(size_t nIndex, Clock::time_point now)
{
    CDeviceResult &result = m_results[nIndex];
    if (now <= m_groupStart) return {m_groupStart, 0};  // before the moment it plays from: on time
    const auto late = now - m_groupStart;
    // Rounds up to the next frame that has not begun: 100 ms late is 2.49 frames of 40.125 ms, so
    // the device starts with frame 3, due at 120.375 ms. Taking off one clock tick keeps an exact
    // 80.25 ms at frame 2.
    const uint64_t nDue = static_cast<uint64_t>((late + kFrameDuration - Clock::duration(1)) / kFrameDuration);
    // A device that comes after the clip's end skips all of it and has nothing left to send.
    result.nSkipped = std::min<uint64_t>(nDue, FrameCount());
    result.nJoinedLateMs = std::chrono::duration_cast<std::chrono::milliseconds>(late).count();
    return {m_groupStart, result.nSkipped};
}

CStartPoint CJob::Start(size_t nIndex, uint32_t nGroupWaitMs, const std::function<bool()> &bCancel)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto now = Clock::now();
    m_results[nIndex].bStarted = true;
    if (m_bGroupStarted) {
        // This device plays on a clock of its own, from now, not on the group's.
        if (m_wholeLater[nIndex]) return {now, 0};
        return JoinAfterStartLocked(nIndex, now);
    }
    m_arrival[nIndex] = Arrival::LoggedIn;
    if (!m_bFirstLoggedIn) {
        m_bFirstLoggedIn = true;
        m_firstLoggedIn = now;
    }
    // Counted from the first login, not from this caller's: with a wait of 2000 ms, a device that
    // logs in 1500 ms after the first waits at most 500 ms.
    const auto deadline = m_firstLoggedIn + std::chrono::milliseconds(nGroupWaitMs);
    // Whoever sees the start first starts the group and wakes the others at once;
    // short waits so that a stop is seen soon.
    while (!m_bGroupStarted) {
        const auto nowWaiting = Clock::now();
        if (AllCameLocked() || nowWaiting >= deadline) {
            StartGroupLocked(nowWaiting);
            break;
        }
        const std::shared_future<Clock::time_point> started = m_startedSignal;
        lock.unlock();
        // bCancel runs with the lock released. The part stays marked as logged in, so it holds no
        // one back, but the returned point is no group start: the caller has to notice the cancel
        // itself.
        if (bCancel()) return {Clock::now(), 0};
        if (started.wait_until(std::min(deadline, nowWaiting + std::chrono::milliseconds(20))) ==
            std::future_status::ready)
            return {started.get(), 0};
        lock.lock();
    }
    return {m_groupStart, 0};
}

// Only a pending part changes, so one that has logged in or ended keeps its mark. After the
// group's start this does not set m_wholeLater, so such a device still joins late.
void CJob::Arrive(size_t nIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_arrival[nIndex] == Arrival::Pending) m_arrival[nIndex] = Arrival::NoInstance;
    StartIfAllCameLocked();
}

void CJob::Defer(size_t nIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_arrival[nIndex] == Arrival::Pending) m_arrival[nIndex] = Arrival::NoInstance;
    // This is where it differs from Arrive: a part deferred after the group's start is also marked
    // to play from its first frame.
    if (m_bGroupStarted) m_wholeLater[nIndex] = true;
    StartIfAllCameLocked();
}

// Once all parts have ended, one failure makes the job failed, else one stop makes it stopped:
// done, stopped and failed together give failed. Before that, a single part that has left the
// queue, even one already ended, makes the job playing.
JobState CJob::StateLocked() const
{
    if (m_nFinished == m_results.size()) {
        bool bStopped = false;
        for (const CDeviceResult &result : m_results) {
            if (result.eState == JobState::Failed) return JobState::Failed;
            bStopped = bStopped || result.eState == JobState::Stopped;
        }
        return bStopped ? JobState::Stopped : JobState::Done;
    }
    for (const CDeviceResult &result : m_results)
        if (result.eState != JobState::Queued) return JobState::Playing;
    return JobState::Queued;
}

JobState CJob::State()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return StateLocked();
}

nlohmann::json CJob::ToJsonLocked() const
{
    nlohmann::json results = nlohmann::json::array();
    for (const CDeviceResult &result : m_results) results.push_back(ResultJson(result));
    nlohmann::json json = {{"job", m_strId},
                           {"state", JobStateName(StateLocked())},
                           {"duration", Duration()},
                           {"created", IsoTime(m_nCreated)},
                           {"results", results}};
    if (!m_strError.empty()) json["error"] = m_strError;
    if (!m_loudness.is_null()) json["loudness"] = m_loudness;
    // A device's job plays at one volume: shown beside the job as well as in its result.
    if (results.size() == 1 && results[0].contains("volume")) {
        json["volume"] = results[0]["volume"];
        if (results[0].contains("muted")) json["muted"] = true;
    }
    return json;
}

void CJob::FailUnplayed(const std::string &strError)
{
    size_t nDevices = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strError = strError;
        nDevices = m_results.size();
    }
    // The lock is released first because Finish takes it again. The error is already set, so the
    // JSON handed to the finish callbacks contains it. Parts that had ended before keep their
    // result.
    for (size_t i = 0; i < nDevices; ++i) Finish(i, JobState::Failed, 0);
}

void CJob::SetLoudness(nlohmann::json loudness)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loudness = std::move(loudness);
}

nlohmann::json CJob::ToJson()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ToJsonLocked();
}

void CJob::OnFinished(FinishedFn fn)
{
    nlohmann::json json;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The check and the insertion share one hold of the lock, so the last Finish cannot slip
        // between them and leave fn uncalled.
        if (m_nFinished < m_results.size()) {
            m_finished.push_back(std::move(fn));
            return;
        }
        json = ToJsonLocked();
    }
    fn(json);
}

void CWorkQueue::Add(CQueuedPart part)
{
    // Whenever there is no current part, nothing is waiting either, so the new part can go
    // straight in, whatever its priority.
    if (!m_bHasCurrent) {
        m_current = std::move(part);
        m_bHasCurrent = true;
        return;
    }
    if (part.ePriority != JobPriority::Alarm) {
        m_waiting.push_back(std::move(part));
        return;
    }
    // Goes in behind the alarms already waiting: with A1 and N1 waiting, A2 makes it A1, A2, N1.
    m_waiting.insert(FirstNormal(), std::move(part));
}

size_t CWorkQueue::Waiting(JobPriority ePriority) const
{
    return static_cast<size_t>(std::count_if(m_waiting.begin(), m_waiting.end(), [ePriority](const CQueuedPart &part) {
        return part.ePriority == ePriority;
    }));
}

bool CWorkQueue::AlarmWaiting() const
{
    // Looking at the front is enough, since Add and YieldToAlarm keep the alarms ahead of the
    // normal parts.
    return m_bHasCurrent && m_current.ePriority != JobPriority::Alarm && !m_waiting.empty() &&
           m_waiting.front().ePriority == JobPriority::Alarm;
}

// With N1 current and A1, A2, N2 waiting, A1 becomes current and A2, N1, N2 wait. The current mark
// must be cleared before PromoteNext, which does nothing while it is set.
void CWorkQueue::YieldToAlarm()
{
    if (!AlarmWaiting()) return;
    m_waiting.insert(FirstNormal(), std::move(m_current));
    m_bHasCurrent = false;
    m_bInHand = false;
    PromoteNext();
}

CQueuedPart CWorkQueue::EndCurrent()
{
    CQueuedPart ended = std::move(m_current);
    // The move empties only the job pointer; a fresh part resets the index and the priority too.
    m_current = CQueuedPart();
    m_bHasCurrent = false;
    m_bInHand = false;
    PromoteNext();
    return ended;
}

std::vector<CQueuedPart> CWorkQueue::TakeWaiting()
{
    std::vector<CQueuedPart> taken(std::make_move_iterator(m_waiting.begin()),
                                   std::make_move_iterator(m_waiting.end()));
    // The moved-from parts are still in the deque and would otherwise be promoted without a job.
    m_waiting.clear();
    return taken;
}

// Gives the end when only alarms wait or nothing does, so an insertion there appends.
std::deque<CQueuedPart>::iterator CWorkQueue::FirstNormal()
{
    return std::find_if(m_waiting.begin(), m_waiting.end(),
                        [](const CQueuedPart &waiting) { return waiting.ePriority != JobPriority::Alarm; });
}

void CWorkQueue::PromoteNext()
{
    if (m_bHasCurrent || m_waiting.empty()) return;
    m_current = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_bHasCurrent = true;
}

bool CJobStore::TakeAudio(size_t nBytes, size_t nMaxQueuedBytes)
{
    size_t nHeld = m_pQueuedBytes->load();
    do {
        // Compares by subtraction so that a sum cannot overflow; the first test keeps the
        // subtraction from going below zero. With a limit of 100 and 70 held, 40 more are refused
        // and 30 are taken.
        if (nBytes > nMaxQueuedBytes || nHeld > nMaxQueuedBytes - nBytes) return false;
    } while (!m_pQueuedBytes->compare_exchange_weak(nHeld, nHeld + nBytes));
    return true;
}

std::shared_ptr<CJob> CJobStore::Create(std::vector<uint8_t> pcm, std::vector<std::string> devices,
                                        const std::string &strGroup, size_t nMaxQueuedBytes)
{
    // Read before the move below, which empties pcm; the same number is given back on release.
    const size_t nBytes = pcm.size();
    if (!TakeAudio(nBytes, nMaxQueuedBytes)) return nullptr;
    // The bytes count until the last holder lets the audio go: the job once it has ended, a part still sending.
    std::shared_ptr<const std::vector<uint8_t>> pPcm(
        new std::vector<uint8_t>(std::move(pcm)),
        [pTotal = m_pQueuedBytes, nBytes](const std::vector<uint8_t> *pAudio) {
            pTotal->fetch_sub(nBytes);
            delete pAudio;
        });
    std::shared_ptr<CJob> pJob;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string strId = std::to_string(m_nNextId++);
        pJob = std::make_shared<CJob>(strId, std::move(pPcm), std::move(devices), UnixNow());
        m_jobs[strId] = pJob;
        if (!strGroup.empty()) m_lastOfGroup[strGroup] = strId;
        ++m_totals["accepted"];
    }
    const std::string strId = pJob->Id();
    // Registered outside the store's lock, because OnFinished may call back at once and
    // OnJobFinished takes that lock. The callback holds the id, not the job, which would otherwise
    // own itself. It also holds this, so the store must outlive its unfinished jobs.
    pJob->OnFinished([this, strId](const nlohmann::json &job) { OnJobFinished(strId, job["state"]); });
    return pJob;
}

std::shared_ptr<CJob> CJobStore::Find(const std::string &strId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_jobs.find(strId);
    return it == m_jobs.end() ? nullptr : it->second;
}

std::string CJobStore::LastOfGroup(const std::string &strGroup)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_lastOfGroup.find(strGroup);
    // The group's entry stays when its job is dropped from m_jobs, so the id counts only while the
    // job can still be found.
    return it == m_lastOfGroup.end() || m_jobs.count(it->second) == 0 ? std::string() : it->second;
}

std::map<std::string, uint64_t> CJobStore::Totals()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_totals;
}

void CJobStore::OnJobFinished(const std::string &strId, const std::string &strState)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_totals[strState];
    m_finishedOrder.push_back(strId);
    // Jobs go in the order they ended: the 1001st to end pushes out the first. Unfinished jobs are
    // not in this list, so they are not dropped, and a caller that holds a dropped job can go on
    // using it.
    while (m_finishedOrder.size() > kKeepFinished) {
        m_jobs.erase(m_finishedOrder.front());
        m_finishedOrder.pop_front();
    }
}

}  // namespace vsagw
