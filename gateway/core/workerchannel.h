// The messages between the gateway and its worker processes. Each runs on a
// local SOCK_SEQPACKET socket, so one message is one datagram: a fixed header
// (type and body length, host byte order: both ends are on this machine) and
// its body. The worker takes them apart with the same checks as any input.
#ifndef GATEWAY_WORKERCHANNEL_H
#define GATEWAY_WORKERCHANNEL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vsagw {

enum class WorkerMsg : uint32_t {
    Connect = 1,      // gateway -> slot: connection settings, then connect
    Send = 2,         // gateway -> slot: 16-bit PCM
    Disconnect = 3,   // gateway -> slot
    Result = 4,       // slot -> gateway: the library's result, int32
    Ready = 5,        // worker -> gateway on the control channel: result and instance count
    Stop = 6,         // gateway -> worker on the control channel
    Play = 7,         // gateway -> slot: frames sent paced by the slot (CPlayRequest, then PCM); one Played answers
    Cancel = 8,       // gateway -> slot: the Play in hand ends after its frame in hand; never answered itself
    Played = 9,       // slot -> gateway: how the Play ended (CPlayedReply)
    PlayFailed = 10,  // worker -> gateway on the control channel: a slot's Play ended on a failed send (its
                      // index, int32), so that the gateway need not wait for the frames' time to hear it
};

// The worker's first descriptors: the control channel, then one per slot.
constexpr int kWorkerControlFd = 3;
constexpr int kWorkerFirstSlotFd = 4;
constexpr int kWorkerMaxSlots = 16;

constexpr size_t kWorkerHeaderBytes = 8;
// PCM in one Send or Play: 64 voice frames. Longer sends are split on frame boundaries.
constexpr size_t kWorkerMaxPcmBytes = 64 * 642;
constexpr size_t kWorkerMaxText = 1024;  // host, user and password each
constexpr size_t kPlayHeaderBytes = 28;
constexpr size_t kPlayedBytes = 12;
constexpr size_t kWorkerMaxBody = kPlayHeaderBytes + kWorkerMaxPcmBytes;
constexpr size_t kWorkerMaxMessage = kWorkerHeaderBytes + kWorkerMaxBody;

struct CWorkerMessage {
    WorkerMsg eType = WorkerMsg::Result;
    std::vector<uint8_t> body;
};

// A Play's fixed part, before its PCM: frame i goes at nFirstAtNs + i x
// nFrameNs on the steady clock (CLOCK_MONOTONIC, the same in both processes),
// and not before nNotBeforeNs (a group's start, when the frames due at once
// are handed over ahead of it), nFrameBytes of PCM each, the last one
// shorter if the PCM ends first.
struct CPlayRequest {
    int64_t nFirstAtNs = 0;
    int64_t nFrameNs = 0;
    uint32_t nFrameBytes = 0;
    int64_t nNotBeforeNs = 0;
};

// The library's result of the last send (SA_OK when all went or a Cancel cut
// the Play short), the frames sent, and how long a failed send took.
struct CPlayedReply {
    int32_t nResult = 0;
    uint32_t nSent = 0;
    uint32_t nFailedSendMs = 0;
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

void EncodePlay(const CPlayRequest &request, uint8_t (&head)[kPlayHeaderBytes]);
// False unless the body is a well-formed request with at least one frame's PCM.
bool DecodePlay(const uint8_t *pBody, size_t nBytes, CPlayRequest &request);
void EncodePlayed(const CPlayedReply &reply, uint8_t (&body)[kPlayedBytes]);
bool DecodePlayed(const std::vector<uint8_t> &body, CPlayedReply &reply);

std::vector<uint8_t> EncodeInt32(int32_t nValue);
bool DecodeInt32(const std::vector<uint8_t> &body, int32_t &nValue);

// Checks a received datagram and takes it apart.
bool ParseWorkerMessage(const uint8_t *pData, size_t nBytes, CWorkerMessage &message);

enum class RecvStatus { Ok, Closed, TimedOut, Malformed };

// Room for one datagram, kept between receives. Allocated once and never
// cleared, so that only the bytes that arrive are written (and resident).
struct CRecvBuffer {
    uint8_t *Data();
    size_t Capacity() const { return kWorkerMaxMessage; }
    // Wipes the last datagram's bytes (it held a password).
    void Wipe();

    std::unique_ptr<uint8_t[]> pData;
    size_t nUsed = 0;  // the last datagram's
};

bool SendWorkerMessage(int nFd, WorkerMsg eType, const uint8_t *pBody, size_t nBytes);
// A body in two parts (a fixed head and its data), sent as one datagram.
bool SendWorkerMessage(int nFd, WorkerMsg eType, const uint8_t *pHead, size_t nHead, const uint8_t *pBody,
                       size_t nBytes);
// nTimeoutMs < 0 waits for ever.
RecvStatus ReceiveWorkerMessage(int nFd, int nTimeoutMs, CRecvBuffer &buffer, CWorkerMessage &message);

}  // namespace vsagw

#endif  // GATEWAY_WORKERCHANNEL_H
