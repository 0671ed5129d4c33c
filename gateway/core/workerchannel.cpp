/*
 * Builds, sends, receives and checks the messages of the worker channel. An Encode function lays
 * out a body, SendWorkerMessage puts the type and length in front and sends both as one datagram;
 * ReceiveWorkerMessage waits for a datagram, reads it into the caller's CRecvBuffer and has
 * ParseWorkerMessage check the header and copy the body out, which the matching Decode function
 * then takes apart. Field order and widths are written out by hand on both sides, so an Encode and
 * its Decode have to change together.
 */
#include "workerchannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string.h>

namespace vsagw {

namespace {

// Byte by byte: GCC 12 sees a false overflow in a four-byte range insert at -O3.
void PutU32(std::vector<uint8_t> &out, uint32_t nValue)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &nValue, 4);
    for (const uint8_t nByte : bytes) out.push_back(nByte);
}

bool PutText(std::vector<uint8_t> &out, const std::string &strText)
{
    // Checked before the length is written, against the same limit that CBodyReader::Text applies
    // at the other end.
    if (strText.size() > kWorkerMaxText) return false;
    PutU32(out, static_cast<uint32_t>(strText.size()));
    out.insert(out.end(), strText.begin(), strText.end());
    return true;
}

// Reads from a body front to back; every read checks what is left.
class CBodyReader {
public:
    CBodyReader(const uint8_t *pData, size_t nBytes) : m_pData(pData), m_nLeft(nBytes) {}

    bool U32(uint32_t &nValue)
    {
        if (m_nLeft < 4) return false;
        std::memcpy(&nValue, m_pData, 4);
        m_pData += 4;
        m_nLeft -= 4;
        return true;
    }

    bool Text(std::string &strText)
    {
        uint32_t nSize = 0;
        // m_nLeft has already dropped by the four length bytes here, so a text claiming 10 bytes
        // with 4 left is refused before assign reads past the body.
        if (!U32(nSize) || nSize > kWorkerMaxText || nSize > m_nLeft) return false;
        strText.assign(reinterpret_cast<const char *>(m_pData), nSize);
        m_pData += nSize;
        m_nLeft -= nSize;
        return true;
    }

    bool AtEnd() const { return m_nLeft == 0; }

private:
    const uint8_t *m_pData;
    size_t m_nLeft;
};

bool KnownType(uint32_t nType)
{
    // A plain range test works because the WorkerMsg values run without a gap; a type added after
    // PlayFailed needs the upper bound moved.
    return nType >= static_cast<uint32_t>(WorkerMsg::Connect) && nType <= static_cast<uint32_t>(WorkerMsg::PlayFailed);
}

void Put(uint8_t *&p, const void *pValue, size_t nBytes)
{
    std::memcpy(p, pValue, nBytes);
    p += nBytes;
}

}  // namespace

bool EncodeConnect(const CConnectRequest &request, std::vector<uint8_t> &body)
{
    body.clear();
    PutU32(body, request.nPort);
    PutU32(body, request.nTimeoutMs);
    // Stops at the first text that is too long and leaves body half filled, so body is of use only
    // after true.
    return PutText(body, request.strHost) && PutText(body, request.strUser) && PutText(body, request.strPassword);
}

bool DecodeConnect(const uint8_t *pBody, size_t nBytes, CConnectRequest &request)
{
    CBodyReader reader(pBody, nBytes);
    // AtEnd comes last and refuses bytes left over after the password. On false, request may
    // already hold some of the fields.
    return reader.U32(request.nPort) && reader.U32(request.nTimeoutMs) && reader.Text(request.strHost) &&
           reader.Text(request.strUser) && reader.Text(request.strPassword) && reader.AtEnd();
}

void EncodePlay(const CPlayRequest &request, uint8_t (&head)[kPlayHeaderBytes])
{
    uint8_t *p = head;
    Put(p, &request.nFirstAtNs, 8);
    Put(p, &request.nFrameNs, 8);
    Put(p, &request.nFrameBytes, 4);
    Put(p, &request.nNotBeforeNs, 8);
}

bool DecodePlay(const uint8_t *pBody, size_t nBytes, CPlayRequest &request)
{
    // A header without PCM is refused too: 28 bytes fail, 29 pass.
    if (nBytes <= kPlayHeaderBytes || nBytes > kWorkerMaxBody) return false;
    std::memcpy(&request.nFirstAtNs, pBody, 8);
    std::memcpy(&request.nFrameNs, pBody + 8, 8);
    std::memcpy(&request.nFrameBytes, pBody + 16, 4);
    std::memcpy(&request.nNotBeforeNs, pBody + 20, 8);
    return request.nFrameNs > 0 && request.nFrameBytes > 0 && request.nFrameBytes <= kWorkerMaxPcmBytes;
}

void EncodePlayed(const CPlayedReply &reply, uint8_t (&body)[kPlayedBytes])
{
    uint8_t *p = body;
    Put(p, &reply.nResult, 4);
    Put(p, &reply.nSent, 4);
    Put(p, &reply.nFailedSendMs, 4);
}

bool DecodePlayed(const std::vector<uint8_t> &body, CPlayedReply &reply)
{
    if (body.size() != kPlayedBytes) return false;
    std::memcpy(&reply.nResult, body.data(), 4);
    std::memcpy(&reply.nSent, body.data() + 4, 4);
    std::memcpy(&reply.nFailedSendMs, body.data() + 8, 4);
    return true;
}

std::vector<uint8_t> EncodeInt32(int32_t nValue)
{
    std::vector<uint8_t> body(4);
    std::memcpy(body.data(), &nValue, 4);
    return body;
}

bool DecodeInt32(const std::vector<uint8_t> &body, int32_t &nValue)
{
    if (body.size() != 4) return false;
    std::memcpy(&nValue, body.data(), 4);
    return true;
}

bool ParseWorkerMessage(const uint8_t *pData, size_t nBytes, CWorkerMessage &message)
{
    CBodyReader reader(pData, nBytes);
    uint32_t nType = 0;
    uint32_t nLength = 0;
    if (!reader.U32(nType) || !reader.U32(nLength)) return false;
    // The subtraction cannot wrap, as the two reads above took the 8 header bytes. A 12-byte
    // datagram has to claim a body of exactly 4. The type is checked before it is cast to the
    // enum.
    if (!KnownType(nType) || nLength > kWorkerMaxBody || nLength != nBytes - kWorkerHeaderBytes) return false;
    message.eType = static_cast<WorkerMsg>(nType);
    message.body.assign(pData + kWorkerHeaderBytes, pData + nBytes);
    return true;
}

uint8_t *CRecvBuffer::Data()
{
    // Plain new leaves the array uninitialised; make_unique would zero it all and touch every
    // page.
    if (!pData) pData.reset(new uint8_t[kWorkerMaxMessage]);
    return pData.get();
}

void CRecvBuffer::Wipe()
{
    // An ordinary memset before the memory is freed may be optimised away, explicit_bzero is not.
    // The copy in CWorkerMessage::body is separate and stays.
    if (pData) explicit_bzero(pData.get(), nUsed);
}

bool SendWorkerMessage(int nFd, WorkerMsg eType, const uint8_t *pBody, size_t nBytes)
{
    return SendWorkerMessage(nFd, eType, nullptr, 0, pBody, nBytes);
}

bool SendWorkerMessage(int nFd, WorkerMsg eType, const uint8_t *pHead, size_t nHead, const uint8_t *pBody,
                       size_t nBytes)
{
    if (nHead + nBytes > kWorkerMaxBody) return false;
    uint32_t header[2] = {static_cast<uint32_t>(eType), static_cast<uint32_t>(nHead + nBytes)};
    iovec parts[3] = {{header, sizeof header}};
    size_t nParts = 1;
    // Empty parts are left out of the list. The const_cast is there because iovec has no const
    // pointer; sendmsg just reads from it.
    if (nHead > 0) parts[nParts++] = {const_cast<uint8_t *>(pHead), nHead};
    if (nBytes > 0) parts[nParts++] = {const_cast<uint8_t *>(pBody), nBytes};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = nParts;
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error, handled as false below, instead of a
        // SIGPIPE that would by default end the process.
        const ssize_t nSent = sendmsg(nFd, &msg, MSG_NOSIGNAL);
        if (nSent >= 0) return static_cast<size_t>(nSent) == sizeof header + nHead + nBytes;
        if (errno != EINTR) return false;
    }
}

RecvStatus ReceiveWorkerMessage(int nFd, int nTimeoutMs, CRecvBuffer &buffer, CWorkerMessage &message)
{
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that a wait interrupted by a signal goes on for the rest: 500 ms interrupted
    // after 200 waits another 300.
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
    pollfd pfd{nFd, POLLIN, 0};
    for (;;) {
        int nWait = -1;
        if (nTimeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            nWait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int rc = poll(&pfd, 1, nWait);
        if (rc > 0) break;
        if (rc == 0) return RecvStatus::TimedOut;
        if (errno != EINTR) return RecvStatus::Closed;
    }
    ssize_t nGot = 0;
    do {
        // With MSG_TRUNC the result is the datagram's full length even when it did not fit, which
        // is how the capacity check below notices one that was cut.
        nGot = recv(nFd, buffer.Data(), buffer.Capacity(), MSG_TRUNC);
    } while (nGot < 0 && errno == EINTR);
    if (nGot <= 0) return RecvStatus::Closed;  // a datagram is never empty: 0 is the peer's end
    if (static_cast<size_t>(nGot) > buffer.Capacity()) return RecvStatus::Malformed;
    buffer.nUsed = static_cast<size_t>(nGot);
    return ParseWorkerMessage(buffer.Data(), buffer.nUsed, message) ? RecvStatus::Ok : RecvStatus::Malformed;
}

}  // namespace vsagw
