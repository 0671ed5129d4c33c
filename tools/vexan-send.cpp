// vexan-send: sends a WAV file, or raw PCM from standard input, to a device's
// speaker through the VexanSendAudio library, as a host application would.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VexanSendAudio.h"
#include "toolcommon.h"

using namespace vsatool;

namespace {

const char *const kTool = "vexan-send";
constexpr double kLeadSeconds = 0.25;   // how far --realtime runs ahead of playback
constexpr int kBatchChunks = 16;        // chunks per library call when not paced
constexpr double kProgressEvery = 0.1;  // seconds between progress updates

struct Options {
    std::string strHost;
    long long nPort = 0;
    std::string strUser;
    std::string strPasswordFile;
    long long nTimeoutMs = 5000;
    bool bRealtime = false;
    bool bQuiet = false;
    std::string strInput;
};

void Usage(FILE *out)
{
    std::fprintf(out,
                 "usage: %s --host H --port P --user ID [--password-file F] [--timeout MS]\n"
                 "                  [--realtime] [--quiet] FILE|-\n"
                 "Sends FILE (WAV, or what this build reads: %s) or, with -, raw 16-bit\n"
                 "little-endian mono 8000 Hz PCM from standard input to the device's speaker.\n"
                 "The password is the first line of --password-file, else the environment\n"
                 "variable %s, else empty. --timeout is the network time-out, 3000 to 30000 ms\n"
                 "(5000). --realtime sends at playback speed, slightly ahead.\n"
                 "Exit status: 0 sent; 2 usage; 3 input; 4 connecting or login failed;\n"
                 "5 sending failed; 1 anything else.\n",
                 kTool, SupportedInputText(), kPasswordEnv);
}

int ParseOptions(int argc, char **argv, Options &opt)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            std::exit(kExitOk);
        } else if (arg == "--realtime") {
            opt.bRealtime = true;
        } else if (arg == "--quiet" || arg == "-q") {
            opt.bQuiet = true;
        } else if (arg == "--password") {
            std::fprintf(stderr, "%s: passwords are not taken on the command line; use --password-file or %s\n", kTool,
                         kPasswordEnv);
            return kExitUsage;
        } else if (arg == "--host" || arg == "--user" || arg == "--password-file") {
            const char *szValue = OptionValue(kTool, argc, argv, i);
            if (szValue == nullptr) return kExitUsage;
            (arg == "--host" ? opt.strHost : arg == "--user" ? opt.strUser : opt.strPasswordFile) = szValue;
        } else if (arg == "--port" || arg == "--timeout") {
            const char *szValue = OptionValue(kTool, argc, argv, i);
            if (szValue == nullptr) return kExitUsage;
            const bool bPort = arg == "--port";
            const long long nMin = bPort ? 1 : SA_TIMEOUT_MIN_MS, nMax = bPort ? 65535 : SA_TIMEOUT_MAX_MS;
            if (!ParseNumber(szValue, nMin, nMax, bPort ? opt.nPort : opt.nTimeoutMs)) {
                std::fprintf(stderr, "%s: %s takes a number from %lld to %lld\n", kTool, arg.c_str(), nMin, nMax);
                return kExitUsage;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "%s: unknown option %s (see --help)\n", kTool, arg.c_str());
            return kExitUsage;
        } else if (opt.strInput.empty()) {
            opt.strInput = arg;
        } else {
            std::fprintf(stderr, "%s: one input only (%s and %s)\n", kTool, opt.strInput.c_str(), arg.c_str());
            return kExitUsage;
        }
    }
    const char *szMissing = opt.strHost.empty()    ? "--host"
                            : opt.nPort == 0       ? "--port"
                            : opt.strUser.empty()  ? "--user"
                            : opt.strInput.empty() ? "an input FILE or -"
                                                   : nullptr;
    if (szMissing != nullptr) {
        std::fprintf(stderr, "%s: %s is required (see --help)\n", kTool, szMissing);
        return kExitUsage;
    }
    return kExitOk;
}

// Hands PCM to the library in whole chunks, paces it when asked, and shows progress.
class Sender {
public:
    Sender(int32_t nHandle, const Options &opt, uint64_t nTotalSamples) :
        m_nHandle(nHandle), m_opt(opt), m_nTotal(nTotalSamples), m_bProgress(!opt.bQuiet && IsTerminal(stderr))
    {}

    // Sends nBytes of PCM. All but the last call pass whole chunks, so only the end is padded.
    int32_t Send(const uint8_t *pData, size_t nBytes)
    {
        while (nBytes > 0) {
            const size_t nBatch = static_cast<size_t>(m_opt.bRealtime ? 1 : kBatchChunks) * kChunkBytes;
            const size_t nTake = nBytes < nBatch ? nBytes : nBatch;
            if (m_opt.bRealtime) Pace();
            const int32_t rc = VexanSendAudio_SendStreamBuffer(m_nHandle, static_cast<int32_t>(nTake), pData);
            if (rc != SA_OK) return rc;
            m_nSent += nTake / 2;
            pData += nTake;
            nBytes -= nTake;
            ShowProgress(false);
        }
        return SA_OK;
    }

    void Finish() { ShowProgress(true); }
    double SecondsSent() const { return static_cast<double>(m_nSent) / kRate; }

private:
    // Waits until the audio sent so far is no more than the lead ahead of the clock.
    void Pace()
    {
        if (m_nSent == 0) m_start = Clock::now();
        const double dAhead = SecondsSent() - kLeadSeconds;
        if (dAhead <= 0) return;
        const auto due = m_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dAhead));
        std::this_thread::sleep_until(due);
    }

    void ShowProgress(bool bFinal)
    {
        if (!m_bProgress) return;
        const auto now = Clock::now();
        if (!bFinal && m_bShown && std::chrono::duration<double>(now - m_lastShown).count() < kProgressEvery) return;
        m_lastShown = now;
        m_bShown = true;
        if (m_nTotal > 0) {
            const double dTotal = static_cast<double>(m_nTotal) / kRate;
            const double dSent = SecondsSent() < dTotal ? SecondsSent() : dTotal;
            std::fprintf(stderr, "\r%s: %.1f s of %.1f s sent (%3.0f%%)", kTool, dSent, dTotal, 100.0 * dSent / dTotal);
        } else {
            std::fprintf(stderr, "\r%s: %.1f s sent", kTool, SecondsSent());
        }
        if (bFinal) std::fputc('\n', stderr);
        std::fflush(stderr);
    }

    int32_t m_nHandle;
    const Options &m_opt;
    uint64_t m_nTotal;
    uint64_t m_nSent = 0;
    bool m_bProgress;
    bool m_bShown = false;
    Clock::time_point m_start;
    Clock::time_point m_lastShown;
};

// Raw PCM from standard input: whatever pieces arrive, the library gets whole chunks.
int32_t SendStdin(Sender &sender, bool &bReadFailed)
{
    SetBinaryStdin();
    std::vector<uint8_t> pending;
    std::vector<uint8_t> block(64 * 1024);
    for (;;) {
        const long nGot = ReadStdin(block.data(), block.size());
        if (nGot < 0) {
            bReadFailed = true;
            break;
        }
        if (nGot == 0) break;
        pending.insert(pending.end(), block.begin(), block.begin() + nGot);
        const size_t nWhole = pending.size() - pending.size() % kChunkBytes;
        if (nWhole > 0) {
            const int32_t rc = sender.Send(pending.data(), nWhole);
            if (rc != SA_OK) return rc;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(nWhole));
        }
    }
    return sender.Send(pending.data(), pending.size());
}

std::string SendFailure(int32_t rc)
{
    switch (rc) {
    case SA_ERR_SEND_FAILED:
        return "the device closed the connection or stopped taking audio";
    case SA_ERR_CODEC_MODE:
    case SA_ERR_CODEC_LENGTH:
    case SA_ERR_CODEC_STATE:
    case SA_ERR_CODEC_BUFFER:
        return "the encoder failed";
    default:
        return "the library refused the audio";
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    if (int rc = ParseOptions(argc, argv, opt); rc != kExitOk) return rc;
    std::string strPassword, strError, strNote;
    if (!ReadSecret(opt.strPasswordFile, kPasswordEnv, strPassword, strError)) {
        std::fprintf(stderr, "%s: %s\n", kTool, strError.c_str());
        return kExitUsage;
    }
    std::vector<int16_t> samples;
    const bool bStdin = opt.strInput == "-";
    if (!bStdin) {
        if (!LoadAudio8kMono(opt.strInput, samples, strError, strNote)) {
            std::fprintf(stderr, "%s: %s\n", kTool, strError.c_str());
            return kExitInput;
        }
        if (!strNote.empty() && !opt.bQuiet && IsTerminal(stderr))
            std::fprintf(stderr, "%s: %s: %s\n", kTool, opt.strInput.c_str(), strNote.c_str());
    }
    IgnoreBrokenPipe();

    int32_t nHandle = 0;
    int32_t rc = VexanSendAudio_Create(&nHandle);
    if (rc != SA_OK) {
        std::fprintf(stderr, "%s: cannot create a send-audio instance (VexanSendAudio_Create: %d)\n", kTool, rc);
        return kExitFailure;
    }
    rc = VexanSendAudio_SetConnectionInfo(nHandle, opt.strHost.c_str(), static_cast<uint32_t>(opt.nPort),
                                          opt.strUser.c_str(), strPassword.c_str(),
                                          static_cast<uint32_t>(opt.nTimeoutMs));
    std::fill(strPassword.begin(), strPassword.end(), '\0');
    if (rc != SA_OK) {
        std::fprintf(stderr, "%s: the library refused the connection settings (VexanSendAudio_SetConnectionInfo: %d)\n",
                     kTool, rc);
        VexanSendAudio_Destroy(nHandle);
        return kExitUsage;
    }
    rc = VexanSendAudio_ConnectServer(nHandle);
    if (rc != SA_OK) {
        std::fprintf(stderr,
                     "%s: cannot open the audio channel of %s port %lld: the device is unreachable or refused the "
                     "login of user '%s' (VexanSendAudio_ConnectServer: %d)\n",
                     kTool, opt.strHost.c_str(), opt.nPort, opt.strUser.c_str(), rc);
        VexanSendAudio_Destroy(nHandle);
        return kExitConnect;
    }

    Sender sender(nHandle, opt, samples.size());
    bool bReadFailed = false;
    if (bStdin) {
        rc = SendStdin(sender, bReadFailed);
    } else {
        std::vector<uint8_t> bytes(samples.size() * 2);
        SamplesToBytes(samples.data(), samples.size(), bytes.data());
        rc = sender.Send(bytes.data(), bytes.size());
    }
    if (rc == SA_OK) sender.Finish();
    VexanSendAudio_DisconnectServer(nHandle);
    VexanSendAudio_Destroy(nHandle);
    if (rc != SA_OK) {
        std::fprintf(stderr,
                     "%s: sending to %s port %lld failed after %.3f s of audio: %s "
                     "(VexanSendAudio_SendStreamBuffer: %d)\n",
                     kTool, opt.strHost.c_str(), opt.nPort, sender.SecondsSent(), SendFailure(rc).c_str(), rc);
        return rc == SA_ERR_SEND_FAILED ? kExitSend : kExitFailure;
    }
    if (bReadFailed) {
        std::fprintf(stderr, "%s: reading standard input failed after %.3f s of audio\n", kTool, sender.SecondsSent());
        return kExitInput;
    }
    return kExitOk;
}
