// Threads of their own for decoding uploaded audio, so that a long or slow
// decode never holds an I/O thread; a bounded number run and wait at once.
#ifndef GATEWAY_DECODEPOOL_H
#define GATEWAY_DECODEPOOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vsagw {

class CDecodePool {
public:
    CDecodePool(unsigned nThreads, unsigned nMaxWaiting);
    ~CDecodePool();  // Stop()
    CDecodePool(const CDecodePool &) = delete;
    CDecodePool &operator=(const CDecodePool &) = delete;

    // Runs task on a pool thread; false when every thread is busy and
    // nMaxWaiting tasks already wait (with 0, when no thread is free), or once stopped.
    bool Submit(std::function<void()> task);
    // Tasks not started are dropped (destroyed unrun); those running finish.
    void Stop();

private:
    void Run();

    const size_t m_nThreads;
    const size_t m_nMaxWaiting;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_waiting;
    std::vector<std::thread> m_threads;
    size_t m_nBusy = 0;  // threads running a task
    bool m_bStopped = false;
};

}  // namespace vsagw

#endif  // GATEWAY_DECODEPOOL_H
