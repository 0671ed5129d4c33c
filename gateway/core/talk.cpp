/*
 * Passes audio chunks from one pushing side to a queue per device, and passes events back. Push
 * fills the queues; each worker loops over HasWork, Next and Sent until Next reports the end. A
 * running total of queued chunks over all devices raises Idle when a send, a failure or a pause
 * brings it to zero. Queues, flags and events share one mutex, which is released before the notify
 * function or a device's Wake is called.
 */
#include "talk.h"

#include "device.h"

namespace vsagw {

// The state is sized from m_devices, not from the parameter, which has been moved from by then;
// this relies on m_devices being declared first.
CTalkLink::CTalkLink(std::vector<CDevice *> devices, std::function<void()> notify) :
    m_devices(std::move(devices)), m_notify(std::move(notify)), m_state(m_devices.size())
{}

// Takes over the caller's lock and releases it before notifying, so a receiver that calls
// TakeEvents at once does not deadlock. Callers must not touch guarded state afterwards.
void CTalkLink::Post(CTalkEvent event, std::unique_lock<std::mutex> &lock)
{
    m_events.push_back(event);
    lock.unlock();
    m_notify();
}

size_t CTalkLink::Push(const std::vector<CChunk> &chunks)
{
    size_t nAwaited = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (CPerDevice &device : m_state) {
            if (!device.bLive || device.bPaused) continue;
            // Only the pointers are copied, so the devices share the bytes. Two chunks for three
            // devices, one of them paused, add 4 to the total.
            device.chunks.insert(device.chunks.end(), chunks.begin(), chunks.end());
            nAwaited += chunks.size();
        }
        m_nOutstanding += nAwaited;
    }
    // Workers call HasWork while holding their device's mutex, so this mutex is let go before the
    // devices are touched.
    for (CDevice *pDevice : m_devices) pDevice->Wake();
    return nAwaited;
}

void CTalkLink::End()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bEnded = true;
    }
    for (CDevice *pDevice : m_devices) pDevice->Wake();
}

std::vector<CTalkEvent> CTalkLink::TakeEvents()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CTalkEvent> events;
    events.swap(m_events);
    return events;
}

size_t CTalkLink::LiveDevices()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t nLive = 0;
    for (const CPerDevice &device : m_state) nLive += device.bLive ? 1 : 0;
    return nLive;
}

bool CTalkLink::IsLive(size_t nIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state[nIndex].bLive;
}

void CTalkLink::Ready(size_t nIndex)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_state[nIndex].bLive = true;
    m_state[nIndex].bReported = true;
    Post({CTalkEvent::Ready, nIndex, 1}, lock);
}

// Takes a device out; what it still owed no longer holds up the acknowledgement.
void CTalkLink::Drop(size_t nIndex)
{
    // The caller holds the mutex. The size must be subtracted before the clear, or the total would
    // never reach zero again.
    CPerDevice &device = m_state[nIndex];
    m_nOutstanding -= device.chunks.size();
    device.chunks.clear();
    device.bLive = false;
    device.bReported = true;
}

void CTalkLink::Failed(size_t nIndex, int32_t nCode)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Read before Drop empties the queue: a device that owed nothing must not raise a second Idle.
    const bool bHadWork = !m_state[nIndex].chunks.empty();
    Drop(nIndex);
    m_events.push_back({CTalkEvent::Failed, nIndex, nCode});
    if (bHadWork && m_nOutstanding == 0) m_events.push_back({CTalkEvent::Idle, nIndex, 0});
    lock.unlock();
    m_notify();
}

void CTalkLink::Paused(size_t nIndex, const char *szReason)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    CPerDevice &device = m_state[nIndex];
    const bool bHadWork = !device.chunks.empty();
    m_nOutstanding -= device.chunks.size();
    device.chunks.clear();
    device.bPaused = true;
    CTalkEvent event{CTalkEvent::Paused, nIndex, 0};
    event.szReason = szReason;
    m_events.push_back(event);
    // The chunks it dropped no longer hold up the acknowledgement.
    if (bHadWork && m_nOutstanding == 0) m_events.push_back({CTalkEvent::Idle, nIndex, 0});
    lock.unlock();
    m_notify();
}

void CTalkLink::Resumed(size_t nIndex)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_state[nIndex].bPaused = false;
    Post({CTalkEvent::Resumed, nIndex, 0}, lock);
}

void CTalkLink::SetLimits(std::chrono::seconds maxTalk, std::chrono::seconds idle)
{
    m_maxTalk = maxTalk;
    m_idle = idle;
}

void CTalkLink::Terminate(const char *szReason)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bTerminated || m_bEnded) return;
    m_bTerminated = true;
    CTalkEvent event{CTalkEvent::Ended, 0, 0};
    event.szReason = szReason;
    Post(event, lock);
}

void CTalkLink::Stopped(size_t nIndex)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Drop(nIndex);
    Post({CTalkEvent::Stopped, nIndex, 0}, lock);
}

bool CTalkLink::HasWork(size_t nIndex)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The end counts as work even with an empty queue, so that a waiting worker wakes and learns
    // of it from Next.
    return !m_state[nIndex].chunks.empty() || m_bEnded;
}

bool CTalkLink::Next(size_t nIndex, CChunk &chunk, bool &bEnded)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CPerDevice &device = m_state[nIndex];
    bEnded = m_bEnded && device.chunks.empty();
    if (device.chunks.empty()) return false;
    // The chunk stays queued until Sent, so one still being sent keeps the total above zero.
    chunk = device.chunks.front();
    return true;
}

void CTalkLink::Sent(size_t nIndex)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    CPerDevice &device = m_state[nIndex];
    // Without this check an empty queue would be popped and the unsigned total could wrap.
    if (device.chunks.empty()) return;
    device.chunks.pop_front();
    if (--m_nOutstanding == 0) Post({CTalkEvent::Idle, nIndex, 0}, lock);
}

}  // namespace vsagw
