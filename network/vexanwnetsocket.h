// The device link as the send-audio instance sees it. No state of its own: the
// channel's socket lives in the caller's slot (-1 when there is none).
#ifndef NETWORK_VEXANWNETSOCKET_H
#define NETWORK_VEXANWNETSOCKET_H

#include <cstdint>
#include <string>

namespace vsa {

// Result codes written into the methods' result parameter.
constexpr int32_t NETRES_OK = 0;
constexpr int32_t NETRES_AUDIO_FAILED = 248;
constexpr int32_t NETRES_DEVICE_REFUSED = 254;
constexpr int32_t NETRES_HOST_NOT_FOUND = 255;

class CWNetSocket {
public:
    // Sets the process-wide link time-out when 3000 <= nTimeOut <= 30000.
    int SetTimeOut(uint32_t nTimeOut);

    // The texts are the host's own bytes and reach the device unchanged.
    int OpenAudioChannel(std::string strIP, int nPort, std::string strID, std::string strPasswd, int32_t &nSocket,
                         int32_t &nResult);
    int CloseAudioChannel(int32_t &nSocket);
    int SendAudioData(int32_t &nSocket, int32_t nCount, const uint8_t *pData, int32_t &nResult);
};

}  // namespace vsa

#endif  // NETWORK_VEXANWNETSOCKET_H
