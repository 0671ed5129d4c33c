/*
 * Reads the configuration file again and puts it in force without a restart. Reload tells an
 * unreadable file from a faulty one and logs the outcome; Apply restores what must wait for a
 * restart, checks the result, publishes the new snapshot and then updates the devices. Every
 * refusal comes before the first change, so the running configuration is left as it was.
 */
#include "reload.h"

#include <algorithm>
#include <fstream>

#include "log.h"

namespace vsagw {

namespace {

// Gives "a, b" for two names and "none" for an empty list, for the log line.
std::string JoinNames(const std::vector<std::string> &names)
{
    std::string strText;
    for (const std::string &strName : names) strText += (strText.empty() ? "" : ", ") + strName;
    return strText.empty() ? "none" : strText;
}

// Each part leaves what only a restart can change to its running value.
void KeepRunning(const CGatewayConfig &running, CGatewayConfig &next, std::vector<std::string> &restartNeeded)
{
    for (const CSettingsPart *pPart : SettingsParts()) pPart->KeepRunning(running, next, restartNeeded);
}

}  // namespace

CWorkerSettings WorkerSettingsOf(const CGatewayConfig &config)
{
    return config;
}

nlohmann::json CReloadResult::ToJson() const
{
    if (nStatus != 200) return {{"error", strError}};
    return {{"added", changes.added},
            {"removed", changes.removed},
            {"changed", changes.changed},
            {"restart_needed", restartNeeded}};
}

CReloader::CReloader(std::string strPath, CRunningConfig &running, CDeviceRegistry &registry, int nPlayingAtOnce) :
    m_strPath(std::move(strPath)), m_running(running), m_registry(registry), m_nPlayingAtOnce(nPlayingAtOnce)
{}

CReloadResult CReloader::Reload()
{
    // Covers reading and applying, so of two reloads at once the one that reads last also applies
    // last.
    std::lock_guard<std::mutex> lock(m_mutex);
    CReloadResult result;
    CGatewayConfig next;
    // Opened only to tell a file that cannot be read (500) from one whose content is refused
    // (400).
    if (!std::ifstream(m_strPath, std::ios::binary)) {
        result.nStatus = 500;
        result.strError = m_strPath + ": cannot read the configuration file";
    } else if (!LoadConfig(m_strPath, next, result.strError)) {
        result.nStatus = 400;
    } else {
        result = Apply(std::move(next));
    }
    if (result.nStatus != 200) {
        LogLine("vexan-gateway: reload refused, the running configuration stays: " + result.strError);
        return result;
    }
    LogLine("vexan-gateway: reloaded " + m_strPath + ": added " + JoinNames(result.changes.added) + "; removed " +
            JoinNames(result.changes.removed) + "; changed " + JoinNames(result.changes.changed));
    for (const std::string &strKey : result.restartNeeded)
        LogLine("vexan-gateway: reload: " + strKey + " keeps its running value until the next restart");
    return result;
}

// The need for instances is compared with the count made at the start, not with the last
// configuration: started with 4, a file asking for 6 names max_playing at each reload until the
// restart, one asking for 3 does not.
CReloadResult CReloader::Apply(CGatewayConfig next)
{
    CReloadResult result;
    const std::shared_ptr<const CGatewayConfig> pRunning = m_running.Get();
    // Comes before the check, so that the rules judge the mix of new and kept values that would
    // really run.
    KeepRunning(*pRunning, next, result.restartNeeded);
    // The parts' rules (the token rules for the addresses listened on) hold whatever the file says.
    std::string strReason;
    if (!ConfigAllowed(next, strReason)) {
        result.nStatus = 400;
        result.strError = m_strPath + ": " + strReason;
        return result;
    }
    // The library instances are made at the start: more devices than that share them.
    if (next.PlayingAtOnce() > m_nPlayingAtOnce) NoteRestart("max_playing", result.restartNeeded);
    // Copied out first, because next is moved into the snapshot below.
    const std::vector<CDeviceConfig> devices = next.devices;
    const std::vector<CGroupConfig> groups = next.groups;
    const CWorkerSettings settings = WorkerSettingsOf(next);
    m_running.Set(std::make_shared<const CGatewayConfig>(std::move(next)));
    result.changes = m_registry.Apply(devices, settings, groups);
    return result;
}

}  // namespace vsagw
