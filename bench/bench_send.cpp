// The send path: 10 s of audio through VexanSendAudio_SendStreamBuffer into a
// device on the loopback interface that reads as fast as it can, beside a
// plain loop that sends the same frames over the same kind of connection
// with one readiness wait and one send each.
#include <benchmark/benchmark.h>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "VexanSendAudio.h"
#include "allocount.h"
#include "benchdevice.h"
#include "benchrows.h"
#include "hi_voice.h"

namespace {

constexpr int kChunkSamples = 321;  // one frame of the send path
constexpr int kFrameBytes = 168;
constexpr int kWaitMs = 5000;

// The 10 s as the host hands them over: little-endian 16-bit PCM.
std::vector<uint8_t> TenSecondsOfPcm()
{
    const std::vector<int16_t> &signal = BenchSignal();
    std::vector<uint8_t> pcm(2 * 80000);
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        const uint16_t nSample = static_cast<uint16_t>(signal[i]);
        pcm[2 * i] = static_cast<uint8_t>(nSample & 0xFF);
        pcm[2 * i + 1] = static_cast<uint8_t>(nSample >> 8);
    }
    return pcm;
}

int FramesFor(size_t nBytes)
{
    const size_t nChunkBytes = 2 * kChunkSamples;
    return static_cast<int>((nBytes + nChunkBytes - 1) / nChunkBytes);
}

// The frames the library sends for that audio, made ahead for the plain loop.
std::vector<uint8_t> FramesOf(const std::vector<uint8_t> &pcm)
{
    HI_VOICE_STATE enc;
    HI_VOICE_EncReset(&enc, HI_VOICE_MODE_IMA);
    const int nFrames = FramesFor(pcm.size());
    std::vector<uint8_t> frames(static_cast<size_t>(nFrames) * kFrameBytes);
    for (int k = 0; k < nFrames; ++k) {
        int16_t chunk[kChunkSamples] = {};
        const size_t nOffset = static_cast<size_t>(k) * 2 * kChunkSamples;
        const size_t nTake = std::min<size_t>(2 * kChunkSamples, pcm.size() - nOffset);
        std::memcpy(chunk, pcm.data() + nOffset, nTake);
        HI_VOICE_FRAME frame;
        HI_VOICE_EncodeFrame(&enc, chunk, &frame, kChunkSamples);
        std::memcpy(frames.data() + static_cast<size_t>(k) * kFrameBytes, frame.au8Data, kFrameBytes);
    }
    return frames;
}

void Finish(benchmark::State &state, uint64_t nFrames, uint64_t nAllocs)
{
    state.SetItemsProcessed(static_cast<int64_t>(nFrames));
    state.counters["allocs_per_frame"] =
        nFrames > 0 ? static_cast<double>(nAllocs) / static_cast<double>(nFrames) : 0.0;
    state.counters["calls"] = static_cast<double>(nFrames);
}

void OursSend(benchmark::State &state)
{
    BenchDevice device;
    const std::vector<uint8_t> pcm = TenSecondsOfPcm();
    int32_t nHandle = 0;
    if (!device.Listening() || VexanSendAudio_Create(&nHandle) != 1) {
        state.SkipWithError("no device or no instance");
        return;
    }
    if (VexanSendAudio_SetConnectionInfo(nHandle, "127.0.0.1", device.Port(), "admin", "secret", kWaitMs) != 1 ||
        VexanSendAudio_ConnectServer(nHandle) != 1) {
        VexanSendAudio_Destroy(nHandle);
        state.SkipWithError("connect failed");
        return;
    }
    const int nFrames = FramesFor(pcm.size());
    uint64_t nSent = 0;
    const uint64_t nAllocs0 = AllocCountThisThread();
    for (auto _ : state) {
        if (VexanSendAudio_SendStreamBuffer(nHandle, static_cast<int32_t>(pcm.size()), pcm.data()) != 1) {
            state.SkipWithError("send failed");
            break;
        }
        nSent += static_cast<uint64_t>(nFrames);
    }
    const uint64_t nAllocs = AllocCountThisThread() - nAllocs0;
    VexanSendAudio_DisconnectServer(nHandle);
    VexanSendAudio_Destroy(nHandle);
    Finish(state, nSent, nAllocs);
}

bool SendFrame(int nSocket, const uint8_t *pFrame)
{
    size_t nLeft = kFrameBytes;
    while (nLeft > 0) {
        pollfd pfd{nSocket, POLLOUT, 0};
        if (poll(&pfd, 1, kWaitMs) != 1) {
            return false;
        }
        ssize_t n = send(nSocket, pFrame + (kFrameBytes - nLeft), nLeft, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        nLeft -= static_cast<size_t>(n);
    }
    return true;
}

void PlainSend(benchmark::State &state)
{
    // The login too: it leaves the connection in the state the library's is
    // in (the device has sent as well as received), and TCP treats such a
    // connection differently (when it acknowledges, so how it coalesces).
    BenchDevice device;
    const std::vector<uint8_t> frames = FramesOf(TenSecondsOfPcm());
    const int nSocket = device.Listening() ? BenchConnectLoggedIn(device.Port()) : -1;
    if (nSocket < 0) {
        state.SkipWithError("connect failed");
        return;
    }
    const size_t nFrames = frames.size() / kFrameBytes;
    uint64_t nSent = 0;
    const uint64_t nAllocs0 = AllocCountThisThread();
    for (auto _ : state) {
        for (size_t k = 0; k < nFrames; ++k) {
            if (!SendFrame(nSocket, frames.data() + k * kFrameBytes)) {
                state.SkipWithError("send failed");
                break;
            }
        }
        nSent += nFrames;
    }
    const uint64_t nAllocs = AllocCountThisThread() - nAllocs0;
    shutdown(nSocket, SHUT_RDWR);
    close(nSocket);
    Finish(state, nSent, nAllocs);
}

}  // namespace

void RegisterSendBenchmarks(std::vector<BenchRow> &rows)
{
    benchmark::RegisterBenchmark("send/ours", OursSend)->UseRealTime();
    benchmark::RegisterBenchmark("send/plain", PlainSend)->UseRealTime();
    rows.push_back(BenchRow{"send 10 s of audio: 250 frames of 168 bytes (k frames/s)", "send/ours", "send/plain",
                            "plain poll+send loop", 0.8, 1e3});
}
