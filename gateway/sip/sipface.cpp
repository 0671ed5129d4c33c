/*
 * Runs the SIP side of the gateway on libre: it registers the accounts, listens for calls and
 * turns each accepted INVITE into a CSipPage on the devices of its route. Start and Stop are
 * called from outside and post Open and Close to libre's loop, whose thread then owns the stack,
 * the accounts and the pages. A request passes OnRequest for its limits, then OnConnect and
 * Invite, which picks the route and the devices or refuses with a status. Publish builds a JSON
 * snapshot after changes; the snapshot and the closing flag are what the mutex guards for other
 * threads.
 */
#include "sipface.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <re.h>

#include "device.h"
#include "log.h"
#include "reloop.h"
#include "sippage.h"

namespace vsagw {

namespace {

constexpr uint32_t kTableSize = 32;  // libre's hash tables: buckets, not limits
// The longest that Stop waits for the stack to finish.
constexpr std::chrono::milliseconds kCloseWait(1500);

// A pl is a pointer and a length into the message, with no terminating NUL, so the length has to
// be passed along.
std::string Text(const pl &value)
{
    return std::string(value.p, value.l);
}

// What a peer wrote, fit for a log line: printable ASCII, at most 64 characters.
std::string Shown(const pl &value)
{
    std::string strText = Text(value).substr(0, 64);
    for (char &c : strText)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return strText;
}

// The address without its port. The "?" of a failure is no address, so SipAllowed answers false
// for it.
std::string AddressText(const sa &address)
{
    char szAddress[64] = {};
    if (sa_ntop(&address, szAddress, sizeof(szAddress)) != 0) return "?";
    return szAddress;
}

long long UnixSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// SA_ADDR leaves the port out: a PBX may send its INVITE from another port than the one that
// answered the REGISTER.
bool SameHost(const sa &a, const sa &b)
{
    return sa_cmp(&a, &b, SA_ADDR);
}

// One registration and what the PBX last said of it.
struct CAccountState {
    CSipAccount account;
    // Owned here: sipreg_register sets it, and Close releases it with mem_deref.
    struct sipreg *pReg = nullptr;
    std::string strState = "registering";  // registered, failed
    std::string strReason;
    sa registrar{};  // where the registrar answers from: its calls come from there
    bool bRegistrarKnown = false;
    uint64_t nFailures = 0;
    long long nSince = UnixSeconds();  // when the state last changed
    // The CImpl that holds this state. libre's callbacks get one argument, the state, and
    // OnRegisterResponse finds its way back through this.
    void *pOwner = nullptr;
};

// A counted reason, for the answer's log line and the metrics.
const char *ReasonOf(uint16_t nStatus)
{
    switch (nStatus) {
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 480:
        return "Temporarily Unavailable";
    case 486:
        return "Busy Here";
    case 488:
        return "Not Acceptable Here";
    case 503:
        return "Service Unavailable";
    default:
        return "Server Internal Error";
    }
}

}  // namespace

// Everything libre's callbacks work on. The configuration, registry, actions and loop are held by
// reference and must outlive it. Apart from bOpen, which belongs to the thread of Start and Stop,
// and the members under the mutex, its state is touched on the loop's thread once Open runs.
struct CSipFace::CImpl final : public CPageHost {
    CImpl(const CGatewayConfig &config, CDeviceRegistry &registry, CActions &actions, CReLoop &loop,
          std::string strVersion) :
        sip(SipOf(config)),
        registry(registry), actions(actions), loop(loop), strSoftware("vexan-gateway/" + strVersion)
    {
        // The list is filled here and never grows or shrinks afterwards, so the address of each
        // state, given to libre in Register, stays valid.
        for (const CSipAccount &account : sip.accounts) {
            accounts.emplace_back();
            accounts.back().account = account;
            accounts.back().pOwner = this;
        }
    }

    // The loop's thread alone, from here to Close.
    bool Open(std::string &strError);
    void Close();
    void Register(CAccountState &state);
    static void OnRegisterResponse(int nError, const sip_msg *pMsg, void *pArg);
    static int OnAuth(char **ppUser, char **ppPassword, const char *szRealm, void *pArg);
    static bool OnRequest(const sip_msg *pMsg, void *pArg);
    static void OnConnect(const sip_msg *pMsg, void *pArg);
    static void OnExit(void *pArg);
    void Invite(const sip_msg &msg);
    void Refuse(const sip_msg &msg, uint16_t nStatus, const std::string &strWhy);
    const CSipRoute *RouteOf(const sip_msg &msg, std::string &strVia, uint16_t &nRefusal, std::string &strWhy);
    std::vector<CDevice *> DevicesOf(const CSipTarget &target) const;
    void Publish();

    // CPageHost: the pages' own calls back, on the loop's thread.
    void PageEnded(CSipPage *pPage) override;
    void PageChanged() override { Publish(); }

    const CSipConfig &sip;
    CDeviceRegistry &registry;
    CActions &actions;
    CReLoop &loop;
    const std::string strSoftware;
    bool bOpen = false;  // Start's thread: Open ran and Close has not
    struct sip *pSip = nullptr;
    struct sipsess_sock *pSessions = nullptr;
    struct sip_lsnr *pListener = nullptr;
    struct dnsc *pDns = nullptr;
    sa listen{};
    std::list<CAccountState> accounts;
    std::list<std::unique_ptr<CSipPage>> pages;
    std::vector<std::unique_ptr<CSipPage>> ended;  // freed on the loop's next turn, off their own handlers
    uint64_t nRefused = 0;
    uint64_t nMalformed = 0;
    uint64_t nPages = 0;

    // Guards bClosed and status, the two members that pass from the loop's thread to others.
    std::mutex mutex;
    std::condition_variable closed;
    bool bClosed = false;
    nlohmann::json status;  // under mutex: what GET /api/sip shows
};

CSipFace::CSipFace(const CGatewayConfig &config, CDeviceRegistry &registry, CActions &actions, CReLoop &loop,
                   std::string strVersion) :
    m_pImpl(new CImpl(config, registry, actions, loop, std::move(strVersion)))
{
    CImpl *pImpl = m_pImpl.get();
    // The callback may run on another thread, so it returns a copy made under the lock. It holds a
    // bare pointer to the CImpl, which is why the destructor has to take it back.
    actions.SetFaceStatus("sip", [pImpl] {
        std::lock_guard<std::mutex> lock(pImpl->mutex);
        return pImpl->status;
    });
}

CSipFace::~CSipFace()
{
    // Stop does nothing if it was called before or if Start never ran. The status callback is
    // removed while m_pImpl still exists.
    Stop();
    m_pImpl->actions.SetFaceStatus("sip", nullptr);
}

// Posts Open to the loop and blocks until it has run. It must not be called on the loop's own
// thread, which would then wait for itself.
bool CSipFace::Start(std::string &strError)
{
    bool bOpened = false;
    bool bDone = false;
    std::mutex mutex;
    std::condition_variable done;
    // The lambda refers to locals of this function, which is sound only because the wait below has
    // no timeout.
    const bool bPosted = m_pImpl->loop.Post([&] {
        const bool bOk = m_pImpl->Open(strError);
        std::lock_guard<std::mutex> lock(mutex);
        bOpened = bOk;
        bDone = true;
        // Notified with the lock still held, so Start cannot return and destroy the condition
        // variable in the middle of the call.
        done.notify_all();
    });
    if (!bPosted) {
        strError = "sip: libre's loop is not running";
        return false;
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return bDone; });
    }
    // Set even when Open failed, because Stop returns at once without it and the parts made so far
    // would stay.
    m_pImpl->bOpen = true;  // a failed Open leaves parts to let go of too
    if (!bOpened) Stop();
    return bOpened;
}

void CSipFace::Stop()
{
    CImpl &impl = *m_pImpl;
    // Makes a second Stop, or one without a Start, do nothing.
    if (!impl.bOpen) return;
    impl.bOpen = false;
    if (!impl.loop.Post([&impl] { impl.Close(); })) return;
    // The stack says goodbye (BYEs, REGISTERs with Expires: 0) within a bound.
    std::unique_lock<std::mutex> lock(impl.mutex);
    // The predicate covers an OnExit that came before this wait began. After the bound the caller
    // goes on, whether or not the stack has finished.
    impl.closed.wait_for(lock, kCloseWait, [&impl] { return impl.bClosed; });
}

// Builds the stack in the order its parts need: address, resolver, stack, transports, listeners,
// registrations. A failure returns at once and leaves the earlier parts in their members; Start
// then calls Stop, and Close copes with those still null.
bool CSipFace::CImpl::Open(std::string &strError)
{
    if (sa_set_str(&listen, sip.strListenHost.c_str(), sip.nListenPort) != 0) {
        strError = "sip: listen " + sip.strListen + " is not an address";
        return false;
    }
    sa servers[4];
    // Holds the room in the array on the way in and the number of servers found on the way out.
    uint32_t nServers = 4;
    char szDomain[64] = {};
    // Registrars named by DNS need a resolver; addresses do not.
    if (dns_srv_get(szDomain, sizeof(szDomain), servers, &nServers) == 0 && nServers > 0)
        dnsc_alloc(&pDns, nullptr, servers, nServers);
    if (sip_alloc(&pSip, pDns, kTableSize, kTableSize, kTableSize, strSoftware.c_str(), OnExit, this) != 0) {
        strError = "sip: the SIP stack cannot be made";
        return false;
    }
    if (sip_transp_add(pSip, SIP_TRANSP_UDP, &listen) != 0 || sip_transp_add(pSip, SIP_TRANSP_TCP, &listen) != 0) {
        strError = "sip: cannot listen on " + sip.strListen + " (UDP and TCP): in use or not this host's address";
        return false;
    }
    // Ahead of the sessions' listener: limits and refusals before any dialog is made.
    if (sip_listen(&pListener, pSip, true, OnRequest, this) != 0 ||
        sipsess_listen(&pSessions, pSip, static_cast<int>(kTableSize), OnConnect, this) != 0) {
        strError = "sip: the SIP listener cannot be made";
        return false;
    }
    LogLine("vexan-gateway: sip: listening on " + sip.strListen + " (UDP and TCP)");
    // Last, as a REGISTER needs a transport to leave by. An account whose REGISTER cannot be sent
    // is marked failed and does not make Open fail.
    for (CAccountState &state : accounts) Register(state);
    Publish();
    return true;
}

// Takes the parts down in the reverse sense of Open: pages hang up and registrations are released
// while the stack can still send for them. mem_deref accepts null and returns null, so each
// assignment also clears its member and a half-made face goes through the same steps.
void CSipFace::CImpl::Close()
{
    // Out of the list first: a page that hangs up takes itself out of it (PageEnded).
    std::list<std::unique_ptr<CSipPage>> closing;
    closing.swap(pages);
    for (std::unique_ptr<CSipPage> &pPage : closing) pPage->HangUp("stopping");
    closing.clear();
    ended.clear();
    for (CAccountState &state : accounts) state.pReg = static_cast<struct sipreg *>(mem_deref(state.pReg));
    pSessions = static_cast<struct sipsess_sock *>(mem_deref(pSessions));
    pListener = static_cast<struct sip_lsnr *>(mem_deref(pListener));
    if (pSip != nullptr) {
        sip_close(pSip, false);  // OnExit once its transactions are done
        pSip = static_cast<struct sip *>(mem_deref(pSip));
    } else {
        // Without a stack libre has nothing to call back, so Stop would wait for its whole bound.
        OnExit(this);
    }
    pDns = static_cast<struct dnsc *>(mem_deref(pDns));
}

// Sets the flag that Stop waits for; called by libre when the stack has closed, or by Close itself
// when there was none.
void CSipFace::CImpl::OnExit(void *pArg)
{
    CImpl &impl = *static_cast<CImpl *>(pArg);
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.bClosed = true;
    impl.closed.notify_all();
}

void CSipFace::CImpl::Register(CAccountState &state)
{
    const CSipAccount &account = state.account;
    std::string strRegistrar = account.strRegistrar;
    // Added to the request's target only. The address of record below is made from the setting's
    // text and stays free of the parameter.
    if (account.eTransport == SipTransport::Tcp) strRegistrar += ";transport=tcp";
    // The account's address of record is user@ the registrar's host.
    const size_t nColon = account.strRegistrar.find(':');
    // For the registrar "sip:pbx" and user 200 this gives "sip:200@pbx".
    const std::string strAor =
        account.strRegistrar.substr(0, nColon + 1) + account.strUser + "@" + account.strRegistrar.substr(nColon + 1);
    // The account's user also goes into the contact, so a call to that contact carries it in the
    // request URI, where RouteOf looks. The false after the first &state tells libre not to count
    // references on it: the state is part of a std::list, not memory from libre's allocator.
    const int nError = sipreg_register(&state.pReg, pSip, strRegistrar.c_str(), strAor.c_str(), nullptr, strAor.c_str(),
                                       account.nExpires, account.strUser.c_str(), nullptr, 0, 0, OnAuth, &state, false,
                                       OnRegisterResponse, &state, nullptr, nullptr);
    if (nError != 0) {
        state.strState = "failed";
        state.strReason = std::string("the REGISTER cannot be sent: ") + std::strerror(nError);
        LogLine("vexan-gateway: sip: account " + account.strUser + " at " + account.strRegistrar + ": " +
                state.strReason);
    }
}

// Called when the registrar asks for credentials. Without a password EAUTH ends the attempt. The
// two strings are copies made by str_dup, since libre releases them itself.
int CSipFace::CImpl::OnAuth(char **ppUser, char **ppPassword, const char *, void *pArg)
{
    const CAccountState &state = *static_cast<const CAccountState *>(pArg);
    if (!state.account.bHasPassword) return EAUTH;
    const int nError = str_dup(ppUser, state.account.strAuthUser.c_str());
    return nError != 0 ? nError : str_dup(ppPassword, state.account.strPassword.c_str());
}

// libre renews the registration before it lapses and, after a failure,
// tries again with a wait that grows with each failure in a row.
void CSipFace::CImpl::OnRegisterResponse(int nError, const sip_msg *pMsg, void *pArg)
{
    CAccountState &state = *static_cast<CAccountState *>(pArg);
    CImpl &impl = *static_cast<CImpl *>(state.pOwner);
    // State and reason together: a new reason within the same state counts as a change too.
    const std::string strWas = state.strState + state.strReason;
    // Tested first, because there may be no message to read when an error is reported.
    if (nError != 0) {
        state.strState = "failed";
        state.strReason = std::string("no answer: ") + std::strerror(nError);
    } else if (pMsg->scode >= 200 && pMsg->scode < 300) {
        state.strState = "registered";
        state.strReason = std::to_string(pMsg->scode) + " " + Shown(pMsg->reason);
        // The source of the answer, not the configured host, is what RouteOf compares with. A
        // later failure leaves it and the flag as they are, so calls from the last known registrar
        // still find their account.
        state.registrar = pMsg->src;
        state.bRegistrarKnown = true;
    } else if (pMsg->scode >= 300) {
        state.strState = "failed";
        state.strReason = std::to_string(pMsg->scode) + " " + Shown(pMsg->reason);
        if (pMsg->scode == 401 || pMsg->scode == 403 || pMsg->scode == 407)
            state.strReason += ": the registrar refused the user or password";
    } else {
        return;  // 1xx
    }
    if (state.strState == "failed") ++state.nFailures;
    // A renewal with the same outcome is not logged and keeps nSince, but the failure count may
    // have moved, so the snapshot is still renewed.
    if (strWas == state.strState + state.strReason) return impl.Publish();
    state.nSince = UnixSeconds();
    LogLine("vexan-gateway: sip: account " + state.account.strUser + " at " + state.account.strRegistrar + ": " +
            state.strState + " (" + state.strReason + ")");
    impl.Publish();
}

// Every request passes here first: over a limit it is answered 400 and goes no further.
bool CSipFace::CImpl::OnRequest(const sip_msg *pMsg, void *pArg)
{
    CImpl &impl = *static_cast<CImpl *>(pArg);
    std::string strReason;
    const CSipConfig &sip = impl.sip;
    // false hands the request on to the next listener, the sessions' one; true below ends its way
    // here.
    if (SipWithinLimits(*pMsg, sip.nMaxMessageBytes, sip.nMaxHeaders, sip.nMaxBodyBytes, strReason)) return false;
    ++impl.nMalformed;
    LogLine("vexan-gateway: sip: " + Shown(pMsg->met) + " from " + AddressText(pMsg->src) + ": 400 (" + strReason +
            ")");
    // SIP has no response to an ACK, so one over a limit is only counted and logged.
    if (pl_strcmp(&pMsg->met, "ACK") != 0) sip_reply(impl.pSip, pMsg, 400, strReason.c_str());
    return true;
}

void CSipFace::CImpl::OnConnect(const sip_msg *pMsg, void *pArg)
{
    static_cast<CImpl *>(pArg)->Invite(*pMsg);
}

// The one way out for an INVITE that makes no page: it counts, logs, answers and publishes. strWhy
// stays in the log, and the caller gets just the standard phrase of the status.
void CSipFace::CImpl::Refuse(const sip_msg &msg, uint16_t nStatus, const std::string &strWhy)
{
    ++nRefused;
    LogLine("vexan-gateway: sip: INVITE from " + AddressText(msg.src) + " for " + Shown(msg.uri.user) + ": " +
            std::to_string(nStatus) + " (" + strWhy + ")");
    // The null says that no handle to the server transaction is wanted.
    sip_treply(nullptr, pSip, &msg, nStatus, ReasonOf(nStatus));
    Publish();
}

// An account's user called from its registrar, else an extension called from an allowed address.
const CSipRoute *CSipFace::CImpl::RouteOf(const sip_msg &msg, std::string &strVia, uint16_t &nRefusal,
                                          std::string &strWhy)
{
    const std::string strUser = Text(msg.uri.user);
    // User and source must both match. A registrar that calls a user of no account of its own
    // falls through to the allow list like any other peer, and gets 403 if it is not there.
    for (const CAccountState &state : accounts)
        if (state.bRegistrarKnown && SameHost(state.registrar, msg.src) && state.account.strUser == strUser) {
            strVia = "account " + strUser;
            return &state.account;
        }
    if (!SipAllowed(sip.allow, AddressText(msg.src))) {
        nRefusal = 403;
        strWhy = "not a registrar of an account, nor in [sip] allow";
        return nullptr;
    }
    for (const CSipExtension &extension : sip.extensions)
        if (extension.strUser == strUser) {
            strVia = "extension " + strUser;
            // Points into the configuration, as the account above points into the list; both last
            // as long as the face, so a page can refer to its route.
            return &extension;
        }
    nRefusal = 404;
    strWhy = "no [[sip.extension]] has this user";
    return nullptr;
}

// Looks the devices up at the time of the call. An empty result, for a device or a group, is
// answered 480 by Invite.
std::vector<CDevice *> CSipFace::CImpl::DevicesOf(const CSipTarget &target) const
{
    if (target.bGroup) return registry.FindGroup(target.strName);
    CDevice *pDevice = registry.FindDevice(target.strName);
    return pDevice != nullptr ? std::vector<CDevice *>{pDevice} : std::vector<CDevice *>{};
}

// The checks run from general to particular, and each refusal ends the call before a page exists:
// stopping 503, no route 403 or 404, too many pages 486, no device 480. After that Accept has the
// last word and supplies its own status and reason.
void CSipFace::CImpl::Invite(const sip_msg &msg)
{
    // Frees pages that ended before and whose posted clean-up has not run yet; this handler
    // belongs to a new call, not to one of them.
    ended.clear();
    if (actions.ShuttingDown()) return Refuse(msg, 503, "the gateway is stopping");
    std::string strVia, strWhy;
    uint16_t nRefusal = 0;
    const CSipRoute *pRoute = RouteOf(msg, strVia, nRefusal, strWhy);
    if (pRoute == nullptr) return Refuse(msg, nRefusal, strWhy);
    // With max_calls at 8, the ninth page is refused while eight are in the list.
    if (pages.size() >= sip.nMaxCalls) return Refuse(msg, 486, "max_calls pages are in progress");
    std::vector<CDevice *> devices = DevicesOf(pRoute->target);
    if (devices.empty()) return Refuse(msg, 480, "target " + pRoute->target.ToText() + " has no device now");
    CPageSettings settings;
    settings.maxPage = std::chrono::seconds(sip.nMaxPageS);
    settings.idle = std::chrono::seconds(sip.nPageIdleS);
    // queue_wait_s counts only with busy = "queue"; otherwise the wait is 0, whatever the file
    // says.
    settings.queueWait = std::chrono::seconds(sip.eBusy == SipBusy::Queue ? sip.nQueueWaitS : 0);
    settings.localAddress = listen;
    auto pPage = std::make_unique<CSipPage>(*this, actions, loop, *pRoute, std::move(devices), settings,
                                            AddressText(msg.src) + " via " + strVia);
    uint16_t nStatus = 0;
    // A page that is not accepted was never put in the list, so it is freed on return without
    // PageEnded having to find it.
    if (!pPage->Accept(pSessions, msg, nStatus, strWhy)) return Refuse(msg, nStatus, strWhy);
    ++nPages;
    pages.push_back(std::move(pPage));
    Publish();
}

// Called by the page itself, so it must not be destroyed here: ownership moves from pages to
// ended, which keeps the object alive until its own calls have returned. During Close the list has
// been swapped out already, and the search finds nothing to move.
void CSipFace::CImpl::PageEnded(CSipPage *pPage)
{
    for (auto it = pages.begin(); it != pages.end(); ++it)
        if (it->get() == pPage) {
            ended.push_back(std::move(*it));
            pages.erase(it);
            break;
        }
    // Freed once libre is out of the handler that ended it.
    loop.Post([this] { ended.clear(); });
    Publish();
}

// Rebuilds the whole snapshot from the loop's own data. The lock is taken just for the final move,
// so a reader never waits for the building and never sees half of it.
void CSipFace::CImpl::Publish()
{
    nlohmann::json accountList = nlohmann::json::array();
    for (const CAccountState &state : accounts)
        accountList.push_back({{"user", state.account.strUser},
                               {"registrar", state.account.strRegistrar},
                               {"transport", state.account.strTransport},
                               {"target", state.account.target.ToText()},
                               {"state", state.strState},
                               {"reason", state.strReason},
                               {"failures", state.nFailures},
                               {"since", state.nSince}});
    nlohmann::json pageList = nlohmann::json::array();
    for (const std::unique_ptr<CSipPage> &pPage : pages) pageList.push_back(pPage->ToJson());
    nlohmann::json next = {{"enabled", true},        {"listen", sip.strListen}, {"accounts", accountList},
                           {"pages", pageList},      {"pages_total", nPages},   {"refused", nRefused},
                           {"malformed", nMalformed}};
    std::lock_guard<std::mutex> lock(mutex);
    status = std::move(next);
}

}  // namespace vsagw
