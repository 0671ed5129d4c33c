// The device's message frame and the login exchange on its audio port.
#include "network/netaudio.h"

#include <cstring>

#include "network/nettransport.h"

namespace vsa {

namespace {

// Header, two length fields and the end mark around the user ID and password.
constexpr size_t kLoginOverheadBytes = 9;

// The cast through int16_t sign-extends, so ids and lengths come out signed: bytes 31 00 give
// 12544, FF FE give -2.
int32_t BigEndian16(const uint8_t *p)
{
    return static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
}

// Unlike BigEndian16 this stays unsigned: bytes 02 01 give 513, a value CWNetSocket reports as a
// refusal by the device.
int32_t Status(const uint8_t *pBuffer)
{
    return (static_cast<int32_t>(pBuffer[0]) << 8) | pBuffer[1];
}

// Returns the position after the two bytes so that calls chain. Only the low 16 bits of nValue are
// written.
uint8_t *PutBigEndian16(uint8_t *p, size_t nValue)
{
    p[0] = static_cast<uint8_t>((nValue >> 8) & 0xFF);
    p[1] = static_cast<uint8_t>(nValue & 0xFF);
    return p + 2;
}

// Lays the login message out in buf; its length in bytes.
size_t BuildLogin(uint8_t *buf, const char *szID, size_t nU, const char *szPassword, size_t nP)
{
    uint8_t *p = PutBigEndian16(buf, static_cast<size_t>(MSG_AUDIO_LOGIN));
    // The length covers both text lengths and the texts, but not the header or end mark: a 5-byte
    // ID and a 6-byte password give 15, in a message of 20 bytes.
    p = PutBigEndian16(p, nU + nP + 4);
    p = PutBigEndian16(p, nU);
    std::memcpy(p, szID, nU);
    p = PutBigEndian16(p + nU, nP);
    std::memcpy(p, szPassword, nP);
    p += nP;
    *p++ = MSG_END_MARK;
    return static_cast<size_t>(p - buf);
}

int32_t FailOpen(int32_t nSocket, int32_t *pnValue, int32_t nReason)
{
    net_close(nSocket);
    *pnValue = nReason;
    return 0;
}

}  // namespace

int32_t net_read_reply(int32_t nSocket, int32_t *pnMsgId, int32_t *pnMsgLen, uint8_t *pBuffer, int32_t nCapacity)
{
    if (!net_recv_all(nSocket, pBuffer, 2)) {
        return 0;
    }
    *pnMsgId = BigEndian16(pBuffer);
    if (!net_recv_all(nSocket, pBuffer, 2)) {
        return 0;
    }
    *pnMsgLen = BigEndian16(pBuffer);
    // The payload stays unread here, so the stream is no longer at a frame boundary;
    // net_open_audio_channel closes the socket after any failed read.
    if (*pnMsgLen > nCapacity) {
        return 0;
    }
    if (!net_recv_all(nSocket, pBuffer, *pnMsgLen)) {
        return 0;
    }
    // The end mark goes into its own byte: pBuffer may be full, and its first bytes must still
    // hold the status.
    uint8_t eid = 0;
    if (!net_recv_all(nSocket, &eid, 1)) {
        return 0;
    }
    return eid == MSG_END_MARK ? 1 : 0;
}

int32_t net_open_audio_channel(const char *szHost, int32_t nPort, const char *szID, const char *szPassword,
                               int32_t *pnValue)
{
    uint8_t buf[NET_MSG_BUFFER_BYTES];
    szID = szID != nullptr ? szID : "";
    szPassword = szPassword != nullptr ? szPassword : "";
    const size_t nU = std::strlen(szID);
    const size_t nP = std::strlen(szPassword);
    // With 1024 - 9 = 1015, texts of 1015 bytes together just fit and 1016 are refused.
    if (nU + nP > sizeof buf - kLoginOverheadBytes) {
        // The login could not be built: refused before any connection is made.
        *pnValue = NETERR_LOGIN_IO;
        return 0;
    }
    int32_t nSocket = net_connect_host(szHost, nPort, pnValue);
    // No socket to close, and net_connect_host has already stored its reason in *pnValue, so
    // FailOpen is not used.
    if (nSocket == -1) {
        return 0;
    }
    int32_t nMsgId = 0;
    int32_t nMsgLen = 0;
    if (!net_read_reply(nSocket, &nMsgId, &nMsgLen, buf, NET_MSG_BUFFER_BYTES)) {
        return FailOpen(nSocket, pnValue, NETERR_GREETING_READ);
    }
    if (nMsgId != MSG_AUDIO_GREETING) {
        return FailOpen(nSocket, pnValue, NETERR_GREETING_TYPE);
    }
    // Has to be read before BuildLogin, which reuses buf for the outgoing message.
    int32_t nStatus = Status(buf);
    if (nStatus != 0) {
        return FailOpen(nSocket, pnValue, nStatus);
    }
    const size_t nLoginBytes = BuildLogin(buf, szID, nU, szPassword, nP);
    if (!net_send_all(nSocket, buf, static_cast<int32_t>(nLoginBytes))) {
        return FailOpen(nSocket, pnValue, NETERR_LOGIN_IO);
    }
    if (!net_read_reply(nSocket, &nMsgId, &nMsgLen, buf, NET_MSG_BUFFER_BYTES)) {
        return FailOpen(nSocket, pnValue, NETERR_LOGIN_IO);
    }
    if (nMsgId != MSG_AUDIO_LOGIN) {
        return FailOpen(nSocket, pnValue, NETERR_REPLY_TYPE);
    }
    nStatus = Status(buf);
    if (nStatus != 0) {
        return FailOpen(nSocket, pnValue, nStatus);
    }
    *pnValue = nSocket;
    return 1;
}

// A 0 can come after part of the data has gone out. The socket stays open here;
// CWNetSocket::SendAudioData closes it.
int32_t net_send_audio(int32_t nSocket, const void *pData, int32_t nCount)
{
    return net_send_all(nSocket, pData, nCount);
}

int32_t net_close_audio_channel(int32_t nSocket)
{
    net_close(nSocket);
    return 1;
}

}  // namespace vsa
