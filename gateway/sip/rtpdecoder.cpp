/*
 * Turns RTP payloads into mono 16-bit samples and maps codec names and payload type numbers to
 * formats. One table of known codecs answers the lookups and CanDecode, while MakeRtpDecoder picks
 * the class: G.711 is decoded byte by byte, G.722 and Opus go through libavcodec, whose frames are
 * averaged over their channels. The libavcodec decoder keeps state between payloads, so one
 * stream's packets belong in one decoder, in order.
 */
#include "rtpdecoder.h"

#include <algorithm>
#include <cctype>

#include "voice/g711.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace vsagw {

namespace {

struct CKnownCodec {
    const char *szName;
    uint8_t nStaticType;  // 0xff: dynamic only
    uint32_t nClockRate;
    uint32_t nChannels;
};

// Names stand in upper case because KnownCodec compares them with an upper-cased name. CanDecode
// accepts every name listed here, so a new row needs its branch in MakeRtpDecoder too, or its
// packets pass the check and then find no decoder.
static const CKnownCodec kKnownCodecs[] = {
    {"PCMU", 0, 8000, 1},
    {"PCMA", 8, 8000, 1},
    {"G722", 9, 8000, 1},
    {"OPUS", 0xff, 48000, 2},
};

std::string Upper(const std::string &strText)
{
    std::string strUpper = strText;
    // toupper wants an unsigned char's value; a negative char would be undefined behaviour.
    for (char &c : strUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return strUpper;
}

const CKnownCodec *KnownCodec(const std::string &strName)
{
    const std::string strUpper = Upper(strName);
    for (const CKnownCodec &codec : kKnownCodecs)
        if (strUpper == codec.szName) return &codec;
    return nullptr;
}

class CG711Decoder final : public CRtpDecoder {
public:
    explicit CG711Decoder(bool bAlaw) : m_bAlaw(bAlaw) {}
    uint32_t SampleRate() const override { return 8000; }
    bool Decode(const uint8_t *pPayload, size_t nBytes, std::vector<int16_t> &samples) override
    {
        // One byte is one sample: a 160-byte payload appends 160 samples, 20 ms at 8000 Hz.
        for (size_t i = 0; i < nBytes; ++i)
            samples.push_back(m_bAlaw ? vsa::G711_AlawToLinear(pPayload[i]) : vsa::G711_UlawToLinear(pPayload[i]));
        return nBytes > 0;
    }

private:
    bool m_bAlaw;
};

// libavcodec's decoder, its output mixed down to mono 16-bit.
class CAvDecoder final : public CRtpDecoder {
public:
    ~CAvDecoder() override
    {
        // Each of these takes a null pointer, so a decoder whose Open stopped halfway is freed the
        // same way.
        av_frame_free(&m_pFrame);
        av_packet_free(&m_pPacket);
        avcodec_free_context(&m_pContext);
    }

    bool Open(AVCodecID eCodec, uint32_t nRate, uint32_t nChannels, std::string &strError)
    {
        const AVCodec *pCodec = avcodec_find_decoder(eCodec);
        m_pContext = pCodec ? avcodec_alloc_context3(pCodec) : nullptr;
        m_pPacket = av_packet_alloc();
        m_pFrame = av_frame_alloc();
        if (!m_pContext || !m_pPacket || !m_pFrame) {
            strError = "libavcodec has no decoder for it";
            return false;
        }
        // Set before avcodec_open2, which prepares the decoder from them; no other header
        // describes the stream.
        m_pContext->sample_rate = static_cast<int>(nRate);
        av_channel_layout_default(&m_pContext->ch_layout, static_cast<int>(nChannels));
        if (avcodec_open2(m_pContext, pCodec, nullptr) < 0) {
            strError = "libavcodec could not open its decoder";
            return false;
        }
        m_nRate = nRate;
        return true;
    }

    uint32_t SampleRate() const override { return m_nRate; }

    bool Decode(const uint8_t *pPayload, size_t nBytes, std::vector<int16_t> &samples) override
    {
        if (nBytes == 0) return false;
        m_pPacket->data = const_cast<uint8_t *>(pPayload);
        m_pPacket->size = static_cast<int>(nBytes);
        const int nSent = avcodec_send_packet(m_pContext, m_pPacket);
        // The bytes are the caller's: the packet lets go of them so that no stale pointer stays
        // behind after the call.
        m_pPacket->data = nullptr;
        m_pPacket->size = 0;
        if (nSent < 0) return false;
        bool bGot = false;
        // A packet may give no frame, one or several; all are taken now, as libavcodec refuses new
        // packets while its output waits unread.
        while (avcodec_receive_frame(m_pContext, m_pFrame) == 0) {
            // AppendFrame stands on the left so that it runs even when bGot is true already.
            bGot = AppendFrame(samples) || bGot;
            av_frame_unref(m_pFrame);
        }
        return bGot;
    }

private:
    bool AppendFrame(std::vector<int16_t> &samples) const
    {
        const int nChannels = m_pFrame->ch_layout.nb_channels;
        const int nCount = m_pFrame->nb_samples;
        if (nChannels <= 0 || nCount <= 0) return false;
        const auto eFormat = static_cast<AVSampleFormat>(m_pFrame->format);
        for (int i = 0; i < nCount; ++i) {
            double dSum = 0;
            for (int c = 0; c < nChannels; ++c) dSum += SampleAt(eFormat, c, i, nChannels);
            // The channels are averaged: 0.5 and -0.25 give 0.125, stored as 4095. Float samples
            // can pass full scale, and without the clamp the cast to int16_t could go out of
            // range.
            const double dMono = std::clamp(dSum / nChannels, -1.0, 1.0);
            samples.push_back(static_cast<int16_t>(dMono * 32767.0));
        }
        return true;
    }

    double SampleAt(AVSampleFormat eFormat, int nChannel, int nIndex, int nChannels) const
    {
        const bool bPlanar = av_sample_fmt_is_planar(eFormat) != 0;
        const uint8_t *pData = m_pFrame->extended_data[bPlanar ? nChannel : 0];
        // Planar data has a plane per channel; interleaved data has one, where channel 1 of sample
        // 3 in stereo lies at 3 * 2 + 1 = 7.
        const int nAt = bPlanar ? nIndex : nIndex * nChannels + nChannel;
        // Planar and packed variants share a case, as only the position differs. Integers are
        // scaled to -1..1, the nominal range of the float formats; another format reads as
        // silence.
        switch (av_get_packed_sample_fmt(eFormat)) {
        case AV_SAMPLE_FMT_S16:
            return reinterpret_cast<const int16_t *>(pData)[nAt] / 32768.0;
        case AV_SAMPLE_FMT_S32:
            return reinterpret_cast<const int32_t *>(pData)[nAt] / 2147483648.0;
        case AV_SAMPLE_FMT_FLT:
            return reinterpret_cast<const float *>(pData)[nAt];
        case AV_SAMPLE_FMT_DBL:
            return reinterpret_cast<const double *>(pData)[nAt];
        default:
            return 0;
        }
    }

    AVCodecContext *m_pContext = nullptr;
    AVPacket *m_pPacket = nullptr;
    AVFrame *m_pFrame = nullptr;
    uint32_t m_nRate = 8000;
};

}  // namespace

bool StaticRtpFormat(uint8_t nPayloadType, CRtpFormat &format)
{
    for (const CKnownCodec &codec : kKnownCodecs) {
        if (codec.nStaticType != nPayloadType) continue;
        format = {nPayloadType, codec.szName, codec.nClockRate, codec.nChannels};
        return true;
    }
    return false;
}

bool RtpFormatByName(const std::string &strName, CRtpFormat &format)
{
    if (!strName.empty() && std::all_of(strName.begin(), strName.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return strName.size() <= 3 && StaticRtpFormat(static_cast<uint8_t>(std::stoi(strName)), format);
    const CKnownCodec *pCodec = KnownCodec(strName);
    // A dynamic type takes 96 unless SDP says otherwise.
    if (pCodec == nullptr) return false;
    // The table's spelling is stored: "opus" gives type 96, "OPUS", 48000 Hz and 2 channels.
    // Comparing two formats is case-sensitive, though CanDecode is not.
    format = {pCodec->nStaticType == 0xff ? uint8_t(96) : pCodec->nStaticType, pCodec->szName, pCodec->nClockRate,
              pCodec->nChannels};
    return true;
}

bool CanDecode(const CRtpFormat &format)
{
    return KnownCodec(format.strCodec) != nullptr && format.nChannels >= 1 && format.nChannels <= 2;
}

std::unique_ptr<CRtpDecoder> MakeRtpDecoder(const CRtpFormat &format, std::string &strError)
{
    const std::string strCodec = Upper(format.strCodec);
    if (strCodec == "PCMU" || strCodec == "PCMA") return std::make_unique<CG711Decoder>(strCodec == "PCMA");
    auto pDecoder = std::make_unique<CAvDecoder>();
    bool bOpened = false;
    // G.722's RTP clock says 8000 for its 16000 Hz samples (RFC 3551); Opus always decodes at 48000.
    if (strCodec == "G722")
        bOpened = pDecoder->Open(AV_CODEC_ID_ADPCM_G722, 16000, 1, strError);
    else if (strCodec == "OPUS")
        bOpened = pDecoder->Open(AV_CODEC_ID_OPUS, 48000, format.nChannels, strError);
    else
        strError = "the codec " + format.strCodec + " is not decoded here";
    if (!bOpened) return nullptr;
    return pDecoder;
}

}  // namespace vsagw
