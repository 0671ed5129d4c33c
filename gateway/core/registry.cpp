/*
 * Holds the devices and groups in force and swaps them on a reload while other threads look them
 * up. m_devices and m_configs run side by side, index for index, and IndexLocked rebuilds the name
 * and group maps from them. One mutex guards these lists and maps; the methods ending in Locked
 * expect it held, except in the constructor, where no other thread has the object yet. Joining
 * workers and announcing new volumes is done on copies, once the mutex is let go.
 */
#include "registry.h"

#include <algorithm>
#include <tuple>

namespace vsagw {

namespace {

// Leaves out the volume: Apply compares it by itself, so a new volume alone neither reconfigures a
// device nor lists it as changed.
bool SameDevice(const CDeviceConfig &a, const CDeviceConfig &b)
{
    return std::tie(a.strHost, a.nPort, a.strUser, a.strPassword, a.groups) ==
           std::tie(b.strHost, b.nPort, b.strUser, b.strPassword, b.groups);
}

// A group without an entry in the file starts at kMaxVolume.
unsigned StartVolume(const std::map<std::string, unsigned> &starts, const std::string &strGroup)
{
    const auto it = starts.find(strGroup);
    return it == starts.end() ? kMaxVolume : it->second;
}

}  // namespace

CDeviceRegistry::CDeviceRegistry(const std::vector<CDeviceConfig> &devices, CInstancePool &pool,
                                 const CWorkerSettings &settings, const std::vector<CGroupConfig> &groups) :
    m_pool(pool),
    m_settings(settings), m_configs(devices)
{
    for (const CDeviceConfig &config : devices) m_devices.push_back(std::make_shared<CDevice>(config, pool, settings));
    // The index comes first: the group volumes are made for the groups it finds. Every group is
    // new here, so the list of changed ones is of no use.
    IndexLocked();
    ApplyGroupVolumesLocked(groups);
}

// Groups come and go with their members: one that stays keeps its cell (the
// jobs playing hold it too), one that is new starts at the file's volume.
std::vector<std::string> CDeviceRegistry::ApplyGroupVolumesLocked(const std::vector<CGroupConfig> &groups)
{
    // The file's new volume is compared with the file's old one, not with the volume in use. With
    // 60 in the file and 30 set since, a reload that still says 60 leaves 30; one that says 80
    // sets 80 and keeps the mute. A group that has lost its last member drops out, and gets a
    // fresh cell if it returns.
    std::vector<std::string> changed;
    std::map<std::string, unsigned> starts;
    for (const CGroupConfig &group : groups) starts[group.strName] = group.nVolume;
    std::map<std::string, std::shared_ptr<CVolumeCell>> volumes;
    for (const auto &group : m_groups) {
        const std::string &strName = group.first;
        const unsigned nStart = StartVolume(starts, strName);
        const auto it = m_groupVolumes.find(strName);
        if (it == m_groupVolumes.end()) {
            volumes[strName] = std::make_shared<CVolumeCell>(nStart);
            continue;
        }
        volumes[strName] = it->second;
        if (nStart == StartVolume(m_groupStarts, strName)) continue;
        it->second->Set({nStart, it->second->Get().bMuted});
        changed.push_back(strName);
    }
    // Replaced only now, since the loop compares with the old maps.
    m_groupVolumes = std::move(volumes);
    m_groupStarts = std::move(starts);
    return changed;
}

// The maps hold plain pointers; m_devices owns the devices, and m_retired those that a reload took
// out.
void CDeviceRegistry::IndexLocked()
{
    m_byName.clear();
    m_groups.clear();
    for (size_t i = 0; i < m_devices.size(); ++i) {
        CDevice *pDevice = m_devices[i].get();
        m_byName[m_configs[i].strName] = pDevice;
        for (const std::string &strGroup : m_configs[i].groups) m_groups[strGroup].push_back(pDevice);
    }
}

void CDeviceRegistry::StartAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the same lock as the starts: a reload either came before, and its devices are in
    // m_devices, or comes after and starts its own.
    m_bStarted = true;
    for (const auto &pDevice : m_devices) pDevice->Start();
}

void CDeviceRegistry::StopAll()
{
    std::vector<std::shared_ptr<CDevice>> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStarted = false;  // a reload from now on starts no device: the pool is about to go
        all = m_devices;
        // Apply only asks the removed devices to stop, so their workers are joined here too.
        all.insert(all.end(), m_retired.begin(), m_retired.end());
    }
    // Every device is asked before the first is waited for, so they wind down side by side rather
    // than one after another.
    for (const auto &pDevice : all) pDevice->RequestStop();
    for (const auto &pDevice : all) pDevice->Join();
}

void CDeviceRegistry::WakeAll()
{
    for (const auto &pDevice : Devices()) pDevice->Wake();
}

CDevice *CDeviceRegistry::FindDevice(const std::string &strName) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_byName.find(strName);
    return it == m_byName.end() ? nullptr : it->second;
}

std::vector<CDevice *> CDeviceRegistry::FindGroup(const std::string &strName) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_groups.find(strName);
    return it == m_groups.end() ? std::vector<CDevice *>() : it->second;
}

std::vector<std::shared_ptr<CDevice>> CDeviceRegistry::Devices() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices;
}

nlohmann::json CDeviceRegistry::ToJson() const
{
    // Only names and pointers are copied under the lock. GroupVolume below takes the same mutex,
    // which is not recursive, so calling it inside would deadlock.
    std::vector<std::shared_ptr<CDevice>> devices;
    std::map<std::string, std::vector<std::string>> groups;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        devices = m_devices;
        for (const auto &group : m_groups)
            for (const CDevice *pDevice : group.second) groups[group.first].push_back(pDevice->Name());
    }
    nlohmann::json deviceList = nlohmann::json::array();
    for (const auto &pDevice : devices) deviceList.push_back(pDevice->ToJson());
    nlohmann::json groupList = nlohmann::json::array();
    for (const auto &group : groups) {
        const std::shared_ptr<CVolumeCell> pVolume = GroupVolume(group.first);
        // A reload in between may have dropped the group; it is then shown with a default volume.
        const CVolume volume = pVolume ? pVolume->Get() : CVolume();
        groupList.push_back(
            {{"name", group.first}, {"devices", group.second}, {"volume", volume.nVolume}, {"muted", volume.bMuted}});
    }
    return {{"devices", deviceList}, {"groups", groupList}};
}

CRegistryChanges CDeviceRegistry::Apply(const std::vector<CDeviceConfig> &devices, const CWorkerSettings &settings,
                                        const std::vector<CGroupConfig> &groups)
{
    // Matches old and new devices by name. With a and b running and a file naming b and c, b keeps
    // its object, c is made and reported as added, and a, left over in the old map, is stopped and
    // reported as removed.
    CRegistryChanges changes;
    std::vector<std::shared_ptr<CDevice>> started, stopped;
    // Set once the lock is let go: a volume's listeners may ask the registry.
    std::vector<std::pair<std::shared_ptr<CDevice>, unsigned>> volumeChanged;
    std::vector<CDevice *> groupChanged;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::map<std::string, size_t> old;
        for (size_t i = 0; i < m_configs.size(); ++i) old[m_configs[i].strName] = i;
        const bool bSettings = !SameWorkerSettings(settings, m_settings);
        std::vector<std::shared_ptr<CDevice>> next;
        for (const CDeviceConfig &config : devices) {
            const auto it = old.find(config.strName);
            if (it == old.end()) {
                next.push_back(std::make_shared<CDevice>(config, m_pool, settings));
                // The listeners are attached before the device can start, so they miss none of its
                // changes.
                for (CListener &listener : m_listeners)
                    listener.onDevice[next.back().get()] = next.back()->AddChangeListener(listener.fn);
                started.push_back(next.back());
                changes.added.push_back(config.strName);
                continue;
            }
            next.push_back(m_devices[it->second]);
            if (config.nVolume != m_configs[it->second].nVolume)
                volumeChanged.emplace_back(next.back(), config.nVolume);
            const bool bDevice = !SameDevice(config, m_configs[it->second]);
            // New worker settings reach each device that stays, but only a change of its own puts
            // it in the changed list.
            if (bDevice || bSettings) next.back()->Reconfigure(config, settings);
            if (bDevice) changes.changed.push_back(config.strName);
            // What is still in the map after the loop is no longer in the file.
            old.erase(it);
        }
        for (const auto &gone : old) {
            stopped.push_back(m_devices[gone.second]);
            changes.removed.push_back(gone.first);
        }
        m_retired.insert(m_retired.end(), stopped.begin(), stopped.end());
        // The loop above read the old lists, so they are replaced only here, and together, before
        // the index is built from them. The group volumes then need the new index.
        m_devices = std::move(next);
        m_configs = devices;
        m_settings = settings;
        IndexLocked();
        for (const std::string &strGroup : ApplyGroupVolumesLocked(groups))
            groupChanged.insert(groupChanged.end(), m_groups[strGroup].begin(), m_groups[strGroup].end());
        // Before StartAll the new devices just wait in m_devices, and it starts them.
        if (m_bStarted)
            for (const auto &pDevice : started) pDevice->Start();
    }
    // Asked to stop but not joined, so a reload does not wait for a part in progress; StopAll
    // joins them.
    for (const auto &pDevice : stopped) pDevice->RequestStop();
    // Only the level comes from the file; the mute stays as it is.
    for (const auto &change : volumeChanged) change.first->SetVolume({change.second, change.first->Volume().bMuted});
    // The cells already hold the new volume; this tells the members. The pointers are good without
    // the lock because removed devices are kept.
    for (CDevice *pDevice : groupChanged) pDevice->VolumeChanged();
    return changes;
}

// Hands out the shared cell itself, so a holder sees later changes, and may keep it after the
// group is gone.
std::shared_ptr<CVolumeCell> CDeviceRegistry::GroupVolume(const std::string &strName) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_groupVolumes.find(strName);
    return it == m_groupVolumes.end() ? nullptr : it->second;
}

size_t CDeviceRegistry::AddChangeListener(const CDevice::ChangeFn &fn)
{
    // Held throughout, so a reload cannot add a device between the loop and the entry in
    // m_listeners, which would leave that device without the listener.
    std::lock_guard<std::mutex> lock(m_mutex);
    CListener listener;
    listener.nId = m_nNextListener++;
    listener.fn = fn;
    for (const auto &pDevice : m_devices) listener.onDevice[pDevice.get()] = pDevice->AddChangeListener(fn);
    m_listeners.push_back(std::move(listener));
    return m_listeners.back().nId;
}

// Retired devices are kept until the gateway ends, so every device it was given to is still there.
void CDeviceRegistry::RemoveChangeListener(size_t nId)
{
    std::map<CDevice *, size_t> onDevice;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = std::find_if(m_listeners.begin(), m_listeners.end(),
                                     [nId](const CListener &listener) { return listener.nId == nId; });
        // An unknown id, or one already removed, does nothing.
        if (it == m_listeners.end()) return;
        // Taken out before the erase destroys it. Once erased, the listener is given to no device
        // a later reload adds.
        onDevice.swap(it->onDevice);
        m_listeners.erase(it);
    }
    // Without the lock: a device waits for a call in progress, and the listener may ask the registry.
    for (const auto &entry : onDevice) entry.first->RemoveChangeListener(entry.second);
}

}  // namespace vsagw
