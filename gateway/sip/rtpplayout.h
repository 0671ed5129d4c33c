// What a receiver does with a packet once it passed the socket's checks:
// the jitter buffer, the decoder of its payload type, concealment of the
// packets that never came, and PCM out at the sender's pace. No socket and
// no thread of its own: the receiver (or a test, a fuzz target) drives it.
#ifndef GATEWAY_RTPPLAYOUT_H
#define GATEWAY_RTPPLAYOUT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jitterbuffer.h"
#include "rtpdecoder.h"

namespace vsagw {

class CRtpPlayout {
public:
    using Clock = std::chrono::steady_clock;
    // Samples at rate nRate, mono.
    using PcmFn = std::function<void(const int16_t *pSamples, size_t nCount, uint32_t nRate)>;

    // formats: the payload types accepted; the first packet's type chooses
    // the decoder (a later change of type restarts it). nJitterMs: how late
    // a packet may come and still play; the delay is that and one packet.
    CRtpPlayout(std::vector<CRtpFormat> formats, uint32_t nJitterMs);
    ~CRtpPlayout();

    // RFC 2833 telephone-event packets and unknown types are dropped here;
    // true when the packet was taken into the buffer.
    bool Put(uint8_t nPayloadType, uint16_t nSeq, uint32_t nTimestamp, const uint8_t *pPayload, size_t nBytes,
             Clock::time_point now);
    // Everything due by now goes to pcm: packets in order, a lost one
    // concealed (the last frame again, fading), nothing while the buffer fills.
    void Play(Clock::time_point now, const PcmFn &pcm);
    // When Play has work next (the next frame's time); max() while idle.
    Clock::time_point NextDue() const;
    void Reset();  // a new talk spurt: the buffer fills again
    // Playing starts (again) now: what waits beyond the delay goes.
    void Resync(Clock::time_point now);

    bool Accepts(uint8_t nPayloadType) const;
    uint32_t SampleRate() const;  // of the decoder in use; 0 before the first packet

    struct CStats {
        uint64_t nPlayed = 0, nConcealed = 0, nUndecodable = 0, nEvents = 0, nUnknownType = 0;
    };
    const CStats &Stats() const { return m_stats; }
    const CJitterBuffer::CStats &BufferStats() const { return m_buffer.Stats(); }
    size_t Buffered() const { return m_buffer.Size(); }

    static constexpr uint32_t kFrameMs = 20;    // the pace assumed until packets tell their own
    static constexpr size_t kMaxPackets = 64;   // the buffer's bound, whatever jitter_ms says
    static constexpr size_t kMaxConcealed = 5;  // lost frames filled in before silence

private:
    const CRtpFormat *FormatOf(uint8_t nPayloadType) const;
    bool UseFormat(const CRtpFormat &format);
    void PlayOne(const PcmFn &pcm);
    void Conceal(const PcmFn &pcm);

    std::vector<CRtpFormat> m_formats;
    CJitterBuffer m_buffer;
    std::unique_ptr<CRtpDecoder> m_pDecoder;
    int m_nFormat = -1;           // index into m_formats of the decoder's format
    std::vector<int16_t> m_last;  // the last frame played, for concealment
    std::vector<int16_t> m_frame;
    size_t m_nConcealedRun = 0;
    Clock::duration m_frameTime;
    Clock::time_point m_nextDue = Clock::time_point::max();
    CStats m_stats;
};

}  // namespace vsagw

#endif  // GATEWAY_RTPPLAYOUT_H
