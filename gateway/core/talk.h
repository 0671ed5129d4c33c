// A live talk session between one WebSocket and the workers of its devices.
// The socket side pushes whole 642-byte chunks; each device's worker sends
// them as they come and reports back. Events reach the socket side through
// a notify function that it posts onto its own executor.
#ifndef GATEWAY_TALK_H
#define GATEWAY_TALK_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "volume.h"

namespace vsagw {

class CDevice;

using CChunk = std::shared_ptr<const std::vector<uint8_t>>;

struct CTalkEvent {
    enum Kind { Ready, Failed, Idle, Stopped, Ended, Paused, Resumed } eKind;
    size_t nDevice = 0;
    int32_t nCode = 0;
    const char *szReason = nullptr;  // Ended, Paused: why
};

class CTalkLink {
public:
    CTalkLink(std::vector<CDevice *> devices, std::function<void()> notify);

    size_t DeviceCount() const { return m_devices.size(); }
    CDevice &Device(size_t nIndex) const { return *m_devices[nIndex]; }

    // Socket side.
    size_t Push(const std::vector<CChunk> &chunks);  // returns how many device sends it awaits
    void End();                                      // no more chunks; workers leave after the last
    std::vector<CTalkEvent> TakeEvents();
    size_t LiveDevices();
    bool IsLive(size_t nIndex);

    // How long a talk may last, and go without audio, before the socket side ends it.
    void SetLimits(std::chrono::seconds maxTalk, std::chrono::seconds idle);
    std::chrono::seconds MaxTalk() const { return m_maxTalk; }
    std::chrono::seconds IdleLimit() const { return m_idle; }
    // A talk to a group plays at the group's volume too: set before the devices take it.
    void SetGroupVolume(std::shared_ptr<const CVolumeCell> pVolume) { m_pGroupVolume = std::move(pVolume); }
    const CVolumeCell *GroupVolume() const { return m_pGroupVolume.get(); }

    // Asks the socket side to end the talk (a stop from the API); the first reason counts.
    void Terminate(const char *szReason);

    // Worker side.
    void Ready(size_t nIndex);
    void Failed(size_t nIndex, int32_t nCode);
    void Stopped(size_t nIndex);  // the gateway is stopping
    bool HasWork(size_t nIndex);  // a chunk waits, or the talk has ended
    // The next chunk; false when none waits (bEnded: and none will come).
    bool Next(size_t nIndex, CChunk &chunk, bool &bEnded);
    void Sent(size_t nIndex);
    // The device gives way to an alarm: what it holds and what comes meanwhile is dropped.
    void Paused(size_t nIndex, const char *szReason);
    void Resumed(size_t nIndex);

private:
    struct CPerDevice {
        std::deque<CChunk> chunks;
        bool bLive = false;
        bool bPaused = false;
        bool bReported = false;
    };
    void Post(CTalkEvent event, std::unique_lock<std::mutex> &lock);
    void Drop(size_t nIndex);

    const std::vector<CDevice *> m_devices;
    const std::function<void()> m_notify;
    std::mutex m_mutex;
    std::vector<CPerDevice> m_state;
    std::vector<CTalkEvent> m_events;
    size_t m_nOutstanding = 0;
    bool m_bEnded = false;
    bool m_bTerminated = false;
    std::chrono::seconds m_maxTalk{300};
    std::chrono::seconds m_idle{30};
    std::shared_ptr<const CVolumeCell> m_pGroupVolume;
};

}  // namespace vsagw

#endif  // GATEWAY_TALK_H
