// One MediaRenderer: a device or a group, with the same UDN and state on
// every interface the face serves (one GUPnP root device per interface).
// Everything here runs on the face's main loop thread; outcomes from the
// core's threads are brought back to it.
#ifndef GATEWAY_UPNP_RENDERER_H
#define GATEWAY_UPNP_RENDERER_H

#include <functional>
#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>
#include <memory>
#include <string>
#include <vector>

#include "actions.h"
#include "loopqueue.h"
#include "volume.h"
#include "registry.h"
#include "runningconfig.h"

namespace vsagw {

// What every renderer shares: the core, the loop, where the descriptions live.
struct CRendererEnv {
    CRunningConfig &running;
    CDeviceRegistry &registry;
    CActions &actions;
    GMainContext *pLoop = nullptr;
    std::shared_ptr<CLoopQueue> pQueue;  // what other threads hand the loop; kept by their callbacks
    std::string strFilesDir;             // the service descriptions, the icon, each renderer's description
    std::string strVersion;
    std::string strGatewayId;
};

// A renderer's identity: what makes it, and what a reload compares.
struct CRendererId {
    std::string strName;
    bool bGroup = false;
    std::string strDisplayName;
    bool operator==(const CRendererId &other) const
    {
        return strName == other.strName && bGroup == other.bGroup && strDisplayName == other.strDisplayName;
    }
};

class CRenderer : public std::enable_shared_from_this<CRenderer> {
public:
    CRenderer(CRendererEnv &env, CRendererId id);
    ~CRenderer();  // byebye on every interface; actions still waiting are answered
    CRenderer(const CRenderer &) = delete;
    CRenderer &operator=(const CRenderer &) = delete;

    const CRendererId &Id() const { return m_id; }
    const std::string &Udn() const { return m_strUdn; }
    // Writes the description, once, before the first interface.
    bool WriteDescription(std::string &strError);
    // Serves and announces the renderer on one more interface.
    bool AddSite(GUPnPContext *pContext, unsigned nMaxAgeS, std::string &strError);
    // Listens to its devices' changes (volume set elsewhere, a job's state):
    // at the start and after each reload, which may change them.
    void Listen();

private:
    struct CSite {
        GUPnPRootDevice *pRoot = nullptr;
        GUPnPService *pAvt = nullptr;
        GUPnPService *pRcs = nullptr;
        GUPnPService *pCm = nullptr;
    };
    enum class Transport { NoMedia, Stopped, Transitioning, Playing };
    using Handler = void (CRenderer::*)(GUPnPServiceAction *pAction);
    struct CActionRow {
        const char *szName;
        Handler handler;
    };

    static void OnAction(GUPnPService *pService, GUPnPServiceAction *pAction, gpointer pSelf);
    static void OnQuery(GUPnPService *pService, const char *szVariable, GValue *pValue, gpointer pSelf);
    static gboolean OnTick(gpointer pSelf);

    // AVTransport
    void SetUri(GUPnPServiceAction *pAction);
    void SetNextUri(GUPnPServiceAction *pAction);
    void Play(GUPnPServiceAction *pAction);
    void StopAction(GUPnPServiceAction *pAction);
    void MediaInfo(GUPnPServiceAction *pAction);
    void TransportInfo(GUPnPServiceAction *pAction);
    void PositionInfo(GUPnPServiceAction *pAction);
    void DeviceCapabilities(GUPnPServiceAction *pAction);
    void TransportSettings(GUPnPServiceAction *pAction);
    void TransportActions(GUPnPServiceAction *pAction);
    // RenderingControl
    void ListPresets(GUPnPServiceAction *pAction);
    void SelectPreset(GUPnPServiceAction *pAction);
    void GetVolume(GUPnPServiceAction *pAction);
    void SetVolume(GUPnPServiceAction *pAction);
    void GetMute(GUPnPServiceAction *pAction);
    void SetMute(GUPnPServiceAction *pAction);
    // ConnectionManager
    void ProtocolInfo(GUPnPServiceAction *pAction);
    void ConnectionIds(GUPnPServiceAction *pAction);
    void ConnectionInfo(GUPnPServiceAction *pAction);

    static const CActionRow kAvtActions[];
    static const CActionRow kRcsActions[];
    static const CActionRow kCmActions[];

    std::vector<CDevice *> Devices() const;
    // False (and the action answered) when the InstanceID is not 0; with
    // bChannel, the same for a Channel other than Master.
    bool CheckInstance(GUPnPServiceAction *pAction, bool bChannel = false);
    bool TakeUri(GUPnPServiceAction *pAction, const char *szUriArg, const char *szMetadataArg, std::string &strUri,
                 std::string &strMetadata);
    void Fail(GUPnPServiceAction *pAction, unsigned nCode, const std::string &strLog = std::string());
    void OnPlayOutcome(unsigned nGeneration, COutcome outcome, GUPnPServiceAction *pAction);
    void FollowJob();
    void UpdateFromJob();
    void SetTransport(Transport eState);
    void NotifyTransport();
    void NotifyRendering();
    void OnDevicesChanged();
    void StopListening();
    std::string AvtLastChange() const;
    std::string RcsLastChange() const;
    double Position() const;
    double Duration() const;
    const char *TransportName() const;
    const char *ActionsText() const;
    void Log(const std::string &strLine) const;

    CRendererEnv &m_env;
    const CRendererId m_id;
    const std::string m_strUdn;
    std::string m_strDescription;  // its file name in the folder
    std::vector<CSite> m_sites;
    std::vector<GUPnPServiceAction *> m_waiting;  // Play actions answered once the audio is had

    Transport m_eTransport = Transport::NoMedia;
    bool m_bError = false;  // TransportStatus ERROR_OCCURRED after a failed play
    std::string m_strUri, m_strMetadata, m_strNextUri, m_strNextMetadata;
    unsigned m_nGeneration = 0;  // a Stop or a new URI makes outcomes of earlier plays stale
    // A play still fetching when Stop or a new URI came: its job, once queued, is stopped.
    unsigned m_nStopBelow = 0;
    std::shared_ptr<CJob> m_pJob;
    GSource *m_pTick = nullptr;
    CVolume m_volume;  // as last told to subscribers
    std::vector<std::pair<CDevice *, size_t>> m_listeners;
};

}  // namespace vsagw

#endif  // GATEWAY_UPNP_RENDERER_H
