// Reading the configuration again while the gateway runs (SIGHUP or
// POST /api/reload). A file that does not pass the start's checks is refused
// whole and the running configuration stays. What only a restart can change
// (each part's table marks it) keeps its running value and is named in
// restart_needed.
#ifndef GATEWAY_RELOAD_H
#define GATEWAY_RELOAD_H

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config.h"
#include "device.h"
#include "registry.h"
#include "runningconfig.h"

namespace vsagw {

// What every device's worker takes from the configuration.
CWorkerSettings WorkerSettingsOf(const CGatewayConfig &config);

struct CReloadResult {
    unsigned nStatus = 200;  // 200 applied; 400 the file was refused; 500 it could not be read
    std::string strError;    // "FILE:LINE: reason" when refused
    CRegistryChanges changes;
    std::vector<std::string> restartNeeded;  // keys whose change waits for a restart
    // {"added", "removed", "changed", "restart_needed"} or {"error"}.
    nlohmann::json ToJson() const;
};

class CReloader {
public:
    // nPlayingAtOnce: the library instances the gateway started with.
    CReloader(std::string strPath, CRunningConfig &running, CDeviceRegistry &registry, int nPlayingAtOnce);

    // Reads the file, swaps in the new configuration and devices, logs the outcome.
    CReloadResult Reload();

private:
    CReloadResult Apply(CGatewayConfig next);

    const std::string m_strPath;
    CRunningConfig &m_running;
    CDeviceRegistry &m_registry;
    const int m_nPlayingAtOnce;
    std::mutex m_mutex;  // one reload at a time
};

}  // namespace vsagw

#endif  // GATEWAY_RELOAD_H
