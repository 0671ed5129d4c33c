#include "rtpplayout.h"

#include <algorithm>
#include <cctype>

namespace vsagw {

namespace {

constexpr uint8_t kMaxPayloadType = 127;

// The packets held before playing: one more than nJitterMs covers at the
// assumed pace, so that a packet up to nJitterMs late still plays in its turn.
size_t DelayPackets(uint32_t nJitterMs)
{
    return 1 + (nJitterMs + CRtpPlayout::kFrameMs - 1) / CRtpPlayout::kFrameMs;
}

bool IsTelephoneEvent(const CRtpFormat &format)
{
    std::string strCodec = format.strCodec;
    for (char &c : strCodec) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return strCodec == "telephone-event";
}

}  // namespace

CRtpPlayout::CRtpPlayout(std::vector<CRtpFormat> formats, uint32_t nJitterMs) :
    m_formats(std::move(formats)), m_buffer(std::min(DelayPackets(nJitterMs), kMaxPackets / 2), kMaxPackets),
    m_frameTime(std::chrono::milliseconds(kFrameMs))
{}

CRtpPlayout::~CRtpPlayout() = default;

const CRtpFormat *CRtpPlayout::FormatOf(uint8_t nPayloadType) const
{
    for (const CRtpFormat &format : m_formats)
        if (format.nPayloadType == nPayloadType) return &format;
    return nullptr;
}

bool CRtpPlayout::Accepts(uint8_t nPayloadType) const
{
    const CRtpFormat *pFormat = FormatOf(nPayloadType);
    return pFormat != nullptr && !IsTelephoneEvent(*pFormat) && CanDecode(*pFormat);
}

uint32_t CRtpPlayout::SampleRate() const
{
    return m_pDecoder ? m_pDecoder->SampleRate() : 0;
}

bool CRtpPlayout::Put(uint8_t nPayloadType, uint16_t nSeq, uint32_t nTimestamp, const uint8_t *pPayload, size_t nBytes,
                      Clock::time_point now)
{
    const CRtpFormat *pFormat = nPayloadType <= kMaxPayloadType ? FormatOf(nPayloadType) : nullptr;
    if (pFormat != nullptr && IsTelephoneEvent(*pFormat)) {
        ++m_stats.nEvents;  // a key pressed on the phone: not audio
        return false;
    }
    if (pFormat == nullptr || !CanDecode(*pFormat) || nBytes == 0) {
        ++m_stats.nUnknownType;
        return false;
    }
    CRtpPacket packet;
    packet.nSeq = nSeq;
    packet.nTimestamp = nTimestamp;
    packet.nPayloadType = nPayloadType;
    packet.payload.assign(pPayload, pPayload + nBytes);
    m_buffer.Put(std::move(packet));
    if (m_nextDue == Clock::time_point::max()) m_nextDue = now;  // Play finds out whether the buffer is full enough
    return true;
}

CRtpPlayout::Clock::time_point CRtpPlayout::NextDue() const
{
    return m_nextDue;
}

void CRtpPlayout::Play(Clock::time_point now, const PcmFn &pcm)
{
    // Bounded: a late call plays what is due, at most the buffer's worth.
    for (size_t nRound = 0; nRound <= kMaxPackets && m_nextDue <= now; ++nRound) {
        m_buffer.DropIfBehind();
        CRtpPacket packet;
        switch (m_buffer.Get(packet)) {
        case CJitterBuffer::GetResult::Empty:
            m_nextDue = Clock::time_point::max();  // filling or dry: the next Put wakes it
            return;
        case CJitterBuffer::GetResult::Lost:
            Conceal(pcm);
            break;
        case CJitterBuffer::GetResult::Packet:
            m_frame.clear();
            if (!UseFormat(*FormatOf(packet.nPayloadType)) ||
                !m_pDecoder->Decode(packet.payload.data(), packet.payload.size(), m_frame)) {
                ++m_stats.nUndecodable;
                Conceal(pcm);
                break;
            }
            m_frameTime = std::chrono::microseconds(1000000ull * m_frame.size() / m_pDecoder->SampleRate());
            m_last = m_frame;
            m_nConcealedRun = 0;
            ++m_stats.nPlayed;
            pcm(m_frame.data(), m_frame.size(), m_pDecoder->SampleRate());
            break;
        }
        m_nextDue += m_frameTime;
        // A frame of no length would hold the loop still: a long stall starts over at now.
        if (m_nextDue + std::chrono::milliseconds(kFrameMs * kMaxPackets) < now) m_nextDue = now;
    }
}

bool CRtpPlayout::UseFormat(const CRtpFormat &format)
{
    const int nIndex = static_cast<int>(&format - m_formats.data());
    if (m_pDecoder && nIndex == m_nFormat) return true;
    std::string strError;
    m_pDecoder = MakeRtpDecoder(format, strError);
    m_nFormat = m_pDecoder ? nIndex : -1;
    m_last.clear();
    return m_pDecoder != nullptr;
}

// The last frame again, halved each time, then silence: a short gap is not
// heard as a click, a long one goes quiet.
void CRtpPlayout::Conceal(const PcmFn &pcm)
{
    ++m_stats.nConcealed;
    if (m_last.empty() || !m_pDecoder) return;
    ++m_nConcealedRun;
    for (int16_t &nSample : m_last) nSample = m_nConcealedRun > kMaxConcealed ? 0 : static_cast<int16_t>(nSample / 2);
    pcm(m_last.data(), m_last.size(), m_pDecoder->SampleRate());
}

void CRtpPlayout::Resync(Clock::time_point now)
{
    m_buffer.Trim();
    m_nextDue = m_buffer.Size() > 0 ? now : Clock::time_point::max();
}

void CRtpPlayout::Reset()
{
    m_buffer.Clear();
    m_nextDue = Clock::time_point::max();
    m_last.clear();
    m_nConcealedRun = 0;
}

}  // namespace vsagw
