// libre's event loop on a thread of its own. libre is single-threaded: every
// libre object (sockets, timers, SIP) is made, used and freed on this loop's
// thread; other threads reach it through Post. Signalling and media share it.
#ifndef GATEWAY_RELOOP_H
#define GATEWAY_RELOOP_H

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct mqueue;

namespace vsagw {

class CReLoop {
public:
    CReLoop() = default;
    ~CReLoop();
    CReLoop(const CReLoop &) = delete;
    CReLoop &operator=(const CReLoop &) = delete;

    // Initialises libre (once per process) and starts re_main on the loop's
    // thread; false with the reason. One loop runs at a time in a process.
    bool Start(std::string &strError);
    // Runs what was posted before, then leaves re_main and joins the thread.
    // What is posted after is dropped unrun. Not from the loop's own thread.
    void Stop();
    bool Running() const;

    // fn runs on the loop's thread, in the order posted; false (fn dropped)
    // when the loop is not running.
    bool Post(std::function<void()> fn);
    // Whether the caller is the loop's thread.
    bool OnLoopThread() const { return std::this_thread::get_id() == m_threadId; }

private:
    static void OnWake(int nId, void *pData, void *pArg);
    void Run();
    void RunPosted();

    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_posted;
    struct mqueue *m_pQueue = nullptr;  // the loop's wake-up; its own thread's
    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId{};
    bool m_bRunning = false;
};

}  // namespace vsagw

#endif  // GATEWAY_RELOOP_H
