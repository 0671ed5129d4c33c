// The configuration in force. A reload swaps in a new snapshot whole; each
// request takes the snapshot once and keeps it, so it never sees half of one
// file and half of another.
#ifndef GATEWAY_RUNNINGCONFIG_H
#define GATEWAY_RUNNINGCONFIG_H

#include <memory>
#include <mutex>

#include "config.h"

namespace vsagw {

class CRunningConfig {
public:
    explicit CRunningConfig(CGatewayConfig config) :
        m_pConfig(std::make_shared<const CGatewayConfig>(std::move(config)))
    {}

    std::shared_ptr<const CGatewayConfig> Get() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pConfig;
    }

    void Set(std::shared_ptr<const CGatewayConfig> pConfig)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pConfig.swap(pConfig);
    }  // the old snapshot goes here, outside the lock, unless a request still holds it

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const CGatewayConfig> m_pConfig;
};

}  // namespace vsagw

#endif  // GATEWAY_RUNNINGCONFIG_H
