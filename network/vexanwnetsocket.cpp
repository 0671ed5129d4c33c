// The device link as the send-audio instance uses it: time-out, open, send, close.
#include "network/vexanwnetsocket.h"

#include <cstring>

#include "VexanSendAudio.h"
#include "network/netaudio.h"
#include "network/nettransport.h"

namespace vsa {

namespace {

constexpr int32_t kTextBufferBytes = 1024;

// Reasons that say the device itself turned the login down.
bool IsDeviceRefusal(int32_t nReason)
{
    return nReason == 513 || nReason == 515 || nReason == 516;
}

int32_t ResultOfReason(int32_t nReason)
{
    if (nReason == NETERR_RESOLVE) {
        return NETRES_HOST_NOT_FOUND;
    }
    return IsDeviceRefusal(nReason) ? NETRES_DEVICE_REFUSED : NETRES_AUDIO_FAILED;
}

// The host's bytes into a zero-filled buffer; false when they do not fit with
// their terminating zero. A text stops at its first zero byte, as the host's did.
bool CopyText(const std::string &strText, char (&szOut)[kTextBufferBytes])
{
    std::memset(szOut, 0, sizeof szOut);
    const size_t nLen = std::strlen(strText.c_str());
    if (nLen >= sizeof szOut) {
        return false;
    }
    std::memcpy(szOut, strText.data(), nLen);
    return true;
}

}  // namespace

int CWNetSocket::SetTimeOut(uint32_t nTimeOut)
{
    // The range the interface documents to the host.
    if (nTimeOut < SA_TIMEOUT_MIN_MS || nTimeOut > SA_TIMEOUT_MAX_MS) {
        return 0;
    }
    net_set_timeout(static_cast<int32_t>(nTimeOut));
    return 1;
}

int CWNetSocket::OpenAudioChannel(std::string strIP, int nPort, std::string strID, std::string strPasswd,
                                  int32_t &nSocket, int32_t &nResult)
{
    if (nSocket != -1) {
        net_close_audio_channel(nSocket);
        nSocket = -1;
    }
    char szIPAddr[kTextBufferBytes];
    char szID[kTextBufferBytes];
    char szPassword[kTextBufferBytes];
    if (!CopyText(strIP, szIPAddr) || !CopyText(strID, szID) || !CopyText(strPasswd, szPassword)) {
        nResult = NETRES_AUDIO_FAILED;
        return 0;
    }
    if (net_open_audio_channel(szIPAddr, nPort, szID, szPassword, &nSocket)) {
        nResult = NETRES_OK;
        return 1;
    }
    nResult = ResultOfReason(nSocket);
    nSocket = -1;
    return 0;
}

int CWNetSocket::CloseAudioChannel(int32_t &nSocket)
{
    if (nSocket == -1) {
        return 0;
    }
    net_close_audio_channel(nSocket);
    nSocket = -1;
    return 1;
}

int CWNetSocket::SendAudioData(int32_t &nSocket, int32_t nCount, const uint8_t *pData, int32_t &nResult)
{
    if (nSocket == -1) {
        return 0;
    }
    if (net_send_audio(nSocket, pData, nCount)) {
        nResult = NETRES_OK;
        return 1;
    }
    net_close(nSocket);
    nSocket = -1;
    nResult = NETRES_AUDIO_FAILED;
    return 0;
}

}  // namespace vsa
