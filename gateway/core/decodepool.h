// Threads of their own for decoding uploaded audio and making speech, so that
// a long or slow decode never holds an I/O thread; a bounded number run and
// wait at once, and one caller holds at most its share of either.
#ifndef GATEWAY_DECODEPOOL_H
#define GATEWAY_DECODEPOOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vsagw {

// Who a task is for, and how soon it is wanted.
struct CDecodeTicket {
    std::string strCaller;         // a token's entry, or a client's address without one
    bool bUrgent = false;          // a say or an alarm: ahead of every upload waiting
    unsigned nSharePercent = 100;  // of the threads and of the waiting places, for one caller
};

class CDecodePool {
public:
    CDecodePool(unsigned nThreads, unsigned nMaxWaiting);
    ~CDecodePool();  // Stop()
    CDecodePool(const CDecodePool &) = delete;
    CDecodePool &operator=(const CDecodePool &) = delete;

    // Runs task on a pool thread; false when every thread is busy and
    // nMaxWaiting tasks already wait (with 0, when no thread is free), when
    // the caller holds its share already, or once stopped. Uploads (tasks not
    // urgent) of every caller together hold at most the threads and the
    // share of the waiting places: the rest wait for says and alarms, so that
    // uploads from many callers do not shut them out. A caller's tasks
    // run on at most its share of the threads (one at the least) and the rest
    // of its share waits, even while a thread is free: the other threads stay
    // for the other callers. Urgent tasks wait ahead of the others.
    bool Submit(std::function<void()> task, const CDecodeTicket &ticket = CDecodeTicket());
    // Tasks not started are dropped (destroyed unrun); those running finish.
    void Stop();

    // What one caller may hold with that share: running, and running or waiting.
    static size_t ThreadShare(size_t nThreads, unsigned nSharePercent);
    static size_t TotalShare(size_t nThreads, size_t nMaxWaiting, unsigned nSharePercent);
    // What uploads of every caller together may hold.
    static size_t UploadPlaces(size_t nThreads, size_t nMaxWaiting, unsigned nSharePercent);

private:
    struct CTask {
        std::function<void()> fn;
        std::string strCaller;
        bool bUrgent = false;
    };
    struct CHeld {
        size_t nRunning = 0;
        size_t nWaiting = 0;
    };
    void Run();
    // The first waiting task whose caller is below its share of the threads; end() when none is.
    std::deque<CTask>::iterator NextRunnableLocked();
    void ForgetIfIdleLocked(const std::string &strCaller);

    const size_t m_nThreads;
    const size_t m_nMaxWaiting;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<CTask> m_waiting;
    std::vector<std::thread> m_threads;
    // Only callers with a task in the pool: bounded by the pool's places.
    std::map<std::string, CHeld> m_held;
    size_t m_nThreadShare;  // as the last Submit was told: a reload's share applies to what comes next
    size_t m_nBusy = 0;     // threads running a task
    size_t m_nUploads = 0;  // tasks not urgent, running or waiting
    bool m_bStopped = false;
};

}  // namespace vsagw

#endif  // GATEWAY_DECODEPOOL_H
