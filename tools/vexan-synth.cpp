// vexan-synth: makes the project's own test and demo clips, a speech-like
// sound: voiced syllables (a gliding pitch with its harmonics shaped by two
// vowel formants), short noise bursts like fricatives, and pauses.
// Deterministic for a given seed.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "toolcommon.h"

using namespace vsatool;

namespace {

const char *const kTool = "vexan-synth";
constexpr double kPi = 3.14159265358979323846;

class Random {
public:
    explicit Random(uint32_t nSeed) : m_n(nSeed * 2654435761u + 1) {}
    double Uniform()  // 0 to 1
    {
        m_n = m_n * 1664525u + 1013904223u;
        return (m_n >> 8) / 16777216.0;
    }
    double Between(double a, double b) { return a + (b - a) * Uniform(); }

private:
    uint32_t m_n;
};

struct Vowel {
    double f1, f2;
};
const Vowel kVowels[] = {{730, 1090}, {270, 2290}, {530, 1840}, {570, 840}, {300, 870}, {660, 1720}};

double FormantGain(double f, const Vowel &v)
{
    auto peak = [f](double centre, double width) { return 1.0 / (1.0 + std::pow((f - centre) / width, 2)); };
    return peak(v.f1, 90) + 0.6 * peak(v.f2, 120) + 0.02;
}

void AddSyllable(std::vector<double> &out, size_t start, size_t len, double rate, Random &rnd)
{
    const Vowel &v = kVowels[static_cast<size_t>(rnd.Uniform() * 6) % 6];
    const double f0a = rnd.Between(100, 220), f0b = f0a * rnd.Between(0.75, 1.25);
    const double amp = rnd.Between(0.25, 0.45);
    double phase = 0;
    for (size_t i = 0; i < len && start + i < out.size(); ++i) {
        const double t = static_cast<double>(i) / len;
        const double f0 = f0a + (f0b - f0a) * t;
        phase += 2 * kPi * f0 / rate;
        double s = 0;
        for (int k = 1; k * f0 < std::min(3600.0, rate / 2 - 200); ++k)
            s += FormantGain(k * f0, v) * std::sin(k * phase) / std::sqrt(k);
        out[start + i] += amp * std::sin(kPi * t) * s * 0.35;
    }
}

void AddFricative(std::vector<double> &out, size_t start, size_t len, Random &rnd)
{
    double prev = 0;
    for (size_t i = 0; i < len && start + i < out.size(); ++i) {
        const double t = static_cast<double>(i) / len;
        const double white = rnd.Between(-1, 1);
        const double hiss = white - prev;  // tilted towards the high frequencies
        prev = white;
        out[start + i] += 0.08 * std::sin(kPi * t) * hiss;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    std::string strOut;
    long long nMs = 4000, nRate = kRate, nChannels = 1, nSeed = 1;
    bool bRaw = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        long long *pValue = arg == "--ms"         ? &nMs
                            : arg == "--rate"     ? &nRate
                            : arg == "--channels" ? &nChannels
                            : arg == "--seed"     ? &nSeed
                                                  : nullptr;
        if (pValue != nullptr) {
            const char *szValue = OptionValue(kTool, argc, argv, i);
            const long long nMax = arg == "--channels" ? 8 : arg == "--rate" ? 192000 : 3600000;
            if (szValue == nullptr || !ParseNumber(szValue, 1, nMax, *pValue)) {
                std::fprintf(stderr, "%s: %s takes a number from 1 to %lld\n", kTool, arg.c_str(), nMax);
                return kExitUsage;
            }
        } else if (arg == "--raw") {
            bRaw = true;
        } else if (strOut.empty() && (arg == "-" || arg[0] != '-')) {
            strOut = arg;
        } else {
            strOut.clear();
            break;
        }
    }
    if (strOut.empty() || (bRaw != (strOut == "-"))) {
        std::fprintf(stderr,
                     "usage: %s [--ms N] [--rate HZ] [--channels N] [--seed N] OUT.wav\n"
                     "       %s --raw [--ms N] [--seed N] -     (raw 16-bit little-endian PCM to stdout)\n"
                     "Writes N ms (4000) of a synthetic speech-like sound, 8000 Hz mono unless told.\n",
                     kTool, kTool);
        return kExitUsage;
    }
    const size_t nSamples = static_cast<size_t>(nMs * nRate / 1000);
    std::vector<double> mix(nSamples, 0.0);
    Random rnd(static_cast<uint32_t>(nSeed));
    size_t pos = static_cast<size_t>(nRate / 20);
    while (pos < nSamples) {
        const size_t len = static_cast<size_t>(rnd.Between(0.12, 0.3) * nRate);
        if (rnd.Uniform() < 0.25)
            AddFricative(mix, pos, len / 2, rnd);
        else
            AddSyllable(mix, pos, len, static_cast<double>(nRate), rnd);
        pos += len + static_cast<size_t>(rnd.Between(0.02, rnd.Uniform() < 0.2 ? 0.35 : 0.08) * nRate);
    }
    std::vector<int16_t> pcm(nSamples * static_cast<size_t>(nChannels));
    for (size_t i = 0; i < nSamples; ++i) {
        for (long long c = 0; c < nChannels; ++c) {
            // Each further channel a little quieter, so a downmix is not a plain copy.
            const double v = mix[i] * (1.0 - 0.15 * static_cast<double>(c)) * 32767.0;
            pcm[i * static_cast<size_t>(nChannels) + static_cast<size_t>(c)] =
                static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
        }
    }
    if (bRaw) {
        std::vector<uint8_t> bytes(pcm.size() * 2);
        SamplesToBytes(pcm.data(), pcm.size(), bytes.data());
        return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0
                   ? kExitOk
                   : kExitFailure;
    }
    std::string strError;
    if (!WriteWav(strOut, static_cast<uint32_t>(nRate), static_cast<uint16_t>(nChannels), pcm, strError)) {
        std::fprintf(stderr, "%s: %s\n", kTool, strError.c_str());
        return kExitFailure;
    }
    return kExitOk;
}
