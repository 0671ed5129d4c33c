/*
 * Joins the device registry and the actions to an MQTT broker through CMqttLink. The link calls
 * OnConnected, OnMessage and OnTick on its own thread; device changes and reloads only leave a
 * note under m_mutex, which the next tick takes and acts on. States go out through
 * PublishIfChanged, which sends only what differs from the last payload. Commands go from
 * OnMessage through HandleCommand to CActions, and their outcome comes back through ReportOutcome.
 * Attach comes before the devices start, then Start; Stop ends the link's thread.
 */
#include "mqttface.h"

#include <algorithm>

#include "log.h"

namespace vsagw {

namespace {

// The totals (seconds and frames sent) change with every frame: rows are
// compared and sent again at most this often besides each change of state.
constexpr std::chrono::seconds kSweep(1);

// Each group once, in the order first met: devices in {a, b} and {b, c} give a, b, c.
std::vector<std::string> GroupsServed(const CDeviceRegistry &registry)
{
    std::vector<std::string> groups;
    for (const auto &pDevice : registry.Devices())
        for (const std::string &strGroup : pDevice->Groups())
            if (std::find(groups.begin(), groups.end(), strGroup) == groups.end()) groups.push_back(strGroup);
    return groups;
}

std::vector<std::string> DeviceNames(const CDeviceRegistry &registry)
{
    std::vector<std::string> names;
    for (const auto &pDevice : registry.Devices()) names.push_back(pDevice->Name());
    return names;
}

// A say payload is JSON when it is a JSON object, else the text itself.
bool LooksLikeJsonObject(const std::string &strPayload)
{
    // Only the first character that is not blank decides; whether the rest is valid is tested in
    // Say. An empty or blank payload counts as text.
    const size_t nFirst = strPayload.find_first_not_of(" \t\r\n");
    return nFirst != std::string::npos && strPayload[nFirst] == '{';
}

}  // namespace

// The callbacks hold this, which is sound during construction because the link starts its thread
// only in Start. The client id stays the same from run to run, "vexan-hall" for the gateway id
// "hall", so the broker finds the session it kept. m_topics is built once: a reload does not
// change the [mqtt] values.
CMqttFace::CMqttFace(const CGatewayConfig &config, CDeviceRegistry &registry, CActions &actions,
                     std::string strVersion) :
    m_config(config),
    m_registry(registry), m_actions(actions), m_strVersion(std::move(strVersion)), m_topics(MqttOf(config)),
    m_groups(GroupsServed(registry))
{
    ReadServed();
    CLinkCallbacks callbacks;
    callbacks.onConnected = [this] { OnConnected(); };
    callbacks.onMessage = [this](const std::string &strTopic, const std::string &strPayload, bool bRetained) {
        OnMessage(strTopic, strPayload, bRetained);
    };
    callbacks.onTick = [this] { OnTick(); };
    m_pLink = std::make_unique<CMqttLink>(MqttOf(config), "vexan-" + m_topics.GatewayId(), std::move(callbacks));
}

// Stop comes first: it joins the link's thread, so no link callback runs while the members go. An
// id of 0 means Attach was never called.
CMqttFace::~CMqttFace()
{
    Stop();
    if (m_nListener != 0) m_registry.RemoveChangeListener(m_nListener);
}

// Runs in the constructor or on the link's thread, so m_groups and m_discoveryTopics need no lock.
void CMqttFace::ReadServed()
{
    m_groups = GroupsServed(m_registry);
    m_discoveryTopics.clear();
    // The same arguments as in PublishDiscovery: a topic published there but missing here would be
    // taken for stale and cleared when it comes back.
    if (m_topics.HasDiscovery())
        for (const CRetainedMessage &message :
             DiscoveryMessages(m_topics, DeviceNames(m_registry), m_groups, m_strVersion, MqttOf(m_config).nQos))
            m_discoveryTopics.insert(message.strTopic);
}

// Only sets a flag, so it may be called from another thread. Ticks come only while connected: a
// reload during an outage waits for the first tick after the connect.
void CMqttFace::Reconfigure()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bReconfigureDue = true;
}

void CMqttFace::Attach()
{
    m_nListener = m_registry.AddChangeListener([this](CDevice &device) { OnDeviceChanged(device); });
}

bool CMqttFace::Start(std::string &strError)
{
    // "offline" here is the will, which the broker publishes itself if the connection dies without
    // a goodbye.
    return m_pLink->Start(m_topics.Availability(), "offline", strError);
}

void CMqttFace::Stop()
{
    // The destructor calls Stop again, and the exchange makes that second call do nothing. The
    // flag is up before the link stops, so commands arriving meanwhile are refused.
    if (m_bStopping.exchange(true)) return;
    m_pLink->Stop(m_topics.Availability(), "offline");
}

// The set merges several changes of a device before a tick into one. The state itself is read when
// it is published, so it is the latest.
void CMqttFace::OnDeviceChanged(CDevice &device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed.insert(&device);
}

// A new session, or the broker's memory lost: everything again.
void CMqttFace::OnConnected()
{
    // Subscriptions are sent ahead of "online", so whoever reacts to that finds the commands
    // already asked for.
    for (const auto &pDevice : m_registry.Devices())
        for (const CommandVerb eVerb : CommandVerbs())
            m_pLink->Subscribe(m_topics.Command(false, pDevice->Name(), eVerb));
    for (const std::string &strGroup : m_groups)
        for (const CommandVerb eVerb : CommandVerbs()) m_pLink->Subscribe(m_topics.Command(true, strGroup, eVerb));
    m_pLink->Publish(m_topics.Availability(), "online", true);
    if (m_topics.HasDiscovery()) {
        m_pLink->Subscribe(m_topics.HomeAssistantStatus());
        // Its own retained discovery comes back: what this configuration no longer has is cleared.
        m_pLink->Subscribe(m_topics.OwnDiscoveryFilter());
        PublishDiscovery();
    }
    // Before the states: with the old entries kept, PublishIfChanged would skip unchanged payloads
    // that the broker may have lost.
    m_published.clear();
    std::vector<CDevice *> all;
    for (const auto &pDevice : m_registry.Devices()) all.push_back(pDevice.get());
    PublishStates(all, true);
    m_lastSweep = std::chrono::steady_clock::now();
}

void CMqttFace::PublishDiscovery()
{
    for (const CRetainedMessage &message :
         DiscoveryMessages(m_topics, DeviceNames(m_registry), m_groups, m_strVersion, MqttOf(m_config).nQos))
        m_pLink->Publish(message.strTopic, message.strPayload, true);
}

// An empty retained payload makes the broker drop what it kept on the topic. That clearing comes
// back through the same subscription, so an empty payload must be ignored or the face would answer
// itself without end.
void CMqttFace::ClearIfStale(const std::string &strTopic, const std::string &strPayload)
{
    if (strPayload.empty() || m_discoveryTopics.count(strTopic) != 0) return;
    LogLine("mqtt: clearing the discovery of what the configuration no longer has: " + strTopic);
    m_pLink->Publish(strTopic, std::string(), true);
}

void CMqttFace::OnTick()
{
    std::set<CDevice *> changed;
    bool bDiscovery = false;
    bool bReconfigure = false;
    {
        // Swapping takes the notes and resets them in one step; publishing then happens without
        // the lock, and a change noted meanwhile waits for the next tick.
        std::lock_guard<std::mutex> lock(m_mutex);
        changed.swap(m_changed);
        std::swap(bDiscovery, m_bDiscoveryDue);
        std::swap(bReconfigure, m_bReconfigureDue);
    }
    if (bReconfigure) {
        // Subscribing again to its own discovery brings the retained copies
        // back, and each one this configuration lacks is cleared.
        ReadServed();
        OnConnected();
        // The changes and the discovery flag taken above can be dropped: OnConnected has just sent
        // all of it.
        return;
    }
    if (bDiscovery) {
        m_pLink->Publish(m_topics.Availability(), "online", true);
        PublishDiscovery();
    }
    const auto now = std::chrono::steady_clock::now();
    // A sweep covers the changed devices too. With a sweep at 0 ms, a change at 300 ms goes out
    // alone at the next tick, and from 1000 ms on all devices are compared again.
    if (now - m_lastSweep >= kSweep) {
        m_lastSweep = now;
        std::vector<CDevice *> all;
        for (const auto &pDevice : m_registry.Devices()) all.push_back(pDevice.get());
        PublishStates(all, true);
    } else if (!changed.empty()) {
        PublishStates(std::vector<CDevice *>(changed.begin(), changed.end()), true);
    }
}

void CMqttFace::PublishStates(const std::vector<CDevice *> &devices, bool bGroupsToo)
{
    // A set, so a group with several changed members is published once. Its state is built from
    // all its members, not only those in devices.
    std::set<std::string> groups;
    for (CDevice *pDevice : devices) {
        PublishIfChanged(m_topics.DeviceState(pDevice->Name()), pDevice->ToJson().dump());
        const std::vector<std::string> deviceGroups = pDevice->Groups();  // a copy: a reload may change them
        groups.insert(deviceGroups.begin(), deviceGroups.end());
    }
    if (!bGroupsToo) return;
    for (const std::string &strGroup : groups) {
        std::vector<nlohmann::json> rows;
        for (CDevice *pMember : m_registry.FindGroup(strGroup)) rows.push_back(pMember->ToJson());
        PublishIfChanged(m_topics.GroupState(strGroup), GroupStateJson(rows, m_actions.Volume({}, strGroup)).dump());
    }
}

void CMqttFace::PublishIfChanged(const std::string &strTopic, const std::string &strPayload)
{
    const auto it = m_published.find(strTopic);
    if (it != m_published.end() && it->second == strPayload) return;
    // Remembered only when the link took it. A payload refused while disconnected, or with too
    // many unacknowledged, still differs from the entry and is tried again at a later sweep.
    if (m_pLink->Publish(strTopic, strPayload, true)) m_published[strTopic] = strPayload;
}

// Status and discovery topics are handled before the retained test, because their retained copies
// are wanted; only commands are refused for being retained.
void CMqttFace::OnMessage(const std::string &strTopic, const std::string &strPayload, bool bRetained)
{
    if (m_topics.HasDiscovery() && strTopic == m_topics.HomeAssistantStatus()) {
        if (strPayload == "online") {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Left to the next tick, so several "online" messages before it cause one round of
            // discovery.
            m_bDiscoveryDue = true;
        }
        return;
    }
    if (m_topics.IsOwnDiscoveryTopic(strTopic)) {
        ClearIfStale(strTopic, strPayload);
        return;
    }
    CCommandTopic command;
    if (!m_topics.ParseCommand(strTopic, command)) return;
    // A retained command would play again at every connect.
    if (bRetained) return PublishError(strTopic, "a retained command is not carried out; publish it unretained");
    // Exactly 65536 bytes still pass.
    if (strPayload.size() > kMaxPayloadBytes) return PublishError(strTopic, "the payload is over 64 KiB");
    if (m_bStopping || m_actions.ShuttingDown()) return PublishError(strTopic, "the gateway is shutting down");
    // This runs inside a callback of libmosquitto, a C library, which an exception must not cross.
    // The log gets the detail, the sender a general text.
    try {
        HandleCommand(command, strTopic, strPayload);
    } catch (const std::exception &error) {
        LogLine(std::string("mqtt: a command on ") + strTopic + " failed: " + error.what());
        PublishError(strTopic, "the gateway could not carry out this command");
    }
}

void CMqttFace::HandleCommand(const CCommandTopic &command, const std::string &strTopic, const std::string &strPayload)
{
    std::vector<CDevice *> devices;
    if (command.bGroup) {
        devices = m_registry.FindGroup(command.strName);
    } else if (CDevice *pDevice = m_registry.FindDevice(command.strName)) {
        devices.push_back(pDevice);
    }
    // From here on there is at least one device. A name can be gone after a reload while the
    // broker's session still holds its subscription.
    if (devices.empty())
        return PublishError(strTopic, std::string("no ") + (command.bGroup ? "group" : "device") + " named " +
                                          command.strName + " on this gateway");
    const std::string strGroup = command.bGroup ? command.strName : std::string();
    // There is no default: a new verb does nothing until it gets a case here.
    switch (command.eVerb) {
    case CommandVerb::Stop:
        m_actions.Stop(devices);
        return;
    case CommandVerb::Say:
        return Say(std::move(devices), strGroup, strTopic, strPayload);
    case CommandVerb::Play:
        return Play(std::move(devices), strGroup, strTopic, strPayload);
    case CommandVerb::Volume:
    case CommandVerb::Mute:
        return SetVolume(command.eVerb, devices, strGroup, strTopic, strPayload);
    }
}

// The state topics show the new value: the devices' listeners publish it.
void CMqttFace::SetVolume(CommandVerb eVerb, const std::vector<CDevice *> &devices, const std::string &strGroup,
                          const std::string &strTopic, const std::string &strPayload)
{
    // Exactly one of the two is filled, so a volume command carries no mute value and the reverse.
    std::optional<unsigned> nVolume;
    std::optional<bool> bMuted;
    std::string strReason;
    if (eVerb == CommandVerb::Volume) {
        unsigned nValue = 0;
        if (!ParseVolumePayload(strPayload, nValue, strReason)) return PublishError(strTopic, strReason);
        nVolume = nValue;
    } else {
        bool bValue = false;
        if (!ParseMutePayload(strPayload, bValue, strReason)) return PublishError(strTopic, strReason);
        bMuted = bValue;
    }
    const COutcome outcome = m_actions.SetVolume(devices, strGroup, nVolume, bMuted);
    // 200 is success for what is done at once; queued commands answer 202, as ReportOutcome
    // expects.
    if (outcome.nStatus != 200) PublishError(strTopic, outcome.strError);
}

void CMqttFace::Say(std::vector<CDevice *> devices, const std::string &strGroup, const std::string &strTopic,
                    const std::string &strPayload)
{
    CSayCommand command;
    std::string strReason;
    // MQTT has no Content-Type: a sentence that starts with a brace is carried only in the JSON form.
    if (LooksLikeJsonObject(strPayload) && !nlohmann::json::accept(strPayload))
        return PublishError(strTopic,
                            "the payload starts with { but is not JSON; to say a text that starts with {, "
                            "send it as {\"text\": \"...\"}");
    // The second argument is true for plain text: Door open is spoken as it stands, {"text": "Door
    // open"} is read as JSON, and {Door open was refused above.
    if (!ParseSayBody(strPayload, !LooksLikeJsonObject(strPayload), command, strReason))
        return PublishError(strTopic, strReason);
    command.options.strGroup = strGroup;
    // Before the move below, which would leave no devices to take the names from.
    OutcomeFn done = ReportOutcome(strTopic, devices);
    m_actions.Say(std::move(devices), std::move(command), std::move(done));
}

// {"url": "...", "priority": "normal" | "alarm", "chime": false}
void CMqttFace::Play(std::vector<CDevice *> devices, const std::string &strGroup, const std::string &strTopic,
                     const std::string &strPayload)
{
    // With exceptions off, bad JSON gives a discarded value, which is not an object and gets the
    // same answer as a missing url.
    const nlohmann::json body = nlohmann::json::parse(strPayload, nullptr, false);
    // On a const json, [] with a missing key is undefined, so contains goes first here and below.
    if (!body.is_object() || !body.contains("url") || !body["url"].is_string())
        return PublishError(strTopic, "play takes JSON {\"url\": \"...\"}");
    CPlayOptions options;
    options.strGroup = strGroup;
    if (body.contains("priority")) {
        // get<std::string>() throws on another type, hence the test before it. A key left out
        // keeps the default of CPlayOptions.
        if (!body["priority"].is_string() || !ParsePriority(body["priority"].get<std::string>(), options.ePriority))
            return PublishError(strTopic, "priority is \"normal\" or \"alarm\"");
    }
    if (body.contains("chime")) {
        if (!body["chime"].is_boolean()) return PublishError(strTopic, "chime is true or false");
        options.bChime = body["chime"].get<bool>();
    }
    OutcomeFn done = ReportOutcome(strTopic, devices);
    m_actions.PlayUrl(std::move(devices), body["url"].get<std::string>(), options, std::move(done));
}

// A refusal on the error topic; a queued job's result on each device's result topic when it ends.
OutcomeFn CMqttFace::ReportOutcome(const std::string &strTopic, const std::vector<CDevice *> &devices)
{
    // Names, not pointers: a job may end long after the command, when a reload may have changed
    // the devices.
    std::vector<std::string> names;
    for (const CDevice *pDevice : devices) names.push_back(pDevice->Name());
    return [this, strTopic, names](COutcome outcome) {
        // Only 202 with a job means queued; any other outcome is answered as an error at once.
        if (outcome.nStatus != 202 || !outcome.pJob) return PublishError(strTopic, outcome.strError);
        outcome.pJob->OnFinished([this, names](const nlohmann::json &job) {
            if (m_bStopping) return;
            const std::string strResult = job.dump();
            // Each device of a group gets the same result. It is not retained, being an event and
            // not a state.
            for (const std::string &strName : names) m_pLink->Publish(m_topics.DeviceResult(strName), strResult, false);
        });
    };
}

// All errors share one topic, so the payload names the command's own. The log line is written
// first and remains even when the link cannot publish.
void CMqttFace::PublishError(const std::string &strTopic, const std::string &strError)
{
    LogLine("mqtt: " + strTopic + ": " + strError);
    m_pLink->Publish(m_topics.Error(), nlohmann::json{{"error", strError}, {"topic", strTopic}}.dump(), false);
}

}  // namespace vsagw
