// The link between a talk's device workers and the WebSocket session that
// reports to the client.
#ifndef GATEWAY_TALKRELAY_H
#define GATEWAY_TALKRELAY_H

#include <functional>
#include <mutex>

namespace vsagw {

// Workers may report before the session that listens exists; the relay holds
// the news until it does.
class CTalkRelay {
public:
    void Notify()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fn)
            m_fn();
        else
            m_bPending = true;
    }
    void Attach(std::function<void()> fn)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fn = std::move(fn);
        if (m_bPending) m_fn();
        m_bPending = false;
    }
    void Detach()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fn = nullptr;
    }

private:
    std::mutex m_mutex;
    std::function<void()> m_fn;
    bool m_bPending = false;
};

}  // namespace vsagw

#endif  // GATEWAY_TALKRELAY_H
