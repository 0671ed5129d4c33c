#include "deviceparts.h"

#include <algorithm>

#include "VexanSendAudio.h"
#include "audioinput.h"
#include "log.h"
#include "netprobe.h"
#include "resultcodes.h"

namespace vsagw {

// A TCP connect to the audio port, no login: the device's state says whether it can be reached.
void CDeviceProbe::Probe()
{
    const CDevice::CChangeNotice notice{m_device};
    const vsatool::ReachResult probe =
        vsatool::ProbeTcp(m_device.m_config.strHost, static_cast<uint16_t>(m_device.m_config.nPort),
                          static_cast<int>(m_device.m_settings.nTimeoutMs), [this] {
                              std::lock_guard<std::mutex> lock(m_device.m_mutex);
                              return m_device.StoppingLocked() || m_device.HasWorkLocked();
                          });
    const FailReason eReason = vsatool::ReasonOfReach(probe.reach);
    std::lock_guard<std::mutex> lock(m_device.m_mutex);
    if (!AtRest(m_device.m_eState) || m_device.HasWorkLocked()) return;  // cut short: it says nothing
    const bool bWas = m_device.m_bUnreachable;
    m_device.m_bUnreachable = eReason != FailReason::None;
    if (m_device.m_bUnreachable && (!bWas || m_device.m_eUnreachable != eReason)) {
        m_device.m_eUnreachable = eReason;
        m_device.m_nUnreachableSince = UnixNow();
        LogLine("device " + m_device.m_config.strName + ": unreachable: " + ReasonName(eReason) + " (" +
                probe.strReason + ")");
    } else if (!m_device.m_bUnreachable && bWas) {
        LogLine("device " + m_device.m_config.strName + ": reachable again");
    }
    m_device.FireLocked(m_device.m_bUnreachable ? DeviceEvent::ProbeFailed : DeviceEvent::ProbeOk);
}

// The library says only that the connect or the login failed; a TCP connect of
// our own tells a name that does not resolve, a closed port and silence from a
// device that took the connection and refused the login.
FailReason CDeviceProbe::DiagnoseConnect(int32_t nCode, CDevice::Clock::duration took)
{
    if (nCode != SA_ERR_CONNECT_FAILED) return FailReason::None;
    return vsatool::DiagnoseConnect(m_device.m_config.strHost, static_cast<uint16_t>(m_device.m_config.nPort),
                                    static_cast<int>(m_device.m_settings.nTimeoutMs), took,
                                    [this] {
                                        std::lock_guard<std::mutex> lock(m_device.m_mutex);
                                        return m_device.StoppingLocked();
                                    })
        .eReason;
}

}  // namespace vsagw
