// vexan-synth: makes the project's own test and demo clips, a speech-like
// sound: voiced syllables (a gliding pitch with its harmonics shaped by two
// vowel formants), short noise bursts like fricatives, and pauses.
// Deterministic for a given seed.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audioinput.h"
#include "cli.h"
#include "pcm.h"

using namespace vsatool;

namespace {

// Builds a clip in a buffer of doubles by laying syllables and noise bursts one after another with
// gaps between them, then scales it to 16-bit samples for each channel and writes a WAV file or
// raw bytes. A single random generator, seeded once, is passed by reference through all of it.
// Each draw therefore shifts the ones after it: adding, removing or reordering a draw changes the
// sound that every seed gives.
const char *const kTool = "vexan-synth";
constexpr double kPi = 3.14159265358979323846;

// A linear congruential generator that relies on unsigned 32-bit wraparound. Different seeds give
// different starting states because the multiplier is odd; seed 0 starts at 1.
class Random {
public:
    explicit Random(uint32_t nSeed) : m_n(nSeed * 2654435761u + 1) {}
    double Uniform()  // 0 to 1
    {
        m_n = m_n * 1664525u + 1013904223u;
        // Drops the low 8 bits, the least random in such a generator, and divides the other 24 by
        // 2^24, so the result can be 0 but never reaches 1.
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

// Each peak falls to half its height one width away from its centre, and the 0.02 keeps harmonics
// far from both audible. For the first vowel at 730 Hz: 1 + 0.6 / (1 + 9) + 0.02 = 1.08.
double FormantGain(double f, const Vowel &v)
{
    auto peak = [f](double centre, double width) { return 1.0 / (1.0 + std::pow((f - centre) / width, 2)); };
    return peak(v.f1, 90) + 0.6 * peak(v.f2, 120) + 0.02;
}

void AddSyllable(std::vector<double> &out, size_t start, size_t len, double rate, Random &rnd)
{
    // A draw of 0.5 picks index 3, the row starting with 570.
    const Vowel &v = kVowels[static_cast<size_t>(rnd.Uniform() * 6) % 6];
    const double f0a = rnd.Between(100, 220), f0b = f0a * rnd.Between(0.75, 1.25);
    const double amp = rnd.Between(0.25, 0.45);
    double phase = 0;
    for (size_t i = 0; i < len && start + i < out.size(); ++i) {
        const double t = static_cast<double>(i) / len;
        const double f0 = f0a + (f0b - f0a) * t;
        // Phase is summed step by step because the pitch changes with every sample; multiplying
        // the current pitch by the elapsed time would give a wrong glide.
        phase += 2 * kPi * f0 / rate;
        double s = 0;
        // Harmonics stop at least 200 Hz below half the sample rate, so none fold back as false
        // tones. At 8000 Hz the limit is 3600, and a 100 Hz pitch gets 35 harmonics.
        for (int k = 1; k * f0 < std::min(3600.0, rate / 2 - 200); ++k)
            s += FormantGain(k * f0, v) * std::sin(k * phase) / std::sqrt(k);
        // The half sine starts at zero and fades out towards the end, which avoids clicks at the
        // edges.
        out[start + i] += amp * std::sin(kPi * t) * s * 0.35;
    }
}

void AddFricative(std::vector<double> &out, size_t start, size_t len, Random &rnd)
{
    double prev = 0;
    for (size_t i = 0; i < len && start + i < out.size(); ++i) {
        const double t = static_cast<double>(i) / len;
        const double white = rnd.Between(-1, 1);
        // Subtracting the previous sample cancels slow changes and strengthens fast ones.
        const double hiss = white - prev;  // tilted towards the high frequencies
        prev = white;
        out[start + i] += 0.08 * std::sin(kPi * t) * hiss;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    std::string strOut;
    long long nMs = 4000, nRate = kDeviceRate, nChannels = 1, nSeed = 1;
    bool bRaw = false;
    CLI::App app(
        "Writes N ms of a synthetic speech-like sound (pitch glides,\n"
        "vowel formants, fricatives, pauses), the same for the same seed:\n"
        "a 16-bit WAV file, or with --raw and - raw 16-bit little-endian\n"
        "PCM on standard output.");
    InitApp(app, kTool, ProjectVersion(), ExitStatusText(false));
    AddNumber(app, "--ms", nMs, "length in milliseconds (4000)", "N", 1LL, 3600000LL);
    AddNumber(app, "--rate", nRate, "sample rate in Hz (8000)", "HZ", 1000LL, 192000LL);
    AddNumber(app, "--channels", nChannels, "channels, each a little quieter (1)", "N", 1LL, 8LL);
    AddNumber(app, "--seed", nSeed, "the random seed (1)", "N", 0LL, 4294967295LL);
    app.add_flag("--raw", bRaw, "raw PCM to standard output (OUT must be -)");
    app.add_option("out", strOut, "the WAV file to write, or - with --raw")->required()->type_name("OUT");
    if (int rc = ParseCommandLine(app, kTool, argc, argv); rc >= 0) return rc;
    // Rejects either one without the other.
    if (bRaw != (strOut == "-")) {
        std::fprintf(stderr, "%s: --raw writes to - and - needs --raw (see --help)\n", kTool);
        return kExitUsage;
    }
    // Multiplying before dividing keeps clips shorter than a second; the option limits keep the
    // product well inside 64 bits.
    const size_t nSamples = static_cast<size_t>(nMs * nRate / 1000);
    std::vector<double> mix(nSamples, 0.0);
    Random rnd(static_cast<uint32_t>(nSeed));
    // Starts after 50 ms of silence, 400 samples at 8000 Hz; a clip no longer than that stays
    // silent.
    size_t pos = static_cast<size_t>(nRate / 20);
    while (pos < nSamples) {
        const size_t len = static_cast<size_t>(rnd.Between(0.12, 0.3) * nRate);
        // About one sound in four is a burst, filling only half its slot, so a longer pause
        // follows it. A sound that runs past the end of the buffer is cut there.
        if (rnd.Uniform() < 0.25)
            AddFricative(mix, pos, len / 2, rnd);
        else
            AddSyllable(mix, pos, len, static_cast<double>(nRate), rnd);
        // The inner draw picks the longest possible gap, 0.35 s about one time in five, and is
        // made before the draw for the gap itself.
        pos += len + static_cast<size_t>(rnd.Between(0.02, rnd.Uniform() < 0.2 ? 0.35 : 0.08) * nRate);
    }
    std::vector<int16_t> pcm(nSamples * static_cast<size_t>(nChannels));
    for (size_t i = 0; i < nSamples; ++i) {
        for (long long c = 0; c < nChannels; ++c) {
            // Each further channel a little quieter, so a downmix is not a plain copy.
            const double v = mix[i] * (1.0 - 0.15 * static_cast<double>(c)) * 32767.0;
            // Channels are interleaved: with two, frame 3 of channel 1 lands at index 7. Clamping
            // comes before rounding so that loud peaks flatten instead of wrapping to the opposite
            // sign.
            pcm[i * static_cast<size_t>(nChannels) + static_cast<size_t>(c)] =
                static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
        }
    }
    if (bRaw) {
        std::vector<uint8_t> bytes(pcm.size() * 2);
        SamplesToBytes(pcm.data(), pcm.size(), bytes.data());
        // Output is buffered, so a full disk or closed pipe may show up only at the flush; both
        // results decide the status.
        return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0
                   ? kExitOk
                   : kExitFailure;
    }
    std::string strError;
    CWavWriter wav;
    // Write is given the samples per channel, not the size of pcm. Only Open receives strError, so
    // a failed Write or Close is reported through wav.Error().
    if (!wav.Open(strOut, static_cast<uint32_t>(nRate), static_cast<int>(nChannels), strError) ||
        !wav.Write(pcm.data(), nSamples) || !wav.Close()) {
        std::fprintf(stderr, "%s: %s\n", kTool, strError.empty() ? wav.Error().c_str() : strError.c_str());
        return kExitFailure;
    }
    return kExitOk;
}
