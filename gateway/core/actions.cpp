#include "actions.h"

#include <atomic>
#include <cctype>
#include <exception>

#include "VexanSendAudio.h"
#include "audioinput.h"
#include "decodepool.h"
#include "device.h"
#include "log.h"
#include "registry.h"
#include "toolcommon.h"

namespace vsagw {

namespace {

COutcome Refusal(unsigned nStatus, std::string strError)
{
    COutcome outcome;
    outcome.nStatus = nStatus;
    outcome.strError = std::move(strError);
    return outcome;
}

std::vector<uint8_t> SamplesAsBytes(const std::vector<int16_t> &samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    vsatool::SamplesToBytes(samples.data(), samples.size(), bytes.data());
    return bytes;
}

std::vector<std::string> Names(const std::vector<CDevice *> &devices)
{
    std::vector<std::string> names;
    for (const CDevice *pDevice : devices) names.push_back(pDevice->Name());
    return names;
}

}  // namespace

nlohmann::json COutcome::ToJson() const
{
    if (nStatus != 202 || !pJob) return {{"error", strError}};
    return {{"job", pJob->Id()}, {"duration", pJob->Duration()}, {"devices", devices}};
}

nlohmann::json CStopOutcome::ToJson() const
{
    return {{"stopped", bStopped}, {"cleared", nCleared}, {"talk_ended", bTalkEnded}};
}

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

bool IsFieldName(const std::string &strKey)
{
    if (strKey.empty() || strKey.size() > 32) return false;
    for (const char c : strKey)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// One field of a say body into command; false with the reason when it is of the wrong kind.
bool TakeSayField(const std::string &strKey, const nlohmann::json &value, CSayCommand &command, std::string &strReason)
{
    if (strKey == "text" || strKey == "voice" || strKey == "priority") {
        if (!value.is_string()) return (strReason = strKey + " must be a string"), false;
        const std::string strValue = value.get<std::string>();
        if (strKey == "text") command.speech.strText = strValue;
        if (strKey == "voice") command.speech.strVoice = strValue;
        if (strKey == "priority" && !ParsePriority(strValue, command.options.ePriority))
            return (strReason = "priority must be normal or alarm"), false;
    } else if (strKey == "speed") {
        if (!value.is_number_integer()) return (strReason = "speed must be a whole number"), false;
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

bool ParseSayBody(const std::string &strBody, bool bPlainText, CSayCommand &command, std::string &strReason)
{
    command = CSayCommand{};
    if (bPlainText) {
        command.speech.strText = strBody;
        return true;
    }
    const nlohmann::json body = nlohmann::json::parse(strBody, nullptr, false);
    if (body.is_discarded())
        return (strReason = "the body is not JSON (send Content-Type: text/plain for a plain text)"), false;
    if (!body.is_object()) return (strReason = "the body must be a JSON object"), false;
    if (!body.contains("text")) return (strReason = "the body has no text"), false;
    for (const auto &item : body.items())
        if (!TakeSayField(item.key(), item.value(), command, strReason)) return false;
    return true;
}

struct CActions::CImpl {
    CImpl(CRunningConfig &running, CDeviceRegistry &registry, CJobStore &jobs) :
        running(running), registry(registry), jobs(jobs),
        decodePool(running.Get()->nDecodeThreads, running.Get()->nDecodeWaiting)
    {}

    COutcome Decoded(const std::vector<CDevice *> &devices, const std::vector<uint8_t> &body, JobPriority ePriority);
    COutcome Queue(const std::vector<CDevice *> &devices, std::vector<uint8_t> pcm, JobPriority ePriority);

    CRunningConfig &running;
    CDeviceRegistry &registry;
    CJobStore &jobs;
    std::atomic<bool> bShuttingDown{false};
    CSpeech speech;
    bool bSpeech = false;
    CDecodePool decodePool;  // last: its threads end before the rest goes
};

CActions::CActions(CRunningConfig &running, CDeviceRegistry &registry, CJobStore &jobs) :
    m_pImpl(new CImpl(running, registry, jobs))
{}

CActions::~CActions() = default;

bool CActions::StartSpeech(std::string &strError)
{
    m_pImpl->bSpeech = m_pImpl->speech.Start(CSpeech::Settings{}, strError);
    return m_pImpl->bSpeech;
}

COutcome CActions::CImpl::Decoded(const std::vector<CDevice *> &devices, const std::vector<uint8_t> &body,
                                  JobPriority ePriority)
{
    vsatool::DecodedAudio audio;
    std::string strError;
    vsatool::DecodeLimits limits;
    const std::shared_ptr<const CGatewayConfig> pConfig = running.Get();
    const CGatewayConfig &config = *pConfig;
    limits.dMaxSeconds = config.nMaxClipS;
    limits.pCancel = &bShuttingDown;
    if (!vsatool::DecodeMemory8kMono(body.data(), body.size(), 0.0, audio, strError, limits)) {
        if (audio.eStop == vsatool::DecodeStop::TooLong)
            return Refusal(413, "the audio is longer than max_clip_s (" + std::to_string(config.nMaxClipS) + " s)");
        if (audio.eStop == vsatool::DecodeStop::Cancelled) return Refusal(503, "the gateway is shutting down");
        return Refusal(415, "the audio cannot be decoded: " + strError);
    }
    if (audio.samples.empty()) return Refusal(415, "the audio holds no samples");
    return Queue(devices, SamplesAsBytes(audio.samples), ePriority);
}

COutcome CActions::CImpl::Queue(const std::vector<CDevice *> &devices, std::vector<uint8_t> pcm, JobPriority ePriority)
{
    if (bShuttingDown) return Refusal(503, "the gateway is shutting down");
    for (CDevice *pDevice : devices)
        if (!pDevice->QueueHasRoom()) return Refusal(429, "the device's queue is full");
    COutcome outcome;
    outcome.devices = Names(devices);
    outcome.pJob = jobs.Create(std::move(pcm), outcome.devices);
    for (size_t i = 0; i < devices.size(); ++i)
        if (!devices[i]->Enqueue(outcome.pJob, i, ePriority)) outcome.pJob->Finish(i, JobState::Stopped, SA_OK);
    return outcome;
}

void CActions::PlayAudio(std::vector<CDevice *> devices, std::vector<uint8_t> body, CPlayOptions options,
                         OutcomeFn done)
{
    if (m_pImpl->bShuttingDown) return done(Refusal(503, "the gateway is shutting down"));
    auto pBody = std::make_shared<std::vector<uint8_t>>(std::move(body));
    auto pDone = std::make_shared<OutcomeFn>(std::move(done));
    const JobPriority ePriority = options.ePriority;
    const bool bTaken =
        m_pImpl->decodePool.Submit([this, devices = std::move(devices), pBody, pDone, ePriority]() mutable {
            COutcome outcome;
            try {
                outcome = m_pImpl->Decoded(devices, *pBody, ePriority);
            } catch (const std::exception &error) {
                LogLine(std::string("play request failed: ") + error.what());
                outcome = Refusal(500, "the gateway could not handle this request");
            }
            pBody.reset();  // the upload goes as soon as it is decoded
            (*pDone)(std::move(outcome));
        });
    if (!bTaken) {
        COutcome busy = Refusal(503, "every decode thread is busy (decode_threads, decode_waiting); try again shortly");
        busy.nRetryAfterS = 1;
        (*pDone)(std::move(busy));
    }
}

void CActions::PlayUrl(std::vector<CDevice *> devices, std::string strUrl, CPlayOptions options, OutcomeFn done)
{
    (void)devices;
    (void)strUrl;
    (void)options;
    done(Refusal(501, "playing from a URL is not available"));
}

void CActions::Say(std::vector<CDevice *> devices, CSayCommand command, OutcomeFn done)
{
    (void)devices;
    (void)command;
    done(Refusal(501, "say is not available"));
}

CStopOutcome CActions::Stop(const std::vector<CDevice *> &devices)
{
    CStopOutcome outcome;
    bool bAnyStopped = false;
    for (CDevice *pDevice : devices) {
        bool bStopped = false;
        outcome.nCleared += pDevice->StopAndClear(bStopped);
        outcome.bTalkEnded = pDevice->EndTalk() || outcome.bTalkEnded;
        bAnyStopped = bAnyStopped || bStopped;
    }
    outcome.bStopped = bAnyStopped || outcome.bTalkEnded;
    return outcome;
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

bool CActions::QueuesHaveRoom(const std::vector<CDevice *> &devices) const
{
    for (CDevice *pDevice : devices)
        if (!pDevice->QueueHasRoom()) return false;
    return true;
}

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
    m_pImpl->decodePool.Stop();
}

}  // namespace vsagw
