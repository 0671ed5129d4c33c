/*
 * Turns audio files into 8000 Hz mono samples, writes WAV files, and does the small parsing,
 * secret, standard input and timing jobs around them. LoadAudio8kMono is the read path: ReadPcmWav
 * parses the file itself, libsndfile takes over for kinds it reports as unsupported, then channels
 * are mixed down and the rate is converted last. WavWriter is the write path: Open must succeed
 * before Append, and Flush or Close brings the header's sizes up to date. Both paths build and
 * split 16-bit values byte by byte, so the host's byte order doesn't matter. Failures come back as
 * false, mostly with an error text, and not as exceptions of these functions' own.
 */
#include "toolcommon.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#ifdef VSA_TOOLS_HAVE_SNDFILE
#include <sndfile.h>
#endif
#ifdef VSA_TOOLS_HAVE_SOXR
#include <soxr.h>
#endif

namespace vsatool {

bool ParseNumber(const char *szText, long long nMin, long long nMax, long long &nValue)
{
    // An empty string has to be refused here: strtoll would return 0 with pEnd at the terminator,
    // which looks like a complete parse.
    if (szText == nullptr || *szText == '\0') return false;
    // strtoll sets errno on overflow but doesn't clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    char *pEnd = nullptr;
    long long n = std::strtoll(szText, &pEnd, 10);
    // Text left after the digits fails the parse, so "12x" is refused, not read as 12. nValue is
    // written only on success, so a caller's default survives a failure.
    if (errno != 0 || *pEnd != '\0' || n < nMin || n > nMax) return false;
    nValue = n;
    return true;
}

const char *OptionValue(const char *szTool, int argc, char **argv, int &i)
{
    if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: %s needs a value\n", szTool, argv[i]);
        return nullptr;
    }
    // Moves the caller's index onto the value, so that its argument loop goes on after it. The
    // value is taken as it stands, even when it starts with a dash.
    return argv[++i];
}

// A named file takes precedence completely: if its first line is empty the secret is empty, and
// the environment is not consulted. An unset variable is also a success with an empty secret, so
// callers must test for that themselves.
bool ReadSecret(const std::string &strFile, const char *szEnv, std::string &strSecret, std::string &strError)
{
    strSecret.clear();
    if (!strFile.empty()) {
        std::ifstream in(strFile, std::ios::binary);
        if (!in) {
            strError = "cannot read the password file " + strFile + ": " + std::strerror(errno);
            return false;
        }
        std::getline(in, strSecret);
        // getline removes only the line feed; a file with CR LF line ends would otherwise leave a
        // carriage return in the password.
        if (!strSecret.empty() && strSecret.back() == '\r') strSecret.pop_back();
        return true;
    }
    const char *szValue = szEnv ? std::getenv(szEnv) : nullptr;
    if (szValue != nullptr) strSecret = szValue;
    return true;
}

bool SecretEquals(const std::string &a, const std::string &b)
{
    // Walk the longer one whole so the time says nothing about the contents.
    size_t n = std::max(a.size(), b.size());
    // Differing lengths count as a difference from the start. Without this, a string would equal
    // the same string with zero bytes appended, because the shorter one is padded with zeros
    // below.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Differences are only ORed in, so a later matching byte can't clear an earlier mismatch,
        // and there is no early exit.
        diff = static_cast<unsigned char>(diff | (ca ^ cb));
    }
    return diff == 0;
}

// pBytes needs room for 2 * nCount bytes. The low byte goes first: -2 is 0xFFFE and becomes FE FF,
// which SampleFromBytes turns back into -2.
void SamplesToBytes(const int16_t *pSamples, size_t nCount, uint8_t *pBytes)
{
    for (size_t i = 0; i < nCount; ++i) {
        uint16_t u = static_cast<uint16_t>(pSamples[i]);
        pBytes[2 * i] = static_cast<uint8_t>(u & 0xFF);
        pBytes[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
}

int16_t SampleFromBytes(const uint8_t *pBytes)
{
    return static_cast<int16_t>(static_cast<uint16_t>(pBytes[0] | (pBytes[1] << 8)));
}

#ifdef _WIN32
bool IsTerminal(FILE *pStream)
{
    return _isatty(_fileno(pStream)) != 0;
}
void SetBinaryStdin()
{
    // In text mode Windows would turn CR LF into LF and take a 0x1A byte as the end of input, both
    // of which corrupt PCM.
    _setmode(_fileno(stdin), _O_BINARY);
}
long ReadStdin(uint8_t *pBuffer, size_t nMax)
{
    return _read(0, pBuffer, static_cast<unsigned>(nMax));
}
void IgnoreBrokenPipe() {}
#else
bool IsTerminal(FILE *pStream)
{
    return isatty(fileno(pStream)) != 0;
}
void SetBinaryStdin() {}
long ReadStdin(uint8_t *pBuffer, size_t nMax)
{
    for (;;) {
        ssize_t n = read(0, pBuffer, nMax);
        // A signal that arrives before any data makes read fail with EINTR; that is retried so
        // callers don't take it for an input error. A short count is returned as it is.
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}
void IgnoreBrokenPipe()
{
    // The default action of SIGPIPE ends the process; when it is ignored, the write fails with
    // EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
}
#endif

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

namespace {

// Each byte is widened before its shift: a top byte of 0x80 or more shifted by 24 as a signed int
// would not fit.
uint32_t Le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t Le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void PutLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutLe16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}

bool ReadWholeFile(const std::string &strPath, std::vector<uint8_t> &bytes, std::string &strError)
{
    std::ifstream in(strPath, std::ios::binary);
    if (!in) {
        strError = "cannot open " + strPath + ": " + std::strerror(errno);
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        strError = "cannot read " + strPath;
        return false;
    }
    return true;
}

// The 16-bit integer PCM formats: plain PCM, or the extensible record with the PCM sub-format.
bool IsPcmFormat(const uint8_t *pFmt, uint32_t nSize)
{
    uint16_t nTag = Le16(pFmt);
    if (nTag == 1) return true;
    // The extensible record starts its sub-format identifier at offset 24, and the first two bytes
    // there hold the format code. The size test comes first so that those bytes are known to lie
    // inside the chunk.
    return nTag == 0xFFFE && nSize >= 40 && Le16(pFmt + 24) == 1;
}

// Replaces the interleaved samples with the average of each frame; an incomplete last frame is
// dropped by the division.
void DownmixToMono(Audio &audio)
{
    if (audio.nChannels <= 1) return;
    const size_t nCh = audio.nChannels;
    const size_t nFrames = audio.samples.size() / nCh;
    std::vector<int16_t> mono(nFrames);
    for (size_t f = 0; f < nFrames; ++f) {
        long sum = 0;
        for (size_t c = 0; c < nCh; ++c) sum += audio.samples[f * nCh + c];
        long half = static_cast<long>(nCh / 2);
        // Adding half the divisor on the sign's own side rounds to nearest, with halves away from
        // zero: 3 and 4 give (7 + 1) / 2 = 4, -3 and -4 give -4. An average can't leave the 16-bit
        // range, so the cast loses nothing.
        mono[f] = static_cast<int16_t>((sum >= 0 ? sum + half : sum - half) / static_cast<long>(nCh));
    }
    audio.samples.swap(mono);
    audio.nChannels = 1;
}

#ifdef VSA_TOOLS_HAVE_SNDFILE
bool ReadWithSndfile(const std::string &strPath, Audio &audio, std::string &strError)
{
    SF_INFO info;
    // libsndfile expects the format field to be zero when it opens a file for reading and detects
    // the type itself.
    std::memset(&info, 0, sizeof info);
    SNDFILE *pFile = sf_open(strPath.c_str(), SFM_READ, &info);
    if (pFile == nullptr) {
        strError = strPath + ": " + sf_strerror(nullptr);
        return false;
    }
    // The upper limit on channels bounds the block below to 4096 * 64 samples and keeps the count
    // within 16 bits.
    if (info.channels <= 0 || info.channels > 64 || info.samplerate <= 0 || info.frames < 0) {
        sf_close(pFile);
        strError = strPath + ": unusable audio format";
        return false;
    }
    audio.nRate = static_cast<uint32_t>(info.samplerate);
    audio.nChannels = static_cast<uint16_t>(info.channels);
    audio.samples.clear();
    std::vector<short> block(4096 * static_cast<size_t>(info.channels));
    for (;;) {
        // This call counts frames, not samples, hence the multiplication by the channel count when
        // appending.
        sf_count_t nGot = sf_readf_short(pFile, block.data(), 4096);
        if (nGot <= 0) break;
        audio.samples.insert(audio.samples.end(), block.begin(), block.begin() + nGot * info.channels);
    }
    // Zero frames can mean the end or a failure, so the error is checked after the loop, and
    // fetched before sf_close invalidates the handle.
    int nErr = sf_error(pFile);
    sf_close(pFile);
    if (nErr != SF_ERR_NO_ERROR) {
        strError = strPath + ": " + sf_error_number(nErr);
        return false;
    }
    return true;
}
#endif

#ifdef VSA_TOOLS_HAVE_SOXR
// Handles one channel only, so stereo must be mixed down first. On failure the samples are left as
// they were.
bool Resample(std::vector<int16_t> &samples, uint32_t nFrom, uint32_t nTo, std::string &strError)
{
    if (samples.empty()) {
        return true;
    }
    const double ratio = static_cast<double>(nTo) / nFrom;
    // Room for the expected length plus some slack for rounding: 44100 samples at 44100 Hz need
    // about 8000. The real count comes back in nDone and trims the buffer.
    std::vector<int16_t> out(static_cast<size_t>(samples.size() * ratio) + 64);
    size_t nDone = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;  // the same input always gives the same output
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = soxr_oneshot(nFrom, nTo, 1, samples.data(), samples.size(), nullptr, out.data(), out.size(),
                                    &nDone, &io, &quality, nullptr);
    if (err != nullptr) {
        strError = std::string("resampling failed: ") + err;
        return false;
    }
    out.resize(nDone);
    samples.swap(out);
    return true;
}
#endif

}  // namespace

// Keep these texts in step with the build branches in LoadAudio8kMono, which quotes them in its
// errors.
const char *SupportedInputText()
{
#if defined(VSA_TOOLS_HAVE_SNDFILE) && defined(VSA_TOOLS_HAVE_SOXR)
    return "WAV, FLAC, Ogg and the other formats of libsndfile, at any sample rate";
#elif defined(VSA_TOOLS_HAVE_SNDFILE)
    return "WAV, FLAC, Ogg and the other formats of libsndfile at 8000 Hz only (built without libsoxr)";
#elif defined(VSA_TOOLS_HAVE_SOXR)
    return "16-bit PCM WAV files only, at any sample rate (built without libsndfile)";
#else
    return "16-bit PCM WAV files at 8000 Hz only (built without libsndfile and libsoxr)";
#endif
}

// Walks the chunks until it meets the data chunk. bUnsupported separates "another kind of file",
// which LoadAudio8kMono may pass to libsndfile, from a damaged or unreadable one, which ends the
// load. audio may be partly filled on failure.
bool ReadPcmWav(const std::string &strPath, Audio &audio, std::string &strError, bool &bUnsupported)
{
    bUnsupported = false;
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(strPath, bytes, strError)) return false;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        bUnsupported = true;
        strError = strPath + ": not a WAV file";
        return false;
    }
    bool bFmt = false;
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const uint8_t *pChunk = bytes.data() + pos;
        uint32_t nSize = Le32(pChunk + 4);
        size_t nBody = pos + 8;
        size_t nAvail = bytes.size() - nBody;
        if (std::memcmp(pChunk, "fmt ", 4) == 0) {
            // 16 bytes cover the fields read below, the last of which ends at offset 15.
            if (nSize < 16 || nSize > nAvail) {
                strError = strPath + ": damaged format chunk";
                return false;
            }
            const uint8_t *pFmt = bytes.data() + nBody;
            uint16_t nChannels = Le16(pFmt + 2);
            uint32_t nRate = Le32(pFmt + 4);
            uint16_t nBits = Le16(pFmt + 14);
            if (!IsPcmFormat(pFmt, nSize) || nBits != 16 || nChannels == 0 || nRate == 0) {
                bUnsupported = true;
                strError = strPath + ": a WAV file that is not 16-bit integer PCM";
                return false;
            }
            audio.nChannels = nChannels;
            audio.nRate = nRate;
            bFmt = true;
        } else if (std::memcmp(pChunk, "data", 4) == 0) {
            // The channel count from the format chunk is needed to cut the data to whole frames.
            if (!bFmt) {
                strError = strPath + ": data chunk before the format chunk";
                return false;
            }
            // A writer that died early leaves a size larger than the file: take what is there.
            size_t nData = std::min<size_t>(nSize, nAvail);
            size_t nFrameBytes = 2u * audio.nChannels;
            // Drops a partial last frame: 10 bytes of stereo have 10 % 4 = 2 left over, so 8
            // bytes, or 4 samples, remain. The divisor isn't zero because a format with no
            // channels was refused.
            nData -= nData % nFrameBytes;
            audio.samples.resize(nData / 2);
            for (size_t i = 0; i < audio.samples.size(); ++i)
                audio.samples[i] = SampleFromBytes(bytes.data() + nBody + 2 * i);
            return true;
        }
        // Chunks start on even offsets, so an odd size is followed by a pad byte: a body at 20
        // with size 5 puts the next chunk at 26. A size beyond the file's end simply ends the
        // loop.
        pos = nBody + static_cast<size_t>(nSize) + (nSize & 1u);
    }
    strError = strPath + (bFmt ? ": no data chunk" : ": no format chunk");
    return false;
}

// samples is replaced only on success. Go by the return value, not by strError, which can still
// hold the WAV reader's text after libsndfile has read the file.
bool LoadAudio8kMono(const std::string &strPath, std::vector<int16_t> &samples, std::string &strError,
                     std::string &strNote)
{
    Audio audio;
    bool bUnsupported = false;
    strNote.clear();
    if (!ReadPcmWav(strPath, audio, strError, bUnsupported)) {
        if (!bUnsupported) return false;
#ifdef VSA_TOOLS_HAVE_SNDFILE
        if (!ReadWithSndfile(strPath, audio, strError)) return false;
#else
        strError += std::string("; this build reads ") + SupportedInputText();
        return false;
#endif
    }
    // Mixing comes before the rate conversion because Resample treats its input as a single
    // channel.
    if (audio.nChannels != 1) {
        strNote += "mixed " + std::to_string(audio.nChannels) + " channels to mono";
        DownmixToMono(audio);
    }
    if (audio.nRate != kRate) {
#ifdef VSA_TOOLS_HAVE_SOXR
        if (!Resample(audio.samples, audio.nRate, kRate, strError)) return false;
        strNote +=
            std::string(strNote.empty() ? "" : ", ") + "resampled " + std::to_string(audio.nRate) + " Hz to 8000 Hz";
#else
        strError = strPath + ": " + std::to_string(audio.nRate) + " Hz audio; this build reads " + SupportedInputText();
        return false;
#endif
    }
    samples.swap(audio.samples);
    return true;
}

WavWriter::~WavWriter()
{
    // The result is lost here, so callers that need to know whether the file was completed must
    // call Close themselves.
    Close();
}

// Finishes any file still open, then writes a header with zero data bytes at once, so the new file
// is a valid empty WAV from the start and an unwritable target shows up here.
bool WavWriter::Open(const std::string &strPath, uint32_t nRate, uint16_t nChannels, std::string &strError)
{
    Close();
    m_pFile = std::fopen(strPath.c_str(), "wb");
    if (m_pFile == nullptr) {
        strError = "cannot create " + strPath + ": " + std::strerror(errno);
        return false;
    }
    m_nRate = nRate;
    m_nChannels = nChannels;
    m_nDataBytes = 0;
    m_bOk = true;
    if (!WriteHeader() || std::fflush(m_pFile) != 0) {
        strError = "cannot write " + strPath + ": " + std::strerror(errno);
        Close();
        return false;
    }
    return true;
}

bool WavWriter::WriteHeader()
{
    // RIFF sizes are 32-bit; Append keeps the data within them.
    const uint32_t nData = static_cast<uint32_t>(m_nDataBytes);
    uint8_t h[44];
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own 8 leading bytes, so it is 44 - 8 = 36 plus the data. For
    // 321 mono samples the data is 642 bytes and this field 678.
    PutLe32(h + 4, 36 + nData);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLe32(h + 16, 16);
    PutLe16(h + 20, 1);
    PutLe16(h + 22, m_nChannels);
    PutLe32(h + 24, m_nRate);
    PutLe32(h + 28, m_nRate * 2u * m_nChannels);
    PutLe16(h + 32, static_cast<uint16_t>(2u * m_nChannels));
    PutLe16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    PutLe32(h + 40, nData);
    // Rewrites the header in place, then returns to the end so that the next Append continues
    // after the data and doesn't overwrite it.
    return std::fseek(m_pFile, 0, SEEK_SET) == 0 && std::fwrite(h, 1, sizeof h, m_pFile) == sizeof h &&
           std::fseek(m_pFile, 0, SEEK_END) == 0;
}

// nCount counts samples over all channels, not frames. A failure is sticky: later calls are
// refused until Open starts a new file.
bool WavWriter::Append(const int16_t *pSamples, size_t nCount)
{
    if (m_pFile == nullptr || !m_bOk) return false;
    // Leaves room for the 36 header bytes that the RIFF size adds to the data, so neither 32-bit
    // field can wrap.
    if (m_nDataBytes + 2u * nCount > 0xFFFFFFFFull - 36) {
        m_bOk = false;
        return false;
    }
    std::vector<uint8_t> bytes(2 * nCount);
    SamplesToBytes(pSamples, nCount, bytes.data());
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_pFile) != bytes.size()) {
        m_bOk = false;
        return false;
    }
    // Counted only after a complete write, so the header doesn't claim samples that fwrite didn't
    // accept.
    m_nDataBytes += bytes.size();
    return true;
}

// If the samples can't be flushed, the header keeps its old, smaller sizes. After a failed Append
// this still updates the header for what was counted, but returns false.
bool WavWriter::Flush()
{
    if (m_pFile == nullptr) return false;
    // The samples reach the file before the header counts them.
    bool bOk = std::fflush(m_pFile) == 0 && WriteHeader() && std::fflush(m_pFile) == 0;
    m_bOk = m_bOk && bOk;
    return m_bOk;
}

bool WavWriter::Close()
{
    // Closing twice is harmless, which lets the destructor run after an explicit Close.
    if (m_pFile == nullptr) return true;
    bool bOk = Flush();
    // fclose stands first in the condition so that the file is closed even when the flush failed.
    bOk = std::fclose(m_pFile) == 0 && bOk;
    m_pFile = nullptr;
    return bOk;
}

bool WriteWav(const std::string &strPath, uint32_t nRate, uint16_t nChannels, const std::vector<int16_t> &samples,
              std::string &strError)
{
    WavWriter writer;
    if (!writer.Open(strPath, nRate, nChannels, strError)) return false;
    // Close is called explicitly so that a failure in the last flush is reported. If Append fails,
    // the writer's destructor closes the file, and what was written stays on disk.
    if (!writer.Append(samples.data(), samples.size()) || !writer.Close()) {
        strError = "cannot write " + strPath;
        return false;
    }
    return true;
}

}  // namespace vsatool
