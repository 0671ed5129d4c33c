// The Prometheus text exposition of the gateway's totals.
#ifndef GATEWAY_METRICS_H
#define GATEWAY_METRICS_H

#include <nlohmann/json.hpp>
#include <string>

namespace vsagw {

class CDeviceRegistry;
class CJobStore;

// sip: the SIP face's status (CActions::FaceStatus), null when it does not run.
std::string RenderMetrics(const CDeviceRegistry &registry, CJobStore &jobs, const nlohmann::json &sip = nullptr);

}  // namespace vsagw

#endif  // GATEWAY_METRICS_H
