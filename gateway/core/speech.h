// Text to speech with the espeak-ng library, as 8000 Hz mono 16-bit samples
// (resampled with libsoxr as other audio is). The library keeps global
// state, so one synthesis thread serves every request in turn; a request's
// samples come out in chunks as they are made, so playback can start while
// the rest is still being made. The text is spoken as text: no SSML, no
// phoneme input, no embedded commands.
#ifndef GATEWAY_SPEECH_H
#define GATEWAY_SPEECH_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vsagw {

struct SynthJob;

constexpr size_t kMaxSpeechChars = 2000;  // characters (code points), not bytes
constexpr int kMinSpeechSpeed = 80;       // words per minute, espeak-ng's own range
constexpr int kMaxSpeechSpeed = 450;
constexpr int kDefaultSpeechSpeed = 175;

struct SpeechVoice {
    std::string strName;        // e.g. "English (America)"
    std::string strLanguage;    // its first language, e.g. "en-us"
    std::string strIdentifier;  // its file under espeak-ng-data/voices, e.g. "gmw/en-US"
};

struct SpeechRequest {
    std::string strText;  // UTF-8
    // A voice's name, identifier or language (the voice that serves it best).
    std::string strVoice = "en";
    int nSpeed = kDefaultSpeechSpeed;
};

// One request's samples, pulled by whoever plays them.
class CSpeechStream {
public:
    enum class Next { Chunk, End, Failed, Cancelled, TimedOut };

    // The next chunk into chunk (replacing what it held), or how the request
    // ended once every chunk was taken. Waits at most timeout.
    Next Pull(std::vector<int16_t> &chunk, std::chrono::milliseconds timeout);
    // Stops the request: a waiting one never starts, one being made stops
    // within one of the library's buffers. What was not pulled is dropped.
    void Cancel();
    // Synthesis has ended (made, failed or cancelled); chunks may still wait.
    bool Finished() const;
    bool WaitFinished(std::chrono::milliseconds timeout) const;
    // Why it failed.
    std::string Error() const;
    // Samples made so far.
    uint64_t Made() const;

private:
    friend class CSpeech;
    friend struct SynthJob;
    enum class State { Waiting, Making, Made, Failed, Cancelled };

    CSpeechStream(SpeechRequest request, std::string strIdentifier, std::chrono::steady_clock::time_point deadline,
                  std::string strCaller);
    bool Push(const int16_t *pSamples, size_t nCount, uint64_t nMaxSamples);
    bool Begin();
    void End(State eState, const std::string &strError = std::string());
    bool CancelRequested() const { return m_bCancel.load(std::memory_order_relaxed); }

    const SpeechRequest m_request;                           // the text already made safe to speak
    const std::string m_strIdentifier;                       // the voice resolved
    const std::string m_strCaller;                           // who asked
    const std::chrono::steady_clock::time_point m_deadline;  // to have started by
    std::atomic<bool> m_bCancel{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::deque<std::vector<int16_t>> m_chunks;
    State m_eState = State::Waiting;
    uint64_t m_nMade = 0;
    std::string m_strError;
};

class CSpeech {
public:
    struct Settings {
        size_t nMaxWaiting = 16;                   // requests waiting their turn
        std::chrono::milliseconds maxWait{30000};  // a request not begun by then fails
        uint32_t nMaxSeconds = 600;                // the most one request's speech may last
        std::string strDataPath;                   // the folder holding espeak-ng-data; empty for the system's
    };

    CSpeech();
    ~CSpeech();  // cancels what waits or is being made, and joins the thread
    CSpeech(const CSpeech &) = delete;
    CSpeech &operator=(const CSpeech &) = delete;

    // Loads the library and its voice list, then starts the synthesis thread.
    // One CSpeech at a time per process: the library has one state.
    bool Start(const Settings &settings, std::string &strError);

    // The voices, in the library's order.
    const std::vector<SpeechVoice> &Voices() const;
    // Whether the request can be spoken; strReason says why not, for a caller to read.
    bool Validate(const SpeechRequest &request, std::string &strReason) const;
    // Queues a request; nullptr with the reason when it is not valid, the
    // queue is full or speech is not started.
    // strCaller says who asks: the synthesis thread takes the callers in turn,
    // so one with many requests waiting holds another back by one request at the most.
    std::shared_ptr<CSpeechStream> Speak(const SpeechRequest &request, std::string &strReason,
                                         const std::string &strCaller = std::string());

private:
    std::string ResolveVoice(const std::string &strVoice) const;
    void Run();
    void Make(CSpeechStream &stream);

    Settings m_settings;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::shared_ptr<CSpeechStream>> m_waiting;
    std::shared_ptr<CSpeechStream> m_pCurrent;
    std::string m_strLastCaller;  // whose request was made last
    bool m_bStop = false;
    bool m_bStarted = false;
    std::thread m_thread;
};

}  // namespace vsagw

#endif  // GATEWAY_SPEECH_H
