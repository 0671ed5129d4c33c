// vexan-gateway-worker: one process of the gateway's pool with its own copy of
// the library and up to 16 instances. vexan-gateway starts it with its control
// channel on descriptor 3 and one channel per instance from descriptor 4 on;
// each instance's thread does what its channel asks and answers the result.
// A Play's frames the thread sends itself, each at its time, so that the
// gateway hands over many frames at once instead of waking for each.
// It ends when the gateway says stop or its channel closes (the gateway is
// gone), after disconnecting and destroying its instances.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VexanSendAudio.h"
#include "cli.h"
#include "workerchannel.h"

namespace {

using namespace vsagw;
using Clock = std::chrono::steady_clock;

#ifndef VSA_VERSION
#define VSA_VERSION "0"
#endif

enum WorkerExit { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

const char *const kDescription =
    "vexan-gateway-worker: drives up to 16 of vexan-gateway's library instances.\n"
    "vexan-gateway starts it, with its channels on descriptors 3 and up; it is not run by hand.\n"
    "Exit status: 0 stopped by the gateway or its channel closed; 1 failure; 2 usage.";

bool IsSocket(int nFd)
{
    struct stat st {};
    return fstat(nFd, &st) == 0 && S_ISSOCK(st.st_mode);
}

int32_t Connect(int32_t nHandle, CConnectRequest &request)
{
    int32_t rc =
        VexanSendAudio_SetConnectionInfo(nHandle, request.strHost.c_str(), request.nPort, request.strUser.c_str(),
                                         request.strPassword.c_str(), request.nTimeoutMs);
    // The password is needed no longer than the login.
    if (rc == SA_OK) rc = VexanSendAudio_ConnectServer(nHandle);
    explicit_bzero(request.strPassword.data(), request.strPassword.size());
    return rc;
}

// Waits until when, or for the gateway's next message: true when one came
// (or the channel failed, which the receive then tells).
bool MessageBefore(int nFd, Clock::time_point when)
{
    for (;;) {
        const int64_t nLeftNs =
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(when - Clock::now()).count());
        const timespec wait{static_cast<time_t>(nLeftNs / 1000000000), static_cast<long>(nLeftNs % 1000000000)};
        pollfd pfd{nFd, POLLIN, 0};
        const int rc = ppoll(&pfd, 1, &wait, nullptr);
        if (rc == 0) return false;
        if (rc > 0 || errno != EINTR) return true;
    }
}

// Sends a Play's frames, each at its time; a Cancel ends it after the frame
// in hand. False when the request is malformed or something else came
// meanwhile: the channel is out of step.
bool PlayPaced(int nFd, int32_t nHandle, const CWorkerMessage &play, CRecvBuffer &buffer, CPlayedReply &reply)
{
    CPlayRequest request;
    if (!DecodePlay(play.body.data(), play.body.size(), request)) return false;
    const uint8_t *pPcm = play.body.data() + kPlayHeaderBytes;
    const size_t nBytes = play.body.size() - kPlayHeaderBytes;
    const Clock::time_point first(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(request.nFirstAtNs)));
    const std::chrono::nanoseconds frame(request.nFrameNs);
    const Clock::time_point notBefore(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(request.nNotBeforeNs)));
    reply = CPlayedReply{};
    reply.nResult = SA_OK;  // also when cut short before its first frame
    CWorkerMessage aside;
    for (size_t nOffset = 0; nOffset < nBytes; nOffset += request.nFrameBytes) {
        if (MessageBefore(nFd, std::max(notBefore, first + frame * reply.nSent)))
            return ReceiveWorkerMessage(nFd, 0, buffer, aside) == RecvStatus::Ok && aside.eType == WorkerMsg::Cancel;
        const size_t nPiece = std::min<size_t>(request.nFrameBytes, nBytes - nOffset);
        const Clock::time_point start = Clock::now();
        reply.nResult = VexanSendAudio_SendStreamBuffer(nHandle, static_cast<int32_t>(nPiece), pPcm + nOffset);
        if (reply.nResult != SA_OK) {
            reply.nFailedSendMs = static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
            // The gateway waits for the frames' time or for this; each message goes whole.
            const std::vector<uint8_t> slot = EncodeInt32(nFd - kWorkerFirstSlotFd);
            SendWorkerMessage(kWorkerControlFd, WorkerMsg::PlayFailed, slot.data(), slot.size());
            return true;
        }
        ++reply.nSent;
    }
    return true;
}

bool AnswerResult(int nFd, int32_t rc)
{
    uint8_t body[4];
    std::memcpy(body, &rc, sizeof body);
    return SendWorkerMessage(nFd, WorkerMsg::Result, body, sizeof body);
}

bool AnswerPlayed(int nFd, const CPlayedReply &reply)
{
    uint8_t body[kPlayedBytes];
    EncodePlayed(reply, body);
    return SendWorkerMessage(nFd, WorkerMsg::Played, body, sizeof body);
}

// One instance: a request at a time, each answered with the library's result.
void ServeSlot(int nFd, int32_t nHandle)
{
    CRecvBuffer buffer;
    CWorkerMessage message;
    CConnectRequest request;
    CPlayedReply played;
    for (;;) {
        if (ReceiveWorkerMessage(nFd, -1, buffer, message) != RecvStatus::Ok) break;
        int32_t rc = SA_ERR_INVALID_ARG;
        if (message.eType == WorkerMsg::Play) {
            if (!PlayPaced(nFd, nHandle, message, buffer, played) || !AnswerPlayed(nFd, played)) break;
            continue;
        }
        if (message.eType == WorkerMsg::Cancel) continue;  // its Play had ended and been answered
        if (message.eType == WorkerMsg::Connect) {
            if (!DecodeConnect(message.body.data(), message.body.size(), request)) break;
            rc = Connect(nHandle, request);
            explicit_bzero(message.body.data(), message.body.size());
            buffer.Wipe();
        } else if (message.eType == WorkerMsg::Send) {
            rc = VexanSendAudio_SendStreamBuffer(nHandle, static_cast<int32_t>(message.body.size()),
                                                 message.body.data());
        } else if (message.eType == WorkerMsg::Disconnect) {
            rc = VexanSendAudio_DisconnectServer(nHandle);
        } else {
            break;  // not a slot's message: the channel is out of step
        }
        if (!AnswerResult(nFd, rc)) break;
    }
    VexanSendAudio_DisconnectServer(nHandle);
}

void ReportReady(int32_t rc, int nCount)
{
    std::vector<uint8_t> body = EncodeInt32(rc);
    const std::vector<uint8_t> count = EncodeInt32(nCount);
    body.insert(body.end(), count.begin(), count.end());
    SendWorkerMessage(kWorkerControlFd, WorkerMsg::Ready, body.data(), body.size());
}

int Run(int nSlots)
{
    for (int i = 0; i <= nSlots; ++i) {
        if (!IsSocket(kWorkerControlFd + i)) {
            std::fprintf(stderr,
                         "vexan-gateway-worker: descriptor %d is not a channel; it is started by vexan-gateway\n",
                         kWorkerControlFd + i);
            return kExitUsage;
        }
    }
    // The gateway stops it in order over the channel; a terminal's signals to
    // the whole group must not cut its connections short first.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // Its threads allocate only as they start: one heap for all of them
    // instead of one each keeps the worker small.
    mallopt(M_ARENA_MAX, 1);

    std::vector<int32_t> handles;
    for (int i = 0; i < nSlots; ++i) {
        int32_t nHandle = 0;
        const int32_t rc = VexanSendAudio_Create(&nHandle);
        if (rc != SA_OK) {
            ReportReady(rc, i);
            for (const int32_t n : handles) VexanSendAudio_Destroy(n);
            return kExitFailure;
        }
        handles.push_back(nHandle);
    }
    ReportReady(SA_OK, nSlots);

    std::vector<std::thread> threads;
    for (int i = 0; i < nSlots; ++i) threads.emplace_back(ServeSlot, kWorkerFirstSlotFd + i, handles[i]);
    CRecvBuffer buffer;
    CWorkerMessage message;
    // Anything but a stop (an end, a fault) ends it as well.
    while (ReceiveWorkerMessage(kWorkerControlFd, -1, buffer, message) == RecvStatus::Ok &&
           message.eType != WorkerMsg::Stop) {
    }
    // A thread in a library call finishes it (bounded by the time-out), then sees its channel shut.
    for (int i = 0; i < nSlots; ++i) shutdown(kWorkerFirstSlotFd + i, SHUT_RDWR);
    for (std::thread &thread : threads) thread.join();
    for (const int32_t nHandle : handles) VexanSendAudio_Destroy(nHandle);
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app(kDescription, "vexan-gateway-worker");
    int nSlots = 0;
    app.add_option("--slots", nSlots, "instances to create, one channel each")
        ->required()
        ->check(CLI::Range(1, kWorkerMaxSlots));
    if (const int rc = vsatool::ParseServiceCommandLine(app, VSA_VERSION, argc, argv); rc >= 0) return rc;
    return Run(nSlots);
}
