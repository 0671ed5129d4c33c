// The send path: 10 s of audio through VexanSendAudio_SendStreamBuffer into a
// device on the loopback interface that reads as fast as it can, beside the
// loop a host could write by hand with the codec (encode a chunk, wait until
// the socket takes data, send the frame) over the same kind of connection,
// and, as a reference line, a plain loop that only waits and sends frames
// encoded beforehand.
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
constexpr size_t kSamples = 80000;  // 10 s at 8 kHz
constexpr int kWaitMs = 5000;

// The 10 s as the host hands them to the library: little-endian 16-bit PCM.
std::vector<uint8_t> TenSecondsOfPcm()
{
    const std::vector<int16_t> &signal = BenchSignal();
    std::vector<uint8_t> pcm(2 * kSamples);
    for (size_t i = 0; i < kSamples; ++i) {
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

// Chunk k of the 10 s of samples; the last, short one is copied into the
// zeroed tail buffer, as the library pads it.
const int16_t *ChunkOf(const int16_t *pSamples, size_t k, int16_t (&tail)[kChunkSamples])
{
    const size_t nOffset = k * kChunkSamples;
    if (kSamples - nOffset >= kChunkSamples) {
        return pSamples + nOffset;
    }
    std::memcpy(tail, pSamples + nOffset, (kSamples - nOffset) * sizeof(int16_t));
    return tail;
}

// The frame's size by its length word.
size_t FrameBytes(const HI_VOICE_FRAME &frame)
{
    return 4 + 2 * static_cast<size_t>(frame.au8Data[2]);
}

// The frames the library sends for that audio, made ahead for the plain loop.
std::vector<uint8_t> FramesOfTenSeconds()
{
    HI_VOICE_STATE enc;
    HI_VOICE_EncReset(&enc, HI_VOICE_MODE_IMA);
    const size_t nFrames = static_cast<size_t>(FramesFor(2 * kSamples));
    std::vector<uint8_t> frames(nFrames * kFrameBytes);
    const int16_t *pSamples = BenchSignal().data();
    int16_t tail[kChunkSamples] = {};
    for (size_t k = 0; k < nFrames; ++k) {
        HI_VOICE_FRAME frame;
        HI_VOICE_EncodeFrame(&enc, ChunkOf(pSamples, k, tail), &frame, kChunkSamples);
        std::memcpy(frames.data() + k * kFrameBytes, frame.au8Data, kFrameBytes);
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

bool SendFrame(int nSocket, const uint8_t *pFrame, size_t nBytes)
{
    size_t nLeft = nBytes;
    while (nLeft > 0) {
        pollfd pfd{nSocket, POLLOUT, 0};
        if (poll(&pfd, 1, kWaitMs) != 1) {
            return false;
        }
        ssize_t n = send(nSocket, pFrame + (nBytes - nLeft), nLeft, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        nLeft -= static_cast<size_t>(n);
    }
    return true;
}

// The login too: it leaves the connection in the state the library's is in
// (the device has sent as well as received), and TCP treats such a connection
// differently (when it acknowledges, so how it coalesces).
int ConnectLikeTheLibrary(benchmark::State &state, const BenchDevice &device)
{
    const int nSocket = device.Listening() ? BenchConnectLoggedIn(device.Port()) : -1;
    if (nSocket < 0) {
        state.SkipWithError("connect failed");
    }
    return nSocket;
}

void CloseConnection(int nSocket)
{
    shutdown(nSocket, SHUT_RDWR);
    close(nSocket);
}

// Times nFrames calls of sendFrame(k) per iteration, then closes the
// connection.
template <typename TSendFrame>
void TimeFrameLoop(benchmark::State &state, int nSocket, size_t nFrames, TSendFrame sendFrame)
{
    uint64_t nSent = 0;
    const uint64_t nAllocs0 = AllocCountThisThread();
    for (auto _ : state) {
        for (size_t k = 0; k < nFrames; ++k) {
            if (!sendFrame(k)) {
                state.SkipWithError("a frame was not sent");
                break;
            }
        }
        nSent += nFrames;
    }
    const uint64_t nAllocs = AllocCountThisThread() - nAllocs0;
    CloseConnection(nSocket);
    Finish(state, nSent, nAllocs);
}

// What a host can write with the codec alone, the floor for the library's
// chunk loop: per chunk one encoding into a frame, one wait, one send, with
// no copies but that of the short last chunk.
void EncodeSend(benchmark::State &state)
{
    BenchDevice device;
    const int nSocket = ConnectLikeTheLibrary(state, device);
    if (nSocket < 0) {
        return;
    }
    HI_VOICE_STATE enc;
    HI_VOICE_EncReset(&enc, HI_VOICE_MODE_IMA);
    const int16_t *pSamples = BenchSignal().data();
    int16_t tail[kChunkSamples] = {};
    HI_VOICE_FRAME frame;
    TimeFrameLoop(state, nSocket, static_cast<size_t>(FramesFor(2 * kSamples)), [&](size_t k) {
        return HI_VOICE_EncodeFrame(&enc, ChunkOf(pSamples, k, tail), &frame, kChunkSamples) == HI_VOICE_OK &&
               SendFrame(nSocket, frame.au8Data, FrameBytes(frame));
    });
}

void PlainSend(benchmark::State &state)
{
    BenchDevice device;
    const std::vector<uint8_t> frames = FramesOfTenSeconds();
    const int nSocket = ConnectLikeTheLibrary(state, device);
    if (nSocket < 0) {
        return;
    }
    TimeFrameLoop(state, nSocket, frames.size() / kFrameBytes,
                  [&](size_t k) { return SendFrame(nSocket, frames.data() + k * kFrameBytes, kFrameBytes); });
}

}  // namespace

void RegisterSendBenchmarks(std::vector<BenchRow> &rows)
{
    benchmark::RegisterBenchmark("send/ours", OursSend)->UseRealTime();
    benchmark::RegisterBenchmark("send/encode+send", EncodeSend)->UseRealTime();
    benchmark::RegisterBenchmark("send/plain", PlainSend)->UseRealTime();
    rows.push_back(BenchRow{"send 10 s of audio: 250 frames of 168 bytes (k frames/s)", "send/ours", "send/encode+send",
                            "encode+poll+send loop", 0.9, 1e3, "frames"});
    // A reference line: the link alone, the frames encoded beforehand.
    rows.push_back(BenchRow{"send 10 s of audio, reference: the link alone (k frames/s)", "send/ours", "send/plain",
                            "plain poll+send loop", 0.0, 1e3, "frames"});
}
