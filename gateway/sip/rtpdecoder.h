// One RTP payload format's decoder to 16-bit mono PCM: PCMU and PCMA by the
// project's own G.711, G.722 and Opus by libavcodec.
#ifndef GATEWAY_RTPDECODER_H
#define GATEWAY_RTPDECODER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vsagw {

// A payload type as SDP's rtpmap or a zone's codec names it.
struct CRtpFormat {
    uint8_t nPayloadType = 0;
    std::string strCodec;  // "PCMU", "PCMA", "G722", "opus" (any case)
    uint32_t nClockRate = 8000;
    uint32_t nChannels = 1;

    bool operator==(const CRtpFormat &other) const
    {
        return nPayloadType == other.nPayloadType && strCodec == other.strCodec && nClockRate == other.nClockRate &&
               nChannels == other.nChannels;
    }
};

// The static payload types of RFC 3551 this side decodes (0 PCMU, 8 PCMA, 9 G722).
bool StaticRtpFormat(uint8_t nPayloadType, CRtpFormat &format);
// "PCMU", "pcma", "G722", "opus", or a payload type number; false when unknown.
bool RtpFormatByName(const std::string &strName, CRtpFormat &format);
bool CanDecode(const CRtpFormat &format);

class CRtpDecoder {
public:
    virtual ~CRtpDecoder() = default;
    // The PCM's rate (G.722: 16000 on its 8000 Hz RTP clock).
    virtual uint32_t SampleRate() const = 0;
    // Appends the payload's samples; false when it does not decode (nothing appended).
    virtual bool Decode(const uint8_t *pPayload, size_t nBytes, std::vector<int16_t> &samples) = 0;
};

// Null with the reason when the format is not decoded here.
std::unique_ptr<CRtpDecoder> MakeRtpDecoder(const CRtpFormat &format, std::string &strError);

}  // namespace vsagw

#endif  // GATEWAY_RTPDECODER_H
