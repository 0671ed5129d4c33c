// Every configured device and group, by name. A reload adds, removes and
// changes devices while requests run: a removed device is stopped and kept
// until the gateway ends, so that a pointer a request took just before stays
// good (its new work is refused as on a stopping device).
#ifndef GATEWAY_REGISTRY_H
#define GATEWAY_REGISTRY_H

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "device.h"

namespace vsagw {

// What a reload did to the devices, by name.
struct CRegistryChanges {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::vector<std::string> changed;
};

class CDeviceRegistry {
public:
    CDeviceRegistry(const std::vector<CDeviceConfig> &devices, CInstancePool &pool, const CWorkerSettings &settings);

    void StartAll();
    void StopAll();  // returns once every worker has ended
    void WakeAll();  // each device looks at its instance again

    CDevice *FindDevice(const std::string &strName) const;
    // The group's devices in configuration order; empty for an unknown group.
    std::vector<CDevice *> FindGroup(const std::string &strName) const;
    // The devices now configured, in configuration order.
    std::vector<std::shared_ptr<CDevice>> Devices() const;

    nlohmann::json ToJson() const;

    // Makes the devices those of the list: new ones start idle, those gone
    // stop as on a stop, changed ones take their settings as CDevice::Reconfigure says.
    CRegistryChanges Apply(const std::vector<CDeviceConfig> &devices, const CWorkerSettings &settings);
    // Every device's change listener; before StartAll.
    void SetChangeListener(const CDevice::ChangeFn &fn);

private:
    void IndexLocked();

    CInstancePool &m_pool;
    mutable std::mutex m_mutex;
    bool m_bStarted = false;
    CWorkerSettings m_settings;
    std::vector<CDeviceConfig> m_configs;  // as applied, beside m_devices
    std::vector<std::shared_ptr<CDevice>> m_devices;
    std::vector<std::shared_ptr<CDevice>> m_retired;  // removed by a reload, stopped
    CDevice::ChangeFn m_changeFn;                     // given to the devices a reload adds
    std::map<std::string, CDevice *> m_byName;
    std::map<std::string, std::vector<CDevice *>> m_groups;
};

}  // namespace vsagw

#endif  // GATEWAY_REGISTRY_H
