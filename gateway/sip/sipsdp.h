// The offer/answer of a page's audio (libre's sdp): the gateway takes PCMU,
// PCMA, G.722 and Opus, accepts telephone-event (the receiver drops its
// packets), and answers with the codecs both sides know; the offerer's first
// of them is the one it is expected to send.
#ifndef GATEWAY_SIPSDP_H
#define GATEWAY_SIPSDP_H

#include <cstdint>
#include <string>
#include <vector>

struct mbuf;
struct sa;
struct sip_msg;
struct sdp_session;
struct sdp_media;

namespace vsagw {

// One payload type as the offer names it.
struct CSdpPayload {
    int nType = -1;
    std::string strName;  // "PCMU", "PCMA", "G722", "opus", "telephone-event"
    uint32_t nClockRate = 0;
    uint8_t nChannels = 1;
};

struct CSdpResult {
    CSdpPayload audio;                  // the codec the answer keeps
    int nTelephoneEvent = -1;           // its payload type when accepted, else -1
    std::vector<CSdpPayload> payloads;  // every accepted type, for the receiver's table
    std::string strRemoteAddress;       // where the offerer's RTP comes from and goes to
    uint16_t nRemotePort = 0;
};

// A request within the face's limits: its size, header lines and body; false with the reason.
bool SipWithinLimits(const struct sip_msg &msg, uint32_t nMaxMessageBytes, uint32_t nMaxHeaders, uint32_t nMaxBodyBytes,
                     std::string &strReason);

class CSipSdp {
public:
    CSipSdp() = default;
    ~CSipSdp();
    CSipSdp(const CSipSdp &) = delete;
    CSipSdp &operator=(const CSipSdp &) = delete;

    // The session for a local RTP address and port; false when libre cannot make it.
    bool Open(const struct sa &localAddress, uint16_t nRtpPort);
    // Takes an offer (the INVITE's body); false with the reason when it is
    // malformed or has no audio the gateway takes (the caller answers 488).
    bool TakeOffer(struct mbuf *pOffer, CSdpResult &result, std::string &strReason);
    // The RTP port the answer names, once the receiver has one.
    void SetPort(uint16_t nRtpPort);
    // The answer to the offer taken; null when it cannot be written.
    struct mbuf *Answer();

private:
    struct sdp_session *m_pSession = nullptr;
    struct sdp_media *m_pMedia = nullptr;
};

}  // namespace vsagw

#endif  // GATEWAY_SIPSDP_H
