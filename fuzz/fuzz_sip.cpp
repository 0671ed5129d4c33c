// The SIP face's input apart from sockets: any bytes as a SIP message through
// libre's decoder, the face's limits on it, and its body, when there is one,
// as an SDP offer through the face's offer/answer. An offer taken names a
// codec the gateway decodes and a remote port; its answer is written.
#include <cstdint>
#include <cstring>
#include <re.h>
#include <string>

#include "sipsdp.h"

namespace {

void TakeOffer(struct mbuf *pBody)
{
    vsagw::CSipSdp sdp;
    struct sa local;
    sa_set_str(&local, "127.0.0.1", 0);
    if (!sdp.Open(local, 40000)) return;
    vsagw::CSdpResult result;
    std::string strReason;
    if (!sdp.TakeOffer(pBody, result, strReason)) {
        if (strReason.empty()) __builtin_trap();  // a refusal always says why
        return;
    }
    if (result.audio.strName.empty() || result.nRemotePort == 0 || result.payloads.empty()) __builtin_trap();
    mem_deref(sdp.Answer());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    struct mbuf *pBuffer = mbuf_alloc(nSize + 1);
    if (pBuffer == nullptr) return 0;
    mbuf_write_mem(pBuffer, pData, nSize);
    mbuf_set_pos(pBuffer, 0);
    struct sip_msg *pMsg = nullptr;
    if (sip_msg_decode(&pMsg, pBuffer) == 0) {
        std::string strReason;
        vsagw::SipWithinLimits(*pMsg, 8192, 64, 4096, strReason);
        if (pMsg->mb != nullptr && mbuf_get_left(pMsg->mb) > 0) TakeOffer(pMsg->mb);
        mem_deref(pMsg);
    } else {
        // The same bytes as an offer alone: the SDP parser sees input no SIP message carries.
        mbuf_set_pos(pBuffer, 0);
        TakeOffer(pBuffer);
    }
    mem_deref(pBuffer);
    return 0;
}
