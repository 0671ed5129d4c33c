/*
 * Checks the size and shape of incoming SIP messages and negotiates a receive-only audio stream in
 * SDP. Open builds a libre session with one audio line from the codec table, TakeOffer matches the
 * caller's offer against it and reports formats and remote address, and Answer encodes what was
 * agreed. SetPort belongs between the last two when the port was not known at Open. The session
 * owns the media, so only the session is released.
 */
#include "sipsdp.h"

#include <cstring>
#include <re.h>

#include "rtpdecoder.h"

namespace vsagw {

namespace {

// A null szParams means no format parameters are written. G.722 is listed at 8000 because its RTP
// clock runs at that rate, though it samples at 16 kHz; Opus is named as 48000/2 in SDP even for
// mono, which stereo=0 asks for.
struct CCodec {
    const char *szId;  // the payload type the gateway offers it as
    const char *szName;
    uint32_t nRate;
    uint8_t nChannels;
    const char *szParams;
};

// What the receiver decodes, and telephone-event, which it accepts and drops.
static const CCodec kCodecs[] = {
    {"0", "PCMU", 8000, 1, nullptr},
    {"8", "PCMA", 8000, 1, nullptr},
    {"9", "G722", 8000, 1, nullptr},
    {"111", "opus", 48000, 2, "stereo=0;sprop-stereo=0"},
    {"101", "telephone-event", 8000, 1, "0-15"},
};

// A static payload type the offer names without an rtpmap takes its RFC 3551 name.
CSdpPayload PayloadOf(const sdp_format &format)
{
    CSdpPayload payload;
    payload.nType = format.pt;
    payload.strName = format.name != nullptr ? format.name : "";
    payload.nClockRate = format.srate;
    payload.nChannels = format.ch;
    CRtpFormat known;
    // Types from 96 up are dynamic and mean nothing without an rtpmap. Type 8 without one becomes
    // PCMA at 8000 Hz; a number StaticRtpFormat does not know keeps its empty name.
    if (payload.strName.empty() && format.pt >= 0 && format.pt < 96 &&
        StaticRtpFormat(static_cast<uint8_t>(format.pt), known)) {
        payload.strName = known.strCodec;
        payload.nClockRate = known.nClockRate;
        payload.nChannels = static_cast<uint8_t>(known.nChannels);
    }
    return payload;
}

}  // namespace

bool SipWithinLimits(const struct sip_msg &msg, uint32_t nMaxMessageBytes, uint32_t nMaxHeaders, uint32_t nMaxBodyBytes,
                     std::string &strReason)
{
    // The end of the buffer counts headers and body together. The limits are inclusive: a message
    // of exactly nMaxMessageBytes passes.
    if (msg.mb != nullptr && msg.mb->end > nMaxMessageBytes) {
        strReason = "the message is larger than max_message_bytes";
        return false;
    }
    size_t nHeaders = 0;
    for (const le *pEntry = list_head(&msg.hdrl); pEntry != nullptr; pEntry = pEntry->next) ++nHeaders;
    if (nHeaders > nMaxHeaders) {
        strReason = "the message has more than max_headers header lines";
        return false;
    }
    // Over UDP nothing else marks where a message ends: a body shorter or longer than told is not the message sent.
    const size_t nBody = msg.mb != nullptr ? mbuf_get_left(msg.mb) : 0;
    // The buffer must stand at the start of the body, as what is left is taken for it.
    // Content-Length 120 with 100 bytes left is refused; without the header only the size limit
    // below applies.
    if (pl_isset(&msg.clen) && pl_u32(&msg.clen) != nBody) {
        strReason = "Content-Length does not match the body";
        return false;
    }
    if (nBody > nMaxBodyBytes) {
        strReason = "the body is larger than max_body_bytes";
        return false;
    }
    return true;
}

CSipSdp::~CSipSdp()
{
    mem_deref(m_pSession);  // holds the media
}

bool CSipSdp::Open(const struct sa &localAddress, uint16_t nRtpPort)
{
    if (sdp_session_alloc(&m_pSession, &localAddress) != 0) return false;
    if (sdp_media_add(&m_pMedia, m_pSession, "audio", nRtpPort, "RTP/AVP") != 0) return false;
    // A page only takes audio in, so the answer never offers to send any.
    sdp_media_set_ldir(m_pMedia, SDP_RECVONLY);
    for (const CCodec &codec : kCodecs) {
        // The parameters go through "%s" so that the table's text is not itself read as a format
        // string.
        if (codec.szParams != nullptr) {
            if (sdp_format_add(nullptr, m_pMedia, false, codec.szId, codec.szName, codec.nRate, codec.nChannels,
                               nullptr, nullptr, nullptr, false, "%s", codec.szParams) != 0)
                return false;
        } else if (sdp_format_add(nullptr, m_pMedia, false, codec.szId, codec.szName, codec.nRate, codec.nChannels,
                                  nullptr, nullptr, nullptr, false, nullptr) != 0) {
            return false;
        }
    }
    return true;
}

// The result is whole only on true; a refusal further down can leave payloads in it.
bool CSipSdp::TakeOffer(struct mbuf *pOffer, CSdpResult &result, std::string &strReason)
{
    result = CSdpResult{};
    if (m_pSession == nullptr || pOffer == nullptr || mbuf_get_left(pOffer) == 0) {
        strReason = "the INVITE has no SDP offer";
        return false;
    }
    const size_t nStart = pOffer->pos;
    const int nError = sdp_decode(m_pSession, pOffer, true);
    // Decoding moves the position; putting it back lets the body be read again by others.
    pOffer->pos = nStart;
    if (nError != 0) {
        strReason = "the SDP offer is malformed";
        return false;
    }
    const sdp_format *pAudio = nullptr;
    const list *pRemote = sdp_media_format_lst(m_pMedia, false);
    for (const le *pEntry = list_head(pRemote); pEntry != nullptr; pEntry = pEntry->next) {
        const sdp_format &format = *static_cast<const sdp_format *>(pEntry->data);
        // Only formats that both sides have count. An offer of 0, 101 and 8 gives three payloads,
        // with PCMU as the audio, being first, and 101 as telephone-event.
        if (!format.sup) continue;
        result.payloads.push_back(PayloadOf(format));
        if (str_casecmp(result.payloads.back().strName.c_str(), "telephone-event") == 0) {
            if (result.nTelephoneEvent < 0) result.nTelephoneEvent = format.pt;
        } else if (pAudio == nullptr) {
            pAudio = &format;
            result.audio = result.payloads.back();
        }
    }
    // Telephone-event alone is not audio, and remote port 0 means the stream is declined.
    if (pAudio == nullptr || sdp_media_rport(m_pMedia) == 0) {
        strReason = "the offer has no audio in PCMU, PCMA, G.722 or Opus";
        return false;
    }
    // The direction agreed, from the gateway's side: it must receive.
    if ((sdp_media_dir(m_pMedia) & SDP_RECVONLY) == 0) {
        strReason = "the offer sends no audio";
        return false;
    }
    char szAddress[64] = {};
    const struct sa *pRemoteAddress = sdp_media_raddr(m_pMedia);
    if (sa_ntop(pRemoteAddress, szAddress, sizeof(szAddress)) != 0 || sa_is_any(pRemoteAddress)) {
        strReason = "the offer has no address to take audio from";
        return false;
    }
    result.strRemoteAddress = szAddress;
    result.nRemotePort = sdp_media_rport(m_pMedia);
    return true;
}

void CSipSdp::SetPort(uint16_t nRtpPort)
{
    if (m_pMedia != nullptr) sdp_media_set_lport(m_pMedia, nRtpPort);
}

// Encodes the session as it stands at each call, so the port must be set before. The caller owns
// the buffer and releases it with mem_deref; null means it could not be written.
struct mbuf *CSipSdp::Answer()
{
    struct mbuf *pAnswer = nullptr;
    if (m_pSession == nullptr || sdp_encode(&pAnswer, m_pSession, false) != 0) return nullptr;
    return pAnswer;
}

}  // namespace vsagw
