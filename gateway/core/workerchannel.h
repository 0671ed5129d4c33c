// The messages between the gateway and its worker processes. Each runs on a
// local SOCK_SEQPACKET socket, so one message is one datagram: a fixed header
// (type and body length, host byte order: both ends are on this machine) and
// its body. The worker takes them apart with the same checks as any input.
#ifndef GATEWAY_WORKERCHANNEL_H
#define GATEWAY_WORKERCHANNEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vsagw {

enum class WorkerMsg : uint32_t {
    Connect = 1,     // gateway -> slot: connection settings, then connect
    Send = 2,        // gateway -> slot: 16-bit PCM
    Disconnect = 3,  // gateway -> slot
    Result = 4,      // slot -> gateway: the library's result, int32
    Ready = 5,       // worker -> gateway on the control channel: result and instance count
    Stop = 6,        // gateway -> worker on the control channel
};

// The worker's first descriptors: the control channel, then one per slot.
constexpr int kWorkerControlFd = 3;
constexpr int kWorkerFirstSlotFd = 4;
constexpr int kWorkerMaxSlots = 16;

constexpr size_t kWorkerHeaderBytes = 8;
// PCM in one Send: 64 voice frames. Longer sends are split on frame boundaries.
constexpr size_t kWorkerMaxPcmBytes = 64 * 642;
constexpr size_t kWorkerMaxText = 1024;  // host, user and password each
constexpr size_t kWorkerMaxBody = kWorkerMaxPcmBytes;
constexpr size_t kWorkerMaxMessage = kWorkerHeaderBytes + kWorkerMaxBody;

struct CWorkerMessage {
    WorkerMsg eType = WorkerMsg::Result;
    std::vector<uint8_t> body;
};

struct CConnectRequest {
    std::string strHost;
    uint32_t nPort = 0;
    std::string strUser;
    std::string strPassword;
    uint32_t nTimeoutMs = 0;
};

// False when a text is longer than kWorkerMaxText.
bool EncodeConnect(const CConnectRequest &request, std::vector<uint8_t> &body);
// False unless the body is exactly one well-formed request.
bool DecodeConnect(const uint8_t *pBody, size_t nBytes, CConnectRequest &request);

std::vector<uint8_t> EncodeInt32(int32_t nValue);
bool DecodeInt32(const std::vector<uint8_t> &body, int32_t &nValue);

// Checks a received datagram and takes it apart.
bool ParseWorkerMessage(const uint8_t *pData, size_t nBytes, CWorkerMessage &message);

enum class RecvStatus { Ok, Closed, TimedOut, Malformed };

bool SendWorkerMessage(int nFd, WorkerMsg eType, const uint8_t *pBody, size_t nBytes);
// nTimeoutMs < 0 waits for ever. buffer is scratch space kept between calls.
RecvStatus ReceiveWorkerMessage(int nFd, int nTimeoutMs, std::vector<uint8_t> &buffer, CWorkerMessage &message);

}  // namespace vsagw

#endif  // GATEWAY_WORKERCHANNEL_H
