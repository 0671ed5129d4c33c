// The gateway's UPnP face: every device and every group a MediaRenderer
// (AVTransport, RenderingControl, ConnectionManager) announced by SSDP on the
// [upnp] interfaces. It runs GUPnP on a GLib main loop of its own thread and
// asks the core only through CActions; no GLib type leaves gateway/upnp.
#ifndef GATEWAY_UPNP_FACE_H
#define GATEWAY_UPNP_FACE_H

#include <memory>
#include <string>

#include "actions.h"
#include "registry.h"
#include "runningconfig.h"

namespace vsagw {

class CUpnpFace {
public:
    CUpnpFace(CRunningConfig &running, CDeviceRegistry &registry, CActions &actions, std::string strVersion);
    ~CUpnpFace();  // Stop()
    CUpnpFace(const CUpnpFace &) = delete;
    CUpnpFace &operator=(const CUpnpFace &) = delete;

    // Binds the interfaces and announces the renderers; false with the
    // reason when an interface or the port cannot be had.
    bool Start(std::string &strError);
    // Says byebye for every renderer, answers the actions in progress and ends the thread.
    void Stop();
    // After a reload: renderers of devices and groups gone say byebye, new ones are announced.
    void Reconfigure();

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_pImpl;
};

}  // namespace vsagw

#endif  // GATEWAY_UPNP_FACE_H
