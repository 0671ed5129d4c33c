// Work handed to the face's GLib loop from any thread: the core's threads
// (a fetch's outcome, a device's change) and the gateway's (start, reload,
// stop). The hand-over is a std::mutex of this queue's own, so that what one
// thread made and the loop's thread uses is ordered where the thread
// sanitizer can see it (GLib's own locks are not instrumented).
#ifndef GATEWAY_UPNP_LOOPQUEUE_H
#define GATEWAY_UPNP_LOOPQUEUE_H

#include <atomic>
#include <deque>
#include <functional>
#include <glib.h>
#include <mutex>

namespace vsagw {

class CLoopQueue {
public:
    // Before the loop's thread runs: the queue's source goes on the loop.
    explicit CLoopQueue(GMainContext *pLoop);
    ~CLoopQueue();
    CLoopQueue(const CLoopQueue &) = delete;
    CLoopQueue &operator=(const CLoopQueue &) = delete;

    // fn runs on the loop's thread, later, in the order posted; after Close it is dropped unrun.
    void Post(std::function<void()> fn);
    // After the loop's thread has ended: the source goes, and so does what is still queued.
    void Close();

private:
    struct CSource;
    static gboolean Prepare(GSource *pSource, gint *pTimeout);
    static gboolean Check(GSource *pSource);
    static gboolean Dispatch(GSource *pSource, GSourceFunc, gpointer);
    void RunQueued();

    GMainContext *const m_pLoop;
    GSource *m_pSource = nullptr;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_work;  // under m_mutex
    bool m_bClosed = false;                    // under m_mutex
    std::atomic<bool> m_bDue{false};           // work is queued: the loop's prepare and check read it
};

}  // namespace vsagw

#endif  // GATEWAY_UPNP_LOOPQUEUE_H
