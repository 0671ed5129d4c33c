#include "jobs.h"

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
    nlohmann::json json = {{"device", result.strDevice},
                           {"state", JobStateName(result.eState)},
                           {"frames", result.nFrames},
                           {"seconds", FramesToSeconds(result.nFrames)}};
    if (IsFinal(result.eState) && result.nCode != 0) {
        json["code"] = result.nCode;
        json["name"] = ResultName(result.nCode);
        json["message"] = result.eState == JobState::Stopped ? "stopped" : ResultMessage(result.nCode);
    } else {
        json["code"] = nullptr;
        json["name"] = nullptr;
        json["message"] = nullptr;
    }
    return json;
}

}  // namespace

CJob::CJob(std::string strId, std::vector<uint8_t> pcm, std::vector<std::string> devices, long long nCreated) :
    m_strId(std::move(strId)), m_pcm(std::move(pcm)), m_nCreated(nCreated), m_arrived(devices.size(), false)
{
    for (std::string &strDevice : devices) m_results.push_back({std::move(strDevice), JobState::Queued, 0, 0});
}

size_t CJob::FrameCount() const
{
    return (m_pcm.size() + vsatool::kFrameBytes - 1) / vsatool::kFrameBytes;
}

double CJob::Duration() const
{
    return static_cast<double>(m_pcm.size() / 2) / vsatool::kDeviceRate;
}

void CJob::SetPlaying(size_t nIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsFinal(m_results[nIndex].eState)) m_results[nIndex].eState = JobState::Playing;
}

void CJob::SetFrames(size_t nIndex, uint64_t nFrames)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results[nIndex].nFrames = nFrames;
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

void CJob::Finish(size_t nIndex, JobState eState, int32_t nCode)
{
    std::vector<FinishedFn> callbacks;
    nlohmann::json json;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        CDeviceResult &result = m_results[nIndex];
        if (IsFinal(result.eState)) return;
        result.eState = eState;
        result.nCode = nCode;
        m_arrived[nIndex] = true;
        m_cv.notify_all();
        if (++m_nFinished < m_results.size()) return;
        callbacks.swap(m_finished);
        json = ToJsonLocked();
    }
    for (const FinishedFn &fn : callbacks) fn(json);
}

void CJob::WaitForAll(size_t nIndex, uint32_t nWaitMs, const std::function<bool()> &bCancel)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_arrived[nIndex] = true;
    m_cv.notify_all();
    const auto deadline = Clock::now() + std::chrono::milliseconds(nWaitMs);
    auto allThere = [this] {
        for (const bool bArrived : m_arrived)
            if (!bArrived) return false;
        return true;
    };
    // Short waits so that a stop is seen soon.
    while (!allThere() && Clock::now() < deadline) {
        lock.unlock();
        if (bCancel()) return;
        lock.lock();
        m_cv.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void CJob::Arrive(size_t nIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_arrived[nIndex] = true;
    m_cv.notify_all();
}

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
    return {{"job", m_strId},
            {"state", JobStateName(StateLocked())},
            {"duration", Duration()},
            {"created", IsoTime(m_nCreated)},
            {"results", results}};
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
        if (m_nFinished < m_results.size()) {
            m_finished.push_back(std::move(fn));
            return;
        }
        json = ToJsonLocked();
    }
    fn(json);
}

std::shared_ptr<CJob> CJobStore::Create(std::vector<uint8_t> pcm, std::vector<std::string> devices)
{
    std::shared_ptr<CJob> pJob;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string strId = std::to_string(m_nNextId++);
        pJob = std::make_shared<CJob>(strId, std::move(pcm), std::move(devices), UnixNow());
        m_jobs[strId] = pJob;
        ++m_totals["accepted"];
    }
    const std::string strId = pJob->Id();
    pJob->OnFinished([this, strId](const nlohmann::json &job) { OnJobFinished(strId, job["state"]); });
    return pJob;
}

std::shared_ptr<CJob> CJobStore::Find(const std::string &strId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_jobs.find(strId);
    return it == m_jobs.end() ? nullptr : it->second;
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
    while (m_finishedOrder.size() > kKeepFinished) {
        m_jobs.erase(m_finishedOrder.front());
        m_finishedOrder.pop_front();
    }
}

}  // namespace vsagw
