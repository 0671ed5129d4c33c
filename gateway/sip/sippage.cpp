/*
 * Carries one SIP page from its INVITE to its end on the libre loop's thread. Accept reads the
 * offer, opens the RTP receiver and claims a talk on the devices, or leaves the call ringing or
 * chiming while a 100 ms timer retries the claim and enforces the limits. Once a talk is held,
 * Answer joins the receiver to it, and device reports posted back to the loop start it. HangUp and
 * OnClose both finish through End, which stops receiver and talk and keeps the first reason, then
 * drop the SIP session and tell the host.
 */
#include "sippage.h"

#include <cstring>

#include "device.h"
#include "log.h"
#include "reloop.h"
#include "rtpreceiver.h"

namespace vsagw {

namespace {

// How often a page looks at its limits and, while it rings, at its target.
constexpr uint64_t kWatchMs = 100;
// An alarm waits this long at most for the talk it ended to leave the devices.
constexpr std::chrono::seconds kAlarmWait(5);

long long MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

CSipPage::CSipPage(CPageHost &host, CActions &actions, CReLoop &loop, const CSipRoute &route,
                   std::vector<CDevice *> devices, CPageSettings settings, std::string strWho) :
    m_host(host),
    m_actions(actions), m_loop(loop), m_route(route), m_devices(std::move(devices)), m_settings(settings),
    m_strWho(std::move(strWho)), m_pAlive(std::make_shared<char>(0)), m_invited(Clock::now())
{
    // The timer has no initializer of its own, so it is set up here: the destructor cancels it
    // even when Accept failed before Watch started it.
    tmr_init(&m_timer);
}

CSipPage::~CSipPage()
{
    tmr_cancel(&m_timer);
    End("closed");
    m_pSession = static_cast<struct sipsess *>(mem_deref(m_pSession));
}

// On false the caller refuses the INVITE with nStatus. A talk already claimed stays in m_pTalk
// then, and the destructor ends it.
bool CSipPage::Accept(struct sipsess_sock *pSessions, const sip_msg &msg, uint16_t &nStatus, std::string &strWhy)
{
    // 488 stands for an offer that cannot be taken; the gateway's own failures below overwrite it
    // with 500. The SDP opens with port 0 because the RTP port is known only after OpenMedia.
    nStatus = 488;
    if (!m_sdp.Open(m_settings.localAddress, 0)) {
        nStatus = 500;
        strWhy = "the SDP session cannot be made";
        return false;
    }
    if (!m_sdp.TakeOffer(msg.mb, m_media, strWhy)) return false;
    if (!OpenMedia(strWhy)) {
        nStatus = 500;
        return false;
    }
    COutcome refusal;
    // With a chime the devices are claimed after it: a talk goes before any job, the chime too.
    const bool bFree = m_route.bChime || TryBeginTalk(refusal);
    // A 409 is the one refusal worth waiting out: the target is busy. Of the others, 503 goes to
    // the caller as it is and the rest become 480.
    if (!bFree && refusal.nStatus != 409) {
        nStatus = refusal.nStatus == 503 ? 503 : 480;
        strWhy = refusal.strError;
        return false;
    }
    // With queueWait 0 a normal page gets 486 here, while an alarm goes on to ring and ends the
    // talk in its way.
    if (!bFree && m_route.ePriority == JobPriority::Normal && m_settings.queueWait.count() == 0) {
        nStatus = 486;
        strWhy = refusal.strError;
        return false;
    }
    const std::string strUser = std::string(msg.uri.user.p, msg.uri.user.l);
    // A ringing page sends its 180 without SDP; AwaitTarget writes the answer when it sends the
    // 200.
    struct mbuf *pAnswer = bFree ? m_sdp.Answer() : nullptr;
    if (bFree && pAnswer == nullptr) {
        nStatus = 500;
        strWhy = "the SDP answer cannot be written";
        return false;
    }
    const int nError = sipsess_accept(&m_pSession, pSessions, &msg, bFree ? 200 : 180, bFree ? "OK" : "Ringing",
                                      strUser.c_str(), "application/sdp", pAnswer, nullptr, nullptr, false, OnOffer,
                                      OnAnswer, OnEstablished, nullptr, nullptr, OnClose, this, nullptr);
    mem_deref(pAnswer);
    if (nError != 0) {
        nStatus = 500;
        strWhy = "the call cannot be answered";
        return false;
    }
    if (!bFree) {
        LogLine("vexan-gateway: sip: page from " + m_strWho + " rings: " + refusal.strError);
        if (m_route.ePriority == JobPriority::Alarm) {
            m_bPreempted = true;
            m_actions.EndTalks(m_devices);
        }
    } else if (m_route.bChime) {
        // The 200 has gone out, so max_page_s counts from here, though no talk is held until the
        // chime is done.
        m_eState = State::Chiming;
        m_answered = Clock::now();
        PlayChime();
    } else {
        Answer();
    }
    Watch();
    return true;
}

namespace {

// What the chime is played before: a WAV of 2 ms of silence, the least a play takes.
static const uint8_t kSilenceWav[] = {
    'R', 'I', 'F',  'F',  68, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1F,
    0,   0,   0x80, 0x3E, 0,  0, 2, 0, 16,  0,   'd', 'a', 't', 'a', 32,  0,   0,  0, 0, 0, 0, 0, 0, 0, 0,    0,
    0,   0,   0,    0,    0,  0, 0, 0, 0,   0,   0,   0,   0,   0,   0,   0,   0,  0, 0, 0, 0, 0, 0, 0};

}  // namespace

// The chime as a job of its own on the target (the group's chime for a group);
// the talk begins once it has played, or at once when it cannot be played.
void CSipPage::PlayChime()
{
    CPlayOptions options;
    options.bChime = true;
    options.ePriority = m_route.ePriority;
    options.strGroup = m_route.target.bGroup ? m_route.target.strName : std::string();
    std::weak_ptr<char> pWeak = m_pAlive;
    CReLoop &loop = m_loop;
    CSipPage *pPage = this;
    // The job may finish on another thread and after the page is gone. So the flag is set in a
    // post to the loop, and pPage is touched only if m_pAlive still exists there. The next timer
    // tick reads the flag.
    const auto done = [pWeak, &loop, pPage] {
        loop.Post([pWeak, pPage] {
            if (pWeak.lock()) pPage->m_bChimeDone = true;
        });
    };
    m_actions.PlayAudio(m_devices, std::vector<uint8_t>(std::begin(kSilenceWav), std::end(kSilenceWav)), options,
                        [done](COutcome outcome) {
                            if (outcome.nStatus == 202 && outcome.pJob)
                                outcome.pJob->OnFinished([done](const nlohmann::json &) { done(); });
                            else
                                done();
                        });
}

// RTP on the listener's address, from the offer's address and port alone, in
// the payload types the answer names; telephone-event is not among them, so
// its packets are dropped.
bool CSipPage::OpenMedia(std::string &strWhy)
{
    CRtpReceiverSettings settings;
    char szAddress[64] = {};
    sa_ntop(&m_settings.localAddress, szAddress, sizeof(szAddress));
    settings.strLocalAddress = szAddress;
    // The receiver takes milliseconds: 10 s of idle becomes 10000.
    settings.nIdleMs = static_cast<uint32_t>(m_settings.idle.count() * 1000);
    for (const CSdpPayload &payload : m_media.payloads) {
        if (payload.nType == m_media.nTelephoneEvent) continue;
        CRtpFormat format;
        format.nPayloadType = static_cast<uint8_t>(payload.nType);
        format.strCodec = payload.strName;
        format.nClockRate = payload.nClockRate;
        format.nChannels = payload.nChannels;
        settings.formats.push_back(format);
    }
    m_pRtp = std::make_unique<CRtpReceiver>(settings);
    if (!m_pRtp->Open(strWhy)) return false;
    if (!m_pRtp->SetRemote(m_media.strRemoteAddress, m_media.nRemotePort, strWhy)) return false;
    // Must come before the first Answer: an SDP answer with port 0 declines the audio.
    m_sdp.SetPort(m_pRtp->LocalPort());
    CSipPage *pPage = this;
    m_pRtp->OnEnd([pPage](const char *szReason) {
        if (std::strcmp(szReason, "idle") == 0) pPage->HangUp("idle");
    });
    return true;
}

bool CSipPage::TryBeginTalk(COutcome &refusal)
{
    // Called from Accept and again on timer ticks while the page waits. A refusal leaves m_pTalk
    // null and the reason in refusal.
    m_pTalk = m_actions.BeginTalk(m_devices, refusal);
    if (!m_pTalk) return false;
    std::weak_ptr<char> pWeak = m_pAlive;
    CReLoop &loop = m_loop;
    // The talk's callback only posts; its events are taken in OnTalkEvents on the loop's thread,
    // and a post that outlives the page does nothing.
    m_pTalk->Attach([pWeak, &loop, this] {
        loop.Post([pWeak, this] {
            if (pWeak.lock()) OnTalkEvents();
        });
    });
    return true;
}

// Sends nothing to the caller: the 200 is already out when this runs. It needs m_pTalk set, and
// turns a ringing or chiming page into a playing one.
void CSipPage::Answer()
{
    if (m_eState != State::Chiming) m_answered = Clock::now();  // a chime's time counts to max_page_s
    m_eState = State::Playing;
    // What came during a chime plays after it, within the receiver's bound: nothing said is cut.
    m_pRtp->SetTalk(m_pTalk, false);
    LogLine("vexan-gateway: sip: page from " + m_strWho + " on " + m_route.target.ToText() + " (" +
            m_media.audio.strName + "/" + std::to_string(m_media.audio.nClockRate) + ") answered after " +
            std::to_string(MsSince(m_invited)) + " ms");
    m_host.PageChanged();
}

void CSipPage::Watch()
{
    // The timer fires once, so OnTimer must call Watch again for as long as the page lives.
    tmr_start(&m_timer, kWatchMs, OnTimer, this);
}

void CSipPage::OnTimer(void *pArg)
{
    CSipPage &page = *static_cast<CSipPage *>(pArg);
    if (page.m_eState == State::Ended) return;
    const Clock::time_point now = Clock::now();
    if (page.m_eState == State::Ringing || page.m_eState == State::Chiming) {
        page.AwaitTarget(now);
        // AwaitTarget may have hung up, and the state is read from the page afterwards, so the
        // host must not destroy the page inside PageEnded.
        if (page.m_eState != State::Ended) page.Watch();
        return;
    }
    // The limit is passed only when exceeded: with 300 s the page ends on the first tick after
    // that.
    if (now - page.m_answered > page.m_settings.maxPage) return page.HangUp("max-page");
    // The receiver tells an idle stream; one that never began is told here.
    if (page.m_pRtp->Stats().nPackets == 0 && now - page.m_answered > page.m_settings.idle) return page.HangUp("idle");
    page.Watch();
}

void CSipPage::AwaitTarget(Clock::time_point now)
{
    // During the chime only max_page_s applies; the devices are not claimed before m_bChimeDone.
    if (m_eState == State::Chiming && !m_bChimeDone) {
        if (now - m_answered > m_settings.maxPage) HangUp("max-page");
        return;
    }
    const bool bAlarm = m_route.ePriority == JobPriority::Alarm;
    // An alarm waits at least 5 s, so the talk it ended has time to leave: queueWait 0 gives 5 s,
    // 30 gives 30 s. A normal page waits queueWait exactly.
    const auto wait = bAlarm ? std::max(kAlarmWait, m_settings.queueWait) : m_settings.queueWait;
    COutcome refusal;
    if (TryBeginTalk(refusal)) {
        // Only a ringing page still owes the caller its 200 with the SDP; a chiming one sent it in
        // Accept. The talk is claimed first, so a call is not answered for a target that is still
        // busy.
        if (m_eState == State::Ringing) {
            struct mbuf *pAnswer = m_sdp.Answer();
            const bool bAnswered = pAnswer != nullptr && sipsess_answer(m_pSession, 200, "OK", pAnswer, nullptr) == 0;
            mem_deref(pAnswer);
            if (!bAnswered) return HangUp("failed");
        }
        return Answer();
    }
    // An alarm with a chime first asks here, as Accept did not try the devices. The flag keeps
    // later ticks from asking again.
    if (bAlarm && !m_bPreempted) {
        m_bPreempted = true;
        m_actions.EndTalks(m_devices);
    }
    // The wait runs from the INVITE, chime included, but the claim above is tried first. So a
    // chimed normal page with queueWait 0 still gets one try after its chime, and ends as busy if
    // that is refused.
    if (now - m_invited > wait) HangUp("busy");
}

void CSipPage::OnTalkEvents()
{
    // A post queued before the page ended can still arrive while the page exists; the talk is gone
    // by then.
    if (!m_pTalk || m_eState == State::Ended) return;
    for (const CTalkEvent &event : m_pTalk->TakeEvents()) {
        // HangUp resets m_pTalk, so nothing after it may touch the talk: hence the return out of
        // the loop.
        if (event.eKind == CTalkEvent::Stopped) return HangUp("stopping");
        if (event.eKind == CTalkEvent::Ended) return HangUp(event.szReason != nullptr ? event.szReason : "ended");
        if (event.eKind == CTalkEvent::Failed)
            LogLine("vexan-gateway: sip: page from " + m_strWho + ": " + m_pTalk->Link().Device(event.nDevice).Name() +
                    " failed (" + std::to_string(event.nCode) + ")");
    }
    // The talk starts once every device has reported and at least one is live: with one of three
    // failed it plays on two, with all failed the page ends.
    if (!m_pTalk->Started() && m_pTalk->AllReported()) {
        if (m_pTalk->Link().LiveDevices() == 0) return HangUp("no-device");
        m_pTalk->Start();
    }
}

void CSipPage::End(const char *szReason)
{
    // The destructor calls this again after HangUp or OnClose; its "closed" does not replace the
    // reason, and m_pTalk is null by then.
    if (m_szEndReason == nullptr) m_szEndReason = szReason;
    if (m_pRtp) m_pRtp->Stop();  // its "stopped" is not the page's to act on
    if (m_pTalk) {
        m_pTalk->Detach();
        m_pTalk->End(m_szEndReason);
        m_pTalk.reset();
    }
}

void CSipPage::HangUp(const char *szReason)
{
    if (m_eState == State::Ended) return;
    const bool bRinging = m_eState == State::Ringing;
    // Set before End, so that a callback raised while things stop finds the page ended and
    // returns. Ringing is noted first, as it decides on the 486.
    m_eState = State::Ended;
    tmr_cancel(&m_timer);
    End(szReason);
    if (bRinging && m_pSession != nullptr) sipsess_reject(m_pSession, 486, "Busy Here", nullptr);
    // Dereferencing an established session sends its BYE.
    m_pSession = static_cast<struct sipsess *>(mem_deref(m_pSession));
    LogLine("vexan-gateway: sip: page from " + m_strWho + " ended: " + m_szEndReason);
    // Last, because the host lets go of the page here.
    m_host.PageEnded(this);
}

// Nothing waits for the ACK: the page starts its talk when the 200 is sent.
void CSipPage::OnEstablished(const sip_msg *, void *) {}

// A re-INVITE: the answer stays what it was (hold and the like do not change where audio goes).
int CSipPage::OnOffer(struct mbuf **ppDesc, const sip_msg *pMsg, void *pArg)
{
    // The new offer is decoded into a local result, so m_media and the receiver keep the address
    // and formats of the INVITE. A request without a body skips the decoding and gets the
    // session's SDP.
    CSipPage &page = *static_cast<CSipPage *>(pArg);
    CSdpResult media;
    std::string strWhy;
    if (pMsg->mb != nullptr && mbuf_get_left(pMsg->mb) > 0 && !page.m_sdp.TakeOffer(pMsg->mb, media, strWhy))
        return EPROTO;
    *ppDesc = page.m_sdp.Answer();
    return *ppDesc != nullptr ? 0 : ENOMEM;
}

int CSipPage::OnAnswer(const sip_msg *, void *)
{
    // An SDP answer from the caller is accepted unread, since it changes nothing about the audio.
    return 0;
}

// The caller's BYE (libre tells it as ECONNRESET), or the dialog lost.
void CSipPage::OnClose(int nError, const sip_msg *pMsg, void *pArg)
{
    CSipPage &page = *static_cast<CSipPage *>(pArg);
    if (page.m_eState == State::Ended) return;
    // Same order as HangUp, but with no reject: the call is already over on the SIP side.
    page.m_eState = State::Ended;
    tmr_cancel(&page.m_timer);
    // ECONNRESET gives "bye"; a timeout such as ETIMEDOUT without a BYE message gives "lost" and
    // is logged.
    const bool bBye = nError == 0 || nError == ECONNRESET || (pMsg != nullptr && pl_strcmp(&pMsg->met, "BYE") == 0);
    page.End(bBye ? "bye" : "lost");
    if (!bBye)
        LogLine("vexan-gateway: sip: page from " + page.m_strWho + ": the dialog failed: " + std::strerror(nError));
    page.m_pSession = static_cast<struct sipsess *>(mem_deref(page.m_pSession));
    LogLine("vexan-gateway: sip: page from " + page.m_strWho + " ended: " + page.m_szEndReason);
    page.m_host.PageEnded(&page);
}

nlohmann::json CSipPage::ToJson() const
{
    // Indexed by State, so the order must follow the enum: Playing is 2 and gives "playing".
    static const char *const kStates[] = {"ringing", "chiming", "playing", "ended"};
    nlohmann::json devices = nlohmann::json::array();
    for (const CDevice *pDevice : m_devices) devices.push_back(pDevice->Name());
    return {{"from", m_strWho},
            {"target", m_route.target.ToText()},
            {"priority", m_route.strPriority},
            {"state", kStates[static_cast<int>(m_eState)]},
            {"codec", m_media.audio.strName},
            {"devices", devices}};
}

}  // namespace vsagw
