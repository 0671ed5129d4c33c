// The gateway's MQTT face: availability, each device's state, commands (say,
// play, stop) for the devices and groups this gateway serves, results and
// errors, and Home Assistant's discovery. It runs on the link's thread and
// asks the core only through CActions.
#ifndef GATEWAY_MQTT_FACE_H
#define GATEWAY_MQTT_FACE_H

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "actions.h"
#include "mqttconfig.h"
#include "mqttlink.h"
#include "mqtttopics.h"
#include "registry.h"

namespace vsagw {

class CMqttFace {
public:
    // JSON commands and texts alike; say's own text limit applies inside.
    static constexpr size_t kMaxPayloadBytes = 64 * 1024;

    CMqttFace(const CGatewayConfig &config, CDeviceRegistry &registry, CActions &actions, std::string strVersion);
    ~CMqttFace();
    CMqttFace(const CMqttFace &) = delete;
    CMqttFace &operator=(const CMqttFace &) = delete;

    // Listens to every device's changes: before the registry starts them.
    void Attach();
    // Starts connecting; the broker need not be up. False only when the
    // client cannot be set up at all.
    bool Start(std::string &strError);
    // "offline" at a clean stop; results of jobs that end later are not sent.
    void Stop();
    // After a reload: the devices and groups served are read again, their
    // commands subscribed, the discovery published anew and what the
    // configuration no longer has cleared, on the link's own thread.
    void Reconfigure();

private:
    void ReadServed();
    void OnConnected();
    void OnMessage(const std::string &strTopic, const std::string &strPayload, bool bRetained);
    void OnTick();
    void OnDeviceChanged(CDevice &device);

    void PublishDiscovery();
    void ClearIfStale(const std::string &strTopic, const std::string &strPayload);
    void PublishStates(const std::vector<CDevice *> &devices, bool bGroupsToo);
    void PublishIfChanged(const std::string &strTopic, const std::string &strPayload);

    void HandleCommand(const CCommandTopic &command, const std::string &strTopic, const std::string &strPayload);
    // strGroup: the group commanded, empty for a device.
    void Say(std::vector<CDevice *> devices, const std::string &strGroup, const std::string &strTopic,
             const std::string &strPayload);
    void Play(std::vector<CDevice *> devices, const std::string &strGroup, const std::string &strTopic,
              const std::string &strPayload);
    void SetVolume(CommandVerb eVerb, const std::vector<CDevice *> &devices, const std::string &strGroup,
                   const std::string &strTopic, const std::string &strPayload);
    OutcomeFn ReportOutcome(const std::string &strTopic, const std::vector<CDevice *> &devices);
    void PublishError(const std::string &strTopic, const std::string &strError);

    const CGatewayConfig &m_config;
    CDeviceRegistry &m_registry;
    CActions &m_actions;
    const std::string m_strVersion;
    const CMqttTopics m_topics;
    std::vector<std::string> m_groups;  // that have at least one device here
    std::set<std::string> m_discoveryTopics;
    std::unique_ptr<CMqttLink> m_pLink;
    std::atomic<bool> m_bStopping{false};

    std::mutex m_mutex;
    std::set<CDevice *> m_changed;
    size_t m_nListener = 0;  // on the registry's devices, from Attach
    bool m_bDiscoveryDue = false;
    bool m_bReconfigureDue = false;
    // The link's thread alone.
    std::map<std::string, std::string> m_published;  // retained state by topic, as last sent
    std::chrono::steady_clock::time_point m_lastSweep;
};

}  // namespace vsagw

#endif  // GATEWAY_MQTT_FACE_H
