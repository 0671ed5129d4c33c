#include "registry.h"

namespace vsagw {

CDeviceRegistry::CDeviceRegistry(const std::vector<CDeviceConfig> &devices, CInstancePool &pool,
                                 const CWorkerSettings &settings)
{
    for (const CDeviceConfig &config : devices) {
        m_devices.push_back(std::make_unique<CDevice>(config, pool, settings));
        CDevice *pDevice = m_devices.back().get();
        m_byName[config.strName] = pDevice;
        for (const std::string &strGroup : config.groups) m_groups[strGroup].push_back(pDevice);
    }
}

void CDeviceRegistry::StartAll()
{
    for (const auto &pDevice : m_devices) pDevice->Start();
}

void CDeviceRegistry::StopAll()
{
    for (const auto &pDevice : m_devices) pDevice->RequestStop();
    for (const auto &pDevice : m_devices) pDevice->Join();
}

void CDeviceRegistry::WakeAll()
{
    for (const auto &pDevice : m_devices) pDevice->Wake();
}

CDevice *CDeviceRegistry::FindDevice(const std::string &strName) const
{
    const auto it = m_byName.find(strName);
    return it == m_byName.end() ? nullptr : it->second;
}

std::vector<CDevice *> CDeviceRegistry::FindGroup(const std::string &strName) const
{
    const auto it = m_groups.find(strName);
    return it == m_groups.end() ? std::vector<CDevice *>() : it->second;
}

nlohmann::json CDeviceRegistry::ToJson() const
{
    nlohmann::json devices = nlohmann::json::array();
    for (const auto &pDevice : m_devices) devices.push_back(pDevice->ToJson());
    nlohmann::json groups = nlohmann::json::array();
    for (const auto &group : m_groups) {
        std::vector<std::string> names;
        for (const CDevice *pDevice : group.second) names.push_back(pDevice->Name());
        groups.push_back({{"name", group.first}, {"devices", names}});
    }
    return {{"devices", devices}, {"groups", groups}};
}

// ---- change listener ----
void CDeviceRegistry::SetChangeListener(const CDevice::ChangeFn &fn)
{
    for (const auto &pDevice : m_devices) pDevice->SetChangeListener(fn);
}
// ---- end of change listener ----

}  // namespace vsagw
