// An RTP stream received on a UDP socket of libre's: a multicast group
// joined on an interface when asked, the payload types given and no other,
// packets from one remote address:port alone once it is known (after an SDP
// answer; the address to send from too, as symmetric RTP wants), a jitter
// buffer of jitter_ms, decoded PCM fed to a talk, and its end (idle_ms
// without packets, or stopped) told by a callback.
//
// Everything here runs on the CReLoop's thread: make, open, use and destroy
// it there (Post to it from elsewhere).
#ifndef GATEWAY_RTPRECEIVER_H
#define GATEWAY_RTPRECEIVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtpdecoder.h"
#include "rtpplayout.h"

struct udp_sock;
struct tmr;
struct sa;
struct mbuf;

namespace vsagw {

class CTalkInput;

struct CRtpReceiverSettings {
    std::string strLocalAddress = "0.0.0.0";  // bound to; "::" for IPv6
    uint16_t nLocalPort = 0;                  // 0: any free port (read it with LocalPort)
    std::string strGroup;                     // a multicast group to join; empty: none
    std::string strInterface;                 // the group's interface: an address or a name; empty: the system's choice
    std::vector<CRtpFormat> formats;          // accepted payload types
    uint32_t nJitterMs = 60;
    uint32_t nIdleMs = 1000;
    size_t nMaxPacketBytes = 1500;  // larger datagrams are dropped
};

class CRtpReceiver {
public:
    using Clock = std::chrono::steady_clock;
    // The first packet accepted after the start or an end: a stream begins.
    using ActiveFn = std::function<void()>;
    // The stream ended: "idle" (idle_ms without packets) or "stopped".
    using EndFn = std::function<void(const char *szReason)>;

    explicit CRtpReceiver(CRtpReceiverSettings settings);
    ~CRtpReceiver();
    CRtpReceiver(const CRtpReceiver &) = delete;
    CRtpReceiver &operator=(const CRtpReceiver &) = delete;

    // Binds and joins; false with the reason.
    bool Open(std::string &strError);
    uint16_t LocalPort() const;
    // Only packets from this address:port count from now on; "" clears it.
    bool SetRemote(const std::string &strAddress, uint16_t nPort, std::string &strError);
    // Sends a datagram from the receiver's socket (symmetric RTP); false when it cannot.
    bool SendFromLocal(const std::string &strAddress, uint16_t nPort, const uint8_t *pData, size_t nBytes);

    void OnActive(ActiveFn fn) { m_onActive = std::move(fn); }
    void OnEnd(EndFn fn) { m_onEnd = std::move(fn); }
    // Where decoded PCM goes; without one, packets are buffered (bounded) and
    // the stream's idleness still counts. bFromNow: what waits beyond the
    // jitter buffer's delay goes (a stream taken up again); else it plays
    // too (the start of a page, held while its devices were claimed).
    // SetTalk sets the talk's rate and feeds it.
    void SetPcmSink(CRtpPlayout::PcmFn fn, bool bFromNow);
    void SetTalk(std::shared_ptr<CTalkInput> pTalk, bool bFromNow);
    void ClearSink();

    // Closes the socket; tells "stopped" to OnEnd when a stream was on.
    void Stop();

    bool Streaming() const { return m_bStreaming; }
    struct CStats {
        uint64_t nPackets = 0, nTooLarge = 0, nMalformed = 0, nWrongType = 0, nWrongSource = 0;
    };
    const CStats &Stats() const { return m_stats; }
    const CRtpPlayout &Playout() const { return *m_pPlayout; }
    const CRtpReceiverSettings &Settings() const { return m_settings; }

private:
    static void OnDatagram(const struct sa *pSource, struct mbuf *pBuffer, void *pArg);
    static void OnTimer(void *pArg);
    void Receive(const struct sa &source, struct mbuf &buffer);
    bool JoinGroup(std::string &strError);
    void Schedule();
    void Tick();
    void EndStream(const char *szReason);

    CRtpReceiverSettings m_settings;
    std::unique_ptr<CRtpPlayout> m_pPlayout;
    struct udp_sock *m_pSocket = nullptr;
    std::unique_ptr<struct tmr> m_pTimer;
    std::unique_ptr<struct sa> m_pRemote;  // set: only packets from it
    ActiveFn m_onActive;
    EndFn m_onEnd;
    CRtpPlayout::PcmFn m_sink;
    Clock::time_point m_lastPacket;
    bool m_bStreaming = false;
    CStats m_stats;
};

}  // namespace vsagw

#endif  // GATEWAY_RTPRECEIVER_H
