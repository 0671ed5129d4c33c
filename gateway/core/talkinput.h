// A talk as a face drives it: the face claims the devices through CActions,
// hands over the client's PCM at its own rate and ends the talk with a
// reason; this converts, chunks and feeds the devices' workers, and keeps
// the talk's counts and limits. The face does its own I/O and nothing else.
#ifndef GATEWAY_TALKINPUT_H
#define GATEWAY_TALKINPUT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audioinput.h"
#include "talk.h"
#include "talkrelay.h"

namespace vsagw {

class CTalkInput {
public:
    using Clock = std::chrono::steady_clock;

    // The devices are claimed by the caller (CActions::BeginTalk) with Link().
    CTalkInput(std::vector<CDevice *> devices, std::chrono::seconds maxTalk, std::chrono::seconds idle);
    ~CTalkInput();
    CTalkInput(const CTalkInput &) = delete;
    CTalkInput &operator=(const CTalkInput &) = delete;

    CTalkLink &Link() { return *m_pLink; }
    const std::shared_ptr<CTalkLink> &LinkPtr() const { return m_pLink; }

    // The workers' news reaches the face through fn, called on a worker's
    // thread: the face posts it to its own. News before Attach waits for it.
    void Attach(std::function<void()> fn) { m_pRelay->Attach(std::move(fn)); }
    void Detach() { m_pRelay->Detach(); }

    // The workers' events since the last call; the counts below follow them.
    std::vector<CTalkEvent> TakeEvents();
    // Every device said it is ready, or failed: the talk can start.
    bool AllReported() const { return m_nReported == m_pLink->DeviceCount(); }

    // The talk starts: its limits count from now.
    void Start();
    bool Started() const { return m_bStarted; }
    // The client's rate, told before its first audio; false when late, told twice or out of range.
    bool SetRate(uint32_t nRate);
    // One message of 16-bit little-endian mono PCM; an odd byte waits for the
    // next. Returns how many device sends the chunks await: 0, none to wait for.
    size_t Feed(const std::string &strBytes);
    // "max-talk" past max_talk_s, "idle" after talk_idle_s without audio
    // (not while a device waits for an alarm), else null.
    const char *LimitReached(Clock::time_point now) const;
    // The stream's end: the resampler's tail and the last chunk, padded with
    // silence, go out and the workers leave after them. The first reason counts.
    void End(const char *szReason);
    const char *EndReason() const { return m_szEndReason; }

    uint64_t Messages() const { return m_nMessages; }
    uint64_t Bytes() const { return m_nBytes; }
    uint64_t Frames() const { return m_nFrames; }

private:
    std::vector<CChunk> TakeChunks(bool bPadLast);
    size_t FeedChunks(bool bPadLast);

    std::shared_ptr<CTalkRelay> m_pRelay;
    std::shared_ptr<CTalkLink> m_pLink;
    vsatool::CPcmConverter m_converter;
    vsatool::CChunker m_chunker;
    Clock::time_point m_start;
    Clock::time_point m_lastAudio;
    size_t m_nReported = 0;
    size_t m_nPaused = 0;  // devices giving way to an alarm
    uint64_t m_nMessages = 0;
    uint64_t m_nBytes = 0;
    uint64_t m_nFrames = 0;
    uint8_t m_nOddByte = 0;
    bool m_bOddByte = false;
    bool m_bGotRate = false;
    bool m_bStarted = false;
    const char *m_szEndReason = nullptr;
};

}  // namespace vsagw

#endif  // GATEWAY_TALKINPUT_H
