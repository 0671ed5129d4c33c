// vexan-snr: signal-to-noise ratio of received audio against what was sent.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audioinput.h"
#include "cli.h"

using namespace vsatool;

namespace {

// Measures how far received audio departs from what was sent, as one decibel figure. Both files
// are read fully into memory, then compared sample by sample from the first one, with no search
// for a delay, so any offset between them counts as noise. Unreadable files and unequal rates end
// with the input status; missing audio, a silent reference or a result below the requested minimum
// end with the failure status.
const char *const kTool = "vexan-snr";

struct Track {
    uint32_t nRate = 0;
    std::vector<float> samples;
};

// Reads a mono file at its own rate, unconverted. Errors are one line.
bool ReadTrack(const std::string &strPath, Track &track, std::string &strError)
{
    CAudioDecoder decoder;
    if (!decoder.OpenFile(strPath, strError)) return false;
    const AudioFormat &f = decoder.Format();
    // With a single channel, one float is one moment in time, so the counts and indexes in main
    // need no division by channels.
    if (f.nChannels != 1) {
        strError = strPath + " has " + std::to_string(f.nChannels) + " channels, not 1";
        return false;
    }
    track.nRate = f.nRate;
    std::vector<float> block(4096);
    for (;;) {
        const long nGot = decoder.ReadFloat(block.data(), block.size());
        // A negative count is an error and zero is the end; the sign must be tested before the
        // count is used as a length.
        if (nGot < 0) {
            strError = "reading " + strPath + " failed: " + decoder.Error();
            return false;
        }
        if (nGot == 0) break;
        track.samples.insert(track.samples.end(), block.begin(), block.begin() + nGot);
    }
    // Only a warning: the samples read so far are kept, and main's length check decides whether
    // enough arrived.
    if (decoder.Truncated()) {
        std::fprintf(stderr, "%s: warning: %s ends before the length its header declares\n", kTool, strPath.c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string paths[2];
    double dMinDb = 0;
    CLI::App app(
        "Prints the SNR in dB of RECEIVED against SENT over the length of\n"
        "SENT (both mono, the same rate, any format libsndfile reads).\n"
        "RECEIVED may be longer (the padding of the last frame); shorter\n"
        "fails.");
    InitApp(app, kTool, ProjectVersion(), ExitStatusText(false));
    AddNumber(app, "--min", dMinDb, "exit 1 when the SNR is below DB", "DB", -200.0, 200.0);
    app.add_option("sent", paths[0], "the audio that was sent")->required()->type_name("SENT");
    app.add_option("received", paths[1], "the audio that arrived")->required()->type_name("RECEIVED");
    if (int rc = ParseCommandLine(app, kTool, argc, argv); rc >= 0) return rc;
    // The default of 0 dB is also a valid limit, so only the option count tells whether a limit
    // was asked for.
    const bool bHaveMin = app.count("--min") > 0;

    Track tracks[2];
    for (int k = 0; k < 2; ++k) {
        std::string strError;
        if (!ReadTrack(paths[k], tracks[k], strError)) {
            std::fprintf(stderr, "%s: %s\n", kTool, strError.c_str());
            return kExitInput;
        }
    }
    if (tracks[0].nRate != tracks[1].nRate) {
        std::fprintf(stderr, "%s: %s is %u Hz, %s %u Hz\n", kTool, paths[0].c_str(), tracks[0].nRate, paths[1].c_str(),
                     tracks[1].nRate);
        return kExitInput;
    }
    const std::vector<float> &sent = tracks[0].samples;
    const std::vector<float> &got = tracks[1].samples;
    // Samples in RECEIVED past the end of SENT are never looked at.
    if (sent.empty() || got.size() < sent.size()) {
        std::fprintf(stderr, "%s: %s holds %zu samples, %s %zu: nothing to compare or audio missing\n", kTool,
                     paths[1].c_str(), got.size(), paths[0].c_str(), sent.size());
        return kExitFailure;
    }
    double dSignal = 0, dNoise = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        const double d = static_cast<double>(got[i]) - sent[i];
        dSignal += static_cast<double>(sent[i]) * sent[i];
        dNoise += d * d;
    }
    // Zero signal energy would put log10 at zero, or divide zero by zero if both are silent.
    if (dSignal == 0) {
        std::fprintf(stderr, "%s: %s is silent; no SNR\n", kTool, paths[0].c_str());
        return kExitFailure;
    }
    // Identical audio gives infinity, which passes any --min. Otherwise it is a ratio of energies,
    // hence the factor 10: an error a tenth of the signal's size gives a ratio of 100, so 20 dB.
    const double dSnr = dNoise == 0 ? INFINITY : 10.0 * std::log10(dSignal / dNoise);
    std::printf("SNR %.2f dB over %zu samples (%.3f s)\n", dSnr, sent.size(),
                static_cast<double>(sent.size()) / tracks[0].nRate);
    // The figure is printed even when it misses the limit; a value equal to the limit passes.
    return bHaveMin && dSnr < dMinDb ? kExitFailure : kExitOk;
}
