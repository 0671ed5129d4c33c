/*
 * Receives RTP on a UDP socket and plays it to a sink, driven by arriving datagrams and one timer.
 * Receive checks size, source and header, hands the payload to the playout and calls Tick, which
 * plays what is due, then ends an idle stream or sets the timer again through Schedule.
 * m_bStreaming turns true with the first accepted packet and false in EndStream; Tick and Schedule
 * do nothing without it. No lock guards this state.
 */
#include "rtpreceiver.h"

#include <algorithm>
#include <cstring>
#include <re.h>

#include "rtpsocket.h"
#include "talkinput.h"

namespace vsagw {

namespace {

constexpr uint8_t kRtpVersion = 2;
constexpr uint64_t kMinTickMs = 1;

std::string LittleEndianBytes(const int16_t *pSamples, size_t nCount)
{
    std::string strBytes(nCount * 2, '\0');
    for (size_t i = 0; i < nCount; ++i) {
        // -2 is 0xfffe and gives the bytes fe ff, whatever the host's byte order.
        const auto nWord = static_cast<uint16_t>(pSamples[i]);
        strBytes[2 * i] = static_cast<char>(nWord & 0xff);
        strBytes[2 * i + 1] = static_cast<char>(nWord >> 8);
    }
    return strBytes;
}

}  // namespace

CRtpReceiver::CRtpReceiver(CRtpReceiverSettings settings) :
    m_settings(std::move(settings)),
    m_pPlayout(std::make_unique<CRtpPlayout>(m_settings.formats, m_settings.nJitterMs)),
    m_pTimer(std::make_unique<struct tmr>())
{
    // Stop cancels the timer even when nothing was opened, so it must be initialised here.
    tmr_init(m_pTimer.get());
}

CRtpReceiver::~CRtpReceiver()
{
    m_onEnd = nullptr;  // the owner is going: nothing to tell
    Stop();
}

bool CRtpReceiver::Open(std::string &strError)
{
    struct sa local;
    if (sa_set_str(&local, m_settings.strLocalAddress.c_str(), m_settings.nLocalPort) != 0) {
        strError = "'" + m_settings.strLocalAddress + "' is not an IP address";
        return false;
    }
    const int nError = udp_listen(&m_pSocket, &local, &CRtpReceiver::OnDatagram, this);
    if (nError != 0) {
        strError = "cannot listen on " + m_settings.strLocalAddress + ":" + std::to_string(m_settings.nLocalPort) +
                   ": " + std::string(std::strerror(nError));
        return false;
    }
    // One byte past the bound: a datagram that fills it was larger than allowed.
    udp_rxsz_set(m_pSocket, m_settings.nMaxPacketBytes + 1);
    if (!m_settings.strGroup.empty() && !JoinGroup(strError)) {
        m_pSocket = static_cast<struct udp_sock *>(mem_deref(m_pSocket));
        return false;
    }
    return true;
}

bool CRtpReceiver::JoinGroup(std::string &strError)
{
    return JoinMulticast(udp_sock_fd(m_pSocket, AF_UNSPEC), m_settings.strGroup, m_settings.strInterface, strError);
}

uint16_t CRtpReceiver::LocalPort() const
{
    struct sa local;
    if (m_pSocket == nullptr || udp_local_get(m_pSocket, &local) != 0) return 0;
    return sa_port(&local);
}

bool CRtpReceiver::SetRemote(const std::string &strAddress, uint16_t nPort, std::string &strError)
{
    if (strAddress.empty()) {
        m_pRemote.reset();
        return true;
    }
    // Parsed into a new object: a bad address leaves the present remote in force.
    auto pRemote = std::make_unique<struct sa>();
    if (sa_set_str(pRemote.get(), strAddress.c_str(), nPort) != 0) {
        strError = "'" + strAddress + "' is not an IP address";
        return false;
    }
    m_pRemote = std::move(pRemote);
    return true;
}

bool CRtpReceiver::SendFromLocal(const std::string &strAddress, uint16_t nPort, const uint8_t *pData, size_t nBytes)
{
    struct sa peer;
    if (m_pSocket == nullptr || sa_set_str(&peer, strAddress.c_str(), nPort) != 0) return false;
    struct mbuf *pBuffer = mbuf_alloc(nBytes);
    if (pBuffer == nullptr) return false;
    // Writing leaves pos at the end, and udp_send sends from pos on: without the rewind no data
    // would go out.
    const bool bSent =
        mbuf_write_mem(pBuffer, pData, nBytes) == 0 && (pBuffer->pos = 0, udp_send(m_pSocket, &peer, pBuffer) == 0);
    mem_deref(pBuffer);
    return bSent;
}

void CRtpReceiver::SetPcmSink(CRtpPlayout::PcmFn fn, bool bFromNow)
{
    m_sink = std::move(fn);
    // Resync comes first, as it moves NextDue, which Schedule reads. Schedule is needed because
    // without a sink the timer waited for the idle limit alone.
    if (bFromNow) m_pPlayout->Resync(Clock::now());
    Schedule();
}

void CRtpReceiver::SetTalk(std::shared_ptr<CTalkInput> pTalk, bool bFromNow)
{
    // On the heap because the lambda's captures are const when it runs, and copies of the function
    // must share one flag.
    auto pRateSet = std::make_shared<bool>(false);
    SetPcmSink(
        [pTalk, pRateSet](const int16_t *pSamples, size_t nCount, uint32_t nRate) {
            // The talk takes one rate, before its first audio: the first decoder's.
            if (!*pRateSet) pTalk->SetRate(nRate);
            *pRateSet = true;
            pTalk->Feed(LittleEndianBytes(pSamples, nCount));
        },
        bFromNow);
}

void CRtpReceiver::ClearSink()
{
    m_sink = nullptr;
}

void CRtpReceiver::Stop()
{
    // The socket goes before the end is told, so OnEnd's callback finds the receiver closed. A
    // second call finds no stream and tells nothing.
    tmr_cancel(m_pTimer.get());
    m_pSocket = static_cast<struct udp_sock *>(mem_deref(m_pSocket));
    if (m_bStreaming) EndStream("stopped");
}

void CRtpReceiver::OnDatagram(const struct sa *pSource, struct mbuf *pBuffer, void *pArg)
{
    static_cast<CRtpReceiver *>(pArg)->Receive(*pSource, *pBuffer);
}

void CRtpReceiver::Receive(const struct sa &source, struct mbuf &buffer)
{
    ++m_stats.nPackets;
    if (mbuf_get_left(&buffer) > m_settings.nMaxPacketBytes) {
        ++m_stats.nTooLarge;
        return;
    }
    if (m_pRemote && !sa_cmp(&source, m_pRemote.get(), SA_ALL)) {
        ++m_stats.nWrongSource;
        return;
    }
    struct rtp_header header;
    if (rtp_hdr_decode(&header, &buffer) != 0 || header.ver != kRtpVersion) {
        ++m_stats.nMalformed;
        return;
    }
    const Clock::time_point now = Clock::now();
    // Telephone events and empty payloads count here too. A refused packet leaves m_lastPacket
    // alone, so it does not keep a stream from going idle.
    if (!m_pPlayout->Put(header.pt, header.seq, header.ts, mbuf_buf(&buffer), mbuf_get_left(&buffer), now)) {
        ++m_stats.nWrongType;
        return;
    }
    // Set before Tick, whose idle check would otherwise use an older time and could end the new
    // stream at once. m_bStreaming is set before the callback so that a sink installed there gets
    // scheduled.
    m_lastPacket = now;
    if (!m_bStreaming) {
        m_bStreaming = true;
        if (m_onActive) m_onActive();
    }
    Tick();
}

void CRtpReceiver::OnTimer(void *pArg)
{
    static_cast<CRtpReceiver *>(pArg)->Tick();
}

void CRtpReceiver::Tick()
{
    if (!m_bStreaming) return;
    const Clock::time_point now = Clock::now();
    if (m_sink) m_pPlayout->Play(now, m_sink);
    if (now - m_lastPacket >= std::chrono::milliseconds(m_settings.nIdleMs)) return EndStream("idle");
    Schedule();
}

// The next wake-up: the next frame due (when there is a sink) or the idle limit.
void CRtpReceiver::Schedule()
{
    if (!m_bStreaming) return;
    // With an idle limit of 1000 ms, a packet 100 ms old and a frame due in 20 ms, the timer takes
    // 20; with no sink, 900. NextDue is max() while the buffer fills, which leaves the idle limit.
    Clock::time_point next = m_lastPacket + std::chrono::milliseconds(m_settings.nIdleMs);
    if (m_sink) next = std::min(next, m_pPlayout->NextDue());
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    tmr_start(m_pTimer.get(), std::max<uint64_t>(kMinTickMs, delay > 0 ? static_cast<uint64_t>(delay) : 0),
              &CRtpReceiver::OnTimer, this);
}

void CRtpReceiver::EndStream(const char *szReason)
{
    // All is reset before the callback, so it sees a finished stream. The sink stays set: the next
    // stream plays into it unless ClearSink is called.
    m_bStreaming = false;
    tmr_cancel(m_pTimer.get());
    m_pPlayout->Reset();
    if (m_onEnd) m_onEnd(szReason);
}

}  // namespace vsagw
