#include "metrics.h"

#include <sstream>

#include "registry.h"

namespace vsagw {

namespace {

void Family(std::ostringstream &out, const char *szName, const char *szType, const char *szHelp)
{
    out << "# HELP " << szName << ' ' << szHelp << "\n# TYPE " << szName << ' ' << szType << '\n';
}

// Device names are [A-Za-z0-9._-], so they need no escaping in a label.
template <class Value>
void PerDevice(std::ostringstream &out, const CDeviceRegistry &registry, const char *szName, const char *szType,
               const char *szHelp, Value value)
{
    // The heading goes out even when there are no devices, so the family is still announced,
    // without samples.
    Family(out, szName, szType, szHelp);
    for (const auto &pDevice : registry.Devices())
        out << szName << "{device=\"" << pDevice->Name() << "\"} " << value(pDevice->Totals()) << '\n';
}

std::string LabelText(const std::string &strValue)
{
    std::string strLabel;
    for (const char c : strValue) {
        if (c == '\\' || c == '"') strLabel += '\\';
        strLabel += c == '\n' ? ' ' : c;
    }
    return strLabel;
}

void SipMetrics(std::ostringstream &out, const nlohmann::json &sip)
{
    Family(out, "vexan_sip_account_registered", "gauge", "1 while the SIP account is registered.");
    for (const nlohmann::json &account : sip["accounts"])
        out << "vexan_sip_account_registered{user=\"" << LabelText(account["user"].get<std::string>())
            << "\",registrar=\"" << LabelText(account["registrar"].get<std::string>()) << "\"} "
            << (account["state"] == "registered" ? 1 : 0) << '\n';
    Family(out, "vexan_sip_pages", "gauge", "Pages from the phone system playing or ringing now.");
    out << "vexan_sip_pages " << sip["pages"].size() << '\n';
    Family(out, "vexan_sip_pages_total", "counter", "Pages answered.");
    out << "vexan_sip_pages_total " << sip["pages_total"].get<uint64_t>() << '\n';
    Family(out, "vexan_sip_refused_total", "counter", "INVITEs refused (403, 404, 486, 488 and the like).");
    out << "vexan_sip_refused_total " << sip["refused"].get<uint64_t>() << '\n';
    Family(out, "vexan_sip_malformed_total", "counter", "SIP requests answered 400 for a limit they broke.");
    out << "vexan_sip_malformed_total " << sip["malformed"].get<uint64_t>() << '\n';
}

}  // namespace

std::string RenderMetrics(const CDeviceRegistry &registry, CJobStore &jobs, const nlohmann::json &sip)
{
    std::ostringstream out;
    PerDevice(out, registry, "vexan_frames_sent_total", "counter", "Voice frames sent to the device.",
              [](const CDeviceTotals &t) { return t.nFrames; });
    PerDevice(out, registry, "vexan_bytes_sent_total", "counter",
              "Bytes of encoded voice frames sent to the device: 168 a frame, header and ADPCM payload; "
              "not the PCM they were made from.",
              [](const CDeviceTotals &t) { return t.nBytes; });
    PerDevice(out, registry, "vexan_silence_frames_sent_total", "counter",
              "Frames of silence that kept the device's connection fed while a talk sent nothing; not in "
              "vexan_frames_sent_total.",
              [](const CDeviceTotals &t) { return t.nSilenceFrames; });
    PerDevice(out, registry, "vexan_talk_sessions_total", "counter", "Talk sessions served by the device.",
              [](const CDeviceTotals &t) { return t.nTalkSessions; });
    PerDevice(out, registry, "vexan_seconds_sent_total", "counter", "Seconds of audio sent to the device.",
              [](const CDeviceTotals &t) { return FramesToSeconds(t.nFrames); });
    PerDevice(out, registry, "vexan_device_playing", "gauge", "1 while the device plays or talks.",
              [](const CDeviceTotals &t) { return t.bPlaying ? 1 : 0; });
    PerDevice(out, registry, "vexan_device_unreachable", "gauge",
              "1 while the device's last probe found its audio port unreachable.",
              [](const CDeviceTotals &t) { return t.bUnreachable ? 1 : 0; });
    Family(out, "vexan_errors_total", "counter",
           "Library errors by device, result code and, where known, the way it failed (reason).");
    for (const auto &pDevice : registry.Devices()) {
        for (const auto &error : pDevice->Totals().errors) {
            const char *szReason = ReasonName(error.first.second);
            out << "vexan_errors_total{device=\"" << pDevice->Name() << "\",code=\"" << error.first.first << '"';
            if (szReason) out << ",reason=\"" << szReason << '"';
            out << "} " << error.second << '\n';
        }
    }
    Family(out, "vexan_jobs_total", "counter", "The device's parts of play jobs by how they ended (result).");
    for (const auto &pDevice : registry.Devices())
        for (const auto &job : pDevice->Totals().jobs)
            out << "vexan_jobs_total{device=\"" << pDevice->Name() << "\",result=\"" << JobStateName(job.first)
                << "\"} " << job.second << '\n';
    Family(out, "vexan_gateway_jobs_total", "counter",
           "Play jobs accepted, and ended by their final state over all their devices.");
    for (const auto &total : jobs.Totals())
        out << "vexan_gateway_jobs_total{state=\"" << total.first << "\"} " << total.second << '\n';
    if (sip.is_object()) SipMetrics(out, sip);
    return out.str();
}

}  // namespace vsagw
