// One connection to an MQTT broker through libmosquitto, kept up by a thread
// of its own: it connects, reconnects with a growing delay, and runs the
// callbacks. Publishing is safe from any thread and never waits for the broker.
#ifndef GATEWAY_MQTT_LINK_H
#define GATEWAY_MQTT_LINK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqttconfig.h"

struct mosquitto;
struct mosquitto_message;

namespace vsagw {

struct CLinkCallbacks {
    std::function<void()> onConnected;  // subscribe and publish what a new session needs
    std::function<void(const std::string &strTopic, const std::string &strPayload, bool bRetained)> onMessage;
    std::function<void()> onTick;  // about every kTick while connected, on the link's thread
};

class CMqttLink {
public:
    static constexpr std::chrono::milliseconds kTick{50};
    // At most this many QoS 1 or 2 messages wait for the broker; past it a
    // publish is dropped, so that a stalled broker never costs memory.
    static constexpr size_t kMaxUnacknowledged = 4096;

    CMqttLink(const CMqttConfig &config, std::string strClientId, CLinkCallbacks callbacks);
    ~CMqttLink();
    CMqttLink(const CMqttLink &) = delete;
    CMqttLink &operator=(const CMqttLink &) = delete;

    // The will (retained) goes with every connection.
    bool Start(const std::string &strWillTopic, const std::string &strWill, std::string &strError);
    // Publishes the farewell (retained), waits at most a second for the broker
    // to take it, disconnects and ends the thread.
    void Stop(const std::string &strTopic, const std::string &strFarewell);

    bool Connected() const { return m_bConnected; }
    // False when not connected or too much is waiting for the broker.
    bool Publish(const std::string &strTopic, const std::string &strPayload, bool bRetain);
    bool Subscribe(const std::string &strFilter);

private:
    enum class LinkState { Starting, Unreachable, Refused, Connected, Lost };

    static void OnConnect(mosquitto *pMosq, void *pSelf, int nRc);
    static void OnDisconnect(mosquitto *pMosq, void *pSelf, int nRc);
    static void OnMessage(mosquitto *pMosq, void *pSelf, const mosquitto_message *pMessage);
    static void OnPublish(mosquitto *pMosq, void *pSelf, int nMid);

    void Run();
    bool ServeConnection();                  // false once stopping
    int Connect(std::string &strUnreached);  // starts a connect: a MOSQ_ERR code
    void WaitBeforeRetry();
    void Report(LinkState eState, const std::string &strReason);
    bool StopRequested();
    bool SessionUp();  // the broker's CONNACK came on this connection

    const CMqttConfig &m_config;
    const std::string m_strClientId;
    const CLinkCallbacks m_callbacks;
    mosquitto *m_pMosq = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_bConnected{false};

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bStop = false;
    LinkState m_eReported = LinkState::Starting;
    std::string m_strReported;
    bool m_bRefused = false;    // the last CONNACK refused the login
    bool m_bSessionUp = false;  // this connection got as far as a CONNACK that took it
    size_t m_nUnacknowledged = 0;
    int m_nFarewellMid = -1;
    bool m_bFarewellTaken = false;
    std::chrono::milliseconds m_retryDelay{0};
};

}  // namespace vsagw

#endif  // GATEWAY_MQTT_LINK_H
