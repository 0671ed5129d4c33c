#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Records the order tasks start in; a held task waits for Open() once started.
class CStarts {
public:
    // A task held at gate n runs on once Open(n) has been called (0: not held; true: gate 1).
    std::function<void()> Task(std::string strName, int nGate)
    {
        return [this, strName, nGate] {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_started.push_back(strName);
            m_cv.notify_all();
            m_cv.wait(lock, [this, nGate] { return m_nOpen >= nGate; });
        };
    }
    void Open(int nGate = 1)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nOpen = nGate;
        m_cv.notify_all();
    }
    // 10 s: far over what a loaded machine needs to start a few empty tasks.
    std::vector<std::string> WaitStarted(size_t nCount)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_started.size() >= nCount; });
        return m_started;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nOpen = 0;
    std::vector<std::string> m_started;
};

TEST(DecodePool, SharesTable)
{
    struct CCase {
        unsigned nThreads, nWaiting, nPercent;
        size_t nThreadShare, nTotalShare, nUploadPlaces;
    };
    static const CCase kCases[] = {
        {2, 64, 50, 1, 33, 34}, {1, 0, 50, 1, 1, 1}, {8, 10, 25, 2, 4, 10}, {3, 3, 100, 3, 6, 6}, {2, 1, 1, 1, 1, 2},
    };
    for (const CCase &c : kCases) {
        SCOPED_TRACE(std::to_string(c.nThreads) + " threads, " + std::to_string(c.nWaiting) + " waiting, " +
                     std::to_string(c.nPercent) + " %");
        EXPECT_EQ(CDecodePool::ThreadShare(c.nThreads, c.nPercent), c.nThreadShare);
        EXPECT_EQ(CDecodePool::TotalShare(c.nThreads, c.nWaiting, c.nPercent), c.nTotalShare);
        EXPECT_EQ(CDecodePool::UploadPlaces(c.nThreads, c.nWaiting, c.nPercent), c.nUploadPlaces);
    }
}

// One caller with work held up keeps a thread free for another and is refused
// past its share; uploads of every caller leave the last waiting places to
// says and alarms, and a say submitted later starts ahead of every upload waiting.
TEST(DecodePool, ACallerHoldsItsShareAndUrgentWorkGoesFirst)
{
    CStarts starts;  // before the pool, whose threads end first
    // 50 %: a caller runs on 1 thread and holds 1 + 3 places; uploads in all hold 2 + 3.
    CDecodePool pool(2, 6);
    const CDecodeTicket door{"door", false, 50}, owner{"owner", false, 50};
    // door: one running, three waiting though a thread is free; a fifth is over its share. Gates: door1
    // and owner1 run on at 1, the says at 2, the waiting uploads at 3, so that each step shows what the two
    // threads took.
    EXPECT_TRUE(pool.Submit(starts.Task("door1", 1), door));
    for (const char *szName : {"door2", "door3", "door4"}) EXPECT_TRUE(pool.Submit(starts.Task(szName, 3), door));
    EXPECT_FALSE(pool.Submit(starts.Task("door5", 3), door));
    EXPECT_EQ(starts.WaitStarted(1), std::vector<std::string>{"door1"});
    // The owner takes the other thread at once.
    EXPECT_TRUE(pool.Submit(starts.Task("owner1", 1), owner));
    ASSERT_EQ(starts.WaitStarted(2), (std::vector<std::string>{"door1", "owner1"}));
    // Uploads hold their five places: another is refused, while says still find the three places left.
    EXPECT_FALSE(pool.Submit(starts.Task("owner-upload", 0), owner));
    for (const char *szName : {"office-say", "hall-say", "lobby-say"})
        EXPECT_TRUE(pool.Submit(starts.Task(szName, 2), CDecodeTicket{szName, true, 50}));
    EXPECT_FALSE(pool.Submit(starts.Task("yard-say", 0), CDecodeTicket{"yard", true, 50}));  // every place taken
    // Freed, both threads take a say, the first two as they came, ahead of the uploads that waited longer.
    starts.Open(1);
    std::vector<std::string> order = starts.WaitStarted(4);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ((std::set<std::string>{order[2], order[3]}), (std::set<std::string>{"office-say", "hall-say"}));
    // Then one takes the third say and the other the first upload (held, so the next upload waits for the
    // say's thread); either may be told first.
    starts.Open(2);
    order = starts.WaitStarted(6);
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ((std::set<std::string>{order[4], order[5]}), (std::set<std::string>{"lobby-say", "door2"}));
    starts.Open(3);
    EXPECT_EQ(starts.WaitStarted(8).size(), 8u);
}

TEST(DecodePool, RefusesOnceStopped)
{
    CDecodePool pool(1, 0);
    pool.Stop();
    EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
