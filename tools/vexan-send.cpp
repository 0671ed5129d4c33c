// vexan-send: sends audio files, or a stream on standard input, to a device's
// speaker through the VexanSendAudio library, as a host application would.
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VexanSendAudio.h"
#include "audioinput.h"
#include "libversion.h"
#include "netprobe.h"
#include "cli.h"
#include "clock.h"
#include "pcm.h"
#include "results.h"
#include "secrets.h"
#include "terminal.h"

using namespace vsatool;

namespace {

// main parses the options, reads the password and opens the inputs, and only then does Run create
// a library handle and connect. SendAll takes each input through SendInput, which decodes or reads
// it, converts it to 8000 Hz mono and pushes the samples into a single CSender. That object cuts
// them into chunks, paces them if asked and calls the library. Failures travel up as an Outcome
// with a SendState, and the ending of a run after option parsing goes through Finish, which prints
// the figures held in Report. The signal handler sets g_nSignal, which the loops test.
const char *const kTool = "vexan-send";
constexpr double kLeadSeconds = 0.25;   // how far --realtime runs ahead of playback
// With 321-sample chunks a full batch is 5136 samples, or 0.642 s of audio, in one library call.
constexpr size_t kBatchChunks = 16;     // chunks per library call when not paced
constexpr double kProgressEvery = 0.1;  // seconds between progress updates
constexpr size_t kFileReadFrames = 4096;
constexpr size_t kStreamReadFrames = 256;  // small, so a live stream goes out as it comes
constexpr size_t kRawReadBytes = 4096;
const char *const kRawKind = "raw 16-bit 8000 Hz mono PCM";

volatile std::sig_atomic_t g_nSignal = 0;

void OnSignal(int nSignal)
{
    g_nSignal = nSignal;
}

// No SA_RESTART: a read blocked on standard input returns and sees the flag.
void InstallSignals()
{
    // The empty braces zero sa_flags, and with it SA_RESTART.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    IgnoreBrokenPipe();
}

struct Options {
    std::string strHost;
    int nPort = 0;
    std::string strUser;
    std::string strPasswordFile;
    int nTimeoutMs = 5000;
    bool bRealtime = false;
    bool bQuiet = false;
    bool bRaw = false;
    bool bJson = false;
    double dGainDb = 0;
    bool bGain = false;
    int nLoop = 1;
    std::vector<std::string> inputs;
};

bool IsStdin(const std::string &strInput)
{
    return strInput == "-" || strInput == "/dev/stdin";
}

// Returns -1 to carry on, or the exit status with which main should end at once.
int ParseOptions(int argc, char **argv, Options &opt)
{
    CLI::App app(
        "Sends audio to a device's speaker, several inputs back to back\n"
        "on one connection. FILE is any file libsndfile reads (WAV, FLAC,\n"
        "Ogg, ...), mixed to mono and resampled to 8000 Hz. - (or\n"
        "/dev/stdin) reads standard input as it arrives: a WAV, FLAC or\n"
        "Ogg stream is decoded as a file is, an M4A, MP4, WebM or MP3\n"
        "with an ID3 tag once it has ended, anything else is raw\n"
        "16-bit little-endian 8000 Hz mono PCM. The password is the\n"
        "first line of --password-file, else $" +
        std::string(kPasswordEnv) + ", else empty.");
    InitApp(app, kTool, VersionWithLibrary(), ExitStatusText(true));
    app.add_option("--host", opt.strHost, "the device's name or address")->required()->type_name("H");
    AddNumber(app, "--port", opt.nPort, "the device's audio port", "P", 1, 65535)->required();
    app.add_option("--user", opt.strUser, "the user ID to log in with")->required()->type_name("ID");
    app.add_option("--password-file", opt.strPasswordFile, "read the password from the first line of F")
        ->type_name("F");
    AddNumber(app, "--timeout", opt.nTimeoutMs, "network time-out, 3000 to 30000 ms (5000)", "MS",
              static_cast<int>(SA_TIMEOUT_MIN_MS), static_cast<int>(SA_TIMEOUT_MAX_MS));
    AddNumber(app, "--gain", opt.dGainDb, "amplify by DB decibels (negative: softer)", "DB", -60.0, 60.0);
    AddNumber(app, "--loop", opt.nLoop, "send the inputs N times over (1)", "N", 1, 1000000);
    app.add_flag("--raw", opt.bRaw, "standard input is raw PCM, whatever it starts with");
    app.add_flag("--realtime", opt.bRealtime, "send at playback speed, slightly ahead");
    app.add_flag("--json", opt.bJson, "print the closing figures as JSON on stdout");
    app.add_flag("-q,--quiet", opt.bQuiet, "no progress, notes or closing line");
    app.add_option("inputs", opt.inputs, "audio files, or - for standard input")->required()->type_name("FILE|-");
    RefusePasswordOption(app);
    const int rc = ParseCommandLine(app, kTool, argc, argv);
    if (rc >= 0) return rc;
    // Tells a gain that was given, even 0, from the default. Finish reports clipped samples on the
    // closing line only in the first case.
    opt.bGain = app.count("--gain") > 0;
    size_t nStdin = 0;
    for (const std::string &strInput : opt.inputs) nStdin += IsStdin(strInput) ? 1 : 0;
    // Standard input cannot be rewound, so neither naming it twice nor looping over it could send
    // the same audio again. /dev/stdin and - count as the same input.
    if (nStdin > 1 || (nStdin == 1 && opt.nLoop > 1)) {
        std::fprintf(stderr, "%s: standard input can be sent once only (see --help)\n", kTool);
        return kExitUsage;
    }
    return -1;
}

// The one line on standard error that may be left open: progress. Every
// message ends it first.
class CStatusLine {
public:
    void Enable(bool bOn) { m_bEnabled = bOn; }
    // Rewrites the line in place. Spaces cover what is left of a longer text: after 40 characters,
    // a text of 36 is followed by 4 spaces.
    void Show(const std::string &strText)
    {
        if (!m_bEnabled) return;
        const size_t nPad = m_nShown > strText.size() ? m_nShown - strText.size() : 0;
        std::fprintf(stderr, "\r%s%*s", strText.c_str(), static_cast<int>(nPad), "");
        std::fflush(stderr);
        m_nShown = strText.size();
    }
    // Does nothing when no progress line is open, so it may be called before any message, and
    // twice in a row.
    void End()
    {
        if (m_nShown == 0) return;
        std::fputc('\n', stderr);
        m_nShown = 0;
    }

private:
    bool m_bEnabled = false;
    size_t m_nShown = 0;
};

CStatusLine g_status;

// For messages that must not run into the progress line. It prints even with --quiet, so callers
// test that option themselves for notes and warnings. The arguments must match the printf format.
template <typename... Args>
void Say(const char *szFormat, Args... args)
{
    g_status.End();
    std::fprintf(stderr, "%s: ", kTool);
    std::fprintf(stderr, szFormat, args...);
    std::fputc('\n', stderr);
}

std::string HostPort(const Options &opt)
{
    // A colon in the host means an IPv6 address, which needs brackets to keep the port apart: ::1
    // with port 5000 becomes [::1]:5000.
    const bool bV6 = opt.strHost.find(':') != std::string::npos;
    return (bV6 ? "[" + opt.strHost + "]" : opt.strHost) + ":" + std::to_string(opt.nPort);
}

// One input as it is sent: a file, or standard input decoded or raw.
struct Input {
    std::string strName;
    std::string strKind;   // the container and encoding, or kRawKind
    std::string strNote;   // the conversion it needs, e.g. "resampled 44100 Hz to 8000 Hz"
    double dSeconds = -1;  // -1 when unknown (a stream)
    double dSent = 0;      // seconds of it sent so far, over every pass
    bool bStdin = false;
    bool bRaw = false;
    bool bTruncated = false;
    std::unique_ptr<CAudioDecoder> pStream;  // standard input decoded, opened before connecting
    std::vector<uint8_t> prefix;             // raw standard input: the bytes already read
};

// Sets up a converter just to learn its description. If the setup fails the note carries the error
// text, and the run goes on until SendDecoded sets up its own converter.
std::string ConversionNote(const AudioFormat &format)
{
    CPcmConverter converter;
    std::string strError;
    return converter.Init(format.nRate, format.nChannels, 0.0, strError) ? converter.Note() : strError;
}

// Opens each input once before connecting, so that an unreadable one fails
// before the device is bothered.
bool PrepareInputs(const Options &opt, std::vector<Input> &inputs)
{
    for (const std::string &strName : opt.inputs) {
        Input in;
        in.strName = strName;
        in.bStdin = IsStdin(strName);
        std::string strError;
        if (in.bStdin) {
            uint8_t sig[kStreamSignatureBytes];
            // With --raw nothing is read here, so prefix stays empty. Otherwise this takes the
            // first bytes of standard input, which cannot be put back; they have to travel on, in
            // prefix for raw data or through OpenStream for a container.
            const size_t nSig = opt.bRaw ? 0 : ReadUpTo(0, sig, sizeof sig);
            in.bRaw = opt.bRaw || !IsStreamSignature(sig, nSig);
            if (in.bRaw) {
                // The bytes taken to look for a signature are the raw stream's first.
                in.strKind = kRawKind;
                in.prefix.assign(sig, sig + nSig);
                inputs.push_back(std::move(in));
                continue;
            }
            // The stream decoder is kept in the Input, since standard input can be opened only
            // once. A named file gets a temporary decoder below and is opened again for each pass.
            in.pStream.reset(new CAudioDecoder);
            if (!in.pStream->OpenStream(0, sig, nSig, "standard input", strError)) {
                std::fprintf(stderr, "%s: %s\n", kTool, strError.c_str());
                return false;
            }
            const AudioFormat &f = in.pStream->Format();
            in.strKind = f.strFormat + " stream";
            // A negative frame count means that the length is unknown, and dSeconds then stays -1.
            // Otherwise 441000 frames at 44100 Hz give 10 s.
            if (f.nFrames >= 0) in.dSeconds = static_cast<double>(f.nFrames) / f.nRate;
            in.strNote = ConversionNote(f);
        } else {
            CAudioDecoder decoder;
            if (!decoder.OpenFile(strName, strError)) {
                std::fprintf(stderr, "%s: %s\n", kTool, strError.c_str());
                return false;
            }
            const AudioFormat &f = decoder.Format();
            in.strKind = f.strFormat;
            if (f.nFrames >= 0) in.dSeconds = static_cast<double>(f.nFrames) / f.nRate;
            in.strNote = ConversionNote(f);
        }
        inputs.push_back(std::move(in));
    }
    return true;
}

// Hands PCM to the library in whole chunks (one chunker for every input, so
// only the very end is padded), paces it when asked, and shows progress.
class CSender {
public:
    // Keeps a reference to the options, which must outlive the object. The wall clock starts here,
    // after the connection has been made, so connecting is not part of the reported time.
    CSender(int32_t nHandle, const Options &opt, double dTotalSeconds) :
        m_nHandle(nHandle), m_opt(opt), m_dTotal(dTotalSeconds), m_start(Clock::now())
    {}

    void SetLabel(const std::string &strLabel) { m_strLabel = strLabel; }

    // Takes a block of any size, even an empty one. Without pacing, 4096 samples give 12 whole
    // chunks (3852 samples) in one call, and the other 244 wait in the chunker for the next block,
    // which may belong to the next input.
    int32_t PushSamples(const std::vector<int16_t> &samples)
    {
        m_chunker.PushSamples(samples.data(), samples.size());
        m_nPushed += samples.size();
        return SendWhole();
    }

    // The remainder, padded with silence to a whole chunk.
    int32_t Finish()
    {
        uint8_t chunk[kFrameBytes];
        int32_t rc = SA_OK;
        // To be called once, after the last input: padding earlier would put a gap of silence in
        // the middle of the audio.
        if (m_chunker.TakePadded(chunk)) {
            m_batch.assign(chunk, chunk + kFrameBytes);
            rc = SendBatch(1);
        }
        if (rc == SA_OK) ShowProgress(true);
        return rc;
    }

    double SecondsSent() const
    {
        // Takes the smaller of samples sent and samples pushed, which leaves out the padding. For
        // 700 samples pushed, 963 go out in three chunks, but the result is 700 / 8000 = 0.0875 s.
        return static_cast<double>(m_nSentBytes / 2 < m_nPushed ? m_nSentBytes / 2 : m_nPushed) / kDeviceRate;
    }
    double Total() const { return m_dTotal; }
    uint64_t Frames() const { return m_nFrames; }
    double WallSeconds() const { return SecondsSince(m_start); }

private:
    // Sends what the chunker can give in whole chunks and leaves the rest there. A signal ends the
    // loop with SA_OK, so callers have to look at g_nSignal to learn of an interruption.
    int32_t SendWhole()
    {
        // One chunk per call when pacing, so that the wait in Pace falls between single chunks and
        // not between large batches.
        const size_t nPerCall = m_opt.bRealtime ? 1 : kBatchChunks;
        uint8_t chunk[kFrameBytes];
        while (g_nSignal == 0) {
            size_t nChunks = 0;
            m_batch.clear();
            while (nChunks < nPerCall && m_chunker.TakeChunk(chunk)) {
                m_batch.insert(m_batch.end(), chunk, chunk + kFrameBytes);
                ++nChunks;
            }
            if (nChunks == 0) break;
            const int32_t rc = SendBatch(nChunks);
            if (rc != SA_OK) return rc;
        }
        return SA_OK;
    }

    // Expects m_batch to hold exactly nChunks chunks. Pace comes first, and the counters grow only
    // after the library has accepted the data, so they do not include a failed call.
    int32_t SendBatch(size_t nChunks)
    {
        if (m_opt.bRealtime) Pace();
        const int32_t rc =
            VexanSendAudio_SendStreamBuffer(m_nHandle, static_cast<int32_t>(m_batch.size()), m_batch.data());
        if (rc != SA_OK) return rc;
        m_nFrames += nChunks;
        m_nSentBytes += m_batch.size();
        ShowProgress(false);
        return SA_OK;
    }

    // Waits until the audio sent so far is no more than the lead ahead of the clock.
    void Pace()
    {
        // The clock starts at the first chunk to be sent. Time spent waiting for the first data on
        // standard input therefore does not let the sender run further ahead later.
        if (m_nFrames == 0) m_paceStart = Clock::now();
        // Seven chunks are 2247 samples, or about 0.281 s, which is 0.031 s more than the lead, so
        // the eighth waits until 31 ms after the start. The first seven go out at once. Working
        // from the total keeps wake-up delays from adding up.
        const double dAhead = static_cast<double>(m_nSentBytes / 2) / kDeviceRate - kLeadSeconds;
        if (dAhead <= 0) return;
        const auto due =
            m_paceStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dAhead));
        // In slices, so that Ctrl-C is seen at once.
        while (g_nSignal == 0 && Clock::now() < due) {
            std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50)));
        }
    }

    // At most every kProgressEvery, and always the last figure.
    void ShowProgress(bool bFinal)
    {
        const auto now = Clock::now();
        // m_nShown is 0 before the first update, which makes that one appear at once; m_lastShown
        // has no useful value until then.
        if (!bFinal && m_nShown > 0 && std::chrono::duration<double>(now - m_lastShown).count() < kProgressEvery)
            return;
        m_lastShown = now;
        ++m_nShown;
        char szText[160];
        if (m_dTotal > 0) {
            // The total comes from the lengths the inputs state, and the converted audio may come
            // out slightly longer. The cap keeps the display from going past 100%.
            const double dSent = SecondsSent() < m_dTotal ? SecondsSent() : m_dTotal;
            std::snprintf(szText, sizeof szText, "%s: %.1f s of %.1f s sent (%3.0f%%), %s", kTool, dSent, m_dTotal,
                          100.0 * dSent / m_dTotal, m_strLabel.c_str());
        } else {
            std::snprintf(szText, sizeof szText, "%s: %.1f s sent, %s", kTool, SecondsSent(), m_strLabel.c_str());
        }
        g_status.Show(szText);
    }

    int32_t m_nHandle;
    const Options &m_opt;
    double m_dTotal;
    CChunker m_chunker;
    std::vector<uint8_t> m_batch;
    std::string m_strLabel;
    uint64_t m_nPushed = 0;  // samples of audio, without the padding
    uint64_t m_nSentBytes = 0;
    uint64_t m_nFrames = 0;
    unsigned m_nShown = 0;
    Clock::time_point m_start;
    Clock::time_point m_paceStart;
    Clock::time_point m_lastShown;
};

// Says who ended the sending, which decides the exit status and the message in SendAll.
enum class Outcome { Done, LibraryFailed, InputFailed, Interrupted };

// Shared by the passes and inputs of one run: nClipped adds up, while rc holds the latest result.
// strError is filled for a failed input; a library failure is described by rc.
struct SendState {
    int32_t rc = SA_OK;  // the library's last result
    uint64_t nClipped = 0;
    std::string strError;
};

// Decodes one pass of a file or a decoded stream and hands it on.
Outcome SendDecoded(CSender &sender, Input &in, CAudioDecoder &decoder, const Options &opt, SendState &state)
{
    const AudioFormat &f = decoder.Format();
    // A new converter for each pass, so nothing of one input's resampling reaches the next. The
    // chunker in the sender does continue, which lets inputs follow one another without padding.
    CPcmConverter converter;
    if (!converter.Init(f.nRate, f.nChannels, opt.dGainDb, state.strError)) return Outcome::InputFailed;
    // Counted in frames, one sample per channel; the buffer below is larger by the number of
    // channels.
    const size_t nBlock = in.bStdin ? kStreamReadFrames : kFileReadFrames;
    std::vector<float> block(nBlock * static_cast<size_t>(f.nChannels));
    std::vector<int16_t> pcm;
    Outcome outcome = Outcome::Done;
    for (;;) {
        const long nGot = decoder.ReadFloat(block.data(), nBlock);
        // Tested before nGot, because a read cut short by a signal can look like an error or like
        // the end of the input.
        if (g_nSignal != 0) {
            outcome = Outcome::Interrupted;
            break;
        }
        if (nGot < 0) {
            state.strError = "reading " + in.strName + " failed: " + decoder.Error();
            outcome = Outcome::InputFailed;
            break;
        }
        pcm.clear();
        // At the end of the input the converter may still hold samples. They are fetched and sent
        // first, and the loop is left only after that, at its last line.
        if (nGot == 0) {
            converter.Finish(pcm);
        } else {
            converter.PushFloat(block.data(), static_cast<size_t>(nGot), pcm);
        }
        state.rc = sender.PushSamples(pcm);
        if (state.rc != SA_OK) {
            outcome = Outcome::LibraryFailed;
            break;
        }
        if (nGot == 0) break;
    }
    // Added before the early return, so the figures of an interrupted or failed run include the
    // clipping up to that point.
    state.nClipped += converter.Clipped();
    if (outcome != Outcome::Done) return outcome;
    // bTruncated stays set, so with --loop the warning comes once per input and not once per pass.
    // The assignment further down also records it under --quiet, for the JSON report.
    if (decoder.Truncated() && !in.bTruncated && !opt.bQuiet) {
        in.bTruncated = true;
        Say("warning: %s ends before the length its header declares%s%s; sent what it holds", in.strName.c_str(),
            decoder.Error().empty() ? "" : ": ", decoder.Error().c_str());
    }
    in.bTruncated = in.bTruncated || decoder.Truncated();
    return Outcome::Done;
}

// Raw PCM from standard input, in whatever pieces it arrives; a trailing odd
// byte becomes the low byte of a last sample.
Outcome SendRaw(CSender &sender, Input &in, const Options &opt, SendState &state)
{
    CPcmConverter converter;
    // The input already has the device's rate and one channel, so the converter is there for the
    // gain and the clip count.
    if (!converter.Init(kDeviceRate, 1, opt.dGainDb, state.strError)) return Outcome::InputFailed;
    // Starts with the bytes PrepareInputs took while looking for a signature. They are the
    // beginning of the audio and must go out before anything read here.
    std::vector<uint8_t> bytes(in.prefix);
    std::vector<uint8_t> block(kRawReadBytes);
    std::vector<int16_t> samples, pcm;
    Outcome outcome = Outcome::Done;
    for (bool bEnd = false; !bEnd;) {
        const long nGot = ReadSome(0, block.data(), block.size());
        if (g_nSignal != 0) {
            outcome = Outcome::Interrupted;
            break;
        }
        if (nGot < 0) {
            state.strError = std::string("reading standard input failed: ") + std::strerror(errno);
            outcome = Outcome::InputFailed;
            break;
        }
        // The pass that finds the end still runs to the bottom, so bytes left over from before,
        // such as an input shorter than the signature, are sent too.
        bEnd = nGot == 0;
        bytes.insert(bytes.end(), block.begin(), block.begin() + nGot);
        if (bEnd && bytes.size() % 2 != 0) bytes.push_back(0);
        samples.resize(bytes.size() / 2);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = SampleFromBytes(bytes.data() + 2 * i);
        // Drops the bytes that were turned into samples. Of 5 bytes, 4 make two samples and are
        // erased; the fifth stays as the low byte of the next sample, so a read that splits a
        // sample does no harm.
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(2 * samples.size()));
        pcm.clear();
        converter.PushInt16(samples.data(), samples.size(), pcm);
        state.rc = sender.PushSamples(pcm);
        if (state.rc != SA_OK) {
            outcome = Outcome::LibraryFailed;
            break;
        }
    }
    state.nClipped += converter.Clipped();
    return outcome;
}

// Chooses the way an input is read. A named file is opened anew on each call, which is what lets
// --loop play it from the start again.
Outcome SendInput(CSender &sender, Input &in, const Options &opt, SendState &state)
{
    sender.SetLabel(in.bStdin ? "stdin: " + in.strKind : in.strName);
    if (in.bRaw) return SendRaw(sender, in, opt, state);
    if (in.pStream) return SendDecoded(sender, in, *in.pStream, opt, state);
    CAudioDecoder decoder;
    if (!decoder.OpenFile(in.strName, state.strError)) return Outcome::InputFailed;
    return SendDecoded(sender, in, decoder, opt, state);
}

// The library reports every failed connect as -206; the shared diagnosis tells
// a name that does not resolve, a closed port, silence and a refused login apart.
int ExplainConnectFailure(const Options &opt, Clock::duration took, std::string &strWhy)
{
    // The library gives a single code for a failed connect, so the diagnosis probes the host
    // itself and also uses the time the library's attempt took.
    const ConnectDiagnosis diagnosis =
        vsatool::DiagnoseConnect(opt.strHost, static_cast<uint16_t>(opt.nPort), opt.nTimeoutMs, took);
    const ReachResult &probe = diagnosis.probe;
    const std::string strAt = HostPort(opt);
    const std::string strWithin = "no answer from " + strAt + " within " + std::to_string(opt.nTimeoutMs) + " ms";
    switch (diagnosis.eReason) {
    case FailReason::CannotResolve:
        strWhy = "cannot resolve " + opt.strHost + " (" + probe.strReason + ")";
        return kExitResolve;
    case FailReason::Refused:
        strWhy = probe.reach == Reach::Refused ? "connection refused by " + strAt
                                               : "cannot connect to " + strAt + ": " + probe.strReason;
        return kExitRefused;
    case FailReason::NoAnswer:
        // A port that took the connection, then a login that waited out the time-out.
        strWhy = probe.reach == Reach::Connected ? strWithin + " (it took the connection but said nothing)" : strWithin;
        return kExitNoAnswer;
    default:
        break;
    }
    // Reached when the diagnosis names none of the cases above, which leaves a device that was
    // reachable but did not let the login through.
    strWhy = "the device refused the login or closed the connection (wrong user ID or password, or busy)";
    return kExitLogin;
}

// Words for the user. The numeric result is appended by SendAll, so grouping several codec errors
// under one text loses nothing.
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

// What every run ends with: the closing line on standard error, and with
// --json one object on standard output.
struct Report {
    // Decides whether Finish prints the closing line, so a run that did not get a connection shows
    // no figures there.
    bool bConnected = false;
    // While this is false, rc is only its initial SA_OK, and the JSON gives null for the result so
    // that it is not read as success.
    bool bLibraryCalled = false;
    int32_t rc = SA_OK;
    int nExit = kExitOk;
    double dAudio = 0;
    // -1 means that the length of at least one input is unknown.
    double dTotal = -1;
    uint64_t nFrames = 0;
    double dWall = 0;
    uint64_t nClipped = 0;
    std::string strError;
};

// Prints the report and returns r.nExit, so callers can return its result directly. --quiet
// silences the closing line but not the JSON, which was asked for separately.
int Finish(const Options &opt, const std::vector<Input> &inputs, const Report &r)
{
    g_status.End();
    if (r.bConnected && !opt.bQuiet) {
        std::string strClipped;
        if (opt.bGain) strClipped = ", " + std::to_string(r.nClipped) + " samples clipped";
        std::fprintf(stderr, "%s: sent %.3f s of audio in %" PRIu64 " frames, %.2f s wall time%s\n", kTool, r.dAudio,
                     r.nFrames, r.dWall, strClipped.c_str());
    }
    if (opt.bJson) {
        nlohmann::json j;
        j["tool"] = kTool;
        j["exit_status"] = r.nExit;
        j["result"] = r.bLibraryCalled ? nlohmann::json(r.rc) : nlohmann::json(nullptr);
        j["result_name"] = r.bLibraryCalled ? nlohmann::json(ResultName(r.rc)) : nlohmann::json(nullptr);
        j["audio_seconds"] = r.dAudio;
        // Unknown values become null and not -1, here and in the length of an input.
        j["total_seconds"] = r.dTotal >= 0 ? nlohmann::json(r.dTotal) : nlohmann::json(nullptr);
        j["frames"] = r.nFrames;
        j["wall_seconds"] = r.dWall;
        j["clipped_samples"] = r.nClipped;
        j["gain_db"] = opt.dGainDb;
        j["error"] = r.strError.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.strError);
        nlohmann::json list = nlohmann::json::array();
        for (const Input &in : inputs) {
            list.push_back({{"name", in.strName},
                            {"format", in.strKind},
                            {"seconds", in.dSeconds >= 0 ? nlohmann::json(in.dSeconds) : nlohmann::json(nullptr)},
                            {"truncated", in.bTruncated}});
        }
        j["inputs"] = list;
        std::printf("%s\n", j.dump().c_str());
        std::fflush(stdout);
    }
    return r.nExit;
}

// Stores the status and the message in the report first, so that the JSON carries the same text
// that is printed on standard error.
int Fail(const Options &opt, const std::vector<Input> &inputs, Report &r, int nExit, const std::string &strError)
{
    r.nExit = nExit;
    r.strError = strError;
    Say("%s", strError.c_str());
    return Finish(opt, inputs, r);
}

// Sends every pass of every input on the open channel.
int SendAll(int32_t nHandle, const Options &opt, std::vector<Input> &inputs, Report &r)
{
    // A single sender for the loop over passes and inputs: its chunker joins them without gaps,
    // and its figures cover the whole run.
    CSender sender(nHandle, opt, r.dTotal);
    SendState state;
    Outcome outcome = Outcome::Done;
    for (int nPass = 0; nPass < opt.nLoop && outcome == Outcome::Done; ++nPass) {
        for (Input &in : inputs) {
            outcome = SendInput(sender, in, opt, state);
            if (outcome != Outcome::Done) break;
        }
    }
    // The padded remainder goes out only after a complete run. SendInput can return Done although
    // a signal stopped the sending, so the flag is tested as well.
    if (outcome == Outcome::Done && g_nSignal == 0) {
        state.rc = sender.Finish();
        if (state.rc != SA_OK) outcome = Outcome::LibraryFailed;
    }
    // Overrides what was found before: a signal can make a read or a library call fail, and the
    // user should then see the interruption, not that failure.
    if (g_nSignal != 0) outcome = Outcome::Interrupted;
    r.rc = state.rc;
    r.dAudio = sender.SecondsSent();
    r.nFrames = sender.Frames();
    r.dWall = sender.WallSeconds();
    r.nClipped = state.nClipped;
    // The figures are taken before this call, so the time it needs is not counted. The handle
    // itself is destroyed by Run.
    VexanSendAudio_DisconnectServer(nHandle);
    char szHow[96];
    if (r.dTotal > 0) {
        std::snprintf(szHow, sizeof szHow, "%.1f s of %.1f s", r.dAudio, r.dTotal);
    } else {
        std::snprintf(szHow, sizeof szHow, "%.1f s", r.dAudio);
    }
    switch (outcome) {
    case Outcome::Done:
        return Finish(opt, inputs, r);
    case Outcome::Interrupted:
        return Fail(opt, inputs, r, kExitInterrupted, std::string("interrupted after ") + szHow);
    case Outcome::InputFailed:
        return Fail(opt, inputs, r, kExitInput, state.strError + " (after " + szHow + " sent)");
    case Outcome::LibraryFailed:
        break;
    }
    const std::string strWhy = "sending to " + HostPort(opt) + " failed after " + szHow + ": " + SendFailure(state.rc) +
                               " (VexanSendAudio_SendStreamBuffer: " + std::to_string(state.rc) + ")";
    // A send failure, which points to the device or the network, gets its own exit status; the
    // other library errors share the general one.
    return Fail(opt, inputs, r, state.rc == SA_ERR_SEND_FAILED ? kExitSend : kExitFailure, strWhy);
}

// Takes the handle through create, configure, connect, send and destroy. Once Create has
// succeeded, each way out calls Destroy. strPassword is passed by non-const reference so that it
// can be overwritten here.
int Run(const Options &opt, std::vector<Input> &inputs, Report &r, std::string &strPassword)
{
    int32_t nHandle = 0;
    r.bLibraryCalled = true;
    r.rc = VexanSendAudio_Create(&nHandle);
    if (r.rc != SA_OK) {
        return Fail(opt, inputs, r, kExitFailure,
                    "cannot create a send-audio instance (VexanSendAudio_Create: " + std::to_string(r.rc) + ")");
    }
    r.rc = VexanSendAudio_SetConnectionInfo(nHandle, opt.strHost.c_str(), static_cast<uint32_t>(opt.nPort),
                                            opt.strUser.c_str(), strPassword.c_str(),
                                            static_cast<uint32_t>(opt.nTimeoutMs));
    // Overwrites the password with zero bytes as soon as SetConnectionInfo has returned, whether
    // it worked or not. The string keeps its length but can no longer be used to log in, so
    // nothing after this may need it.
    std::fill(strPassword.begin(), strPassword.end(), '\0');
    if (r.rc != SA_OK) {
        VexanSendAudio_Destroy(nHandle);
        return Fail(opt, inputs, r, kExitUsage,
                    "the library refused the connection settings (VexanSendAudio_SetConnectionInfo: " +
                        std::to_string(r.rc) + ")");
    }
    const auto connectStart = Clock::now();
    r.rc = VexanSendAudio_ConnectServer(nHandle);
    if (r.rc != SA_OK) {
        // Measured before Destroy, so the diagnosis gets the duration of the connect alone.
        const Clock::duration took = Clock::now() - connectStart;
        VexanSendAudio_Destroy(nHandle);
        std::string strWhy = "the library could not open the channel";
        // A signal is considered first, which avoids probing the host after Ctrl-C.
        // ExplainConnectFailure replaces strWhy; for other errors the general text set above
        // remains.
        const int nExit = g_nSignal != 0                  ? kExitInterrupted
                          : r.rc == SA_ERR_CONNECT_FAILED ? ExplainConnectFailure(opt, took, strWhy)
                                                          : kExitConnect;
        if (nExit == kExitInterrupted) strWhy = "interrupted while connecting";
        return Fail(opt, inputs, r, nExit,
                    "cannot open the audio channel of " + HostPort(opt) + ": " + strWhy +
                        " (VexanSendAudio_ConnectServer: " + std::to_string(r.rc) + ")");
    }
    r.bConnected = true;
    const int nExit = SendAll(nHandle, opt, inputs, r);
    VexanSendAudio_Destroy(nHandle);
    return nExit;
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    if (int rc = ParseOptions(argc, argv, opt); rc >= 0) return rc;
    // Installed before the inputs are opened, because looking for a signature can block on
    // standard input and Ctrl-C has to end that wait.
    InstallSignals();
    // The progress line relies on a carriage return to rewrite itself, so it is left off when
    // standard error goes to a file or a pipe.
    g_status.Enable(!opt.bQuiet && IsTerminal(stderr));
    std::vector<Input> inputs;
    Report r;
    std::string strPassword, strError;
    if (!ReadSecret("password", opt.strPasswordFile, kPasswordEnv, strPassword, strError)) {
        return Fail(opt, inputs, r, kExitUsage, strError);
    }
    const bool bPrepared = PrepareInputs(opt, inputs);
    // Tested before bPrepared, since an interrupted read can itself make the preparation fail.
    if (g_nSignal != 0) return Fail(opt, inputs, r, kExitInterrupted, "interrupted before sending");
    if (!bPrepared) {
        r.nExit = kExitInput;
        // PrepareInputs has already printed its message, so this goes to Finish and not to Fail,
        // which would print another.
        return Finish(opt, inputs, r);
    }
    double dTotal = 0;
    // One unknown length makes the sum unknown for good: lengths of 10, -1 and 5 give 10, -1 and
    // -1. Known lengths of 3 and 4.5 s sent twice over give a total of 15 s.
    for (const Input &in : inputs) dTotal = (dTotal < 0 || in.dSeconds < 0) ? -1 : dTotal + in.dSeconds;
    r.dTotal = dTotal < 0 ? -1 : dTotal * opt.nLoop;
    if (!opt.bQuiet && IsTerminal(stderr)) {
        for (const Input &in : inputs) {
            Say("%s: %s%s%s", in.bStdin ? "standard input" : in.strName.c_str(), in.strKind.c_str(),
                in.strNote.empty() ? "" : "; ", in.strNote.c_str());
        }
    }
    return Run(opt, inputs, r, strPassword);
}
