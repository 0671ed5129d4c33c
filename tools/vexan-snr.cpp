// vexan-snr: signal-to-noise ratio of received audio against what was sent.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "toolcommon.h"

using namespace vsatool;

int main(int argc, char **argv)
{
    const char *const kTool = "vexan-snr";
    std::string paths[2];
    int nPaths = 0;
    long long nMinDb = -1000;
    bool bHaveMin = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--min") == 0) {
            const char *szValue = OptionValue(kTool, argc, argv, i);
            if (szValue == nullptr || !ParseNumber(szValue, -200, 200, nMinDb)) return kExitUsage;
            bHaveMin = true;
        } else if (nPaths < 2 && argv[i][0] != '-') {
            paths[nPaths++] = argv[i];
        } else {
            nPaths = 3;
        }
    }
    if (nPaths != 2) {
        std::fprintf(stderr,
                     "usage: %s [--min DB] SENT.wav RECEIVED.wav\n"
                     "Prints the SNR in dB of RECEIVED against SENT over the length of SENT (both\n"
                     "16-bit mono, the same rate). RECEIVED may be longer (the padding of the last\n"
                     "frame); shorter fails. With --min, exits 1 when the SNR is below DB.\n",
                     kTool);
        return kExitUsage;
    }
    Audio audio[2];
    for (int k = 0; k < 2; ++k) {
        std::string strError;
        bool bUnsupported = false;
        if (!ReadPcmWav(paths[k], audio[k], strError, bUnsupported)) {
            std::fprintf(stderr, "%s: %s\n", kTool, strError.c_str());
            return kExitInput;
        }
        if (audio[k].nChannels != 1) {
            std::fprintf(stderr, "%s: %s has %u channels, not 1\n", kTool, paths[k].c_str(), audio[k].nChannels);
            return kExitInput;
        }
    }
    if (audio[0].nRate != audio[1].nRate) {
        std::fprintf(stderr, "%s: %s is %u Hz, %s %u Hz\n", kTool, paths[0].c_str(), audio[0].nRate, paths[1].c_str(),
                     audio[1].nRate);
        return kExitInput;
    }
    const auto &sent = audio[0].samples;
    const auto &got = audio[1].samples;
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
    if (dSignal == 0) {
        std::fprintf(stderr, "%s: %s is silent; no SNR\n", kTool, paths[0].c_str());
        return kExitFailure;
    }
    const double dSnr = dNoise == 0 ? INFINITY : 10.0 * std::log10(dSignal / dNoise);
    std::printf("SNR %.2f dB over %zu samples (%.3f s)\n", dSnr, sent.size(),
                static_cast<double>(sent.size()) / audio[0].nRate);
    return bHaveMin && dSnr < static_cast<double>(nMinDb) ? kExitFailure : kExitOk;
}
