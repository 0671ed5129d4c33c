// The Prometheus text exposition of the gateway's totals.
#ifndef GATEWAY_METRICS_H
#define GATEWAY_METRICS_H

#include <string>

namespace vsagw {

class CDeviceRegistry;
class CJobStore;

std::string RenderMetrics(const CDeviceRegistry &registry, CJobStore &jobs);

}  // namespace vsagw

#endif  // GATEWAY_METRICS_H
