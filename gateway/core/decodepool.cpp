#include "decodepool.h"

#include <exception>

#include "log.h"

namespace vsagw {

CDecodePool::CDecodePool(unsigned nThreads, unsigned nMaxWaiting) : m_nThreads(nThreads), m_nMaxWaiting(nMaxWaiting)
{
    for (unsigned i = 0; i < nThreads; ++i) m_threads.emplace_back([this] { Run(); });
}

CDecodePool::~CDecodePool()
{
    Stop();
}

bool CDecodePool::Submit(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A task a free thread will take does not wait: only those beyond the free threads count
    // against nMaxWaiting, so 0 still runs work while a thread is free.
    const size_t nFree = m_nThreads - m_nBusy;
    if (m_bStopped || m_waiting.size() >= nFree + m_nMaxWaiting) return false;
    m_waiting.push_back(std::move(task));
    m_cv.notify_one();
    return true;
}

void CDecodePool::Stop()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopped = true;
        dropped.swap(m_waiting);
        m_cv.notify_all();
    }
    dropped.clear();
    for (std::thread &thread : m_threads)
        if (thread.joinable()) thread.join();
}

void CDecodePool::Run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this] { return m_bStopped || !m_waiting.empty(); });
            if (m_bStopped) return;
            task = std::move(m_waiting.front());
            m_waiting.pop_front();
            ++m_nBusy;
        }
        // A task reports its own failures; one that throws still leaves the thread serving.
        try {
            task();
        } catch (const std::exception &error) {
            LogLine(std::string("decode task failed: ") + error.what());
        }
        // The task goes before the thread counts as free, so what it holds is released first.
        task = nullptr;
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_nBusy;
    }
}

}  // namespace vsagw
