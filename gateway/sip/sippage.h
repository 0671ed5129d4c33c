// One page: an INVITE answered by itself, its audio played on the target as
// a talk, until BYE, max_page_s or page_idle_s without audio. A normal page
// to a target that talks already rings while busy = "queue" lets it wait; an
// alarm page ends the talk in its way. Lives on the SIP loop's thread.
#ifndef GATEWAY_SIPPAGE_H
#define GATEWAY_SIPPAGE_H

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <re.h>
#include <string>
#include <vector>

#include "actions.h"
#include "sipconfig.h"
#include "sipsdp.h"

namespace vsagw {

class CReLoop;
class CRtpReceiver;
class CSipPage;

// What a page tells the face that holds it.
class CPageHost {
public:
    // Hung up, by either side: the face lets it go.
    virtual void PageEnded(CSipPage *pPage) = 0;
    virtual void PageChanged() = 0;

protected:
    ~CPageHost() = default;
};

struct CPageSettings {
    std::chrono::seconds maxPage{300};
    std::chrono::seconds idle{10};
    std::chrono::seconds queueWait{0};  // 0: a busy target is refused at once
    sa localAddress{};                  // the SIP listener's: RTP is taken there too
};

class CSipPage {
public:
    using Clock = std::chrono::steady_clock;

    CSipPage(CPageHost &host, CActions &actions, CReLoop &loop, const CSipRoute &route, std::vector<CDevice *> devices,
             CPageSettings settings, std::string strWho);
    ~CSipPage();
    CSipPage(const CSipPage &) = delete;
    CSipPage &operator=(const CSipPage &) = delete;

    // Answers the INVITE: 200 with the SDP answer when the target is free,
    // else 180 while it may wait. False with the status to refuse it with.
    bool Accept(struct sipsess_sock *pSessions, const sip_msg &msg, uint16_t &nStatus, std::string &strWhy);
    // Ends the page with a BYE (or a 486 while it rings); the first reason counts.
    void HangUp(const char *szReason);

    nlohmann::json ToJson() const;

private:
    // Ringing: 180 sent, the target busy. Chiming: answered, the chime plays
    // before the talk takes the devices. Playing: the page's audio goes out.
    enum class State { Ringing, Chiming, Playing, Ended };

    bool TryBeginTalk(COutcome &refusal);
    void PlayChime();
    // While ringing or chiming: the talk begun once the target is free, or the page given up.
    void AwaitTarget(Clock::time_point now);
    bool OpenMedia(std::string &strWhy);
    void Answer();
    void Watch();
    static void OnTimer(void *pArg);
    void OnTalkEvents();
    void End(const char *szReason);
    static void OnEstablished(const sip_msg *pMsg, void *pArg);
    static int OnOffer(struct mbuf **ppDesc, const sip_msg *pMsg, void *pArg);
    static int OnAnswer(const sip_msg *pMsg, void *pArg);
    static void OnClose(int nError, const sip_msg *pMsg, void *pArg);

    CPageHost &m_host;
    CActions &m_actions;
    CReLoop &m_loop;
    const CSipRoute m_route;
    const std::vector<CDevice *> m_devices;
    const CPageSettings m_settings;
    const std::string m_strWho;
    const std::shared_ptr<char> m_pAlive;  // posts from the workers find the page by it, or find it gone
    CSipSdp m_sdp;
    CSdpResult m_media;
    std::unique_ptr<CRtpReceiver> m_pRtp;
    std::shared_ptr<CTalkInput> m_pTalk;
    struct sipsess *m_pSession = nullptr;
    struct tmr m_timer;
    State m_eState = State::Ringing;
    Clock::time_point m_invited;
    Clock::time_point m_answered;
    bool m_bPreempted = false;  // an alarm page asked the talk in its way to end
    bool m_bChimeDone = false;
    const char *m_szEndReason = nullptr;
};

}  // namespace vsagw

#endif  // GATEWAY_SIPPAGE_H
