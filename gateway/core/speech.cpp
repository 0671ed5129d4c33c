/*
 * Turns text into PCM samples with espeak-ng, one request at a time, on a single worker thread.
 * Speak checks a request and queues a stream; Run picks the next one and Make drives the library,
 * whose callback converts each piece of sound and pushes it into the stream, where a reader takes
 * it with Pull. The library and its voice list are shared by the whole process, so one started
 * CSpeech holds them at a time, and Start must succeed before Speak accepts anything. Where both
 * locks are needed, the mutex of CSpeech is taken before that of a stream.
 */
#include "speech.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cctype>

#include "audioinput.h"
#include "readfile.h"

namespace vsagw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBufferMs = 40;  // the library hands over samples in pieces this long
// Longest voice name, in bytes, that Validate repeats in its reason.
constexpr size_t kMaxEchoedVoice = 64;

// The library, loaded once per process: it cannot be loaded twice.
struct Library {
    // A load that fails counts as done too: a later Start gets the same strError, and its data
    // path is not looked at.
    std::once_flag once;
    // The library's sample rate; zero or less means it is unusable, which is what Start tests.
    int nRate = 0;
    std::string strError;
    // Runs parallel to languages: the same index is the same voice. Both are filled during the
    // load and only read afterwards, so readers take no lock.
    std::vector<SpeechVoice> voices;
    // Per voice: each language it serves with its priority (lower serves better).
    std::vector<std::vector<std::pair<int, std::string>>> languages;
};

Library &TheLibrary()
{
    static Library s_library;
    return s_library;
}

// Claimed by Start, given back by a Start that fails or by the destructor of the started object.
// The library's voice and rate are global, so two workers would disturb each other.
std::atomic<bool> g_bInUse{false};

std::string Lower(std::string str)
{
    // The unsigned char parameter matters: tolower on a negative char is undefined. Bytes are
    // folded singly, so multi-byte letters are not matched across case.
    std::transform(str.begin(), str.end(), str.begin(), [](unsigned char c) { return std::tolower(c); });
    return str;
}

void ListVoices(Library &lib)
{
    const espeak_VOICE **ppVoices = espeak_ListVoices(nullptr);
    // The library ends its array with a null pointer.
    for (size_t i = 0; ppVoices != nullptr && ppVoices[i] != nullptr; ++i) {
        const espeak_VOICE &v = *ppVoices[i];
        if (v.name == nullptr || v.identifier == nullptr || v.languages == nullptr) continue;
        // The languages: a priority byte, a name, a zero, ... and a zero to end.
        std::vector<std::pair<int, std::string>> langs;  // in lower case, to match in any case
        std::string strFirst;
        // For the bytes 5 'e' 'n' 0 0, the priority is 5 and the name "en"; p then moves 1 + 2 + 1
        // = 4 bytes, onto the closing zero, and the loop ends.
        for (const char *p = v.languages; *p != '\0';) {
            const int nPriority = static_cast<unsigned char>(*p);
            const std::string strLang(p + 1);
            if (strFirst.empty()) strFirst = strLang;
            langs.emplace_back(nPriority, Lower(strLang));
            p += 1 + strLang.size() + 1;
        }
        lib.voices.push_back({v.name, strFirst, v.identifier});
        lib.languages.push_back(std::move(langs));
    }
}

// Declared ahead because Load registers it, while its body needs SynthJob.
int OnSynth(short *pWav, int nSamples, espeak_EVENT *);

// Why the library's data would not load: its first file unreadable, named with
// the system's reason; else that the data was not found.
std::string DataReason()
{
    const char *szData = nullptr;
    espeak_Info(&szData);
    std::string strReason;
    if (szData != nullptr && !vsatool::CheckReadable("voice data", std::string(szData) + "/phontab", strReason))
        return strReason;
    return "its data (espeak-ng-data) was not found";
}

// Runs once, under the once flag in Start. espeakINITIALIZE_DONT_EXIT makes missing data come back
// as an error; without it the library would end the process.
void Load(Library &lib, const std::string &strDataPath)
{
    // Synchronous: synthesis runs inside espeak_Synth on the calling thread,
    // the library starts no thread of its own.
    lib.nRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kBufferMs,
                                  strDataPath.empty() ? nullptr : strDataPath.c_str(), espeakINITIALIZE_DONT_EXIT);
    if (lib.nRate <= 0) {
        lib.strError = "espeak-ng cannot start: " + DataReason();
        return;
    }
    espeak_SetSynthCallback(OnSynth);
    ListVoices(lib);
    if (lib.voices.empty()) {
        // A zero rate makes Start treat the empty voice list as a failed load.
        lib.nRate = 0;
        lib.strError = "espeak-ng lists no voices";
    }
}

// Decodes UTF-8, calling fn with each code point; false on a malformed sequence.
template <typename Fn>
bool ForEachCodePoint(const std::string &str, Fn fn)
{
    // fn has already seen the code points ahead of a malformed sequence when false comes back, so
    // a caller must not rely on what it gathered until the result is true. An empty string gives
    // true and no calls.
    for (size_t i = 0; i < str.size();) {
        const unsigned char c = static_cast<unsigned char>(str[i]);
        // The lead byte tells the length: 0xC3 >> 5 is 6, so two bytes. Zero marks a stray
        // continuation byte or a lead no sequence can start with.
        const size_t nLen = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (nLen == 0 || i + nLen > str.size()) return false;
        // The mask drops the length bits. For 0xC3 0xA9 it is 0x7F >> 2 = 0x1F, leaving 3; the
        // next byte adds its low six bits, (3 << 6) | 0x29 = 0xE9.
        uint32_t cp = nLen == 1 ? c : c & (0x7F >> nLen);
        for (size_t k = 1; k < nLen; ++k) {
            const unsigned char cc = static_cast<unsigned char>(str[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point for each length, to refuse overlong forms: 0xC0 0x80 decodes to
        // 0, below 0x80. Surrogates and values past 0x10FFFF are refused as well.
        static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[nLen] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        fn(cp, i, nLen);
        i += nLen;
    }
    return true;
}

bool IsControl(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Control characters become spaces: the library takes 0x01 for the start of
// one of its embedded commands (speed, pitch, volume) even with markup off.
std::string SafeText(const std::string &strText)
{
    std::string strSafe;
    strSafe.reserve(strText.size());
    // The result is ignored because Speak has validated the text by now; malformed text would be
    // cut at the bad sequence. A zero byte becomes a space too, so it cannot end the C string
    // early.
    ForEachCodePoint(strText, [&](uint32_t cp, size_t nAt, size_t nLen) {
        if (IsControl(cp)) {
            strSafe += ' ';
        } else {
            strSafe.append(strText, nAt, nLen);
        }
    });
    return strSafe;
}

}  // namespace

// What the library's callback works for, on the synthesis thread.
struct SynthJob {
    CSpeechStream *pStream = nullptr;
    vsatool::CPcmConverter *pConverter = nullptr;
    // Counted in samples after conversion, not at the library's rate.
    uint64_t nMaxSamples = 0;
    // Kept between callbacks so that its memory is reused.
    std::vector<int16_t> out;
    // Tells a stop at the length limit from a stop by cancelling, since Feed returns 1 for both.
    bool bOver = false;

    // The library's answer: 0 to go on, 1 to stop.
    int Feed(const short *pWav, int nSamples)
    {
        if (pStream->CancelRequested()) return 1;
        // The library makes its last call with a null pointer; there is nothing to convert.
        if (pWav == nullptr || nSamples <= 0) return 0;
        out.clear();
        pConverter->PushInt16(pWav, static_cast<size_t>(nSamples), out);
        bOver = !pStream->Push(out.data(), out.size(), nMaxSamples);
        return bOver ? 1 : 0;
    }
};

namespace {

// Set by Make just around espeak_Synth. It points at a local of Make, so it must be null again
// before that returns.
thread_local SynthJob *t_pJob = nullptr;

int OnSynth(short *pWav, int nSamples, espeak_EVENT *)
{
    return t_pJob == nullptr ? 1 : t_pJob->Feed(pWav, nSamples);
}

}  // namespace

CSpeechStream::CSpeechStream(SpeechRequest request, std::string strIdentifier, Clock::time_point deadline,
                             std::string strCaller) :
    m_request(std::move(request)),
    m_strIdentifier(std::move(strIdentifier)), m_strCaller(std::move(strCaller)), m_deadline(deadline)
{}

CSpeechStream::Next CSpeechStream::Pull(std::vector<int16_t> &chunk, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto ready = [&] {
        return CancelRequested() || !m_chunks.empty() || (m_eState != State::Waiting && m_eState != State::Making);
    };
    // The result is not needed: the checks below read the state afresh, and a timeout falls
    // through to the default case.
    m_cv.wait_for(lock, timeout, ready);
    if (CancelRequested()) return Next::Cancelled;
    // Chunks go out before the state is looked at, so a reader gets the sound made before an end
    // or a failure first.
    if (!m_chunks.empty()) {
        chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        return Next::Chunk;
    }
    switch (m_eState) {
    case State::Made:
        return Next::End;
    case State::Failed:
        return Next::Failed;
    case State::Cancelled:
        return Next::Cancelled;
    default:
        return Next::TimedOut;
    }
}

void CSpeechStream::Cancel()
{
    // Raised before the lock is taken. Push tests it under the same mutex, so no chunk can be
    // added after the clear below.
    m_bCancel = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_chunks.clear();
    // A stream already being made keeps its state until Make sees the flag and ends it.
    if (m_eState == State::Waiting) m_eState = State::Cancelled;  // the thread passes it over
    m_cv.notify_all();
}

// True as soon as nothing more will be made, even with chunks still unread.
bool CSpeechStream::Finished() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eState != State::Waiting && m_eState != State::Making;
}

bool CSpeechStream::WaitFinished(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_eState != State::Waiting && m_eState != State::Making; });
}

std::string CSpeechStream::Error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strError;
}

uint64_t CSpeechStream::Made() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nMade;
}

bool CSpeechStream::Push(const int16_t *pSamples, size_t nCount, uint64_t nMaxSamples)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The piece is refused whole: with a limit of 100 and 90 made, 20 more give 110 and the count
    // stays 90. Filling the limit exactly is allowed.
    if (m_nMade + nCount > nMaxSamples) return false;
    m_nMade += nCount;
    // A cancelled stream still answers true, since false means the limit was passed. The queue has
    // no other bound, and synthesis does not wait for the reader.
    if (nCount == 0 || CancelRequested()) return true;
    m_chunks.emplace_back(pSamples, pSamples + nCount);
    m_cv.notify_all();
    return true;
}

// Decides the race with Cancel: whichever takes the mutex first wins, and false means the stream
// is already over.
bool CSpeechStream::Begin()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_eState != State::Waiting) return false;
    m_eState = State::Making;
    return true;
}

void CSpeechStream::End(State eState, const std::string &strError)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first final state stands; later calls change nothing, so a cancelled stream cannot turn
    // into a failed one.
    if (m_eState != State::Waiting && m_eState != State::Making) return;
    m_eState = eState;
    m_strError = strError;
    if (eState == State::Cancelled) m_chunks.clear();
    m_cv.notify_all();
}

CSpeech::CSpeech() = default;

CSpeech::~CSpeech()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
        for (const std::shared_ptr<CSpeechStream> &pStream : m_waiting)
            pStream->End(CSpeechStream::State::Cancelled, "speech stopped");
        m_waiting.clear();
        // Only the flag is raised here. Synthesis stops at its next callback, and the End in Make
        // wakes the readers.
        if (m_pCurrent) m_pCurrent->m_bCancel = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    // Given back only after the join, because until then the worker may still be inside the
    // library.
    if (m_bStarted) g_bInUse = false;
}

bool CSpeech::Start(const Settings &settings, std::string &strError)
{
    if (m_bStarted) {
        strError = "speech is already started";
        return false;
    }
    bool bFree = false;
    if (!g_bInUse.compare_exchange_strong(bFree, true)) {
        strError = "speech is already started elsewhere in this process";
        return false;
    }
    Library &lib = TheLibrary();
    std::call_once(lib.once, [&] { Load(lib, settings.strDataPath); });
    if (lib.nRate <= 0) {
        // Gives the claim back, or no later Start in this process could get past it.
        g_bInUse = false;
        strError = lib.strError;
        return false;
    }
    // Stored before the thread starts, so the worker can read the settings without a lock.
    m_settings = settings;
    m_bStarted = true;
    m_thread = std::thread(&CSpeech::Run, this);
    return true;
}

const std::vector<SpeechVoice> &CSpeech::Voices() const
{
    static const std::vector<SpeechVoice> s_none;
    return m_bStarted ? TheLibrary().voices : s_none;
}

// By identifier or name as given (in any case), else by language: the voice
// that lists it with the best priority, the first in the library's order on a tie.
std::string CSpeech::ResolveVoice(const std::string &strVoice) const
{
    if (!m_bStarted) return std::string();
    const Library &lib = TheLibrary();
    const std::string strWant = Lower(strVoice);
    for (const SpeechVoice &v : lib.voices)
        if (Lower(v.strIdentifier) == strWant || Lower(v.strName) == strWant) return v.strIdentifier;
    // Above any priority byte (0 to 255), so the first match is always taken. The strict
    // comparison keeps the earlier voice on a tie: priorities 5, 2, 2 pick the second voice.
    int nBest = 256;
    std::string strBest;
    for (size_t i = 0; i < lib.voices.size(); ++i) {
        for (const auto &lang : lib.languages[i]) {
            if (lang.second == strWant && lang.first < nBest) {
                nBest = lang.first;
                strBest = lib.voices[i].strIdentifier;
            }
        }
    }
    return strBest;
}

bool CSpeech::Validate(const SpeechRequest &request, std::string &strReason) const
{
    size_t nChars = 0;
    bool bSpoken = false;  // holds something but space and control characters
    // Counts code points, not bytes. The UTF-8 result is tested first because both tallies are
    // incomplete when decoding stops early.
    const bool bUtf8 = ForEachCodePoint(request.strText, [&](uint32_t cp, size_t, size_t) {
        ++nChars;
        bSpoken = bSpoken || !(IsControl(cp) || cp == ' ' || cp == 0xA0 || (cp >= 0x2000 && cp <= 0x200B) ||
                               cp == 0x3000 || cp == 0xFEFF);
    });
    if (!bUtf8) {
        strReason = "the text is not valid UTF-8";
    } else if (!bSpoken) {
        strReason = "the text is empty";
    } else if (nChars > kMaxSpeechChars) {
        strReason = "the text is longer than " + std::to_string(kMaxSpeechChars) + " characters";
    } else if (request.nSpeed < kMinSpeechSpeed || request.nSpeed > kMaxSpeechSpeed) {
        strReason = "the speed must lie within " + std::to_string(kMinSpeechSpeed) + " to " +
                    std::to_string(kMaxSpeechSpeed) + " words per minute";
    } else if (ResolveVoice(request.strVoice).empty()) {
        // The name is repeated only when it is short and well formed, which keeps the reason
        // itself short and valid UTF-8.
        strReason = request.strVoice.size() <= kMaxEchoedVoice && ForEachCodePoint(request.strVoice, [](auto...) {})
                        ? "unknown voice: " + request.strVoice
                        : "unknown voice";
    } else {
        return true;
    }
    return false;
}

std::shared_ptr<CSpeechStream> CSpeech::Speak(const SpeechRequest &request, std::string &strReason,
                                              const std::string &strCaller)
{
    if (!m_bStarted) {
        strReason = "speech is not started";
        return nullptr;
    }
    if (!Validate(request, strReason)) return nullptr;
    SpeechRequest safe = request;
    safe.strText = SafeText(request.strText);
    // The voice is resolved to its identifier now, and the time allowed for waiting starts now,
    // not when the worker gets to it.
    std::shared_ptr<CSpeechStream> pStream(new CSpeechStream(std::move(safe), ResolveVoice(request.strVoice),
                                                             Clock::now() + m_settings.maxWait, strCaller));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Tested under the lock the destructor uses to empty the queue, so no stream can slip in
        // afterwards and never be ended.
        if (m_bStop) {
            strReason = "speech is stopping";
            return nullptr;
        }
        // The stream being made is not counted, but cancelled ones are until Run takes them out.
        if (m_waiting.size() >= m_settings.nMaxWaiting) {
            strReason = "the speech queue is full (" + std::to_string(m_waiting.size()) + " waiting)";
            return nullptr;
        }
        m_waiting.push_back(pStream);
    }
    m_cv.notify_all();
    return pStream;
}

void CSpeech::Run()
{
    for (;;) {
        std::shared_ptr<CSpeechStream> pStream;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Idle until there is work or the end; both notify.
            m_cv.wait(lock, [&] { return m_bStop || !m_waiting.empty(); });
            if (m_bStop) return;
            // The oldest request of another caller than the last one's, else the oldest.
            auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                                   [this](const auto &pWaiting) { return pWaiting->m_strCaller != m_strLastCaller; });
            // With A1, A2, B1 waiting and A served last, B1 goes first, then A1; then only A2 is
            // left, and it is taken although A was just served.
            if (it == m_waiting.end()) it = m_waiting.begin();
            pStream = *it;
            m_waiting.erase(it);
            m_strLastCaller = pStream->m_strCaller;
            // Lets the destructor reach the stream being made.
            m_pCurrent = pStream;
        }
        // Runs without the lock, so Speak can go on queueing during a long synthesis.
        Make(*pStream);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pCurrent.reset();
    }
}

// Every way out leaves the stream in a final state; otherwise its readers would see nothing but
// timeouts.
void CSpeech::Make(CSpeechStream &stream)
{
    // The deadline is checked only when the turn comes: it limits the waiting, not the synthesis.
    if (Clock::now() > stream.m_deadline) {
        stream.End(CSpeechStream::State::Failed,
                   "waited over " + std::to_string(m_settings.maxWait.count()) + " ms for its turn");
        return;
    }
    if (!stream.Begin()) return;  // cancelled while it waited
    // The library keeps its voice and rate between calls, so both are set for each request.
    if (espeak_SetVoiceByName(stream.m_strIdentifier.c_str()) != EE_OK ||
        espeak_SetParameter(espeakRATE, stream.m_request.nSpeed, 0) != EE_OK) {
        stream.End(CSpeechStream::State::Failed, "the voice " + stream.m_strIdentifier + " cannot be loaded");
        return;
    }
    const Library &lib = TheLibrary();
    // New for each request, so no samples held back from one text can leak into the next.
    vsatool::CPcmConverter converter;
    std::string strError;
    if (!converter.Init(static_cast<uint32_t>(lib.nRate), 1, 0.0, strError)) {
        stream.End(CSpeechStream::State::Failed, strError);
        return;
    }
    SynthJob job;
    job.pStream = &stream;
    job.pConverter = &converter;
    // Widened to 64 bits before multiplying, so the product does not wrap at 32.
    job.nMaxSamples = uint64_t(vsatool::kDeviceRate) * m_settings.nMaxSeconds;
    t_pJob = &job;
    // Plain UTF-8 text: without espeakSSML and espeakPHONEMES, "<speak>" and
    // "[[...]]" are read as the characters they are. The end pause is the one
    // the espeak-ng program adds.
    const std::string &strText = stream.m_request.strText;
    // The size includes the closing zero. The call returns after its callbacks have run, so job is
    // complete below.
    const espeak_ERROR rc = espeak_Synth(strText.c_str(), strText.size() + 1, 0, POS_CHARACTER, 0,
                                         espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, nullptr);
    t_pJob = nullptr;
    if (stream.CancelRequested()) {
        stream.End(CSpeechStream::State::Cancelled);
    } else if (job.bOver) {
        stream.End(CSpeechStream::State::Failed,
                   "the speech would last over " + std::to_string(m_settings.nMaxSeconds) + " s");
    } else if (rc != EE_OK) {
        stream.End(CSpeechStream::State::Failed, "espeak-ng failed to synthesise the text");
    } else {
        // The converter may still hold the last samples; they count against the limit like the
        // rest.
        job.out.clear();
        converter.Finish(job.out);
        if (!stream.Push(job.out.data(), job.out.size(), job.nMaxSamples)) {
            stream.End(CSpeechStream::State::Failed,
                       "the speech would last over " + std::to_string(m_settings.nMaxSeconds) + " s");
            return;
        }
        // Must follow the last Push: a reader that finds the state made and no chunks takes it as
        // the end and would miss the tail.
        stream.End(CSpeechStream::State::Made);
    }
}

}  // namespace vsagw
