// The device's message frame and the login that opens its audio channel.
#ifndef NETWORK_NETAUDIO_H
#define NETWORK_NETAUDIO_H

#include <cstdint>

namespace vsa {

constexpr int32_t MSG_AUDIO_GREETING = 0x3100;
constexpr int32_t MSG_AUDIO_LOGIN = 0x3101;
constexpr uint8_t MSG_END_MARK = 0x3A;  // ':'
constexpr int32_t NET_MSG_BUFFER_BYTES = 1024;

// Reads one message: id and length (big-endian, signed 16-bit), at most
// nCapacity payload bytes, then the end mark. 1 on success. Id, length and
// payload each land at the start of pBuffer, so its first two bytes hold the
// status even when the payload is shorter than two bytes.
int32_t net_read_reply(int32_t nSocket, int32_t *pnMsgId, int32_t *pnMsgLen, uint8_t *pBuffer, int32_t nCapacity);

// Connects, reads the greeting, logs in and reads the reply. 1 with the channel
// socket in *pnValue, or 0 with a reason code in *pnValue; a failure leaves no
// socket open. A user ID and password too long for one message buffer are
// refused with NETERR_LOGIN_IO before any connection is made.
int32_t net_open_audio_channel(const char *szHost, int32_t nPort, const char *szID, const char *szPassword,
                               int32_t *pnValue);
int32_t net_send_audio(int32_t nSocket, const void *pData, int32_t nCount);
int32_t net_close_audio_channel(int32_t nSocket);

}  // namespace vsa

#endif  // NETWORK_NETAUDIO_H
