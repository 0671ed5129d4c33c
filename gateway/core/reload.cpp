#include "reload.h"

#include <algorithm>
#include <fstream>
#include <tuple>

#include "log.h"

namespace vsagw {

namespace {

std::string JoinNames(const std::vector<std::string> &names)
{
    std::string strText;
    for (const std::string &strName : names) strText += (strText.empty() ? "" : ", ") + strName;
    return strText.empty() ? "none" : strText;
}

bool SameChimes(const std::vector<CGroupConfig> &running, const std::vector<CGroupConfig> &next)
{
    return std::equal(running.begin(), running.end(), next.begin(), next.end(),
                      [](const CGroupConfig &left, const CGroupConfig &right) {
                          return left.strName == right.strName && left.strChimeFile == right.strChimeFile;
                      });
}

bool SameMqtt(const CMqttConfig &a, const CMqttConfig &b)
{
    return std::tie(a.bEnabled, a.strHost, a.nPort, a.bTls, a.strCaFile, a.strUsername, a.strPassword, a.bHasPassword,
                    a.strGatewayId, a.strPrefix, a.strDiscoveryPrefix, a.nQos) ==
           std::tie(b.bEnabled, b.strHost, b.nPort, b.bTls, b.strCaFile, b.strUsername, b.strPassword, b.bHasPassword,
                    b.strGatewayId, b.strPrefix, b.strDiscoveryPrefix, b.nQos);
}

// Each key a restart alone can change: the running value goes into next, and
// the key into restartNeeded when the file asked for another.
void KeepRunning(const CGatewayConfig &running, CGatewayConfig &next, std::vector<std::string> &restartNeeded)
{
    const auto keep = [&](const char *szKey, bool bSame) {
        if (!bSame) restartNeeded.push_back(szKey);
    };
    keep("listen",
         std::tie(running.strListenHost, running.nListenPort) == std::tie(next.strListenHost, next.nListenPort));
    keep("tls_listen", std::tie(running.bHasTlsListen, running.strTlsListenHost, running.nTlsListenPort) ==
                           std::tie(next.bHasTlsListen, next.strTlsListenHost, next.nTlsListenPort));
    keep("tls_cert", running.strTlsCert == next.strTlsCert);
    keep("tls_key", running.strTlsKey == next.strTlsKey);
    keep("timeout_ms", running.nTimeoutMs == next.nTimeoutMs);
    keep("decode_threads", running.nDecodeThreads == next.nDecodeThreads);
    keep("decode_waiting", running.nDecodeWaiting == next.nDecodeWaiting);
    // The throttle counts wrong tokens across a reload, and chimes are read at start.
    keep("wrong_token_limit", running.nWrongTokenLimit == next.nWrongTokenLimit);
    keep("wrong_token_window_s", running.nWrongTokenWindowS == next.nWrongTokenWindowS);
    keep("chime_file", running.strChimeFile == next.strChimeFile && SameChimes(running.groups, next.groups));
    keep("mqtt", SameMqtt(running.mqtt, next.mqtt));  // its client connects once, at the start
    next.strListenHost = running.strListenHost;
    next.nListenPort = running.nListenPort;
    next.bHasTlsListen = running.bHasTlsListen;
    next.strTlsListenHost = running.strTlsListenHost;
    next.nTlsListenPort = running.nTlsListenPort;
    next.strTlsCert = running.strTlsCert;
    next.strTlsKey = running.strTlsKey;
    next.nTimeoutMs = running.nTimeoutMs;
    next.nDecodeThreads = running.nDecodeThreads;
    next.nDecodeWaiting = running.nDecodeWaiting;
    next.nWrongTokenLimit = running.nWrongTokenLimit;
    next.nWrongTokenWindowS = running.nWrongTokenWindowS;
    next.strChimeFile = running.strChimeFile;
    next.groups = running.groups;
    next.mqtt = running.mqtt;
}

}  // namespace

CWorkerSettings WorkerSettingsOf(const CGatewayConfig &config)
{
    CWorkerSettings settings;
    settings.nTimeoutMs = config.nTimeoutMs;
    settings.nLeadMs = config.nLeadMs;
    settings.nGroupWaitMs = config.nGroupWaitMs;
    settings.nMaxQueue = config.nMaxQueue;
    settings.nProbeIntervalS = config.nProbeIntervalS;
    return settings;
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
    std::lock_guard<std::mutex> lock(m_mutex);
    CReloadResult result;
    CGatewayConfig next;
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

CReloadResult CReloader::Apply(CGatewayConfig next)
{
    CReloadResult result;
    const std::shared_ptr<const CGatewayConfig> pRunning = m_running.Get();
    KeepRunning(*pRunning, next, result.restartNeeded);
    // The token rules hold for the addresses listened on, whatever the file says.
    std::string strReason;
    if (!ListenAllowed(next, strReason)) {
        result.nStatus = 400;
        result.strError = m_strPath + ": " + strReason;
        return result;
    }
    // The library instances are made at the start: more devices than that share them.
    if (next.nMaxPlaying != pRunning->nMaxPlaying || next.PlayingAtOnce() > m_nPlayingAtOnce) {
        result.restartNeeded.push_back("max_playing");
        next.nMaxPlaying = pRunning->nMaxPlaying;
    }
    const std::vector<CDeviceConfig> devices = next.devices;
    const CWorkerSettings settings = WorkerSettingsOf(next);
    m_running.Set(std::make_shared<const CGatewayConfig>(std::move(next)));
    result.changes = m_registry.Apply(devices, settings);
    return result;
}

}  // namespace vsagw
