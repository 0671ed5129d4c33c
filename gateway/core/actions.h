// What a face (HTTP, MQTT) asks of the gateway once it knows who asks and
// for which devices: play audio, play from a URL, say a text, talk, stop. Every
// outcome carries an HTTP-like status so that each face reports a refusal
// the same way, whatever it speaks.
#ifndef GATEWAY_ACTIONS_H
#define GATEWAY_ACTIONS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "jobs.h"
#include "runningconfig.h"
#include "speech.h"
#include "talkinput.h"
#include "volume.h"

namespace vsagw {

class CDevice;
class CDeviceRegistry;

struct CPlayOptions {
    bool bChime = false;                 // the configured chime first
    std::optional<double> loudnessLufs;  // a target; none: say's setting, or a play's own level
    JobPriority ePriority = JobPriority::Normal;
    std::string strGroup;  // the group asked for, whose chime_file is played; empty for a device
    // Who asks, as the face knows it (a token's entry, a client's address):
    // each caller holds at most decode_share_percent of the decode places.
    std::string strCaller;
    // A play by URL may also fetch under these prefixes, besides fetch_allow: a face
    // names what it has checked itself (a UPnP control point's own host).
    std::vector<std::string> alsoAllowed;
};

struct CSayCommand {
    SpeechRequest speech;
    CPlayOptions options{true,          std::nullopt,  JobPriority::Normal,
                         std::string(), std::string(), {}};  // say chimes unless told not to
};

// A say body: JSON {"text", "voice", "speed", "chime", "priority",
// "loudness"} or, when bPlainText, the text itself. False with the reason
// for the caller when it cannot be said. What the body leaves out is taken
// from defaults (a request's query, say), the body winning where both give one.
bool ParseSayBody(const std::string &strBody, bool bPlainText, CSayCommand &command, std::string &strReason,
                  const CSayCommand &defaults = CSayCommand{});

// "normal" or "alarm".
bool ParsePriority(const std::string &strText, JobPriority &ePriority);

struct COutcome {
    unsigned nStatus = 202;  // 202: queued; else 400, 403, 404, 413, 415, 429, 500, 501 or 503 with strError
    std::string strError;
    unsigned nRetryAfterS = 0;         // with a 503 of a busy gateway: when to try again
    std::shared_ptr<CJob> pJob;        // when queued
    std::vector<std::string> devices;  // when queued: the devices' names
    // {"job", "duration", "devices"} when queued, else {"error"}.
    nlohmann::json ToJson() const;
};
using OutcomeFn = std::function<void(COutcome outcome)>;

struct CStopOutcome {
    bool bStopped = false;
    size_t nCleared = 0;
    bool bTalkEnded = false;
    nlohmann::json ToJson() const;  // {"stopped", "cleared", "talk_ended"}
};

class CActions {
public:
    // Each action reads the configuration in force as it starts (a reload swaps it).
    CActions(CRunningConfig &running, CDeviceRegistry &registry, CJobStore &jobs);
    ~CActions();
    CActions(const CActions &) = delete;
    CActions &operator=(const CActions &) = delete;

    // Loads speech; without it say answers 503 and the rest works.
    bool StartSpeech(std::string &strError);
    // Decodes every chime_file once, at start; false with the file and reason.
    bool LoadChimes(std::string &strError);

    // Each ends by calling done exactly once, on whichever thread finished
    // the work (decode pool, synthesis, fetch); a refusal may come at once.
    // Work that StopWork drops before it began is destroyed with done unrun.
    void PlayAudio(std::vector<CDevice *> devices, std::vector<uint8_t> body, CPlayOptions options, OutcomeFn done);
    void PlayUrl(std::vector<CDevice *> devices, std::string strUrl, CPlayOptions options, OutcomeFn done);
    void Say(std::vector<CDevice *> devices, CSayCommand command, OutcomeFn done);

    // Claims the devices for a talk, with the talk limits in force; null with
    // a 409 refusal when one of them is talking already (none is kept then).
    // The face feeds the talk and ends it; see talkinput.h.
    // strGroup: the group asked for, whose volume the talk plays at too; empty for a device.
    std::shared_ptr<CTalkInput> BeginTalk(std::vector<CDevice *> devices, COutcome &refusal,
                                          const std::string &strGroup = std::string());

    // Ends the current job and any talk and clears the queues.
    CStopOutcome Stop(const std::vector<CDevice *> &devices);
    // Ends the devices' talks alone ("stopped", as a stop does), for a talk
    // that must take their place; jobs and queues stay. Whether one was on.
    bool EndTalks(const std::vector<CDevice *> &devices);

    // A face's state for the others to show (the HTTP face's GET /api/NAME):
    // fn is called on the asking face's thread. An empty fn takes it away.
    void SetFaceStatus(const std::string &strFace, std::function<nlohmann::json()> fn);
    // Null when no face of that name has told one.
    std::optional<nlohmann::json> FaceStatus(const std::string &strFace) const;

    // Sets the volume (0..100) and/or mute, kept until set again. strGroup
    // empty: devices is the one device whose own volume is set; else the
    // group's, heard on its jobs and talks as the group's times each device's.
    // 200, 400 with the reason (volume outside 0..100, no device) or 404 (no such group).
    // A device's change fires its listeners; a group's, those of each member.
    COutcome SetVolume(const std::vector<CDevice *> &devices, const std::string &strGroup,
                       std::optional<unsigned> nVolume, std::optional<bool> bMuted);
    // The device's own volume (strGroup empty), else the group's.
    CVolume Volume(const std::vector<CDevice *> &devices, const std::string &strGroup) const;

    // [{"name", "language", "identifier"}]
    nlohmann::json Voices() const;

    // Whether every device's queue has room for one more job.
    bool QueuesHaveRoom(const std::vector<CDevice *> &devices, JobPriority ePriority = JobPriority::Normal) const;

    // New work is refused with 503; decodes, fetches and speech in progress
    // are cancelled and waited for.
    void SetShuttingDown();
    bool ShuttingDown() const;
    void StopWork();

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace vsagw

#endif  // GATEWAY_ACTIONS_H
