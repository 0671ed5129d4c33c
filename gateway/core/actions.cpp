/*
 * Turns requests to play, say, talk, stop or set volume into work on a set of devices. An upload
 * goes from PlayAudio through the decode pool to Decoded, a say through the same pool to Spoken,
 * and both end in Finished, which adjusts loudness, puts the chime in front and has Queue make one
 * job for the whole set. PlayUrl fetches first, then joins the upload path. Answers come through
 * the OutcomeFn, at once for an early refusal, otherwise when the work ends. StartSpeech and
 * LoadChimes fill state that is later read without a lock, so they must run before requests;
 * SetShuttingDown and StopWork end it all.
 */
#include "actions.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <exception>

#include "VexanSendAudio.h"
#include "audioinput.h"
#include "decodepool.h"
#include "device.h"
#include "readfile.h"
#include "log.h"
#include "fetch.h"
#include "loudness.h"
#include "registry.h"
#include "pcm.h"

namespace vsagw {

namespace {

// Builds an outcome with no job, which ToJson renders as an error. QueuedAudioFull and Submit add
// nRetryAfterS to it afterwards where trying again soon makes sense.
COutcome Refusal(unsigned nStatus, std::string strError)
{
    COutcome outcome;
    outcome.nStatus = nStatus;
    outcome.strError = std::move(strError);
    return outcome;
}

// The device queues take bytes, so each 16-bit sample becomes two: 160 samples give 320 bytes.
std::vector<uint8_t> SamplesAsBytes(const std::vector<int16_t> &samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    vsatool::SamplesToBytes(samples.data(), samples.size(), bytes.data());
    return bytes;
}

// Keeps the order of devices. Queue hands these names to the job and then addresses each device by
// its index, so both lists must stay in step.
std::vector<std::string> Names(const std::vector<CDevice *> &devices)
{
    std::vector<std::string> names;
    for (const CDevice *pDevice : devices) names.push_back(pDevice->Name());
    return names;
}

// Bounds on the work of one say; the synthesis thread serves requests in turn.
constexpr std::chrono::seconds kMaxSynthesis(60);
// The wait given to each Pull in Spoken, and so roughly how often a stream that yields nothing yet
// gets its shutdown and deadline tests.
constexpr std::chrono::milliseconds kPullWait(100);
// Queued audio drains at its playing pace: a few seconds free room for a clip or two.
constexpr unsigned kQueuedAudioRetryS = 5;
constexpr size_t kMaxChimeSamples = vsatool::kDeviceRate * 30;  // a chime, not a second message

// No target is valid and means that the caller asked for none. Both bounds are themselves allowed,
// and a NaN fails both comparisons, so it is refused too.
bool LoudnessTargetValid(const std::optional<double> &target, std::string &strReason)
{
    if (!target || (*target >= vsatool::kMinTargetLufs && *target <= vsatool::kMaxTargetLufs)) return true;
    strReason = "loudness must lie within -70 to 0 LUFS";
    return false;
}

}  // namespace

// The job form needs both status 202 and a job, so pJob is never followed when null; everything
// else gives only the error text.
nlohmann::json COutcome::ToJson() const
{
    if (nStatus != 202 || !pJob) return {{"error", strError}};
    return {{"job", pJob->Id()}, {"duration", pJob->Duration()}, {"devices", devices}};
}

nlohmann::json CStopOutcome::ToJson() const
{
    return {{"stopped", bStopped}, {"cleared", nCleared}, {"talk_ended", bTalkEnded}};
}

// The match is exact, so "Alarm" is refused. ePriority is written only on success and keeps the
// caller's value otherwise.
bool ParsePriority(const std::string &strText, JobPriority &ePriority)
{
    static const struct {
        const char *szName;
        JobPriority ePriority;
    } kPriorities[] = {{"normal", JobPriority::Normal}, {"alarm", JobPriority::Alarm}};
    for (const auto &entry : kPriorities)
        if (strText == entry.szName) {
            ePriority = entry.ePriority;
            return true;
        }
    return false;
}

namespace {

// Decides whether a caller's key may be repeated in the error text: 1 to 32 letters, digits or
// underscores. "volume_db" is named back, while a key with spaces or of 33 characters gets the
// bare "unknown field".
bool IsFieldName(const std::string &strKey)
{
    if (strKey.empty() || strKey.size() > 32) return false;
    // The cast matters: std::isalnum is undefined for negative values, which a plain char holding
    // a byte above 127 can have.
    for (const char c : strKey)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// One field of a say body into command; false with the reason when it is of the wrong kind.
bool TakeSayField(const std::string &strKey, const nlohmann::json &value, CSayCommand &command, std::string &strReason)
{
    if (strKey == "text" || strKey == "voice" || strKey == "priority") {
        // The comma expression sets the reason and then yields false, so one return does both. A
        // JSON null is no string and is refused here as well.
        if (!value.is_string()) return (strReason = strKey + " must be a string"), false;
        const std::string strValue = value.get<std::string>();
        if (strKey == "text") command.speech.strText = strValue;
        if (strKey == "voice") command.speech.strVoice = strValue;
        if (strKey == "priority" && !ParsePriority(strValue, command.options.ePriority))
            return (strReason = "priority must be normal or alarm"), false;
    } else if (strKey == "speed") {
        // Goes by the JSON type and not by the value: 3 passes, while 3.0 is parsed as floating
        // point and refused.
        if (!value.is_number_integer()) return (strReason = "speed must be a whole number"), false;
        // Values from 2^63 up, which JSON holds as unsigned, turn negative here. The next step
        // maps negatives to kMaxSpeechSpeed + 1, as it does values that are too large, so -5 and
        // 2^63 both stay out of range and neither wraps into a valid speed.
        const int64_t nSpeed = value.get<int64_t>();
        // Out of range is told by the speech check; out of int stays out of range.
        command.speech.nSpeed = nSpeed < 0 || nSpeed > kMaxSpeechSpeed ? kMaxSpeechSpeed + 1 : static_cast<int>(nSpeed);
    } else if (strKey == "chime") {
        if (!value.is_boolean()) return (strReason = "chime must be true or false"), false;
        command.options.bChime = value.get<bool>();
    } else if (strKey == "loudness") {
        if (!value.is_number()) return (strReason = "loudness must be a number (LUFS)"), false;
        command.options.loudnessLufs = value.get<double>();
    } else {
        strReason = IsFieldName(strKey) ? "unknown field: " + strKey : "unknown field";
        return false;
    }
    return true;
}

}  // namespace

// Fills command from a plain text or a JSON object, starting from defaults so that fields left out
// keep theirs. On false, command may be partly filled and must not be used. An empty text passes
// here; Say puts the command to the speech check later.
bool ParseSayBody(const std::string &strBody, bool bPlainText, CSayCommand &command, std::string &strReason,
                  const CSayCommand &defaults)
{
    command = defaults;
    if (bPlainText) {
        command.speech.strText = strBody;
        return true;
    }
    // With the last argument false, a syntax error gives a discarded value instead of an
    // exception, which the next test turns into a reason for the caller.
    const nlohmann::json body = nlohmann::json::parse(strBody, nullptr, false);
    if (body.is_discarded())
        return (strReason = "the body is not JSON (send Content-Type: text/plain for a plain text)"), false;
    if (!body.is_object()) return (strReason = "the body must be a JSON object"), false;
    if (!body.contains("text")) return (strReason = "the body has no text"), false;
    // Unknown fields fail the whole body, so a misspelt "chimes" is told to the caller instead of
    // being silently dropped.
    for (const auto &item : body.items())
        if (!TakeSayField(item.key(), item.value(), command, strReason)) return false;
    return true;
}

// The state behind CActions and the steps that run on the pool's threads. Members are destroyed in
// reverse order of declaration, so moving one changes what a thread still running may touch. The
// three references are not owned and must outlive this object.
struct CActions::CImpl {
    // The pool takes its thread and waiting counts once, here; a configuration that changes later
    // does not resize it. Fetch limits and the share per caller are read anew for each request.
    CImpl(CRunningConfig &running, CDeviceRegistry &registry, CJobStore &jobs) :
        running(running), registry(registry), jobs(jobs),
        decodePool(running.Get()->nDecodeThreads, running.Get()->nDecodeWaiting)
    {}

    COutcome Decoded(const std::vector<CDevice *> &devices, const std::vector<uint8_t> &body,
                     const CPlayOptions &options);
    COutcome Spoken(const std::vector<CDevice *> &devices, const CSayCommand &command);
    COutcome Finished(const std::vector<CDevice *> &devices, std::vector<int16_t> samples, const CPlayOptions &options,
                      std::optional<double> target);
    COutcome Queue(const std::vector<CDevice *> &devices, std::vector<uint8_t> pcm, const CPlayOptions &options);
    // Megabytes to bytes: 64 gives 67108864. The cast comes before the shift so that the shift is
    // done in size_t and a large setting does not overflow a narrower type.
    size_t MaxQueuedBytes() const { return size_t(running.Get()->nMaxQueuedMb) << 20; }
    // Full already: refused before any decode, fetch or synthesis is spent on it.
    bool QueuedAudioAtMax() const { return jobs.QueuedAudioBytes() >= MaxQueuedBytes(); }
    COutcome QueuedAudioFull() const
    {
        COutcome full = Refusal(503, "the gateway holds max_queued_mb (" + std::to_string(running.Get()->nMaxQueuedMb) +
                                         " MB) of queued audio; try again once some has played");
        full.nRetryAfterS = kQueuedAudioRetryS;
        return full;
    }
    // Runs work on the decode pool, or answers 503 when it is full or the
    // caller holds its share; a say or an alarm waits ahead of uploads.
    void Submit(std::function<COutcome()> work, const CPlayOptions &options, bool bSay, OutcomeFn done);
    // Before a decode: whether the audio the format declares, converted, fits in max_queued_mb.
    bool FitsQueuedAudio(const vsatool::AudioFormat &format, std::string &strReason) const;

    CRunningConfig &running;
    CDeviceRegistry &registry;
    CJobStore &jobs;
    // Atomic because request threads set and read it while pool threads poll it. Decoded also
    // hands its address to the decoder, so it must outlive every decode.
    std::atomic<bool> bShuttingDown{false};
    CSpeech speech;
    bool bSpeech = false;
    std::string strSpeechError;                          // why there is none
    std::map<std::string, std::vector<int16_t>> chimes;  // by file, read at start
    CDecodePool decodePool;                              // its threads end before the rest goes
    mutable std::mutex statusMutex;
    // Guarded by statusMutex: SetFaceStatus and FaceStatus may run on different threads.
    std::map<std::string, std::function<nlohmann::json()>> faceStatus;

    COutcome FailedJob(const std::vector<CDevice *> &devices, const std::string &strGroup, const CUrl &url,
                       const std::string &strError);
    // After the decode pool: what it fetches goes there, so it ends first.
    CFetcher fetcher{running.Get()->fetchAllow, FetchLimits(*running.Get())};
    static CFetchLimits FetchLimits(const CGatewayConfig &config);
};

CActions::CActions(CRunningConfig &running, CDeviceRegistry &registry, CJobStore &jobs) :
    m_pImpl(new CImpl(running, registry, jobs))
{}

// Defined here because deleting CImpl needs its complete type. The fetcher goes first, then the
// pool, and only then the chimes and the speech that the pool's work uses.
CActions::~CActions() = default;

// On failure the gateway can still play audio: Say answers 503 with the kept reason and Voices
// gives an empty list. bSpeech and strSpeechError have no lock, so this must not run beside
// requests.
bool CActions::StartSpeech(std::string &strError)
{
    m_pImpl->bSpeech = m_pImpl->speech.Start(CSpeech::Settings{}, strError);
    if (!m_pImpl->bSpeech) m_pImpl->strSpeechError = strError;
    return m_pImpl->bSpeech;
}

// Reads the general chime and those of the groups, each distinct file once. The first file that
// cannot be read, cannot be decoded or holds no samples ends the loading with false. The map is
// not locked, and Finished reads it on pool threads, so it must be complete before requests
// arrive.
bool CActions::LoadChimes(std::string &strError)
{
    const std::shared_ptr<const CGatewayConfig> pConfig = m_pImpl->running.Get();
    std::vector<std::string> files = {pConfig->strChimeFile};
    for (const CGroupConfig &group : pConfig->groups) files.push_back(group.strChimeFile);
    for (const std::string &strFile : files) {
        // An empty name means no chime is set there. The count test spares a second decode when
        // several groups share one file.
        if (strFile.empty() || m_pImpl->chimes.count(strFile) > 0) continue;
        vsatool::DecodedAudio audio;
        std::string strReason;
        if (!vsatool::CheckReadable("chime", strFile, strError)) return false;
        if (!vsatool::LoadAudio8kMono(strFile, 0.0, audio, strReason, kMaxChimeSamples)) {
            strError = "chime_file " + strFile + ": " + strReason;
            return false;
        }
        if (audio.samples.empty()) {
            strError = "chime_file " + strFile + ": the audio holds no samples";
            return false;
        }
        m_pImpl->chimes[strFile] = std::move(audio.samples);
    }
    return true;
}

// Runs on a pool thread. Limits are set before decoding so that a long or huge clip stops part
// way, and each stop reason gets its own status: 413 for size, 503 for full queues or shutdown,
// 415 for audio that cannot be read. Without a target in options, the clip keeps its own loudness.
COutcome CActions::CImpl::Decoded(const std::vector<CDevice *> &devices, const std::vector<uint8_t> &body,
                                  const CPlayOptions &options)
{
    vsatool::DecodedAudio audio;
    std::string strError;
    vsatool::DecodeLimits limits;
    // Holding the shared pointer keeps this configuration alive and the same throughout the
    // decode, even if another one is put in place meanwhile.
    const std::shared_ptr<const CGatewayConfig> pConfig = running.Get();
    const CGatewayConfig &config = *pConfig;
    limits.dMaxSeconds = config.nMaxClipS;
    // Widened before multiplying: a setting of 5000 gives 5000000000 samples, which does not fit
    // in 32 bits.
    limits.nMaxSourceSamples = uint64_t(config.nMaxDecodeMsamples) * 1000000;
    limits.pCancel = &bShuttingDown;
    // Asked by the decoder about the declared format. A false answer shows up below as
    // DecodeStop::Refused, which is why that case answers with QueuedAudioFull.
    limits.fnCheckFormat = [this](const vsatool::AudioFormat &format, std::string &strReason) {
        return FitsQueuedAudio(format, strReason);
    };
    if (!vsatool::DecodeMemory8kMono(body.data(), body.size(), 0.0, audio, strError, limits)) {
        if (audio.eStop == vsatool::DecodeStop::TooLong)
            return Refusal(413, "the audio is longer than max_clip_s (" + std::to_string(config.nMaxClipS) + " s)");
        if (audio.eStop == vsatool::DecodeStop::TooManySamples)
            return Refusal(413, "the audio holds more than max_decode_msamples (" +
                                    std::to_string(config.nMaxDecodeMsamples) +
                                    " million samples, rate x channels x seconds)");
        if (audio.eStop == vsatool::DecodeStop::Refused) return QueuedAudioFull();
        if (audio.eStop == vsatool::DecodeStop::Cancelled) return Refusal(503, "the gateway is shutting down");
        return Refusal(415, "the audio cannot be decoded: " + strError);
    }
    if (audio.samples.empty()) return Refusal(415, "the audio holds no samples");
    return Finished(devices, std::move(audio.samples), options, options.loudnessLufs);
}

// Speech is made whole, then played: synthesis runs many times faster than
// the audio lasts, so the wait is short beside the message.
COutcome CActions::CImpl::Spoken(const std::vector<CDevice *> &devices, const CSayCommand &command)
{
    std::string strReason;
    const std::shared_ptr<CSpeechStream> pStream = speech.Speak(command.speech, strReason, command.options.strCaller);
    if (!pStream) return Refusal(503, strReason);
    std::vector<int16_t> samples, chunk;
    const auto deadline = std::chrono::steady_clock::now() + kMaxSynthesis;
    for (;;) {
        // A chunk is appended and the next one pulled at once. A pull that brings neither a chunk,
        // the end nor a failure falls through to the shutdown and deadline tests, and both of
        // those cancel the stream before giving up.
        const CSpeechStream::Next eNext = pStream->Pull(chunk, kPullWait);
        if (eNext == CSpeechStream::Next::Chunk) {
            samples.insert(samples.end(), chunk.begin(), chunk.end());
            continue;
        }
        if (eNext == CSpeechStream::Next::End) break;
        if (eNext == CSpeechStream::Next::Failed)
            return Refusal(500, "the speech could not be made: " + pStream->Error());
        if (eNext == CSpeechStream::Next::Cancelled || bShuttingDown) {
            pStream->Cancel();
            return Refusal(503, "the gateway is shutting down");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            pStream->Cancel();
            return Refusal(503, "the speech took too long to make; try again shortly");
        }
    }
    if (samples.empty()) return Refusal(500, "the text gave no speech");
    // Unlike an upload, a say always has a target: its own if given, otherwise the configured one.
    const double dTarget = command.options.loudnessLufs.value_or(running.Get()->dSayLoudnessLufs);
    return Finished(devices, std::move(samples), command.options, dTarget);
}

// Loudness on the message alone, then the chime before it, as it is and
// padded to whole frames so the message starts on a frame of its own.
COutcome CActions::CImpl::Finished(const std::vector<CDevice *> &devices, std::vector<int16_t> samples,
                                   const CPlayOptions &options, std::optional<double> target)
{
    nlohmann::json loudness;
    // The measurements are kept as JSON and attached to the job only once Queue has made one. With
    // no target, loudness stays null and nothing is attached.
    if (target) {
        vsatool::LoudnessResult result;
        std::string strError;
        if (!vsatool::LevelLoudness(samples, vsatool::kDeviceRate, *target, result, strError))
            return Refusal(500, "the loudness could not be measured: " + strError);
        loudness = {{"target_lufs", *target},
                    {"measured_lufs", result.dMeasuredLufs},
                    {"true_peak_dbtp", result.dTruePeakDbtp},
                    {"gain_db", result.dGainDb},
                    {"peak_limited", result.bPeakLimited},
                    {"result_lufs", result.dLevelledLufs},
                    {"result_peak_dbtp", result.dLevelledPeakDbtp}};
    }
    const std::shared_ptr<const CGatewayConfig> pConfig = running.Get();
    // chimes.end() stands for every case without a chime: not asked for, none configured, or a
    // file that LoadChimes did not read. The message then plays alone.
    const auto itChime = options.bChime ? chimes.find(pConfig->ChimeFor(options.strGroup)) : chimes.end();
    if (itChime != chimes.end()) {
        // A copy, because the cached chime serves later messages and other pool threads read it at
        // the same time.
        std::vector<int16_t> joined = itChime->second;
        // Rounds up to whole frames, the added samples being zero, that is silence. With frames of
        // 320 samples, a chime of 500 gives (500 + 319) / 320 = 2 frames, 640 samples; one of
        // exactly 640 stays as it is.
        joined.resize((joined.size() + vsatool::kFrameSamples - 1) / vsatool::kFrameSamples * vsatool::kFrameSamples);
        joined.insert(joined.end(), samples.begin(), samples.end());
        samples.swap(joined);
    }
    COutcome outcome = Queue(devices, SamplesAsBytes(samples), options);
    if (outcome.pJob && !loudness.is_null()) outcome.pJob->SetLoudness(std::move(loudness));
    return outcome;
}

// The audio is not decoded yet: its declared length, as the device's 16-bit
// 8000 Hz samples, against what the queues hold. An unknown length passes;
// the job's own count once decoded still holds then.
bool CActions::CImpl::FitsQueuedAudio(const vsatool::AudioFormat &format, std::string &) const
{
    if (format.nFrames < 0 || format.nFrames > vsatool::kMaxTrustedFrames || format.nRate == 0) return true;
    // Frames over rate gives seconds, times the device rate and two bytes per sample. 441000
    // frames at 44100 Hz are 10 s, so 160000 bytes at 8000 Hz. Channels do not count, as the
    // result is mono; the division is in floating point so that parts of a second are kept.
    const double dBytes = static_cast<double>(format.nFrames) / format.nRate * vsatool::kDeviceRate * 2;
    return static_cast<double>(jobs.QueuedAudioBytes()) + dBytes <= static_cast<double>(MaxQueuedBytes());
}

// The caller gets exactly one kind of answer: the work's outcome from a pool thread, or a 503 on
// the calling thread when the pool does not take it. An exception from work is logged and becomes
// a 500, so it does not reach the pool's thread and the caller is still answered.
void CActions::CImpl::Submit(std::function<COutcome()> work, const CPlayOptions &options, bool bSay, OutcomeFn done)
{
    // Shared because the task handed to the pool and the refusal below both need it, and the task
    // may already be gone when the pool says no.
    auto pDone = std::make_shared<OutcomeFn>(std::move(done));
    CDecodeTicket ticket;
    ticket.strCaller = options.strCaller;
    ticket.bUrgent = bSay || options.ePriority == JobPriority::Alarm;
    ticket.nSharePercent = running.Get()->nDecodeSharePercent;
    const bool bTaken = decodePool.Submit(
        [work = std::move(work), pDone]() mutable {
            COutcome outcome;
            try {
                outcome = work();
            } catch (const std::exception &error) {
                LogLine(std::string("play request failed: ") + error.what());
                outcome = Refusal(500, "the gateway could not handle this request");
            }
            work = nullptr;  // an upload goes as soon as it is decoded
            (*pDone)(std::move(outcome));
        },
        ticket);
    if (!bTaken) {
        COutcome busy = Refusal(503,
                                "every decode place this caller may hold is taken (decode_threads, decode_waiting, "
                                "decode_share_percent); try again shortly");
        busy.nRetryAfterS = 1;
        (*pDone)(std::move(busy));
    }
}

// Makes one job for all devices and puts it in each queue. The room test on every device comes
// first so that a full queue refuses the whole request before a job exists.
COutcome CActions::CImpl::Queue(const std::vector<CDevice *> &devices, std::vector<uint8_t> pcm,
                                const CPlayOptions &options)
{
    if (bShuttingDown) return Refusal(503, "the gateway is shutting down");
    for (CDevice *pDevice : devices)
        if (!pDevice->QueueHasRoom(options.ePriority)) return Refusal(429, "the device's queue is full");
    COutcome outcome;
    outcome.devices = Names(devices);
    // Create is given the byte limit and returns no job when the audio does not fit. This counts
    // the real size, whereas the earlier checks went by a declared length or by what was queued
    // before.
    outcome.pJob = jobs.Create(std::move(pcm), outcome.devices, options.strGroup, MaxQueuedBytes());
    if (!outcome.pJob) return QueuedAudioFull();
    if (!options.strGroup.empty()) outcome.pJob->SetGroupVolume(registry.GroupVolume(options.strGroup));
    // Room seen above may be taken by another request before Enqueue. That device's part of the
    // job is then closed as Stopped, so the job does not wait for it, while the other devices
    // still play.
    for (size_t i = 0; i < devices.size(); ++i)
        if (!devices[i]->Enqueue(outcome.pJob, i, options.ePriority)) outcome.pJob->Finish(i, JobState::Stopped, SA_OK);
    return outcome;
}

// Refuses what can be told without decoding, then leaves the rest to the pool. The body is taken
// by value and moved on, so the caller need not keep it.
void CActions::PlayAudio(std::vector<CDevice *> devices, std::vector<uint8_t> body, CPlayOptions options,
                         OutcomeFn done)
{
    if (m_pImpl->bShuttingDown) return done(Refusal(503, "the gateway is shutting down"));
    if (m_pImpl->QueuedAudioAtMax()) return done(m_pImpl->QueuedAudioFull());
    std::string strReason;
    if (!LoudnessTargetValid(options.loudnessLufs, strReason)) return done(Refusal(400, strReason));
    // Work travels in a std::function, whose copies copy what it captured; through a shared
    // pointer that costs a pointer and not the whole upload.
    auto pBody = std::make_shared<std::vector<uint8_t>>(std::move(body));
    CImpl *pImpl = m_pImpl.get();
    // Submit needs the options by reference in the same call that moves them into the work, so it
    // gets a copy of its own.
    const CPlayOptions ticketOptions = options;
    m_pImpl->Submit([pImpl, devices = std::move(devices), pBody,
                     options = std::move(options)] { return pImpl->Decoded(devices, *pBody, options); },
                    ticketOptions, false, std::move(done));
}

// As many fetches at once as uploads are taken in hand at once; a body is
// bounded as an upload's is.
CFetchLimits CActions::CImpl::FetchLimits(const CGatewayConfig &config)
{
    CFetchLimits limits;
    limits.nMaxBytes = static_cast<size_t>(config.nMaxUploadMb) * 1024 * 1024;
    limits.timeout = std::chrono::seconds(config.nFetchTimeoutS);
    limits.nMaxHeaderBytes = static_cast<size_t>(config.nFetchMaxHeaderKb) * 1024;
    // With 4 threads and 16 waiting places, up to 20 fetches may run at once.
    limits.nMaxAtOnce = config.nDecodeThreads + config.nDecodeWaiting;
    return limits;
}

// The audio could not be had: the job the caller follows ends failed. Why
// goes to the log only: a 404, a decoder's complaint or a cap would tell the
// caller what the server holds.
COutcome CActions::CImpl::FailedJob(const std::vector<CDevice *> &devices, const std::string &strGroup, const CUrl &url,
                                    const std::string &strError)
{
    LogLine("play from a URL failed: " + strError);
    COutcome outcome;
    outcome.devices = Names(devices);
    outcome.pJob = jobs.Create({}, outcome.devices, strGroup);
    outcome.pJob->FailUnplayed("the audio at " + url.Shown() +
                               " could not be fetched or played; the gateway's log gives the reason");
    return outcome;
}

// Fetches the audio and plays it as an upload. An address that the fetcher's check refuses gets
// 403 at once; after that, a failed fetch or audio that cannot be used still yields a job, which
// ends failed.
void CActions::PlayUrl(std::vector<CDevice *> devices, std::string strUrl, CPlayOptions options, OutcomeFn done)
{
    if (m_pImpl->bShuttingDown) return done(Refusal(503, "the gateway is shutting down"));
    if (m_pImpl->QueuedAudioAtMax()) return done(m_pImpl->QueuedAudioFull());
    const std::shared_ptr<const CGatewayConfig> pConfig = m_pImpl->running.Get();
    // Set on every request, so a changed allow list or limit holds from the next one on without a
    // restart.
    m_pImpl->fetcher.Configure(pConfig->fetchAllow, CImpl::FetchLimits(*pConfig));
    CUrl url;
    std::string strError;
    if (!m_pImpl->fetcher.Check(strUrl, url, strError, options.alsoAllowed)) return done(Refusal(403, strError));
    // Passed on through two nested callbacks, whose copies all share this one OutcomeFn.
    auto pDone = std::make_shared<OutcomeFn>(std::move(done));
    const std::vector<std::string> alsoAllowed = options.alsoAllowed;
    m_pImpl->fetcher.Fetch(url, alsoAllowed, [this, devices, options, url, pDone](CFetchResult result) {
        // Busy or shutting down: refused as an upload would be, with no job.
        if (!result.bOk && result.nStatus == 503) return (*pDone)(Refusal(503, result.strError));
        if (!result.bOk) return (*pDone)(m_pImpl->FailedJob(devices, options.strGroup, url, result.strError));
        PlayAudio(devices, std::move(result.body), options, [this, devices, options, url, pDone](COutcome outcome) {
            // Only 413 and 415 tell something about the fetched audio, so only they become a
            // failed job. Others, such as 429 for a full queue or 503, concern the gateway and
            // reach the caller unchanged.
            if (outcome.nStatus == 413 || outcome.nStatus == 415)
                outcome = m_pImpl->FailedJob(devices, options.strGroup, url, outcome.strError);
            (*pDone)(std::move(outcome));
        });
    });
}

// Checks everything that can be known before synthesis, since that is the costly step. Queue tests
// the room again afterwards, because the queues may have filled while the speech was made.
void CActions::Say(std::vector<CDevice *> devices, CSayCommand command, OutcomeFn done)
{
    if (m_pImpl->bShuttingDown) return done(Refusal(503, "the gateway is shutting down"));
    if (m_pImpl->QueuedAudioAtMax()) return done(m_pImpl->QueuedAudioFull());
    if (!m_pImpl->bSpeech) return done(Refusal(503, "speech is not available: " + m_pImpl->strSpeechError));
    std::string strReason;
    if (!m_pImpl->speech.Validate(command.speech, strReason)) return done(Refusal(400, strReason));
    if (!LoudnessTargetValid(command.options.loudnessLufs, strReason)) return done(Refusal(400, strReason));
    if (!QueuesHaveRoom(devices, command.options.ePriority)) return done(Refusal(429, "the device's queue is full"));
    CImpl *pImpl = m_pImpl.get();
    const CPlayOptions ticketOptions = command.options;
    m_pImpl->Submit(
        [pImpl, devices = std::move(devices), command = std::move(command)] { return pImpl->Spoken(devices, command); },
        ticketOptions, true, std::move(done));
}

// Takes all devices or none. When the third of three is already talking, the first two are
// withdrawn, refusal becomes 409 with that device's name, and null is returned. On success refusal
// is left untouched.
std::shared_ptr<CTalkInput> CActions::BeginTalk(std::vector<CDevice *> devices, COutcome &refusal,
                                                const std::string &strGroup)
{
    const std::shared_ptr<const CGatewayConfig> pConfig = m_pImpl->running.Get();
    auto pTalk = std::make_shared<CTalkInput>(std::move(devices), std::chrono::seconds(pConfig->nMaxTalkS),
                                              std::chrono::seconds(pConfig->nTalkIdleS));
    CTalkLink &link = pTalk->Link();
    // Set before any device joins, so the group's volume is already in the link when the first one
    // starts.
    if (!strGroup.empty()) link.SetGroupVolume(m_pImpl->registry.GroupVolume(strGroup));
    for (size_t i = 0; i < link.DeviceCount(); ++i) {
        if (link.Device(i).BeginTalk(pTalk->LinkPtr(), i)) continue;
        // Give back what was taken so far.
        for (size_t j = 0; j < i; ++j) link.Device(j).WithdrawTalk(pTalk->LinkPtr());
        refusal.nStatus = 409;
        refusal.strError = link.Device(i).Name() + " is already talking";
        return nullptr;
    }
    return pTalk;
}

// Clears the queues and ends live talk on every device, adding up what was cleared. bStopped is
// true if a job was stopped or a talk ended on at least one of them.
CStopOutcome CActions::Stop(const std::vector<CDevice *> &devices)
{
    CStopOutcome outcome;
    bool bAnyStopped = false;
    for (CDevice *pDevice : devices) {
        bool bStopped = false;
        outcome.nCleared += pDevice->StopAndClear(bStopped);
        // EndTalk stands on the left on purpose: with the operands swapped, the first ended talk
        // would short-circuit the calls for the devices after it. EndTalks relies on the same
        // order.
        outcome.bTalkEnded = pDevice->EndTalk() || outcome.bTalkEnded;
        bAnyStopped = bAnyStopped || bStopped;
    }
    outcome.bStopped = bAnyStopped || outcome.bTalkEnded;
    return outcome;
}

// A value left out keeps its current setting, so muting does not lose the level: 70 with only
// bMuted given stays 70. Without a group exactly one device is expected; with one, the group's
// shared cell is changed and the devices are then told.
COutcome CActions::SetVolume(const std::vector<CDevice *> &devices, const std::string &strGroup,
                             std::optional<unsigned> nVolume, std::optional<bool> bMuted)
{
    if (nVolume && *nVolume > kMaxVolume) return Refusal(400, "volume must be a whole number from 0 to 100");
    COutcome outcome;
    outcome.nStatus = 200;
    outcome.devices = Names(devices);
    if (strGroup.empty()) {
        if (devices.size() != 1) return Refusal(400, "a volume is set on one device or on a group");
        CVolume volume = devices[0]->Volume();
        volume.nVolume = nVolume.value_or(volume.nVolume);
        volume.bMuted = bMuted.value_or(volume.bMuted);
        devices[0]->SetVolume(volume);
        return outcome;
    }
    const std::shared_ptr<CVolumeCell> pVolume = m_pImpl->registry.GroupVolume(strGroup);
    if (!pVolume) return Refusal(404, "no such group: " + strGroup);
    CVolume volume = pVolume->Get();
    volume.nVolume = nVolume.value_or(volume.nVolume);
    volume.bMuted = bMuted.value_or(volume.bMuted);
    pVolume->Set(volume);
    for (CDevice *pDevice : devices) pDevice->VolumeChanged();
    return outcome;
}

// Falls back to a default CVolume for an empty device list or an unknown group, where SetVolume
// would refuse.
CVolume CActions::Volume(const std::vector<CDevice *> &devices, const std::string &strGroup) const
{
    if (strGroup.empty()) return devices.empty() ? CVolume() : devices[0]->Volume();
    const std::shared_ptr<CVolumeCell> pVolume = m_pImpl->registry.GroupVolume(strGroup);
    return pVolume ? pVolume->Get() : CVolume();
}

bool CActions::EndTalks(const std::vector<CDevice *> &devices)
{
    bool bEnded = false;
    for (CDevice *pDevice : devices) bEnded = pDevice->EndTalk() || bEnded;
    return bEnded;
}

// An empty function removes the face, after which FaceStatus gives nullopt for it.
void CActions::SetFaceStatus(const std::string &strFace, std::function<nlohmann::json()> fn)
{
    std::lock_guard<std::mutex> lock(m_pImpl->statusMutex);
    if (fn)
        m_pImpl->faceStatus[strFace] = std::move(fn);
    else
        m_pImpl->faceStatus.erase(strFace);
}

std::optional<nlohmann::json> CActions::FaceStatus(const std::string &strFace) const
{
    std::function<nlohmann::json()> fn;
    {
        std::lock_guard<std::mutex> lock(m_pImpl->statusMutex);
        const auto it = m_pImpl->faceStatus.find(strFace);
        if (it == m_pImpl->faceStatus.end()) return std::nullopt;
        // Copied so that the call happens outside the lock: a slow status does not hold up the
        // others, and fn may itself call SetFaceStatus without deadlock. A call under way can
        // therefore still finish after its face was removed.
        fn = it->second;
    }
    return fn();
}

nlohmann::json CActions::Voices() const
{
    nlohmann::json voices = nlohmann::json::array();
    if (!m_pImpl->bSpeech) return voices;
    for (const SpeechVoice &voice : m_pImpl->speech.Voices())
        voices.push_back(
            {{"name", voice.strName}, {"language", voice.strLanguage}, {"identifier", voice.strIdentifier}});
    return voices;
}

// A snapshot only, as nothing is reserved. An empty device list counts as having room.
bool CActions::QueuesHaveRoom(const std::vector<CDevice *> &devices, JobPriority ePriority) const
{
    for (CDevice *pDevice : devices)
        if (!pDevice->QueueHasRoom(ePriority)) return false;
    return true;
}

// Only sets the flag and waits for nothing. New plays and says are refused, decoding is cancelled
// through pCancel, Spoken stops between pulls, and Queue makes no more jobs, so work in hand ends
// early when StopWork follows.
void CActions::SetShuttingDown()
{
    m_pImpl->bShuttingDown = true;
}

bool CActions::ShuttingDown() const
{
    return m_pImpl->bShuttingDown;
}

void CActions::StopWork()
{
    m_pImpl->fetcher.Stop();  // first: a fetch that ends hands its audio to the decode pool
    m_pImpl->decodePool.Stop();
}

}  // namespace vsagw
