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
    // groups: the [[group]] tables, for the groups' volumes to start at.
    CDeviceRegistry(const std::vector<CDeviceConfig> &devices, CInstancePool &pool, const CWorkerSettings &settings,
                    const std::vector<CGroupConfig> &groups = {});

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
    // A device or group that stays keeps its volume and mute unless the
    // file's volume for it changed: then it takes the new value.
    CRegistryChanges Apply(const std::vector<CDeviceConfig> &devices, const CWorkerSettings &settings,
                           const std::vector<CGroupConfig> &groups = {});

    // The group's volume, read by its jobs at every frame; null for an unknown group.
    std::shared_ptr<CVolumeCell> GroupVolume(const std::string &strName) const;

    // A listener on every device, those a reload adds too; the id removes it from all.
    size_t AddChangeListener(const CDevice::ChangeFn &fn);
    void RemoveChangeListener(size_t nId);

private:
    struct CListener {
        size_t nId = 0;
        CDevice::ChangeFn fn;
        std::map<CDevice *, size_t> onDevice;  // the device's own id for it
    };
    void IndexLocked();
    // Returns the groups that stay whose volume the file changed.
    std::vector<std::string> ApplyGroupVolumesLocked(const std::vector<CGroupConfig> &groups);

    CInstancePool &m_pool;
    mutable std::mutex m_mutex;
    bool m_bStarted = false;
    CWorkerSettings m_settings;
    std::vector<CDeviceConfig> m_configs;  // as applied, beside m_devices
    std::vector<std::shared_ptr<CDevice>> m_devices;
    std::vector<std::shared_ptr<CDevice>> m_retired;  // removed by a reload, stopped
    std::vector<CListener> m_listeners;               // given to the devices a reload adds too
    size_t m_nNextListener = 1;
    std::map<std::string, CDevice *> m_byName;
    std::map<std::string, std::vector<CDevice *>> m_groups;
    std::map<std::string, std::shared_ptr<CVolumeCell>> m_groupVolumes;  // the groups of m_groups
    std::map<std::string, unsigned> m_groupStarts;                       // the file's volume, by group
};

}  // namespace vsagw

#endif  // GATEWAY_REGISTRY_H
