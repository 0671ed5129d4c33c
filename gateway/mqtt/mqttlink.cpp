#include "mqttlink.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "log.h"
#include "netprobe.h"
#include "readfile.h"

namespace vsagw {

namespace {

constexpr int kKeepAliveS = 30;
constexpr uint32_t kSessionNeverExpires = 0xFFFFFFFF;  // MQTT 5's session expiry interval meaning never
constexpr std::chrono::milliseconds kFirstRetry(500);
constexpr std::chrono::milliseconds kLongestRetry(30000);
// A connection that has had no CONNACK after this long is given up and tried again.
constexpr std::chrono::seconds kConnackWait(10);
// Spent up to twice in a stop: once waiting for the farewell's acknowledgement, once for the
// connection to close.
constexpr std::chrono::milliseconds kFarewellWait(1000);
// Where a system keeps the CAs it trusts, for mqtts:// without a ca_file.
const char *const kSystemCaPath = "/etc/ssl/certs";

// libmosquitto's one-time set-up, for the life of the process.
void InitLibrary()
{
    // A function's static is initialised once even when several threads arrive together, so more
    // than one link may call this.
    static const int nInit = mosquitto_lib_init();
    (void)nInit;
}

// For MOSQ_ERR_ERRNO the library's text is errno's own.
std::string ErrorText(int nRc)
{
    return mosquitto_strerror(nRc);
}

}  // namespace

// The configuration is held by reference and must outlive the link. The client id has to stay the
// same between runs, since the broker finds the kept session by it.
CMqttLink::CMqttLink(const CMqttConfig &config, std::string strClientId, CLinkCallbacks callbacks) :
    m_config(config), m_strClientId(std::move(strClientId)), m_callbacks(std::move(callbacks))
{}

CMqttLink::~CMqttLink()
{
    // After Stop(), or a Start() that failed, there is no thread left to join. Without a Stop() no
    // farewell is published.
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
            m_cv.notify_all();
        }
        m_thread.join();
    }
    if (m_pMosq != nullptr) mosquitto_destroy(m_pMosq);
}

bool CMqttLink::Start(const std::string &strWillTopic, const std::string &strWill, std::string &strError)
{
    InitLibrary();
    // A session that outlives the connection: the broker keeps the
    // subscriptions and the QoS 1 commands sent while the gateway was away.
    m_pMosq = mosquitto_new(m_strClientId.c_str(), false, this);
    if (m_pMosq == nullptr) {
        strError = "mqtt: cannot create a client: " + std::string(std::strerror(errno));
        return false;
    }
    mosquitto_threaded_set(m_pMosq, true);
    // MQTT 5: only its retain-as-published subscriptions tell a command
    // published retained while the gateway listens (3.1.1 clears the flag on
    // live delivery), and a retained command is never carried out.
    mosquitto_int_option(m_pMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m_pMosq, MOSQ_OPT_TCP_NODELAY, 1);  // a command is one small packet: no waiting for more
    mosquitto_connect_callback_set(m_pMosq, OnConnect);
    mosquitto_disconnect_callback_set(m_pMosq, OnDisconnect);
    mosquitto_message_callback_set(m_pMosq, OnMessage);
    mosquitto_publish_callback_set(m_pMosq, OnPublish);
    int nRc = mosquitto_will_set(m_pMosq, strWillTopic.c_str(), static_cast<int>(strWill.size()), strWill.data(),
                                 static_cast<int>(m_config.nQos), true);
    if (nRc == MOSQ_ERR_SUCCESS && !m_config.strUsername.empty())
        nRc = mosquitto_username_pw_set(m_pMosq, m_config.strUsername.c_str(),
                                        m_config.bHasPassword ? m_config.strPassword.c_str() : nullptr);
    // The library says only "invalid arguments" of a CA file it cannot open.
    if (nRc == MOSQ_ERR_SUCCESS && !m_config.strCaFile.empty() &&
        !vsatool::CheckReadable("MQTT CA", m_config.strCaFile, strError)) {
        strError = "mqtt: " + strError;
        return false;
    }
    if (nRc == MOSQ_ERR_SUCCESS && m_config.bTls)
        nRc = mosquitto_tls_set(m_pMosq, m_config.strCaFile.empty() ? nullptr : m_config.strCaFile.c_str(),
                                m_config.strCaFile.empty() ? kSystemCaPath : nullptr, nullptr, nullptr, nullptr);
    if (nRc != MOSQ_ERR_SUCCESS) {
        strError = "mqtt: " + ErrorText(nRc);
        return false;
    }
    m_thread = std::thread([this] { Run(); });
    return true;
}

// Not to be called from a link callback: those run on the very thread that is joined here.
void CMqttLink::Stop(const std::string &strTopic, const std::string &strFarewell)
{
    if (!m_thread.joinable()) return;
    if (m_bConnected) {
        int nMid = 0;
        // At least QoS 1, so that OnPublish() means the broker has the message and not merely that
        // it was sent.
        const int nRc = mosquitto_publish(m_pMosq, &nMid, strTopic.c_str(), static_cast<int>(strFarewell.size()),
                                          strFarewell.data(), static_cast<int>(std::max(1u, m_config.nQos)), true);
        std::unique_lock<std::mutex> lock(m_mutex);
        if (nRc == MOSQ_ERR_SUCCESS) {
            m_nFarewellMid = nMid;
            // A connection that breaks also ends the wait, as no acknowledgement could follow.
            m_cv.wait_for(lock, kFarewellWait, [this] { return m_bFarewellTaken || !m_bConnected; });
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the disconnect, so that the thread takes the end of the connection for a stop
        // and does not connect again.
        m_bStop = true;
        m_cv.notify_all();
    }
    // After a proper DISCONNECT the broker discards the will, which leaves the farewell as the
    // last retained word.
    mosquitto_disconnect(m_pMosq);
    m_thread.join();
}

bool CMqttLink::Publish(const std::string &strTopic, const std::string &strPayload, bool bRetain)
{
    if (!m_bConnected) return false;
    if (m_config.nQos > 0) {
        // Counted before the call, because the acknowledgement can reach OnPublish() on the link's
        // thread before mosquitto_publish() returns. QoS 0 messages are not counted.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_nUnacknowledged >= kMaxUnacknowledged) return false;
        ++m_nUnacknowledged;
    }
    const int nRc = mosquitto_publish(m_pMosq, nullptr, strTopic.c_str(), static_cast<int>(strPayload.size()),
                                      strPayload.data(), static_cast<int>(m_config.nQos), bRetain);
    if (nRc != MOSQ_ERR_SUCCESS && m_config.nQos > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // OnConnect() may have set the count to zero in the meantime, and an unsigned count must
        // not go below it.
        if (m_nUnacknowledged > 0) --m_nUnacknowledged;
    }
    return nRc == MOSQ_ERR_SUCCESS;
}

bool CMqttLink::Subscribe(const std::string &strFilter)
{
    // Retain as published: a live message keeps its retain flag, so the face can refuse a retained command.
    return mosquitto_subscribe_v5(m_pMosq, nullptr, strFilter.c_str(), static_cast<int>(m_config.nQos),
                                  MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr) == MOSQ_ERR_SUCCESS;
}

bool CMqttLink::StopRequested()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStop;
}

bool CMqttLink::SessionUp()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bSessionUp;
}

void CMqttLink::Run()
{
    while (!StopRequested()) {
        if (ServeConnection()) WaitBeforeRetry();
    }
}

// MQTT 5 ends a session with its connection unless told otherwise: the
// session, its subscriptions and the commands queued for it, outlives the
// connection, as a 3.1.1 session without clean start does. libmosquitto
// sends connect properties only from its blocking connect, whose TCP connect
// would wait as long as the kernel does on an address that never answers; a
// bounded probe goes first, so such a broker is told within kConnackWait and
// a stop is not held. strUnreached: why the probe found no broker.
int CMqttLink::Connect(std::string &strUnreached)
{
    const vsatool::ReachResult reach = vsatool::ProbeTcp(
        m_config.strHost, static_cast<uint16_t>(m_config.nPort),
        static_cast<int>(std::chrono::milliseconds(kConnackWait).count()), [this] { return StopRequested(); });
    if (reach.reach != vsatool::Reach::Connected) {
        strUnreached = reach.strReason.empty() ? std::string("no answer") : reach.strReason;
        return MOSQ_ERR_NO_CONN;
    }
    mosquitto_property *pProperties = nullptr;
    int nRc = mosquitto_property_add_int32(&pProperties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, kSessionNeverExpires);
    if (nRc == MOSQ_ERR_SUCCESS)
        nRc = mosquitto_connect_bind_v5(m_pMosq, m_config.strHost.c_str(), m_config.nPort, kKeepAliveS, nullptr,
                                        pProperties);
    mosquitto_property_free_all(&pProperties);
    return nRc;
}

// One connection from its connect to its end; false when the gateway is stopping.
bool CMqttLink::ServeConnection()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bRefused = false;
        m_bSessionUp = false;
    }
    std::string strUnreached;
    int nRc = Connect(strUnreached);
    if (!strUnreached.empty()) {
        if (StopRequested()) return false;
        Report(LinkState::Unreachable, strUnreached);
        return true;
    }
    const auto started = std::chrono::steady_clock::now();
    while (nRc == MOSQ_ERR_SUCCESS) {
        if (StopRequested()) {
            // The DISCONNECT goes out, then the broker closes; bounded by the farewell's wait.
            const auto until = std::chrono::steady_clock::now() + kFarewellWait;
            while (mosquitto_loop(m_pMosq, static_cast<int>(kTick.count()), 1) == MOSQ_ERR_SUCCESS &&
                   std::chrono::steady_clock::now() < until) {
            }
            m_bConnected = false;
            return false;
        }
        nRc = mosquitto_loop(m_pMosq, static_cast<int>(kTick.count()), 1);
        if (m_bConnected) {
            if (m_callbacks.onTick) m_callbacks.onTick();
        } else if (!SessionUp() && std::chrono::steady_clock::now() - started > kConnackWait) {
            // Only a connection that never had its CONNACK: one that was up and is ending says why itself.
            nRc = MOSQ_ERR_KEEPALIVE;
        }
    }
    m_bConnected = false;
    mosquitto_disconnect(m_pMosq);
    bool bRefused = false;
    bool bWasConnected = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bRefused = m_bRefused;
        bWasConnected = m_bSessionUp;
        if (bWasConnected) m_retryDelay = std::chrono::milliseconds(0);
        m_cv.notify_all();
    }
    // A stop asked for while a loop pass ran ends that pass with the disconnect's own code: planned, no error.
    const bool bStopping = StopRequested();
    if (!bRefused && !bStopping) Report(bWasConnected ? LinkState::Lost : LinkState::Unreachable, ErrorText(nRc));
    return !bStopping;
}

void CMqttLink::WaitBeforeRetry()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Zero stands for no failure yet. The waits run 500, 1000, 2000, 4000, 8000 and 16000 ms, then
    // stay at 30000, since 32000 is over the limit.
    m_retryDelay = m_retryDelay.count() == 0 ? kFirstRetry : std::min(m_retryDelay * 2, kLongestRetry);
    m_cv.wait_for(lock, m_retryDelay, [this] { return m_bStop; });
}

// One line per change of the link's state, not per attempt.
void CMqttLink::Report(LinkState eState, const std::string &strReason)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (eState == LinkState::Lost && m_eReported != LinkState::Connected) eState = LinkState::Unreachable;
        // With the broker down, the same reason is logged once however many attempts fail; another
        // reason is logged again. For Connected the reason does not count.
        if (eState == m_eReported && (eState == LinkState::Connected || strReason == m_strReported)) return;
        m_eReported = eState;
        m_strReported = strReason;
    }
    // Logged after the lock is released, so that a publisher does not wait for the log.
    const std::string strBroker = m_config.strHost + ":" + std::to_string(m_config.nPort);
    switch (eState) {
    case LinkState::Connected:
        LogLine("mqtt: connected to " + strBroker + " as " + m_strClientId);
        break;
    case LinkState::Refused:
        LogLine("mqtt: " + strBroker + " refused the login (" + strReason + "); trying again up to every 30 s");
        break;
    case LinkState::Lost:
        LogLine("mqtt: the connection to " + strBroker + " ended: " + strReason + "; reconnecting");
        break;
    case LinkState::Unreachable:
        LogLine("mqtt: cannot reach " + strBroker + ": " + strReason + "; trying again up to every 30 s");
        break;
    case LinkState::Starting:
        break;
    }
}

void CMqttLink::OnConnect(mosquitto *, void *pSelf, int nRc)
{
    CMqttLink &self = *static_cast<CMqttLink *>(pSelf);
    if (nRc != 0) {
        {
            std::lock_guard<std::mutex> lock(self.m_mutex);
            self.m_bRefused = true;
        }
        self.Report(LinkState::Refused, mosquitto_reason_string(nRc));  // an MQTT 5 reason code
        return;
    }
    {
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_nUnacknowledged = 0;  // what the broker had not taken is sent again, or gone
        self.m_bSessionUp = true;
    }
    self.m_bConnected = true;
    self.Report(LinkState::Connected, std::string());
    if (self.m_callbacks.onConnected) self.m_callbacks.onConnected();
}

void CMqttLink::OnDisconnect(mosquitto *, void *pSelf, int)
{
    CMqttLink &self = *static_cast<CMqttLink *>(pSelf);
    self.m_bConnected = false;
    std::lock_guard<std::mutex> lock(self.m_mutex);
    // Wakes a Stop() that is waiting for its farewell.
    self.m_cv.notify_all();
}

void CMqttLink::OnMessage(mosquitto *, void *pSelf, const mosquitto_message *pMessage)
{
    CMqttLink &self = *static_cast<CMqttLink *>(pSelf);
    if (!self.m_callbacks.onMessage || pMessage->topic == nullptr) return;
    // An empty payload may come as a null pointer and becomes an empty string. The length is taken
    // from the message, so zero bytes inside survive.
    const std::string strPayload(static_cast<const char *>(pMessage->payload),
                                 pMessage->payload == nullptr ? 0 : static_cast<size_t>(pMessage->payloadlen));
    self.m_callbacks.onMessage(pMessage->topic, strPayload, pMessage->retain);
}

// Runs when a QoS 1 or 2 handshake is complete, and for QoS 0 as soon as the message is sent.
void CMqttLink::OnPublish(mosquitto *, void *pSelf, int nMid)
{
    CMqttLink &self = *static_cast<CMqttLink *>(pSelf);
    std::lock_guard<std::mutex> lock(self.m_mutex);
    // Message ids are positive, so the initial -1 matches none.
    if (nMid == self.m_nFarewellMid) self.m_bFarewellTaken = true;
    // The farewell and QoS 0 messages arrive here uncounted, hence the check.
    if (self.m_nUnacknowledged > 0) --self.m_nUnacknowledged;
    self.m_cv.notify_all();
}

}  // namespace vsagw
