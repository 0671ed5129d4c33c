// Every configured device and group, by name.
#ifndef GATEWAY_REGISTRY_H
#define GATEWAY_REGISTRY_H

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "device.h"

namespace vsagw {

class CDeviceRegistry {
public:
    CDeviceRegistry(const std::vector<CDeviceConfig> &devices, CInstancePool &pool, const CWorkerSettings &settings);

    void StartAll();
    void StopAll();  // returns once every worker has ended
    void WakeAll();  // each device looks at its instance again

    CDevice *FindDevice(const std::string &strName) const;
    // The group's devices in configuration order; empty for an unknown group.
    std::vector<CDevice *> FindGroup(const std::string &strName) const;
    const std::vector<std::unique_ptr<CDevice>> &Devices() const { return m_devices; }

    nlohmann::json ToJson() const;

    // ---- change listener ----
    // Every device's change listener; before StartAll.
    void SetChangeListener(const CDevice::ChangeFn &fn);
    // ---- end of change listener ----

private:
    std::vector<std::unique_ptr<CDevice>> m_devices;
    std::map<std::string, CDevice *> m_byName;
    std::map<std::string, std::vector<CDevice *>> m_groups;
};

}  // namespace vsagw

#endif  // GATEWAY_REGISTRY_H
