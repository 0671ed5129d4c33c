/*
 * Runs posted functions on a GLib loop through an event source of its own. Post queues under the
 * mutex, raises m_bDue and wakes the loop; prepare and check read that flag, and dispatch runs
 * what is queued.
 */
#include "loopqueue.h"

namespace vsagw {

// GLib allocates this whole struct and knows it as a GSource, so base must stay the first member
// for the casts to hold.
struct CLoopQueue::CSource {
    GSource base;
    CLoopQueue *pQueue;
};

namespace {

GSourceFuncs kQueueFuncs = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

CLoopQueue::CLoopQueue(GMainContext *pLoop) : m_pLoop(pLoop)
{
    kQueueFuncs.prepare = Prepare;
    kQueueFuncs.check = Check;
    kQueueFuncs.dispatch = Dispatch;
    m_pSource = g_source_new(&kQueueFuncs, sizeof(CSource));
    reinterpret_cast<CSource *>(m_pSource)->pQueue = this;
    g_source_attach(m_pSource, m_pLoop);
}

CLoopQueue::~CLoopQueue()
{
    Close();
}

void CLoopQueue::Post(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bClosed) return;
        m_work.push_back(std::move(fn));
        m_bDue = true;
    }
    g_main_context_wakeup(m_pLoop);
}

void CLoopQueue::Close()
{
    // Outlives the lock, so the dropped functions and their captures are destroyed with the mutex
    // free.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bClosed) return;
        m_bClosed = true;
        dropped.swap(m_work);
    }
    g_source_destroy(m_pSource);
    g_source_unref(m_pSource);
    m_pSource = nullptr;
}

gboolean CLoopQueue::Prepare(GSource *pSource, gint *pTimeout)
{
    *pTimeout = -1;
    return reinterpret_cast<CSource *>(pSource)->pQueue->m_bDue.load() ? TRUE : FALSE;
}

gboolean CLoopQueue::Check(GSource *pSource)
{
    return reinterpret_cast<CSource *>(pSource)->pQueue->m_bDue.load() ? TRUE : FALSE;
}

gboolean CLoopQueue::Dispatch(GSource *pSource, GSourceFunc, gpointer)
{
    reinterpret_cast<CSource *>(pSource)->pQueue->RunQueued();
    return G_SOURCE_CONTINUE;
}

void CLoopQueue::RunQueued()
{
    // Swapped out under the lock and run without it: a function may Post again, and that work
    // waits for the next dispatch.
    std::deque<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        work.swap(m_work);
        m_bDue = false;
    }
    for (std::function<void()> &fn : work) fn();
}

}  // namespace vsagw
