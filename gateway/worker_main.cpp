// vexan-gateway-worker: one process of the gateway's pool with its own copy of
// the library and up to 16 instances. vexan-gateway starts it with its control
// channel on descriptor 3 and one channel per instance from descriptor 4 on;
// each instance's thread does what its channel asks and answers the result.
// A Play's frames go from one thread for all of them (the pacer), each at its
// time, so that the gateway hands over many frames at once instead of waking
// for each, and the worker wakes once a frame time, not once per instance.
// It ends when the gateway says stop or its channel closes (the gateway is
// gone), after disconnecting and destroying its instances.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VexanSendAudio.h"
#include "cli.h"
#include "framepacer.h"
#include "workerchannel.h"

namespace {

using namespace vsagw;

#ifndef VSA_VERSION
#define VSA_VERSION "0"
#endif

enum WorkerExit { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// A send that has not returned after this is a device that stopped reading:
// the others' frames go on from another thread. Within the lead that the
// devices hold, so they play on unbroken.
constexpr std::chrono::milliseconds kStallAfter(50);

int Serve(int nSlots, const std::vector<int32_t> &handles, const std::vector<int> &endedFds);

const char *const kDescription =
    "vexan-gateway-worker: drives up to 16 of vexan-gateway's library instances.\n"
    "vexan-gateway starts it, with its channels on descriptors 3 and up; it is not run by hand.\n"
    "Exit status: 0 stopped by the gateway or its channel closed; 1 failure; 2 usage.";

// What a slot's thread works with: its instance, its channel, and the
// worker's pacer, which tells it on nEndedFd when a play has ended.
struct CSlotContext {
    int nSlot = 0;
    int nFd = -1;
    int32_t nHandle = 0;
    int nEndedFd = -1;
    CFramePacer &pacer;
};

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

// Waits for the play's end, told by the pacer on nEndedFd, or for the
// gateway's next message: true when the play ended or a Cancel came, false
// when something else came or the channel failed (it is out of step).
bool PlayEndsOrIsCut(int nFd, int nEndedFd, CRecvBuffer &buffer)
{
    pollfd fds[2] = {{nFd, POLLIN, 0}, {nEndedFd, POLLIN, 0}};
    int rc = 0;
    do {
        rc = ppoll(fds, 2, nullptr, nullptr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return false;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
    CWorkerMessage aside;
    return ReceiveWorkerMessage(nFd, 0, buffer, aside) == RecvStatus::Ok && aside.eType == WorkerMsg::Cancel;
}

void DrainEnded(int nEndedFd)
{
    uint64_t nCount = 0;
    while (read(nEndedFd, &nCount, sizeof nCount) > 0) {
    }
}

// A Play's frames go from the worker's pacer, each at its time; a Cancel ends
// them after the frame in hand. False when the request is malformed or
// something else came meanwhile.
bool PlayPaced(const CSlotContext &slot, const CWorkerMessage &play, CRecvBuffer &buffer, CPlayedReply &reply)
{
    CPlayRequest request;
    if (!DecodePlay(play.body.data(), play.body.size(), request)) return false;
    slot.pacer.Begin(slot.nSlot, request, play.body.data() + kPlayHeaderBytes, play.body.size() - kPlayHeaderBytes);
    const bool bInStep = PlayEndsOrIsCut(slot.nFd, slot.nEndedFd, buffer);
    reply = slot.pacer.End(slot.nSlot);
    DrainEnded(slot.nEndedFd);
    if (reply.nResult != SA_OK) {
        // The gateway waits for the frames' time or for this; each message goes whole.
        const std::vector<uint8_t> index = EncodeInt32(slot.nSlot);
        SendWorkerMessage(kWorkerControlFd, WorkerMsg::PlayFailed, index.data(), index.size());
    }
    return bInStep;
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
void ServeSlot(const CSlotContext &slot)
{
    const int nFd = slot.nFd;
    const int32_t nHandle = slot.nHandle;
    CRecvBuffer buffer;
    CWorkerMessage message;
    CConnectRequest request;
    CPlayedReply played;
    for (;;) {
        if (ReceiveWorkerMessage(nFd, -1, buffer, message) != RecvStatus::Ok) break;
        int32_t rc = SA_ERR_INVALID_ARG;
        if (message.eType == WorkerMsg::Play) {
            if (!PlayPaced(slot, message, buffer, played) || !AnswerPlayed(nFd, played)) break;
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

    // How the pacer tells each slot's thread that its play has ended.
    std::vector<int> endedFds;
    for (int i = 0; i < nSlots; ++i) {
        const int nEndedFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (nEndedFd < 0) {
            std::fprintf(stderr, "vexan-gateway-worker: cannot make an event descriptor: %s\n", std::strerror(errno));
            for (const int n : endedFds) close(n);
            return kExitFailure;
        }
        endedFds.push_back(nEndedFd);
    }
    std::vector<int32_t> handles;
    int nExit = kExitOk;
    for (int i = 0; i < nSlots && nExit == kExitOk; ++i) {
        int32_t nHandle = 0;
        const int32_t rc = VexanSendAudio_Create(&nHandle);
        if (rc != SA_OK) {
            ReportReady(rc, i);
            nExit = kExitFailure;
        } else {
            handles.push_back(nHandle);
        }
    }
    if (nExit == kExitOk) {
        ReportReady(SA_OK, nSlots);
        nExit = Serve(nSlots, handles, endedFds);
    }
    for (const int32_t nHandle : handles) VexanSendAudio_Destroy(nHandle);
    for (const int n : endedFds) close(n);
    return nExit;
}

// The slots' threads and the pacer, until the gateway says stop.
int Serve(int nSlots, const std::vector<int32_t> &handles, const std::vector<int> &endedFds)
{
    CFramePacer pacer(
        nSlots,
        [&handles](int nSlot, const uint8_t *pData, size_t nBytes) {
            return VexanSendAudio_SendStreamBuffer(handles[static_cast<size_t>(nSlot)], static_cast<int32_t>(nBytes),
                                                   pData);
        },
        [&endedFds](int nSlot) {
            const uint64_t nOne = 1;
            (void)!write(endedFds[static_cast<size_t>(nSlot)], &nOne, sizeof nOne);
        },
        kStallAfter);
    std::vector<CSlotContext> slots;
    for (int i = 0; i < nSlots; ++i)
        slots.push_back(
            {i, kWorkerFirstSlotFd + i, handles[static_cast<size_t>(i)], endedFds[static_cast<size_t>(i)], pacer});
    std::vector<std::thread> threads;
    for (const CSlotContext &slot : slots) threads.emplace_back(ServeSlot, std::cref(slot));
    CRecvBuffer buffer;
    CWorkerMessage message;
    // Anything but a stop (an end, a fault) ends it as well.
    while (ReceiveWorkerMessage(kWorkerControlFd, -1, buffer, message) == RecvStatus::Ok &&
           message.eType != WorkerMsg::Stop) {
    }
    // A thread in a library call finishes it (bounded by the time-out), then sees its channel shut.
    for (int i = 0; i < nSlots; ++i) shutdown(kWorkerFirstSlotFd + i, SHUT_RDWR);
    for (std::thread &thread : threads) thread.join();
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
