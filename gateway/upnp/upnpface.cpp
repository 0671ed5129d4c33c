/*
 * Runs GUPnP on a GLib main loop in a thread of its own and keeps one renderer for each device and
 * group in the running configuration. Start, Stop and Reconfigure post their work to that loop, so
 * contexts, renderers and subscriptions are handled by its thread and need no lock. Setup builds
 * the client list and ACL, the files, the contexts and then the renderers; Teardown starts with
 * the renderers, whose byebyes still need the contexts. A request passes OnHeaders before its body
 * is read, and OnFinished afterwards records what became of a subscription, which is what
 * OnHeaders counts.
 */
#include "upnpface.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <glib/gstdio.h>
#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>
#include <map>
#include <thread>

#include "log.h"
#include "renderer.h"
#include "upnpargs.h"
#include "upnpconfig.h"
#include "upnpfiles.h"

// GUPnP asks this object whether a client may fetch a description, control
// or subscribe; it answers from [upnp] clients.
G_BEGIN_DECLS
#define VSA_TYPE_UPNP_ACL (vsa_upnp_acl_get_type())
G_DECLARE_FINAL_TYPE(VsaUpnpAcl, vsa_upnp_acl, VSA, UPNP_ACL, GObject)
G_END_DECLS

struct _VsaUpnpAcl {
    // Has to be the first member: GObject casts between the instance and its parent by address.
    GObject parent;
    // Borrowed from CImpl::clients. It points at the vector, not at its contents, so prefixes that
    // AddContext adds later count as well.
    const std::vector<vsagw::CClientPrefix> *pClients;
};

static gboolean vsa_upnp_acl_is_allowed(GUPnPAcl *pAcl, GUPnPDevice *, GUPnPService *, const char *szPath,
                                        const char *szAddress, const char *)
{
    const VsaUpnpAcl *pSelf = VSA_UPNP_ACL(pAcl);
    const std::string strAddress = szAddress == nullptr ? std::string() : szAddress;
    if (vsagw::ClientAllowed(strAddress, *pSelf->pClients)) return TRUE;
    vsagw::LogLine("upnp: refused " + strAddress +
                   " (not among [upnp] clients): " + (szPath == nullptr ? std::string() : szPath));
    return FALSE;
}

// The answer is known at once, but GIO expects it through a task. The reference dropped here is
// ours; the task stays alive until its callback has run.
static void vsa_upnp_acl_is_allowed_async(GUPnPAcl *pAcl, GUPnPDevice *pDevice, GUPnPService *pService,
                                          const char *szPath, const char *szAddress, const char *szAgent,
                                          GCancellable *pCancellable, GAsyncReadyCallback callback, gpointer pData)
{
    GTask *pTask = g_task_new(pAcl, pCancellable, callback, pData);
    g_task_return_boolean(pTask, vsa_upnp_acl_is_allowed(pAcl, pDevice, pService, szPath, szAddress, szAgent));
    g_object_unref(pTask);
}

// Hands back the boolean stored in the task, or FALSE with an error when the request was
// cancelled.
static gboolean vsa_upnp_acl_is_allowed_finish(GUPnPAcl *, GAsyncResult *pResult, GError **ppError)
{
    return g_task_propagate_boolean(G_TASK(pResult), ppError);
}

// Tells GUPnP that it may call is_allowed directly, as the check compares addresses in memory and
// waits for nothing.
static gboolean vsa_upnp_acl_can_sync(GUPnPAcl *)
{
    return TRUE;
}

static void vsa_upnp_acl_iface_init(GUPnPAclInterface *pIface)
{
    pIface->is_allowed = vsa_upnp_acl_is_allowed;
    pIface->is_allowed_async = vsa_upnp_acl_is_allowed_async;
    pIface->is_allowed_finish = vsa_upnp_acl_is_allowed_finish;
    pIface->can_sync = vsa_upnp_acl_can_sync;
}

// Generates vsa_upnp_acl_get_type and refers to the class_init and init functions below by name,
// so those names must follow the prefix given here.
G_DEFINE_TYPE_WITH_CODE(VsaUpnpAcl, vsa_upnp_acl, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(GUPNP_TYPE_ACL, vsa_upnp_acl_iface_init))

static void vsa_upnp_acl_class_init(VsaUpnpAclClass *) {}
static void vsa_upnp_acl_init(VsaUpnpAcl *pSelf)
{
    // Setup points it at the client list before a context gets the ACL; is_allowed relies on that.
    pSelf->pClients = nullptr;
}

namespace vsagw {

namespace {

// Time for the byebyes of a stop to leave before the loop ends.
constexpr gint64 kFarewellUs = 500 * 1000;

// GUPnP warns of each argument an action lacks, and the action already answers
// 402 for it: one line per request of anyone's making is not kept.
void OnGupnpWarning(const gchar *szDomain, GLogLevelFlags eLevel, const gchar *szMessage, gpointer pData)
{
    if (szMessage != nullptr && g_str_has_prefix(szMessage, "Failed to retrieve ")) return;
    g_log_default_handler(szDomain, eLevel, szMessage, pData);
}

// Devices come first in configuration order, then groups in the order devices first name them.
// Device a in groups x and y and device b in y and z give a, b, x, y, z. A configured group that
// no device names gets no renderer, and one without a CGroupConfig entry has an empty display
// name.
std::vector<CRendererId> WantedRenderers(const CGatewayConfig &config)
{
    std::vector<CRendererId> ids;
    std::vector<std::string> groups;
    for (const CDeviceConfig &device : config.devices) {
        ids.push_back({device.strName, false, device.strDisplayName});
        for (const std::string &strGroup : device.groups)
            if (std::find(groups.begin(), groups.end(), strGroup) == groups.end()) groups.push_back(strGroup);
    }
    for (const std::string &strGroup : groups) {
        std::string strDisplay;
        for (const CGroupConfig &group : config.groups)
            if (group.strName == strGroup) strDisplay = group.strDisplayName;
        ids.push_back({strGroup, true, strDisplay});
    }
    return ids;
}

// "Second-1800" as a TIMEOUT header gives it; 0 when unreadable.
gint64 TimeoutSeconds(const char *szTimeout)
{
    // The prefix is 7 characters long and matched in any case. "Second-300" gives 300;
    // "Second-infinite" has no digits and gives 0, which OnFinished replaces by its own default.
    if (szTimeout == nullptr || g_ascii_strncasecmp(szTimeout, "Second-", 7) != 0) return 0;
    return g_ascii_strtoll(szTimeout + 7, nullptr, 10);
}

}  // namespace

struct CUpnpFace::CImpl {
    // upnp has to be declared before env, since members are initialised in declaration order and
    // env takes strGatewayId from it. Start fills in env's loop and queue later, WriteFiles its
    // folder.
    CImpl(CRunningConfig &running, CDeviceRegistry &registry, CActions &actions, std::string strVersion) :
        upnp(UpnpOf(*running.Get())),
        env{running, registry, actions, nullptr, nullptr, std::string(), std::move(strVersion), upnp.strGatewayId}
    {}

    bool Setup(std::string &strError);
    bool AddContext(const std::string &strInterface, std::string &strError);
    bool WriteFiles(std::string &strError);
    void Apply();
    void Teardown();
    bool AddRenderer(const CRendererId &id, std::string &strError);

    static void OnStarted(SoupServer *, SoupServerMessage *pMessage, gpointer pSelf);
    static void OnHeaders(SoupServerMessage *pMessage, gpointer pSelf);
    static void OnFinished(SoupServer *, SoupServerMessage *pMessage, gpointer pSelf);
    static void OnRead(SoupServer *, SoupServerMessage *pMessage, gpointer);

    // A copy from construction time: a reload does not reach it, in line with the settings that
    // wait for a restart.
    const CUpnpConfig upnp;
    CRendererEnv env;
    // The context that sources attach to; pMainLoop is the loop run on it. Start makes both, and
    // Stop releases them once the thread is joined.
    GMainContext *pLoop = nullptr;
    GMainLoop *pMainLoop = nullptr;
    std::thread thread;
    // A plain flag used by the callers of Start, Stop and Reconfigure, not by the loop thread, so
    // those calls must not overlap.
    bool bStarted = false;
    VsaUpnpAcl *pAcl = nullptr;
    std::vector<CClientPrefix> clients;
    std::vector<GUPnPContext *> contexts;
    std::vector<std::shared_ptr<CRenderer>> renderers;
    // Event subscriptions by event path: SID and when it lapses (monotonic µs).
    std::map<std::string, std::map<std::string, gint64>> subscriptions;
};

bool CUpnpFace::CImpl::WriteFiles(std::string &strError)
{
    GError *pError = nullptr;
    char *szDir = g_dir_make_tmp("vexan-upnp-XXXXXX", &pError);
    if (szDir == nullptr) {
        strError = std::string("upnp: no folder for the descriptions: ") + pError->message;
        g_error_free(pError);
        return false;
    }
    // Stored as soon as the folder exists, so that Teardown removes it even if writing a file
    // fails below.
    env.strFilesDir = szDir;
    g_free(szDir);
    for (const CUpnpFile *pFile = UpnpFiles(); pFile->szName != nullptr; ++pFile) {
        std::ofstream file(env.strFilesDir + "/" + pFile->szName, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char *>(pFile->pData), static_cast<std::streamsize>(pFile->nSize));
        file.close();
        // Tested after close, which flushes: a failed open, a short write and a full disk all show
        // up here.
        if (!file) return strError = "upnp: cannot write " + env.strFilesDir + "/" + pFile->szName, false;
    }
    return true;
}

bool CUpnpFace::CImpl::AddContext(const std::string &strInterface, std::string &strError)
{
    GError *pError = nullptr;
    GInetAddress *pAddress = g_inet_address_new_from_string(strInterface.c_str());
    GUPnPContext *pContext =
        pAddress != nullptr
            ? gupnp_context_new_for_address(pAddress, static_cast<guint16>(upnp.nPort), GSSDP_UDA_VERSION_1_0, &pError)
            : gupnp_context_new_full(strInterface.c_str(), nullptr, static_cast<guint16>(upnp.nPort),
                                     GSSDP_UDA_VERSION_1_0, &pError);
    if (pAddress != nullptr) g_object_unref(pAddress);
    if (pContext == nullptr) {
        strError = "upnp: cannot serve on " + strInterface + ": " + (pError != nullptr ? pError->message : "");
        if (pError != nullptr) g_error_free(pError);
        return false;
    }
    gupnp_context_set_acl(pContext, GUPNP_ACL(pAcl));
    // Events go straight to the subscriber on the interface's network, never through a proxy the
    // environment names (and no resolver thread asks libproxy for one).
    soup_session_set_proxy_resolver(gupnp_context_get_session(pContext), nullptr);
    SoupServer *pServer = gupnp_context_get_server(pContext);
    g_signal_connect(pServer, "request-started", G_CALLBACK(OnStarted), this);
    g_signal_connect(pServer, "request-finished", G_CALLBACK(OnFinished), this);
    g_signal_connect(pServer, "request-read", G_CALLBACK(OnRead), nullptr);
    // From here on Teardown releases the context.
    contexts.push_back(pContext);
    if (upnp.clients.empty()) {
        GInetAddressMask *pMask = gssdp_client_get_address_mask(GSSDP_CLIENT(pContext));
        CClientPrefix prefix;
        if (pMask != nullptr) {
            char *szMask = g_inet_address_mask_to_string(pMask);
            if (ParseClientPrefix(szMask, prefix)) clients.push_back(prefix);
            g_free(szMask);
            g_object_unref(pMask);
        }
    }
    LogLine("upnp: serving on " + strInterface + " (" + gssdp_client_get_host_ip(GSSDP_CLIENT(pContext)) + ":" +
            std::to_string(gupnp_context_get_port(pContext)) + ")");
    return true;
}

// Runs on the loop thread. A failure returns at once with a reason and leaves what was already
// made to Teardown, which Start's posted function calls.
bool CUpnpFace::CImpl::Setup(std::string &strError)
{
    for (const std::string &strClient : upnp.clients) {
        CClientPrefix prefix;
        // The settings row has checked these texts with the same parser.
        if (ParseClientPrefix(strClient, prefix)) clients.push_back(prefix);
    }
    pAcl = VSA_UPNP_ACL(g_object_new(VSA_TYPE_UPNP_ACL, nullptr));
    pAcl->pClients = &clients;
    if (!WriteFiles(strError)) return false;
    for (const std::string &strInterface : upnp.interfaces)
        if (!AddContext(strInterface, strError)) return false;
    for (const CRendererId &id : WantedRenderers(*env.running.Get()))
        if (!AddRenderer(id, strError)) return false;
    return true;
}

// The renderer joins the list only when its description is written and it has a site on every
// context; before that, a failure drops it on return. Listen comes last, once there is something
// to serve.
bool CUpnpFace::CImpl::AddRenderer(const CRendererId &id, std::string &strError)
{
    auto pRenderer = std::make_shared<CRenderer>(env, id);
    if (!pRenderer->WriteDescription(strError)) return false;
    for (GUPnPContext *pContext : contexts)
        if (!pRenderer->AddSite(pContext, upnp.nMaxAgeS, strError)) return false;
    pRenderer->Listen();
    LogLine("upnp: renderer " + id.strName + (id.bGroup ? " (group) " : " ") + pRenderer->Udn());
    renderers.push_back(std::move(pRenderer));
    return true;
}

// Brings the renderers in line with the configuration running now. Those whose id is unchanged are
// kept, so their control points notice nothing. One that cannot be added is logged and, not being
// in the list, is tried again at the next reload.
void CUpnpFace::CImpl::Apply()
{
    const std::vector<CRendererId> wanted = WantedRenderers(*env.running.Get());
    // Those gone or renamed say byebye; a renamed one comes back under its new name.
    renderers.erase(std::remove_if(renderers.begin(), renderers.end(),
                                   [&wanted](const std::shared_ptr<CRenderer> &pRenderer) {
                                       const bool bGone =
                                           std::find(wanted.begin(), wanted.end(), pRenderer->Id()) == wanted.end();
                                       if (bGone) LogLine("upnp: renderer " + pRenderer->Id().strName + " removed");
                                       return bGone;
                                   }),
                    renderers.end());
    for (const std::shared_ptr<CRenderer> &pRenderer : renderers) pRenderer->Listen();  // a group's members may change
    for (const CRendererId &id : wanted) {
        const bool bHave =
            std::any_of(renderers.begin(), renderers.end(),
                        [&id](const std::shared_ptr<CRenderer> &pRenderer) { return pRenderer->Id() == id; });
        std::string strError;
        if (!bHave && !AddRenderer(id, strError)) LogLine(strError);
    }
}

// Copes with a Setup that stopped halfway. A failed Start runs it twice, after Setup and again
// through Stop, which is why the vectors are emptied and pAcl is nulled.
void CUpnpFace::CImpl::Teardown()
{
    renderers.clear();  // byebye from each
    const gint64 nUntil = g_get_monotonic_time() + kFarewellUs;
    // This runs inside a function the loop itself called, so the loop cannot turn meanwhile; the
    // context is driven by hand for half a second, sleeping 5 ms when nothing is ready.
    while (g_get_monotonic_time() < nUntil)
        if (!g_main_context_iteration(pLoop, FALSE)) g_usleep(5000);
    for (GUPnPContext *pContext : contexts) g_object_unref(pContext);
    contexts.clear();
    if (pAcl != nullptr) g_object_unref(pAcl);
    pAcl = nullptr;
    if (!env.strFilesDir.empty()) {
        // g_rmdir removes only an empty folder, so the files go first.
        for (const CUpnpFile *pFile = UpnpFiles(); pFile->szName != nullptr; ++pFile)
            g_remove((env.strFilesDir + "/" + pFile->szName).c_str());
        g_rmdir(env.strFilesDir.c_str());
    }
}

void CUpnpFace::CImpl::OnStarted(SoupServer *, SoupServerMessage *pMessage, gpointer pSelf)
{
    // The headers have not been read at this point, so the check is hung on the message's own
    // signal for when they have.
    g_signal_connect(pMessage, "got-headers", G_CALLBACK(OnHeaders), pSelf);
}

// Before a body is read, on every path (libsoup's early handlers go to paths
// no other handler has, GUPnP's ACL to control and events only): the client
// against clients, the body's size against max_body_kb, a new subscription
// against max_subscribers. A status set here answers at once, the body unread.
void CUpnpFace::CImpl::OnHeaders(SoupServerMessage *pMessage, gpointer pSelf)
{
    CImpl &self = *static_cast<CImpl *>(pSelf);
    const char *szPath = g_uri_get_path(soup_server_message_get_uri(pMessage));
    // Every path, hosted files too: GUPnP asks its ACL for control and events only.
    const char *szClient = soup_server_message_get_remote_host(pMessage);
    if (!ClientAllowed(szClient == nullptr ? "" : szClient, self.clients)) {
        LogLine(std::string("upnp: refused ") + (szClient == nullptr ? "?" : szClient) +
                " (not among [upnp] clients): " + (szPath == nullptr ? "" : szPath));
        soup_server_message_set_status(pMessage, SOUP_STATUS_FORBIDDEN, nullptr);
        return;
    }
    SoupMessageHeaders *pHeaders = soup_server_message_get_request_headers(pMessage);
    // 64 gives 65536 bytes; a body of exactly that size still passes.
    const goffset nMax = static_cast<goffset>(self.upnp.nMaxBodyKb) * 1024;
    const SoupEncoding eEncoding = soup_message_headers_get_encoding(pHeaders);
    // Without a declared length the size cannot be judged before reading, so such a request is
    // answered 411.
    if (eEncoding == SOUP_ENCODING_CHUNKED || eEncoding == SOUP_ENCODING_EOF) {
        soup_server_message_set_status(pMessage, SOUP_STATUS_LENGTH_REQUIRED, nullptr);
        return;
    }
    if (eEncoding == SOUP_ENCODING_CONTENT_LENGTH && soup_message_headers_get_content_length(pHeaders) > nMax) {
        LogLine(std::string("upnp: refused a body over max_body_kb from ") +
                soup_server_message_get_remote_host(pMessage));
        soup_server_message_set_status(pMessage, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, nullptr);
        return;
    }
    const std::string strMethod = soup_server_message_get_method(pMessage);
    // A SUBSCRIBE that carries a SID renews a subscription already counted, so the limit applies
    // to new ones alone.
    if (strMethod != "SUBSCRIBE" || soup_message_headers_get_one(pHeaders, "SID") != nullptr) return;
    std::map<std::string, gint64> &sids = self.subscriptions[szPath == nullptr ? "" : szPath];
    const gint64 nNow = g_get_monotonic_time();
    // A subscriber that vanishes sends no UNSUBSCRIBE; its lapsed entry is cleared here so that it
    // does not use up a place.
    for (auto it = sids.begin(); it != sids.end();) it = it->second <= nNow ? sids.erase(it) : std::next(it);
    if (sids.size() < self.upnp.nMaxSubscribers) return;
    LogLine(std::string("upnp: refused a subscription over max_subscribers from ") +
            soup_server_message_get_remote_host(pMessage));
    soup_server_message_set_status(pMessage, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
}

// libsoup closes a connection the request asked to close without saying so in
// the answer; clients that keep connections (Node's) would send their next
// request into the closed one.
void CUpnpFace::CImpl::OnRead(SoupServer *, SoupServerMessage *pMessage, gpointer)
{
    if (soup_message_headers_header_contains(soup_server_message_get_request_headers(pMessage), "Connection", "close"))
        soup_message_headers_replace(soup_server_message_get_response_headers(pMessage), "Connection", "close");
}

// Keeps the count that OnHeaders tests. It changes on a 200 answer alone, so refused or failed
// requests leave no entry.
void CUpnpFace::CImpl::OnFinished(SoupServer *, SoupServerMessage *pMessage, gpointer pSelf)
{
    CImpl &self = *static_cast<CImpl *>(pSelf);
    const std::string strMethod = soup_server_message_get_method(pMessage);
    if (strMethod != "SUBSCRIBE" && strMethod != "UNSUBSCRIBE") return;
    if (soup_server_message_get_status(pMessage) != SOUP_STATUS_OK) return;
    const char *szPath = g_uri_get_path(soup_server_message_get_uri(pMessage));
    std::map<std::string, gint64> &sids = self.subscriptions[szPath == nullptr ? "" : szPath];
    SoupMessageHeaders *pRequest = soup_server_message_get_request_headers(pMessage);
    SoupMessageHeaders *pResponse = soup_server_message_get_response_headers(pMessage);
    if (strMethod == "UNSUBSCRIBE") {
        const char *szSid = soup_message_headers_get_one(pRequest, "SID");
        if (szSid != nullptr) sids.erase(szSid);
        return;
    }
    // The service assigns the SID, so a new one is found in the answer, whereas UNSUBSCRIBE names
    // it in the request. A renewal answered with the same SID moves its time on.
    const char *szSid = soup_message_headers_get_one(pResponse, "SID");
    const gint64 nSeconds = TimeoutSeconds(soup_message_headers_get_one(pResponse, "TIMEOUT"));
    // "Second-300" lapses 300,000,000 µs from now; a missing or unreadable TIMEOUT counts as 1800
    // seconds.
    if (szSid != nullptr) sids[szSid] = g_get_monotonic_time() + (nSeconds > 0 ? nSeconds : 1800) * G_USEC_PER_SEC;
}

CUpnpFace::CUpnpFace(CRunningConfig &running, CDeviceRegistry &registry, CActions &actions, std::string strVersion) :
    m_pImpl(std::make_unique<CImpl>(running, registry, actions, std::move(strVersion)))
{}

// The thread and the posted functions refer to *m_pImpl, so the thread must have ended before it
// is destroyed.
CUpnpFace::~CUpnpFace()
{
    Stop();
}

// Blocks until Setup has finished on the loop thread, so the caller learns of a port or interface
// that cannot be had.
bool CUpnpFace::Start(std::string &strError)
{
    CImpl &impl = *m_pImpl;
    g_log_set_handler("gupnp-service-proxy", G_LOG_LEVEL_WARNING, OnGupnpWarning, nullptr);
    impl.pLoop = g_main_context_new();
    impl.env.pLoop = impl.pLoop;
    impl.pMainLoop = g_main_loop_new(impl.pLoop, FALSE);
    impl.env.pQueue = std::make_shared<CLoopQueue>(impl.pLoop);
    impl.thread = std::thread([&impl] {
        // Has to be called on this thread, because it silences the errors of the calling thread.
        QuietXmlErrors();
        // Makes asynchronous work begun on this thread report to this context instead of GLib's
        // global default one, which this thread does not run.
        g_main_context_push_thread_default(impl.pLoop);
        g_main_loop_run(impl.pMainLoop);
        g_main_context_pop_thread_default(impl.pLoop);
    });
    impl.bStarted = true;
    std::promise<std::string> setUp;
    impl.env.pQueue->Post([&impl, &setUp] {
        std::string strReason;
        if (!impl.Setup(strReason)) impl.Teardown();
        setUp.set_value(strReason);
    });
    // An empty reason means success, so every failing path in Setup has to set one. The wait also
    // keeps setUp alive for the posted function.
    strError = setUp.get_future().get();
    if (strError.empty()) return true;
    // Setup's leftovers are already cleared; this ends the thread and releases the loop.
    Stop();
    return false;
}

// Clearing bStarted first makes a second call, such as the destructor's, return at once. Teardown
// has to run on the loop thread, so it is posted and waited for; the loop and context are released
// after the join because the thread uses both to its end.
void CUpnpFace::Stop()
{
    CImpl &impl = *m_pImpl;
    if (!impl.bStarted) return;
    impl.bStarted = false;
    std::promise<void> done;
    impl.env.pQueue->Post([&impl, &done] {
        impl.Teardown();
        g_main_loop_quit(impl.pMainLoop);
        done.set_value();
    });
    done.get_future().wait();
    impl.thread.join();
    impl.env.pQueue->Close();  // outcomes that come later are dropped
    g_main_loop_unref(impl.pMainLoop);
    g_main_context_unref(impl.pLoop);
}

// Returns without waiting. Apply reads the running configuration when its turn comes, so the new
// one must be in place before this call.
void CUpnpFace::Reconfigure()
{
    CImpl &impl = *m_pImpl;
    if (!impl.bStarted) return;
    impl.env.pQueue->Post([&impl] { impl.Apply(); });
}

}  // namespace vsagw
