// The RTP receive path apart from its socket: any bytes as a run of
// datagrams, each decoded by libre's RTP header reader and put through the
// jitter buffer, the payload's decoder (PCMU, PCMA, G.722, Opus) and
// concealment, with time going on by steps the input picks. The buffer
// never holds more than its bound, and what comes out is a frame's worth at
// the decoder's rate.
#include <chrono>
#include <cstring>
#include <re.h>

#include "fuzz/fuzzinput.h"
#include "rtpplayout.h"

namespace {

using namespace vsagw;

constexpr size_t kMaxDatagram = 1500;
// 120 ms of Opus at 48 kHz, the longest packet of any of them, twice: libavcodec's Opus decoder
// also lets out what its own resampler held from the packet before.
constexpr size_t kMaxSamples = 2 * 48000 / 1000 * 120;

bool ReadDatagram(CFuzzInput &input, std::vector<uint8_t> &datagram)
{
    if (input.Empty()) return false;
    const size_t nSize = std::min<size_t>(input.U16() % (kMaxDatagram + 1), input.Remaining());
    datagram.resize(nSize);
    input.Bytes(datagram.data(), nSize);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    CFuzzInput input(pData, nSize);
    const std::vector<CRtpFormat> formats = {{0, "PCMU", 8000, 1},
                                             {8, "PCMA", 8000, 1},
                                             {9, "G722", 8000, 1},
                                             {96, "opus", 48000, 2},
                                             {101, "telephone-event", 8000, 1}};
    CRtpPlayout playout(formats, 20u * (1 + input.Byte() % 10));
    auto now = CRtpPlayout::Clock::time_point() + std::chrono::hours(1);
    const CRtpPlayout::PcmFn pcm = [](const int16_t *pSamples, size_t nCount, uint32_t nRate) {
        FUZZ_CHECK(nRate == 8000 || nRate == 16000 || nRate == 48000);
        FUZZ_CHECK(nCount > 0 && nCount <= kMaxSamples);
        volatile int16_t nLast = pSamples[nCount - 1];  // every sample there to read
        (void)nLast;
    };
    std::vector<uint8_t> datagram;
    struct mbuf *pBuffer = mbuf_alloc(kMaxDatagram);
    if (pBuffer == nullptr) return 0;
    while (ReadDatagram(input, datagram)) {
        mbuf_rewind(pBuffer);
        mbuf_write_mem(pBuffer, datagram.data(), datagram.size());
        pBuffer->pos = 0;
        struct rtp_header header;
        if (rtp_hdr_decode(&header, pBuffer) == 0)
            playout.Put(header.pt, header.seq, header.ts, mbuf_buf(pBuffer), mbuf_get_left(pBuffer), now);
        now += std::chrono::milliseconds(input.Byte());
        playout.Play(now, pcm);
        FUZZ_CHECK(playout.Buffered() <= CRtpPlayout::kMaxPackets);
    }
    mem_deref(pBuffer);
    return 0;
}
