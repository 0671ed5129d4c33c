#include "decodepool.h"

#include <algorithm>
#include <exception>

#include "log.h"

namespace vsagw {

CDecodePool::CDecodePool(unsigned nThreads, unsigned nMaxWaiting) :
    m_nThreads(nThreads), m_nMaxWaiting(nMaxWaiting), m_nThreadShare(nThreads)
{
    for (unsigned i = 0; i < nThreads; ++i) m_threads.emplace_back([this] { Run(); });
}

CDecodePool::~CDecodePool()
{
    Stop();
}

size_t CDecodePool::ThreadShare(size_t nThreads, unsigned nSharePercent)
{
    return std::max<size_t>(1, nThreads * std::min(nSharePercent, 100u) / 100);
}

size_t CDecodePool::TotalShare(size_t nThreads, size_t nMaxWaiting, unsigned nSharePercent)
{
    return ThreadShare(nThreads, nSharePercent) + nMaxWaiting * std::min(nSharePercent, 100u) / 100;
}

size_t CDecodePool::UploadPlaces(size_t nThreads, size_t nMaxWaiting, unsigned nSharePercent)
{
    return nThreads + nMaxWaiting * std::min(nSharePercent, 100u) / 100;
}

bool CDecodePool::Submit(std::function<void()> task, const CDecodeTicket &ticket)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A task a free thread will take does not wait: only those beyond the
        // threads count against nMaxWaiting, so 0 still runs work while a thread is free.
        if (m_bStopped || m_nBusy + m_waiting.size() >= m_nThreads + m_nMaxWaiting) return false;
        const auto it = m_held.find(ticket.strCaller);
        const size_t nHeld = it == m_held.end() ? 0 : it->second.nRunning + it->second.nWaiting;
        if (nHeld >= TotalShare(m_nThreads, m_nMaxWaiting, ticket.nSharePercent)) return false;
        if (!ticket.bUrgent && m_nUploads >= UploadPlaces(m_nThreads, m_nMaxWaiting, ticket.nSharePercent))
            return false;
        if (!ticket.bUrgent) ++m_nUploads;
        m_nThreadShare = ThreadShare(m_nThreads, ticket.nSharePercent);
        ++m_held[ticket.strCaller].nWaiting;
        // Urgent ones behind the urgent ones already waiting, ahead of the rest.
        auto where = ticket.bUrgent ? std::find_if(m_waiting.begin(), m_waiting.end(),
                                                   [](const CTask &waiting) { return !waiting.bUrgent; })
                                    : m_waiting.end();
        m_waiting.insert(where, CTask{std::move(task), ticket.strCaller, ticket.bUrgent});
    }
    m_cv.notify_all();
    return true;
}

void CDecodePool::Stop()
{
    std::deque<CTask> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopped = true;
        for (const CTask &task : m_waiting)
            if (!task.bUrgent) --m_nUploads;
        dropped.swap(m_waiting);
        for (auto &held : m_held) held.second.nWaiting = 0;
        m_cv.notify_all();
    }
    dropped.clear();
    for (std::thread &thread : m_threads)
        if (thread.joinable()) thread.join();
}

std::deque<CDecodePool::CTask>::iterator CDecodePool::NextRunnableLocked()
{
    return std::find_if(m_waiting.begin(), m_waiting.end(), [this](const CTask &task) {
        const auto it = m_held.find(task.strCaller);
        return it == m_held.end() || it->second.nRunning < m_nThreadShare;
    });
}

void CDecodePool::ForgetIfIdleLocked(const std::string &strCaller)
{
    const auto it = m_held.find(strCaller);
    if (it != m_held.end() && it->second.nRunning == 0 && it->second.nWaiting == 0) m_held.erase(it);
}

void CDecodePool::Run()
{
    for (;;) {
        CTask task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this] { return m_bStopped || NextRunnableLocked() != m_waiting.end(); });
            if (m_bStopped) return;
            const auto it = NextRunnableLocked();
            task = std::move(*it);
            m_waiting.erase(it);
            CHeld &held = m_held[task.strCaller];
            --held.nWaiting;
            ++held.nRunning;
            ++m_nBusy;
        }
        // A task reports its own failures; one that throws still leaves the thread serving.
        try {
            task.fn();
        } catch (const std::exception &error) {
            LogLine(std::string("decode task failed: ") + error.what());
        }
        // The task goes before the thread counts as free, so what it holds is released first.
        task.fn = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_nBusy;
            if (!task.bUrgent) --m_nUploads;
            --m_held[task.strCaller].nRunning;
            ForgetIfIdleLocked(task.strCaller);
        }
        // A caller's task held back by its share may run now.
        m_cv.notify_all();
    }
}

}  // namespace vsagw
