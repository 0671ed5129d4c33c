/*
 * Runs libre's main loop on one thread and hands it functions from other threads. Post puts a
 * function in a mutex-guarded deque and pushes a wake-up through the message queue; OnWake, on the
 * loop's thread, then empties the deque through RunPosted. Start waits until the thread has made
 * its queue or failed to, and Stop sends its quit through that same queue. A process-wide flag
 * refuses a second loop until the first is released.
 */
#include "reloop.h"

#include <condition_variable>
#include <re.h>

namespace vsagw {

namespace {

constexpr int kWake = 1;
constexpr int kQuit = 2;

std::mutex g_libreMutex;
bool g_bLibreReady = false;
bool g_bLoopTaken = false;  // libre has one main loop state a process here

// The ready flag outlives a stop, so a restart skips libre_init; a failed init leaves both flags
// clear and a later call tries again.
bool InitLibreOnce(std::string &strError)
{
    std::lock_guard<std::mutex> lock(g_libreMutex);
    if (g_bLoopTaken) {
        strError = "libre's loop is running already";
        return false;
    }
    if (!g_bLibreReady) {
        const int nError = libre_init();
        if (nError != 0) {
            strError = "libre could not start: error " + std::to_string(nError);
            return false;
        }
        g_bLibreReady = true;
    }
    g_bLoopTaken = true;
    return true;
}

void ReleaseLoop()
{
    std::lock_guard<std::mutex> lock(g_libreMutex);
    g_bLoopTaken = false;
}

}  // namespace

CReLoop::~CReLoop()
{
    Stop();
}

bool CReLoop::Start(std::string &strError)
{
    if (Running()) return true;
    if (!InitLibreOnce(strError)) return false;
    std::mutex readyMutex;
    std::condition_variable ready;
    bool bDone = false;
    int nError = 0;
    m_thread = std::thread([&] {
        // The queue's pipe belongs to the loop that polls it: made here.
        const int nAlloc = mqueue_alloc(&m_pQueue, &CReLoop::OnWake, this);
        // Set before Start is told, so OnLoopThread answers rightly as soon as Start returns.
        m_threadId = std::this_thread::get_id();
        {
            // Told under the lock: Start may return, and its condition go, as soon as the lock is free.
            std::lock_guard<std::mutex> lock(readyMutex);
            nError = nAlloc;
            bDone = true;
            ready.notify_all();
        }
        if (nAlloc == 0) Run();
    });
    {
        std::unique_lock<std::mutex> lock(readyMutex);
        ready.wait(lock, [&] { return bDone; });
    }
    if (nError != 0) {
        m_thread.join();
        ReleaseLoop();
        strError = "libre's message queue could not be made: error " + std::to_string(nError);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bRunning = true;
    return true;
}

void CReLoop::Run()
{
    re_main(nullptr);
    RunPosted();  // what came before the quit
    m_pQueue = static_cast<struct mqueue *>(mem_deref(m_pQueue));
}

void CReLoop::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bRunning) return;
        // Refusing and quitting under one lock: no Post can push after the quit, so Run may free
        // the queue once the loop ends.
        m_bRunning = false;
        mqueue_push(m_pQueue, kQuit, nullptr);
    }
    m_thread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted.clear();
    }
    ReleaseLoop();
}

bool CReLoop::Running() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bRunning;
}

bool CReLoop::Post(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bRunning) return false;
    const bool bWasEmpty = m_posted.empty();
    m_posted.push_back(std::move(fn));
    // One wake-up for a batch: the handler takes all that waits.
    if (bWasEmpty && mqueue_push(m_pQueue, kWake, nullptr) != 0) {
        // Left in, it would keep the deque non-empty, and later Posts would push no wake-up at
        // all.
        m_posted.pop_back();
        return false;
    }
    return true;
}

void CReLoop::OnWake(int nId, void *, void *pArg)
{
    CReLoop &loop = *static_cast<CReLoop *>(pArg);
    loop.RunPosted();
    if (nId == kQuit) re_cancel();
}

void CReLoop::RunPosted()
{
    // Swapped out so that each fn runs without the lock and may call Post itself; what it posts
    // lands in the emptied deque and pushes a new wake-up.
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        batch.swap(m_posted);
    }
    for (std::function<void()> &fn : batch) fn();
}

}  // namespace vsagw
