#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "decodepool.h"

using namespace vsagw;

namespace {

// Holds the tasks given to the pool until Open(), and counts those that ran.
class CGate {
public:
    std::function<void()> Task()
    {
        return [this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this] { return m_bOpen; });
            ++m_nRan;
            m_cv.notify_all();
        };
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOpen = true;
        m_cv.notify_all();
    }
    // True once nCount tasks ran; 10 s is far over what a loaded machine needs to run a few empty tasks.
    bool WaitRan(unsigned nCount)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_nRan >= nCount; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bOpen = false;
    unsigned m_nRan = 0;
};

TEST(DecodePool, TakesAsManyAsItsThreadsAndWaitingThenRefuses)
{
    const unsigned kThreads = 2;
    for (const unsigned nWaiting : {0u, 1u, 3u}) {
        SCOPED_TRACE("decode_waiting " + std::to_string(nWaiting));
        CGate gate, later;  // before the pool, whose threads end first
        CDecodePool pool(kThreads, nWaiting);
        // Tasks held at the gate do not end, so what is taken is exact whether or not a thread has started.
        for (unsigned i = 0; i < kThreads + nWaiting; ++i) EXPECT_TRUE(pool.Submit(gate.Task())) << "task " << i;
        EXPECT_FALSE(pool.Submit(gate.Task()));
        gate.Open();
        EXPECT_TRUE(gate.WaitRan(kThreads + nWaiting));

        // Once the threads are free again the pool takes work: polled, as a thread counts as free just
        // after its task returns; bounded by the same 10 s.
        later.Open();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool bTaken = false;
        while (!(bTaken = pool.Submit(later.Task())) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_TRUE(bTaken);
        EXPECT_TRUE(later.WaitRan(1));
    }
}

TEST(DecodePool, RefusesOnceStopped)
{
    CDecodePool pool(1, 0);
    pool.Stop();
    EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
