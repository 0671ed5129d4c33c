// An uploaded play's body from the API through the decode pool: the clip
// length limit whichever decoder reads the format, and the answer when every
// decode thread is busy. Recordings libsndfile does not read are made here
// with the ffmpeg program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "api.h"
#include "instancepool.h"
#include "registry.h"

using namespace vsagw;

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(30);  // a decode of a few seconds of audio, on a busy machine

// One camera that is never started: a queued job waits on it, which is all an upload needs.
class CUploads {
public:
    explicit CUploads(const CGatewayConfig &config) :
        running(config), registry({Camera()}, pool, CWorkerSettings{}), actions(running, registry, jobs),
        api(running, registry, jobs, actions)
    {}

    static CDeviceConfig Camera()
    {
        CDeviceConfig cam;
        cam.strName = "cam1";
        cam.strHost = "127.0.0.1";
        cam.nPort = 9;
        return cam;
    }

    CApi::CPlan PlanPlay()
    {
        CRequestInfo request;
        request.strMethod = "POST";
        request.strTarget = "/api/devices/cam1/play";
        request.strAuthorization = "Bearer right";
        request.strHost = "127.0.0.1:8780";
        request.strClient = "127.0.0.1";
        return api.Plan(request);
    }

    CRunningConfig running;
    CInstancePool pool;
    CDeviceRegistry registry;
    CJobStore jobs;
    CActions actions;
    CApi api;
};

CGatewayConfig Config()
{
    CGatewayConfig config;
    HttpOf(config).strToken = "right";
    HttpOf(config).bHasToken = true;
    return config;
}

// An answer that comes on another thread, waited for within kAnswerWait.
class CAnswerBox {
public:
    CApi::PlayDone Taker()
    {
        return [this](CHttpAnswer answer, std::shared_ptr<CJob>) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_answer = std::move(answer);
            m_cv.notify_all();
        };
    }
    std::optional<CHttpAnswer> Wait(std::chrono::seconds wait = kAnswerWait)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, wait, [this] { return m_answer.has_value(); });
        return m_answer;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<CHttpAnswer> m_answer;
};

std::optional<CHttpAnswer> Upload(CUploads &uploads, std::vector<uint8_t> body)
{
    CApi::CPlan plan = uploads.PlanPlay();
    EXPECT_EQ(plan.eStep, CApi::Step::ReadBody) << plan.answer.strBody;
    CAnswerBox box;
    uploads.api.SubmitBody(std::move(plan), std::move(body), box.Taker());
    return box.Wait();
}

std::string Header(const CHttpAnswer &answer, const char *szName)
{
    for (const auto &header : answer.headers)
        if (header.first == szName) return header.second;
    return std::string();
}

void PutLe(std::vector<uint8_t> &out, uint32_t nValue, int nBytes)
{
    for (int i = 0; i < nBytes; ++i) out.push_back(static_cast<uint8_t>(nValue >> (8 * i)));
}

// A 16-bit mono WAV of a 440 Hz tone.
std::vector<uint8_t> ToneWav(uint32_t nRate, double dSeconds)
{
    const uint32_t nSamples = static_cast<uint32_t>(nRate * dSeconds);
    std::vector<uint8_t> wav;
    for (const char c : std::string("RIFF")) wav.push_back(static_cast<uint8_t>(c));
    PutLe(wav, 36 + nSamples * 2, 4);
    for (const char c : std::string("WAVEfmt ")) wav.push_back(static_cast<uint8_t>(c));
    PutLe(wav, 16, 4);
    PutLe(wav, 1, 2);  // PCM
    PutLe(wav, 1, 2);  // mono
    PutLe(wav, nRate, 4);
    PutLe(wav, nRate * 2, 4);
    PutLe(wav, 2, 2);
    PutLe(wav, 16, 2);
    for (const char c : std::string("data")) wav.push_back(static_cast<uint8_t>(c));
    PutLe(wav, nSamples * 2, 4);
    for (uint32_t i = 0; i < nSamples; ++i) {
        const double dValue = 8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / nRate);
        PutLe(wav, static_cast<uint16_t>(static_cast<int16_t>(dValue)), 2);
    }
    return wav;
}

std::string TempPath(const std::string &strName)
{
    return testing::TempDir() + "gw_uploads_" + std::to_string(getpid()) + "_" + strName;
}

std::vector<uint8_t> ReadBytes(const std::string &strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The WAV encoded by the ffmpeg program; empty when it failed.
std::vector<uint8_t> Encode(const std::vector<uint8_t> &wav, const char *szArgs, const char *szName)
{
    const std::string strWav = TempPath("tone.wav"), strOut = TempPath(szName);
    std::ofstream(strWav, std::ios::binary).write(reinterpret_cast<const char *>(wav.data()), wav.size());
    const std::string strCommand = std::string(VSA_FFMPEG) + " -nostdin -hide_banner -loglevel error -y -i '" + strWav +
                                   "' " + szArgs + " '" + strOut + "'";
    const bool bMade = std::system(strCommand.c_str()) == 0;
    std::vector<uint8_t> bytes = bMade ? ReadBytes(strOut) : std::vector<uint8_t>();
    std::remove(strWav.c_str());
    std::remove(strOut.c_str());
    return bytes;
}

// max_clip_s holds for every decoder: 3 s of audio is refused under a 2 s
// limit and taken under 4 s, in WAV (libsndfile) as in AAC and Opus (FFmpeg).
TEST(Uploads, MaxClipHoldsForEveryDecoder)
{
    if (std::string(VSA_FFMPEG).empty()) GTEST_SKIP() << "the ffmpeg program is not installed";
    const std::vector<uint8_t> wav = ToneWav(16000, 3.0);
    const struct {
        const char *szName;
        std::vector<uint8_t> body;
    } kClips[] = {
        {"wav", wav},
        {"tone.m4a", Encode(wav, "-c:a aac -b:a 64k", "tone.m4a")},
        {"tone.webm", Encode(wav, "-c:a libopus -b:a 32k", "tone.webm")},
    };
    CUploads uploads(Config());
    for (const auto &clip : kClips) {
        ASSERT_FALSE(clip.body.empty()) << "ffmpeg could not make " << clip.szName;
        for (const uint32_t nMaxClipS : {2u, 4u}) {
            CGatewayConfig config = Config();
            config.nMaxClipS = nMaxClipS;
            uploads.running.Set(std::make_shared<const CGatewayConfig>(config));
            const std::optional<CHttpAnswer> answer = Upload(uploads, clip.body);
            const std::string strCase = std::string(clip.szName) + " under max_clip_s " + std::to_string(nMaxClipS);
            ASSERT_TRUE(answer) << strCase << ": no answer within " << kAnswerWait.count() << " s";
            if (nMaxClipS == 2) {
                EXPECT_EQ(answer->nStatus, 413u) << strCase << ": " << answer->strBody;
                EXPECT_NE(answer->strBody.find("max_clip_s"), std::string::npos) << strCase << ": " << answer->strBody;
            } else {
                EXPECT_EQ(answer->nStatus, 202u) << strCase << ": " << answer->strBody;
            }
        }
    }
}

// One decode thread, busy, and one upload waiting for it: the next is told
// 503 at once with when to try again, and the two taken still play.
TEST(Uploads, FullDecodeQueueAnswers503WithRetryAfter)
{
    CGatewayConfig config = Config();
    config.nDecodeThreads = 1;
    config.nDecodeWaiting = 1;
    config.nDecodeSharePercent = 100;  // one caller here: the pool's own places, not a caller's share
    CUploads uploads(config);
    const std::vector<uint8_t> wav = ToneWav(8000, 0.1);

    // The first answer is given on the decode thread: holding it there keeps the thread busy.
    std::mutex mutex;
    std::condition_variable cv;
    bool bEntered = false, bRelease = false;
    std::optional<CHttpAnswer> first;
    uploads.api.SubmitBody(uploads.PlanPlay(), wav, [&](CHttpAnswer answer, std::shared_ptr<CJob>) {
        std::unique_lock<std::mutex> lock(mutex);
        bEntered = true;
        first = std::move(answer);
        cv.notify_all();
        cv.wait_for(lock, kAnswerWait, [&] { return bRelease; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, kAnswerWait, [&] { return bEntered; })) << "the first upload never decoded";
    }
    CAnswerBox second;
    uploads.api.SubmitBody(uploads.PlanPlay(), wav, second.Taker());
    CAnswerBox third;
    uploads.api.SubmitBody(uploads.PlanPlay(), wav, third.Taker());
    const std::optional<CHttpAnswer> busy = third.Wait(std::chrono::seconds(0));  // a refusal comes at once
    {
        std::lock_guard<std::mutex> lock(mutex);
        bRelease = true;
        cv.notify_all();
    }
    ASSERT_TRUE(busy) << "the third upload was taken";
    EXPECT_EQ(busy->nStatus, 503u) << busy->strBody;
    EXPECT_EQ(Header(*busy, "Retry-After"), "1") << busy->strBody;
    EXPECT_EQ(first->nStatus, 202u) << first->strBody;
    const std::optional<CHttpAnswer> waited = second.Wait();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->nStatus, 202u) << waited->strBody;
}

}  // namespace
