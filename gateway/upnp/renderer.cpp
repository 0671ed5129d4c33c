/*
 * Presents a camera's speaker, or a group's, as a UPnP media renderer through GUPnP.
 * WriteDescription must come first, as AddSite makes a root device from that file for each network
 * context and connects the actions. Play starts a fetch and leaves its action open in m_waiting;
 * the outcome comes back through the loop queue to OnPlayOutcome, which answers it. From then on
 * the job's state drives the transport state, and changes go to subscribers as LastChange.
 * m_nGeneration tells a current outcome from one that a Stop or a new URI has overtaken.
 */
#include "renderer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "log.h"
#include "upnpargs.h"
#include "upnpconfig.h"

namespace vsagw {

namespace {

// Used to look the services up in AddSite and to pick the table in OnAction. They must match the
// types WriteDescription writes, or AddSite finds a service missing and fails.
const char *const kAvtType = "urn:schemas-upnp-org:service:AVTransport:1";
const char *const kRcsType = "urn:schemas-upnp-org:service:RenderingControl:1";
const char *const kCmType = "urn:schemas-upnp-org:service:ConnectionManager:1";
// How often a renderer looks at the job it started while it plays.
constexpr guint kFollowMs = 100;

// What the decoder (FFmpeg) takes, as ConnectionManager's sinks.
static const char *const kSinkTypes[] = {
    "audio/mpeg",
    "audio/mp3",
    "audio/wav",
    "audio/x-wav",
    "audio/wave",
    "audio/L16;rate=8000;channels=1",
    "audio/L16;rate=16000;channels=1",
    "audio/L16;rate=44100;channels=2",
    "audio/L16;rate=48000;channels=2",
    "audio/flac",
    "audio/x-flac",
    "audio/ogg",
    "application/ogg",
    "audio/opus",
    "audio/mp4",
    "audio/x-m4a",
    "audio/aac",
    "audio/aacp",
    "audio/webm",
    "audio/basic",
};

// Joins the types with commas, as ConnectionManager wants its list:
// "http-get:*:audio/mpeg:*,http-get:*:audio/mp3:*" and so on. The stars leave the network and the
// additional info open.
std::string SinkProtocolInfo()
{
    std::string strInfo;
    for (const char *szType : kSinkTypes) {
        if (!strInfo.empty()) strInfo += ',';
        strInfo += std::string("http-get:*:") + szType + ":*";
    }
    return strInfo;
}

// An argument's text; null when the body did not carry it.
struct CArg {
    // The GValue comes from GLib's slice allocator and belongs to the caller, so the destructor
    // unsets and frees it. A copy would free it twice, hence no copying.
    CArg(GUPnPServiceAction *pAction, const char *szName)
    {
        pValue = gupnp_service_action_get_gvalue(pAction, szName, G_TYPE_STRING);
    }
    ~CArg()
    {
        if (pValue == nullptr) return;
        g_value_unset(pValue);
        g_slice_free(GValue, pValue);
    }
    CArg(const CArg &) = delete;
    CArg &operator=(const CArg &) = delete;
    // The text lives inside the GValue: it must not be used after this object is gone.
    const char *Text() const { return pValue == nullptr ? nullptr : g_value_get_string(pValue); }
    GValue *pValue;
};

void SetText(GUPnPServiceAction *pAction, const char *szName, const std::string &strValue)
{
    gupnp_service_action_set(pAction, szName, G_TYPE_STRING, strValue.c_str(), nullptr);
}

// The remote host of the HTTP request behind an action, or an empty string when it is not known.
// PlayableUri judges a URI with regard to this host.
std::string ClientOf(GUPnPServiceAction *pAction)
{
    SoupServerMessage *pMessage = gupnp_service_action_get_message(pAction);
    const char *szHost = pMessage == nullptr ? nullptr : soup_server_message_get_remote_host(pMessage);
    return szHost == nullptr ? std::string() : szHost;
}

// GSSDP sends a root's byebyes one by one from a queue that goes with it: the
// root is let go once they have left.
constexpr guint kByebyeMs = 1000;

// Nothing to do here: ending the timer is what runs the g_object_unref given with it.
gboolean ReleaseNow(gpointer)
{
    return G_SOURCE_REMOVE;
}

// Takes over the caller's reference to the root. The timer drops it through its destroy notify,
// which runs after the one tick and also if the source is destroyed sooner. The local reference to
// the timer can go at once, since the loop holds its own.
void ReleaseLater(GMainContext *pLoop, GUPnPRootDevice *pRoot)
{
    GSource *pTimer = g_timeout_source_new(kByebyeMs);
    g_source_set_callback(pTimer, ReleaseNow, pRoot, g_object_unref);
    g_source_attach(pTimer, pLoop);
    g_source_unref(pTimer);
}

}  // namespace

// Each row serves twice: AddSite connects a signal for its name, and OnAction finds the handler by
// it. An action without a row never reaches the renderer.
const CRenderer::CActionRow CRenderer::kAvtActions[] = {
    {"SetAVTransportURI", &CRenderer::SetUri},
    {"SetNextAVTransportURI", &CRenderer::SetNextUri},
    {"Play", &CRenderer::Play},
    {"Stop", &CRenderer::StopAction},
    {"GetMediaInfo", &CRenderer::MediaInfo},
    {"GetTransportInfo", &CRenderer::TransportInfo},
    {"GetPositionInfo", &CRenderer::PositionInfo},
    {"GetDeviceCapabilities", &CRenderer::DeviceCapabilities},
    {"GetTransportSettings", &CRenderer::TransportSettings},
    {"GetCurrentTransportActions", &CRenderer::TransportActions},
};
const CRenderer::CActionRow CRenderer::kRcsActions[] = {
    {"ListPresets", &CRenderer::ListPresets}, {"SelectPreset", &CRenderer::SelectPreset},
    {"GetVolume", &CRenderer::GetVolume},     {"SetVolume", &CRenderer::SetVolume},
    {"GetMute", &CRenderer::GetMute},         {"SetMute", &CRenderer::SetMute},
};
const CRenderer::CActionRow CRenderer::kCmActions[] = {
    {"GetProtocolInfo", &CRenderer::ProtocolInfo},
    {"GetCurrentConnectionIDs", &CRenderer::ConnectionIds},
    {"GetCurrentConnectionInfo", &CRenderer::ConnectionInfo},
};

// The UDN is built from the gateway's id, the kind and the name, so a group and a device that
// share a name are still told apart. It reads m_id because id has been moved from by then; m_id
// must therefore be declared before m_strUdn.
CRenderer::CRenderer(CRendererEnv &env, CRendererId id) :
    m_env(env), m_id(std::move(id)), m_strUdn("uuid:" + NameUuid("vexan-gateway/" + env.strGatewayId +
                                                                 (m_id.bGroup ? "/group/" : "/device/") + m_id.strName))
{}

// Listeners go first, so that no device calls in while the rest is taken down. Plays still waiting
// are answered with an error here, because their outcomes will find the weak pointer empty and
// answer nobody.
CRenderer::~CRenderer()
{
    StopListening();
    for (GUPnPServiceAction *pAction : m_waiting)
        gupnp_service_action_return_error(pAction, kUpnpActionFailed, "the renderer is going away");
    m_waiting.clear();
    // The timer holds a bare pointer to this renderer and must not fire again.
    if (m_pTick != nullptr) {
        g_source_destroy(m_pTick);
        g_source_unref(m_pTick);
    }
    for (CSite &site : m_sites) {
        gupnp_root_device_set_available(site.pRoot, FALSE);  // ssdp:byebye
        g_object_unref(site.pAvt);
        g_object_unref(site.pRcs);
        g_object_unref(site.pCm);
        // The root's reference passes to the timer and is not dropped here, so the byebyes can
        // still leave.
        ReleaseLater(m_env.pLoop, site.pRoot);
    }
    // Empty when no description was ever begun; then there is no file to remove.
    if (!m_strDescription.empty()) std::remove((m_env.strFilesDir + "/" + m_strDescription).c_str());
}

bool CRenderer::WriteDescription(std::string &strError)
{
    // Cuts off "uuid:", five characters. What is left names the file and the control and event
    // paths.
    const std::string strUuid = m_strUdn.substr(5);
    const std::string strName = m_id.strDisplayName.empty() ? m_id.strName : m_id.strDisplayName;
    std::string strServices;
    // The path of a service's own description carries no uuid, so all renderers share those files;
    // the control and event paths do carry it, which keeps renderers on the same HTTP server
    // apart.
    for (const char *szService : {"AVTransport", "RenderingControl", "ConnectionManager"}) {
        const std::string strService = szService;
        strServices += "<service><serviceType>urn:schemas-upnp-org:service:" + strService +
                       ":1</serviceType><serviceId>urn:upnp-org:serviceId:" + strService + "</serviceId><SCPDURL>/" +
                       strService + ".xml</SCPDURL><controlURL>/" + strUuid + "/" + strService +
                       "/control</controlURL><eventSubURL>/" + strUuid + "/" + strService +
                       "/event</eventSubURL></service>";
    }
    // The display name and the version are free text and are escaped; a name like "Yard & Gate"
    // would otherwise break the XML.
    const std::string strXml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
        "<friendlyName>" +
        XmlEscape(strName) +
        "</friendlyName><manufacturer>VexanSendAudio</manufacturer>"
        "<modelDescription>" +
        std::string(m_id.bGroup ? "The speakers of a camera group" : "A network camera's speaker") +
        " through vexan-gateway</modelDescription><modelName>vexan-gateway</modelName><modelNumber>" +
        XmlEscape(m_env.strVersion) + "</modelNumber><UDN>" + m_strUdn +
        "</UDN><dlna:X_DLNADOC>DMR-1.50</dlna:X_DLNADOC>"
        "<iconList><icon><mimetype>image/png</mimetype><width>48</width><height>48</height><depth>24</depth>"
        "<url>/icon.png</url></icon></iconList><serviceList>" +
        strServices + "</serviceList></device></root>\n";
    // Set before the file is opened, so the destructor also removes one that was only partly
    // written.
    m_strDescription = strUuid + ".xml";
    std::ofstream file(m_env.strFilesDir + "/" + m_strDescription, std::ios::binary | std::ios::trunc);
    file << strXml;
    // Closing flushes the stream. The test after it therefore catches a full disk as well as a
    // file that could not be opened.
    file.close();
    if (!file) return strError = "cannot write the description of renderer " + m_id.strName, false;
    return true;
}

// Puts the renderer on one more network context; false with the reason, and nothing kept, when
// that fails. The site holds four references, to the root and its three services, which the
// destructor gives back.
bool CRenderer::AddSite(GUPnPContext *pContext, unsigned nMaxAgeS, std::string &strError)
{
    GError *pError = nullptr;
    GUPnPRootDevice *pRoot =
        gupnp_root_device_new(pContext, m_strDescription.c_str(), m_env.strFilesDir.c_str(), &pError);
    if (pRoot == nullptr) {
        strError = "renderer " + m_id.strName + ": " + (pError != nullptr ? pError->message : "cannot be made");
        if (pError != nullptr) g_error_free(pError);
        return false;
    }
    CSite site;
    site.pRoot = pRoot;
    GUPnPDeviceInfo *pInfo = GUPNP_DEVICE_INFO(pRoot);
    site.pAvt = GUPNP_SERVICE(gupnp_device_info_get_service(pInfo, kAvtType));
    site.pRcs = GUPNP_SERVICE(gupnp_device_info_get_service(pInfo, kRcsType));
    site.pCm = GUPNP_SERVICE(gupnp_device_info_get_service(pInfo, kCmType));
    if (site.pAvt == nullptr || site.pRcs == nullptr || site.pCm == nullptr) {
        strError = "renderer " + m_id.strName + ": a service is missing from its description";
        // Each service looked up came with a reference of its own, so those that were found are
        // released before the root.
        for (GUPnPService *pService : {site.pAvt, site.pRcs, site.pCm})
            if (pService != nullptr) g_object_unref(pService);
        g_object_unref(pRoot);
        return false;
    }
    // GUPnP hands an action only to a handler connected for its name; any other is answered 401.
    const std::pair<GUPnPService *, std::pair<const CActionRow *, size_t>> services[] = {
        {site.pAvt, {kAvtActions, std::size(kAvtActions)}},
        {site.pRcs, {kRcsActions, std::size(kRcsActions)}},
        {site.pCm, {kCmActions, std::size(kCmActions)}},
    };
    // The signal's detail is the action's name, for example "action-invoked::Play".
    for (const auto &service : services) {
        for (size_t i = 0; i < service.second.second; ++i) {
            const std::string strSignal = std::string("action-invoked::") + service.second.first[i].szName;
            g_signal_connect(service.first, strSignal.c_str(), G_CALLBACK(OnAction), this);
        }
        g_signal_connect(service.first, "query-variable", G_CALLBACK(OnQuery), this);
    }
    gssdp_resource_group_set_max_age(gupnp_root_device_get_ssdp_resource_group(pRoot), nMaxAgeS);
    // In milliseconds between two SSDP messages: the 1000 ms that ReleaseLater waits leave room
    // for about 50 of them.
    gssdp_resource_group_set_message_delay(gupnp_root_device_get_ssdp_resource_group(pRoot), 20);
    // The site is stored and its handlers are connected before the root is announced, because a
    // control point may call as soon as it hears the alive message.
    m_sites.push_back(site);
    gupnp_root_device_set_available(pRoot, TRUE);  // ssdp:alive
    return true;
}

// The service's type picks the table, with ConnectionManager as the default, and the action's name
// picks the row. The handler then owns the answer: it must return success or an error exactly
// once, at once or, as Play does, later.
void CRenderer::OnAction(GUPnPService *pService, GUPnPServiceAction *pAction, gpointer pSelf)
{
    CRenderer &self = *static_cast<CRenderer *>(pSelf);
    const char *szName = gupnp_service_action_get_name(pAction);
    const std::string strType = gupnp_service_info_get_service_type(GUPNP_SERVICE_INFO(pService));
    const CActionRow *pBegin = kCmActions, *pEnd = kCmActions + std::size(kCmActions);
    if (strType == kAvtType) pBegin = kAvtActions, pEnd = kAvtActions + std::size(kAvtActions);
    if (strType == kRcsType) pBegin = kRcsActions, pEnd = kRcsActions + std::size(kRcsActions);
    for (const CActionRow *pRow = pBegin; pRow != pEnd; ++pRow)
        if (szName != nullptr && std::strcmp(pRow->szName, szName) == 0) return (self.*pRow->handler)(pAction);
    self.Fail(pAction, kUpnpInvalidAction);
}

// GUPnP asks for a variable's value here, as when a control point subscribes and needs the first
// event. Both AVTransport and RenderingControl have a LastChange, so the type decides which one is
// meant. A variable not named here gets an empty text.
void CRenderer::OnQuery(GUPnPService *pService, const char *szVariable, GValue *pValue, gpointer pSelf)
{
    const CRenderer &self = *static_cast<CRenderer *>(pSelf);
    const std::string strType = gupnp_service_info_get_service_type(GUPNP_SERVICE_INFO(pService));
    const std::string strVariable = szVariable;
    std::string strValue;
    if (strVariable == "LastChange")
        strValue = strType == kAvtType ? self.AvtLastChange() : self.RcsLastChange();
    else if (strVariable == "SinkProtocolInfo")
        strValue = SinkProtocolInfo();
    else if (strVariable == "CurrentConnectionIDs")
        strValue = "0";
    // The value arrives uninitialised: its type has to be set before the text.
    g_value_init(pValue, G_TYPE_STRING);
    g_value_set_string(pValue, strValue.c_str());
}

// Answers the action with the error, so a handler must return right after it. The log line is
// optional, and the client gets only the standard text for the code.
void CRenderer::Fail(GUPnPServiceAction *pAction, unsigned nCode, const std::string &strLog)
{
    if (!strLog.empty()) Log(strLog);
    gupnp_service_action_return_error(pAction, nCode, UpnpErrorText(nCode));
}

// False means that the action has already been answered. Volume and mute also carry a channel,
// which is looked at only when the instance is good, so the first fault found is the one reported.
bool CRenderer::CheckInstance(GUPnPServiceAction *pAction, bool bChannel)
{
    const CArg instance(pAction, "InstanceID");
    unsigned nCode = ParseInstanceId(instance.Text());
    if (nCode == kUpnpOk && bChannel) {
        const CArg channel(pAction, "Channel");
        nCode = ParseChannel(channel.Text());
    }
    if (nCode == kUpnpOk) return true;
    Fail(pAction, nCode);
    return false;
}

// Looked up on each call and not kept, so the answer follows the registry. A device it does not
// know gives an empty list, which callers must expect.
std::vector<CDevice *> CRenderer::Devices() const
{
    if (m_id.bGroup) return m_env.registry.FindGroup(m_id.strName);
    CDevice *pDevice = m_env.registry.FindDevice(m_id.strName);
    return pDevice == nullptr ? std::vector<CDevice *>() : std::vector<CDevice *>{pDevice};
}

void CRenderer::Log(const std::string &strLine) const
{
    LogLine("upnp: renderer " + m_id.strName + ": " + strLine);
}

// ---- AVTransport ----

// The URI and metadata arguments of a Set...URI action, checked as a play of
// the URI would be; false once the action has been answered with the error.
bool CRenderer::TakeUri(GUPnPServiceAction *pAction, const char *szUriArg, const char *szMetadataArg,
                        std::string &strUri, std::string &strMetadata)
{
    if (!CheckInstance(pAction)) return false;
    const CArg uri(pAction, szUriArg);
    const CArg metadata(pAction, szMetadataArg);
    // A URI that was not sent is an error; metadata that was not sent counts as empty.
    if (uri.Text() == nullptr) {
        Fail(pAction, kUpnpInvalidArgs);
        return false;
    }
    strMetadata = metadata.Text() == nullptr ? std::string() : metadata.Text();
    std::string strTitle, strPrefix, strReason;
    if (!ParseMetadata(strMetadata, strTitle)) {
        Fail(pAction, kUpnpInvalidArgs, "metadata that is not DIDL-Lite");
        return false;
    }
    const std::string strClient = ClientOf(pAction);
    // Reads the allow list from the running config at this moment, so a reload counts from the
    // next request on. The prefix found here is not kept: Play works it out again for the client
    // that asks then.
    const unsigned nCode = PlayableUri(uri.Text(), strClient, m_env.running.Get()->fetchAllow, strPrefix, strReason);
    if (nCode != kUpnpOk) {
        Fail(pAction, nCode, "refused a URI from " + strClient + ": " + strReason);
        return false;
    }
    // Set only once every check has passed. The callers pass locals, so a refused URI leaves the
    // renderer's state as it was.
    strUri = uri.Text();
    return true;
}

void CRenderer::SetUri(GUPnPServiceAction *pAction)
{
    std::string strUri, strMetadata;
    if (!TakeUri(pAction, "CurrentURI", "CurrentURIMetaData", strUri, strMetadata)) return;
    // A new URI stops what plays, as a renderer's transport does.
    if (m_eTransport == Transport::Playing || m_eTransport == Transport::Transitioning) {
        m_env.actions.Stop(Devices());
        // Marks the fetch under way as one whose audio must be stopped should it still arrive.
        // With generation 4 in flight, m_nStopBelow becomes 5 and the generation then moves to 5:
        // outcome 4 is no longer current, and being below 5 it gets a Stop in OnPlayOutcome.
        if (m_eTransport == Transport::Transitioning) m_nStopBelow = m_nGeneration + 1;
    }
    // Makes the outcome of any earlier Play out of date.
    ++m_nGeneration;
    m_pJob.reset();
    m_strUri = strUri;
    m_strMetadata = strMetadata;
    m_bError = false;
    m_eTransport = Transport::Stopped;
    // Called directly, since SetTransport says nothing when the state stays Stopped, and
    // subscribers must still hear of the new URI.
    NotifyTransport();
    gupnp_service_action_return_success(pAction);
}

// Leaves the transport state, the job and the generation alone: the next URI is stored and shown
// in GetMediaInfo and LastChange.
void CRenderer::SetNextUri(GUPnPServiceAction *pAction)
{
    std::string strUri, strMetadata;
    if (!TakeUri(pAction, "NextURI", "NextURIMetaData", strUri, strMetadata)) return;
    m_strNextUri = strUri;
    m_strNextMetadata = strMetadata;
    NotifyTransport();
    gupnp_service_action_return_success(pAction);
}

// Starts a play and returns with the action unanswered, unless a check fails or something is
// already playing. The answer comes from OnPlayOutcome once the audio has been fetched, or from
// the destructor.
void CRenderer::Play(GUPnPServiceAction *pAction)
{
    if (!CheckInstance(pAction)) return;
    const CArg speed(pAction, "Speed");
    // A missing speed passes as "1"; any other text is refused as out of range.
    if (speed.Text() != nullptr && std::string(speed.Text()) != "1") return Fail(pAction, kUpnpOutOfRange);
    if (m_strUri.empty()) return Fail(pAction, kUpnpTransitionUnavailable, "Play without a URI");
    // A repeated Play succeeds without starting again, so an impatient control point does not
    // restart the audio.
    if (m_eTransport == Transport::Playing || m_eTransport == Transport::Transitioning)
        return gupnp_service_action_return_success(pAction);
    const std::vector<CDevice *> devices = Devices();
    if (devices.empty()) return Fail(pAction, kUpnpActionFailed, "no device to play on");
    // Checked again: the client's host may only be vouched for by the client that asks now.
    std::string strPrefix, strReason;
    const std::string strClient = ClientOf(pAction);
    const unsigned nCode = PlayableUri(m_strUri, strClient, m_env.running.Get()->fetchAllow, strPrefix, strReason);
    if (nCode != kUpnpOk) return Fail(pAction, nCode, "refused to play for " + strClient + ": " + strReason);
    CPlayOptions options;
    if (m_id.bGroup) options.strGroup = m_id.strName;
    // The prefix PlayableUri gave back widens what may be fetched for this one play only; the
    // configured list stays as it is.
    if (!strPrefix.empty()) options.alsoAllowed.push_back(strPrefix);
    // The lambda keeps this number, and OnPlayOutcome compares it with the member, which Stop,
    // SetUri and the next Play move on.
    const unsigned nGeneration = ++m_nGeneration;
    m_bError = false;
    m_pJob.reset();
    // Set before the fetch begins, so that a Stop arriving meanwhile sees Transitioning and can
    // mark the fetch as unwanted.
    SetTransport(Transport::Transitioning);
    // From here on the list says that this action is still owed an answer. Whoever takes it out
    // must give that answer.
    m_waiting.push_back(pAction);
    // A weak pointer, so a slow fetch does not keep a removed renderer alive.
    std::weak_ptr<CRenderer> pWeak = shared_from_this();
    // The queue is held by the callback: an outcome that comes after the face stopped is dropped there.
    const std::shared_ptr<CLoopQueue> pQueue = m_env.pQueue;
    // The callback touches no member: it only posts, and the renderer's state is used on the
    // loop's thread alone.
    m_env.actions.PlayUrl(devices, m_strUri, options, [pWeak, pQueue, nGeneration, pAction](COutcome outcome) {
        pQueue->Post([pWeak, nGeneration, pAction, outcome = std::move(outcome)]() mutable {
            if (const auto pSelf = pWeak.lock()) pSelf->OnPlayOutcome(nGeneration, std::move(outcome), pAction);
        });
    });
}

void CRenderer::OnPlayOutcome(unsigned nGeneration, COutcome outcome, GUPnPServiceAction *pAction)
{
    // The pointer is only compared until it is found in the list; an action that is not there has
    // had its answer.
    const auto it = std::find(m_waiting.begin(), m_waiting.end(), pAction);
    if (it == m_waiting.end()) return;
    m_waiting.erase(it);
    const bool bCurrent = nGeneration == m_nGeneration;
    // There are three ways to fail: a status other than 202, no job with it, or a job that has
    // already failed.
    const bool bFailed = outcome.nStatus != 202 || !outcome.pJob || outcome.pJob->State() == JobState::Failed;
    if (!bCurrent) {
        // Stopped or given a new URI while the audio was fetched: what came is not played.
        if (!bFailed && nGeneration < m_nStopBelow) m_env.actions.Stop(Devices());
        // An overtaken play still gets success, and the transport state is left as the later
        // request set it.
        return gupnp_service_action_return_success(pAction);
    }
    if (bFailed) {
        const std::string strWhy =
            outcome.nStatus != 202 ? outcome.strError : "its audio could not be fetched or decoded";
        // Raised before the state changes, because SetTransport sends the event, and its
        // TransportStatus is read from this flag.
        m_bError = true;
        SetTransport(Transport::Stopped);
        // A 202 whose job failed and a 403 both mean that this URI gives no audio, so the client
        // hears "resource not found"; another status, say 500, becomes "action failed".
        const unsigned nCode =
            outcome.nStatus == 202 || outcome.nStatus == 403 ? kUpnpResourceNotFound : kUpnpActionFailed;
        return Fail(pAction, nCode, "play failed: " + strWhy);
    }
    m_pJob = outcome.pJob;
    gupnp_service_action_return_success(pAction);
    // The job may have started or even ended by now, so it is looked at once straight away.
    FollowJob();
}

// Carries the job's state over to the transport. A queued job changes nothing, so the transport
// stays Transitioning until playing begins. The guard keeps a job that is still winding down from
// turning a stopped transport back to Playing.
void CRenderer::UpdateFromJob()
{
    if (!m_pJob || (m_eTransport != Transport::Playing && m_eTransport != Transport::Transitioning)) return;
    const JobState eState = m_pJob->State();
    if (eState == JobState::Playing) SetTransport(Transport::Playing);
    // The job is kept after it ends, for GetPositionInfo's duration.
    if (eState == JobState::Done || eState == JobState::Failed || eState == JobState::Stopped)
        SetTransport(Transport::Stopped);
}

// The devices' change listeners say when the job's state moves; the timer
// covers a change that fires none (the job's own end after the last frame).
void CRenderer::FollowJob()
{
    UpdateFromJob();
    // One timer is enough: none is added while another runs or when the first look already found
    // the job ended.
    if (m_pTick != nullptr || (m_eTransport != Transport::Playing && m_eTransport != Transport::Transitioning)) return;
    // The creation reference stays in m_pTick, so the destructor can destroy the timer; OnTick
    // gives it back when the timer ends by itself.
    m_pTick = g_timeout_source_new(kFollowMs);
    g_source_set_callback(m_pTick, OnTick, this, nullptr);
    g_source_attach(m_pTick, m_env.pLoop);
}

// Looks at the job and ends the timer once there is nothing to follow. That includes a new Play
// still fetching, when m_pJob is empty: FollowJob starts a fresh timer once its job is there.
gboolean CRenderer::OnTick(gpointer pSelf)
{
    CRenderer &self = *static_cast<CRenderer *>(pSelf);
    self.UpdateFromJob();
    const bool bActive = self.m_eTransport == Transport::Playing || self.m_eTransport == Transport::Transitioning;
    if (self.m_pJob && bActive) return G_SOURCE_CONTINUE;
    g_source_unref(self.m_pTick);
    // Cleared so that FollowJob can start another timer and the destructor does not release this
    // one again.
    self.m_pTick = nullptr;
    return G_SOURCE_REMOVE;
}

// Stopping what is already stopped succeeds; only a renderer that never had a URI refuses. The job
// is kept, so its duration can still be asked for.
void CRenderer::StopAction(GUPnPServiceAction *pAction)
{
    if (!CheckInstance(pAction)) return;
    if (m_eTransport == Transport::NoMedia) return Fail(pAction, kUpnpTransitionUnavailable);
    if (m_eTransport == Transport::Playing || m_eTransport == Transport::Transitioning) {
        // Taken before the generation moves on, so that it covers the play now being fetched, as
        // in SetUri.
        if (m_eTransport == Transport::Transitioning) m_nStopBelow = m_nGeneration + 1;
        ++m_nGeneration;
        m_env.actions.Stop(Devices());
    }
    SetTransport(Transport::Stopped);
    gupnp_service_action_return_success(pAction);
}

void CRenderer::MediaInfo(GUPnPServiceAction *pAction)
{
    if (!CheckInstance(pAction)) return;
    gupnp_service_action_set(pAction, "NrTracks", G_TYPE_UINT, m_strUri.empty() ? 0u : 1u, nullptr);
    // The length is known only once there is a job, that is, after a play's audio has been
    // fetched.
    SetText(pAction, "MediaDuration", m_pJob ? UpnpTime(Duration()) : "NOT_IMPLEMENTED");
    SetText(pAction, "CurrentURI", m_strUri);
    SetText(pAction, "CurrentURIMetaData", m_strMetadata);
    SetText(pAction, "NextURI", m_strNextUri);
    SetText(pAction, "NextURIMetaData", m_strNextMetadata);
    SetText(pAction, "PlayMedium", m_strUri.empty() ? "NONE" : "NETWORK");
    SetText(pAction, "RecordMedium", "NOT_IMPLEMENTED");
    SetText(pAction, "WriteStatus", "NOT_IMPLEMENTED");
    gupnp_service_action_return_success(pAction);
}

void CRenderer::TransportInfo(GUPnPServiceAction *pAction)
{
    if (!CheckInstance(pAction)) return;
    SetText(pAction, "CurrentTransportState", TransportName());
    SetText(pAction, "CurrentTransportStatus", m_bError ? "ERROR_OCCURRED" : "OK");
    SetText(pAction, "CurrentSpeed", "1");
    gupnp_service_action_return_success(pAction);
}

// There is one track at most, so the position in the track and in the media are the same, and one
// value serves both.
void CRenderer::PositionInfo(GUPnPServiceAction *pAction)
{
    if (!CheckInstance(pAction)) return;
    const std::string strPosition = UpnpTime(Position());
    gupnp_service_action_set(pAction, "Track", G_TYPE_UINT, m_strUri.empty() ? 0u : 1u, nullptr);
    SetText(pAction, "TrackDuration", m_pJob ? UpnpTime(Duration()) : "0:00:00");
    SetText(pAction, "TrackMetaData", m_strMetadata);
    SetText(pAction, "TrackURI", m_strUri);
    SetText(pAction, "RelTime", strPosition);
    SetText(pAction, "AbsTime", strPosition);
    // The counters are not kept: the largest signed 32-bit number is what AVTransport prescribes
    // for that.
    gupnp_service_action_set(pAction, "RelCount", G_TYPE_INT, 2147483647, "AbsCount", G_TYPE_INT, 2147483647, nullptr);
    gupnp_service_action_return_success(pAction);
}

void CRenderer::DeviceCapabilities(GUPnPServiceAction *pAction)
{
    if (!CheckInstance(pAction)) return;
    SetText(pAction, "PlayMedia", "NETWORK");
    SetText(pAction, "RecMedia", "NOT_IMPLEMENTED");
    SetText(pAction, "RecQualityModes", "NOT_IMPLEMENTED");
    gupnp_service_action_return_success(pAction);
}

void CRenderer::TransportSettings(GUPnPServiceAction *pAction)
{
    if (!CheckInstance(pAction)) return;
    SetText(pAction, "PlayMode", "NORMAL");
    SetText(pAction, "RecQualityMode", "NOT_IMPLEMENTED");
    gupnp_service_action_return_success(pAction);
}

void CRenderer::TransportActions(GUPnPServiceAction *pAction)
{
    if (!CheckInstance(pAction)) return;
    SetText(pAction, "Actions", ActionsText());
    gupnp_service_action_return_success(pAction);
}

// ---- RenderingControl ----

void CRenderer::ListPresets(GUPnPServiceAction *pAction)
{
    if (!CheckInstance(pAction)) return;
    SetText(pAction, "CurrentPresetNameList", "FactoryDefaults");
    gupnp_service_action_return_success(pAction);
}

// Accepts the one preset that ListPresets names, spelled exactly so. Only the name is checked;
// volume and mute stay as they are.
void CRenderer::SelectPreset(GUPnPServiceAction *pAction)
{
    if (!CheckInstance(pAction)) return;
    const CArg preset(pAction, "PresetName");
    if (preset.Text() == nullptr || std::string(preset.Text()) != "FactoryDefaults")
        return Fail(pAction, kUpnpInvalidArgs);
    gupnp_service_action_return_success(pAction);
}

void CRenderer::GetVolume(GUPnPServiceAction *pAction)
{
    if (!CheckInstance(pAction, true)) return;
    // The second argument names the group when this renderer stands for one and is empty for a
    // single device. GetMute, the setters and the events pass the same pair, so they all speak of
    // the same volume.
    const CVolume volume = m_env.actions.Volume(Devices(), m_id.bGroup ? m_id.strName : std::string());
    gupnp_service_action_set(pAction, "CurrentVolume", G_TYPE_UINT, volume.nVolume, nullptr);
    gupnp_service_action_return_success(pAction);
}

void CRenderer::GetMute(GUPnPServiceAction *pAction)
{
    if (!CheckInstance(pAction, true)) return;
    const CVolume volume = m_env.actions.Volume(Devices(), m_id.bGroup ? m_id.strName : std::string());
    gupnp_service_action_set(pAction, "CurrentMute", G_TYPE_BOOLEAN, volume.bMuted ? TRUE : FALSE, nullptr);
    gupnp_service_action_return_success(pAction);
}

void CRenderer::SetVolume(GUPnPServiceAction *pAction)
{
    if (!CheckInstance(pAction, true)) return;
    const CArg desired(pAction, "DesiredVolume");
    unsigned nVolume = 0;
    const unsigned nCode = ParseVolume(desired.Text(), nVolume);
    if (nCode != kUpnpOk) return Fail(pAction, nCode);
    // Only the volume is given; nullopt in the mute's place says that this call does not set it.
    // SetMute does the reverse.
    const COutcome outcome =
        m_env.actions.SetVolume(Devices(), m_id.bGroup ? m_id.strName : std::string(), nVolume, std::nullopt);
    if (outcome.nStatus != 200) return Fail(pAction, kUpnpActionFailed, "volume not set: " + outcome.strError);
    // Tells subscribers at once and stores the new volume in m_volume, so the device's own change
    // report, arriving later with the same values, sends no second event.
    NotifyRendering();
    gupnp_service_action_return_success(pAction);
}

void CRenderer::SetMute(GUPnPServiceAction *pAction)
{
    if (!CheckInstance(pAction, true)) return;
    const CArg desired(pAction, "DesiredMute");
    bool bMuted = false;
    const unsigned nCode = ParseBoolean(desired.Text(), bMuted);
    if (nCode != kUpnpOk) return Fail(pAction, nCode);
    const COutcome outcome =
        m_env.actions.SetVolume(Devices(), m_id.bGroup ? m_id.strName : std::string(), std::nullopt, bMuted);
    if (outcome.nStatus != 200) return Fail(pAction, kUpnpActionFailed, "mute not set: " + outcome.strError);
    NotifyRendering();
    gupnp_service_action_return_success(pAction);
}

// ---- ConnectionManager ----

void CRenderer::ProtocolInfo(GUPnPServiceAction *pAction)
{
    // The source list is empty because a renderer only receives. ConnectionManager's actions carry
    // no InstanceID, so CheckInstance is not called for them.
    SetText(pAction, "Source", "");
    SetText(pAction, "Sink", SinkProtocolInfo());
    gupnp_service_action_return_success(pAction);
}

void CRenderer::ConnectionIds(GUPnPServiceAction *pAction)
{
    SetText(pAction, "ConnectionIDs", "0");
    gupnp_service_action_return_success(pAction);
}

void CRenderer::ConnectionInfo(GUPnPServiceAction *pAction)
{
    // The one connection there is: 0. Another is 706, an invalid connection reference.
    const CArg id(pAction, "ConnectionID");
    if (id.Text() == nullptr) return Fail(pAction, kUpnpInvalidArgs);
    // The parser for instance ids serves here too, as the only good connection id is also 0.
    if (ParseInstanceId(id.Text()) != kUpnpOk) return Fail(pAction, kUpnpInvalidConnection);
    gupnp_service_action_set(pAction, "RcsID", G_TYPE_INT, 0, "AVTransportID", G_TYPE_INT, 0, nullptr);
    SetText(pAction, "ProtocolInfo", "");
    SetText(pAction, "PeerConnectionManager", "");
    // ConnectionManager uses -1 where the peer's connection is not known.
    gupnp_service_action_set(pAction, "PeerConnectionID", G_TYPE_INT, -1, nullptr);
    SetText(pAction, "Direction", "Input");
    SetText(pAction, "Status", "OK");
    gupnp_service_action_return_success(pAction);
}

// ---- state and events ----

void CRenderer::SetTransport(Transport eState)
{
    // UpdateFromJob comes through here on every tick, ten times a second; without this test each
    // tick would send an event.
    if (eState == m_eTransport) return;
    m_eTransport = eState;
    NotifyTransport();
}

// The text is built once and goes to every site, since each network context has subscribers of its
// own.
void CRenderer::NotifyTransport()
{
    const std::string strChange = AvtLastChange();
    for (const CSite &site : m_sites)
        gupnp_service_notify(site.pAvt, "LastChange", G_TYPE_STRING, strChange.c_str(), nullptr);
}

// Needs the renderer to be held by a shared_ptr already, so it cannot be called from the
// constructor. Calling it again is fine: the old listeners are removed first, and the devices are
// looked up anew.
void CRenderer::Listen()
{
    StopListening();
    std::weak_ptr<CRenderer> pWeak = shared_from_this();
    const std::shared_ptr<CLoopQueue> pQueue = m_env.pQueue;
    // Many changes (every frame's state) fold into one look on the loop.
    auto pDue = std::make_shared<std::atomic<bool>>(false);
    for (CDevice *pDevice : Devices()) {
        const size_t nId = pDevice->AddChangeListener([pWeak, pQueue, pDue](CDevice &) {
            // The first change sets the flag and posts; later ones find it set and return. Fifty
            // changes before the loop gets to it make one look.
            if (pDue->exchange(true)) return;
            pQueue->Post([pWeak, pDue] {
                // Lowered before the look, not after it: a change that comes in during the look
                // then posts another and is not lost.
                pDue->store(false);
                if (const auto pSelf = pWeak.lock()) pSelf->OnDevicesChanged();
            });
        });
        // Kept as a bare pointer with the listener's id, so the devices must still exist when
        // StopListening runs.
        m_listeners.emplace_back(pDevice, nId);
    }
}

void CRenderer::StopListening()
{
    for (const auto &listener : m_listeners) listener.first->RemoveChangeListener(listener.second);
    m_listeners.clear();
}

// Compares with the volume last announced, so that changes of another kind, such as a frame sent,
// cause no RenderingControl event. The job is looked at in either case.
void CRenderer::OnDevicesChanged()
{
    const CVolume volume = m_env.actions.Volume(Devices(), m_id.bGroup ? m_id.strName : std::string());
    if (volume.nVolume != m_volume.nVolume || volume.bMuted != m_volume.bMuted) NotifyRendering();
    UpdateFromJob();
}

void CRenderer::NotifyRendering()
{
    // Remembered as the announced state, which OnDevicesChanged compares against.
    m_volume = m_env.actions.Volume(Devices(), m_id.bGroup ? m_id.strName : std::string());
    const std::string strChange = RcsLastChange();
    for (const CSite &site : m_sites)
        gupnp_service_notify(site.pRcs, "LastChange", G_TYPE_STRING, strChange.c_str(), nullptr);
}

// Sends the whole AVTransport state each time, not just what changed, so it also serves as the
// first event for a new subscriber. Members must be up to date before it is called.
std::string CRenderer::AvtLastChange() const
{
    const std::string strDuration = m_pJob ? UpnpTime(Duration()) : "0:00:00";
    return LastChangeXml("AVT", {{"TransportState", TransportName()},
                                 {"TransportStatus", m_bError ? "ERROR_OCCURRED" : "OK"},
                                 {"PlaybackStorageMedium", m_strUri.empty() ? "NONE" : "NETWORK"},
                                 {"CurrentPlayMode", "NORMAL"},
                                 {"TransportPlaySpeed", "1"},
                                 {"NumberOfTracks", m_strUri.empty() ? "0" : "1"},
                                 {"CurrentTrack", m_strUri.empty() ? "0" : "1"},
                                 {"AVTransportURI", m_strUri},
                                 {"AVTransportURIMetaData", m_strMetadata},
                                 {"CurrentTrackURI", m_strUri},
                                 {"CurrentTrackMetaData", m_strMetadata},
                                 {"CurrentTrackDuration", strDuration},
                                 {"CurrentMediaDuration", strDuration},
                                 {"NextAVTransportURI", m_strNextUri},
                                 {"NextAVTransportURIMetaData", m_strNextMetadata},
                                 {"CurrentTransportActions", ActionsText()}});
}

std::string CRenderer::RcsLastChange() const
{
    // Asks for the volume afresh and does not use m_volume, so a query gets the right value even
    // before anything has been announced.
    const CVolume volume = m_env.actions.Volume(Devices(), m_id.bGroup ? m_id.strName : std::string());
    return LastChangeXml("RCS", {{"Volume", std::to_string(volume.nVolume)}, {"Mute", volume.bMuted ? "1" : "0"}},
                         {"Volume", "Mute"});
}

// Zero unless playing, even while an ended job is kept. For a group it is the first device's
// progress that counts.
double CRenderer::Position() const
{
    if (!m_pJob || m_eTransport != Transport::Playing) return 0;
    return FramesToSeconds(m_pJob->Frames(0));
}

double CRenderer::Duration() const
{
    return m_pJob ? m_pJob->Duration() : 0;
}

// The names are AVTransport's own spellings, which control points compare as text. The return
// after the switch covers a value outside the enum.
const char *CRenderer::TransportName() const
{
    switch (m_eTransport) {
    case Transport::NoMedia:
        return "NO_MEDIA_PRESENT";
    case Transport::Stopped:
        return "STOPPED";
    case Transport::Transitioning:
        return "TRANSITIONING";
    case Transport::Playing:
        return "PLAYING";
    }
    return "STOPPED";
}

// Pause is not offered: a device plays a job through or stops it.
const char *CRenderer::ActionsText() const
{
    // Without a URI there is nothing to offer. While playing or fetching only "Stop" is listed; a
    // second Play would still succeed but do nothing.
    if (m_strUri.empty()) return "";
    return m_eTransport == Transport::Stopped ? "Play,Stop" : "Stop";
}

}  // namespace vsagw
