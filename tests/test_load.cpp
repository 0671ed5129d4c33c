// Sixteen instances streaming at once, each on its own thread to its own
// device: every device must receive exactly the frames that encoding the same
// audio offline gives, with nothing lost, repeated or out of order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "VexanSendAudio.h"
#include "hi_voice.h"
#include "loopdevice.h"
#include "wavbuilder.h"

namespace {

constexpr int kInstances = SA_MAX_INSTANCES;
constexpr int kStreamMs = 2500;
constexpr int kChunkSamples = 321;
constexpr int kBlockChunks = 100;             // one call: 100 frames of 321 samples
constexpr size_t kMaxFrameBytes = 16u << 20;  // per device: enough to show a fault, not to fill memory

// The frames that the instance's encoder makes of calls * block, encoded here
// from a fresh mode-35 encoder.
std::vector<uint8_t> EncodeOffline(const std::vector<int16_t> &block, size_t nCalls)
{
    // One state runs through all nCalls passes over the block. The predictor carries over, so a
    // later pass may encode the same audio to different bytes, and an instance that reset its
    // encoder between calls would not match.
    HI_VOICE_STATE state;
    EXPECT_EQ(HI_VOICE_EncReset(&state, HI_VOICE_MODE_IMA), HI_VOICE_OK);
    std::vector<uint8_t> frames;
    HI_VOICE_FRAME frame;
    for (size_t nCall = 0; nCall < nCalls; ++nCall) {
        // The block length must be a multiple of 321, as 32100 is here, or the last EncodeFrame
        // would read past its end.
        for (size_t nPos = 0; nPos < block.size(); nPos += kChunkSamples) {
            EXPECT_EQ(HI_VOICE_EncodeFrame(&state, block.data() + nPos, &frame, kChunkSamples), HI_VOICE_OK);
            // Byte 2 of the frame counts its 16-bit payload words after a four-byte header: 82
            // words give 4 + 2 * 82 = 168 bytes.
            frames.insert(frames.end(), frame.au8Data, frame.au8Data + 4 + 2 * frame.au8Data[2]);
        }
    }
    return frames;
}

// While streaming, one worker alone writes nCalls and nFirstFailure; the main thread reads them
// after join, so they need no lock.
struct Stream {
    int32_t nHandle = -1;
    std::vector<int16_t> block;
    std::vector<uint8_t> pcm;
    size_t nCalls = 0;
    int32_t nFirstFailure = SA_OK;
};

}  // namespace

TEST(Load, SixteenInstancesStreamEveryByteInOrder)
{
    for (int32_t h = 1; h <= SA_MAX_INSTANCES; ++h) {
        VexanSendAudio_Destroy(h);
    }
    LoopScript script;
    script.nLifetimeMs = 120000;  // outlives the run, also under a sanitizer
    std::vector<std::unique_ptr<LoopDevice>> devices;
    // Sized once and never resized, because the workers hold references to its elements.
    std::vector<Stream> streams(kInstances);
    const size_t nBlockFrameBytes = static_cast<size_t>(kBlockChunks) * 168;
    // 16777216 / 16800 gives at most 998 calls per instance.
    const size_t nMaxCalls = kMaxFrameBytes / nBlockFrameBytes;

    // Creating and connecting run alone, as the interface asks of its host.
    for (int i = 0; i < kInstances; ++i) {
        devices.push_back(std::make_unique<LoopDevice>(script));
        ASSERT_TRUE(devices.back()->Listening());
        Stream &s = streams[i];
        ASSERT_EQ(VexanSendAudio_Create(&s.nHandle), SA_OK);
        ASSERT_EQ(VexanSendAudio_SetConnectionInfo(s.nHandle, "127.0.0.1", devices.back()->Port(), "load", "pw", 10000),
                  SA_OK);
        ASSERT_EQ(VexanSendAudio_ConnectServer(s.nHandle), SA_OK);
        // The last argument differs per instance, so that audio reaching the wrong device shows up
        // as a mismatch.
        s.block = SpeechLike(static_cast<size_t>(kBlockChunks) * kChunkSamples, static_cast<uint32_t>(i + 1));
        s.pcm = PcmBytes(s.block);
    }

    std::atomic<bool> bGo{false};
    // The deadline is shared and set before the threads exist, so starting them uses up part of
    // the 2500 ms.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamMs);
    std::vector<std::thread> threads;
    for (Stream &s : streams) {
        threads.emplace_back([&s, &bGo, tEnd, nMaxCalls] {
            while (!bGo.load()) {
                std::this_thread::yield();
            }
            // The clock is read only between calls, so a call in progress at the deadline still
            // finishes and is counted.
            while (std::chrono::steady_clock::now() < tEnd && s.nCalls < nMaxCalls) {
                int32_t nResult =
                    VexanSendAudio_SendStreamBuffer(s.nHandle, static_cast<int32_t>(s.pcm.size()), s.pcm.data());
                if (nResult != SA_OK) {
                    s.nFirstFailure = nResult;
                    return;
                }
                // Only successful calls count, since this number decides how much audio is encoded
                // for the comparison.
                ++s.nCalls;
            }
        });
    }
    const auto tStart = std::chrono::steady_clock::now();
    bGo = true;
    for (std::thread &t : threads) {
        t.join();
    }
    const long long nStreamedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    for (Stream &s : streams) {
        EXPECT_EQ(VexanSendAudio_DisconnectServer(s.nHandle), SA_OK);
    }

    size_t nTotalSent = 0;
    size_t nTotalLost = 0;
    size_t nMinBytes = SIZE_MAX;
    size_t nMaxBytes = 0;
    for (int i = 0; i < kInstances; ++i) {
        const Stream &s = streams[i];
        EXPECT_EQ(s.nFirstFailure, SA_OK) << "instance " << i;
        EXPECT_GT(s.nCalls, 0u) << "instance " << i;
        // The record is read only once the connection has ended, which is why every instance
        // disconnects before this loop.
        ASSERT_TRUE(devices[i]->WaitEnded(1, 30000)) << "device " << i;
        const std::vector<uint8_t> expected = EncodeOffline(s.block, s.nCalls);
        const LoopRecord record = devices[i]->Record(0);
        EXPECT_EQ(record.login, LoopLoginMessage("load", "pw")) << "device " << i;
        EXPECT_EQ(record.audio.size(), expected.size()) << "device " << i;
        // Comparing inside EXPECT_TRUE keeps the buffer contents out of the failure message.
        EXPECT_TRUE(record.audio == expected) << "device " << i << ": the frames differ from the offline encoding";
        nTotalSent += expected.size();
        // The sizes are unsigned, so a surplus must not be subtracted: 168 bytes too few add 168,
        // while 168 too many add 0 and fail the size check instead.
        nTotalLost += expected.size() > record.audio.size() ? expected.size() - record.audio.size() : 0;
        nMinBytes = std::min(nMinBytes, record.audio.size());
        nMaxBytes = std::max(nMaxBytes, record.audio.size());
        VexanSendAudio_Destroy(s.nHandle);
    }
    std::printf("load: %d instances streamed for %lld ms; bytes per device %zu to %zu (%zu in all); bytes lost %zu\n",
                kInstances, nStreamedMs, nMinBytes, nMaxBytes, nTotalSent, nTotalLost);
    EXPECT_EQ(nTotalLost, 0u);
}
