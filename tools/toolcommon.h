// Pieces shared by the host tools: option values, secrets, PCM and WAV files,
// and the clock. Nothing here touches the library.
#ifndef TOOLS_TOOLCOMMON_H
#define TOOLS_TOOLCOMMON_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vsatool {

constexpr uint32_t kRate = 8000;    // what the device plays
constexpr int kChunkSamples = 321;  // one voice frame's worth of PCM
constexpr int kChunkBytes = kChunkSamples * 2;
constexpr const char *kPasswordEnv = "VEXAN_PASSWORD";

// Exit statuses shared by the tools, so scripts can tell failures apart.
enum ExitStatus {
    kExitOk = 0,
    kExitFailure = 1,  // any other failure, library result codes included
    kExitUsage = 2,    // bad command line
    kExitInput = 3,    // the input could not be read or converted
    kExitConnect = 4,  // the audio channel could not be opened
    kExitSend = 5,     // the channel failed while sending
};

// Parses a whole decimal number in [nMin, nMax].
bool ParseNumber(const char *szText, long long nMin, long long nMax, long long &nValue);

// The option's value at argv[i + 1]; prints a usage error and returns null when missing.
const char *OptionValue(const char *szTool, int argc, char **argv, int &i);

// A password from the first line of a file, else from the environment variable,
// else empty. Returns false with an error text when the file cannot be read.
bool ReadSecret(const std::string &strFile, const char *szEnv, std::string &strSecret, std::string &strError);

// Compares two secrets in time independent of where they differ.
bool SecretEquals(const std::string &a, const std::string &b);

// Audio as read from a file, before any conversion.
struct Audio {
    uint32_t nRate = 0;
    uint16_t nChannels = 0;
    std::vector<int16_t> samples;  // interleaved
};

// Reads a RIFF WAVE file holding 16-bit integer PCM, any rate and channel
// count. Returns false with an error text otherwise; bUnsupported is set when
// the file is readable but of a kind this reader does not handle.
bool ReadPcmWav(const std::string &strPath, Audio &audio, std::string &strError, bool &bUnsupported);

// Reads any supported audio file and turns it into 16-bit mono at 8000 Hz:
// 16-bit WAV always; further formats and rates where the build has the
// libraries. strNote describes any conversion made.
bool LoadAudio8kMono(const std::string &strPath, std::vector<int16_t> &samples, std::string &strError,
                     std::string &strNote);

// What this build can read, for error messages.
const char *SupportedInputText();

// Writes 16-bit PCM WAV files whose header stays true after every Flush, so
// that a file cut short by a crash or a kill is still valid up to the last flush.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    bool Open(const std::string &strPath, uint32_t nRate, uint16_t nChannels, std::string &strError);
    bool Append(const int16_t *pSamples, size_t nCount);
    bool Flush();  // data first, then the sizes in the header
    bool Close();
    bool IsOpen() const { return m_pFile != nullptr; }
    uint64_t Samples() const { return m_nDataBytes / 2; }

private:
    bool WriteHeader();

    FILE *m_pFile = nullptr;
    uint32_t m_nRate = 0;
    uint16_t m_nChannels = 0;
    uint64_t m_nDataBytes = 0;
    bool m_bOk = true;
};

// Writes a whole WAV file.
bool WriteWav(const std::string &strPath, uint32_t nRate, uint16_t nChannels, const std::vector<int16_t> &samples,
              std::string &strError);

// Little-endian bytes of 16-bit samples, and back.
void SamplesToBytes(const int16_t *pSamples, size_t nCount, uint8_t *pBytes);
int16_t SampleFromBytes(const uint8_t *pBytes);

// The few things that differ between hosts.
bool IsTerminal(FILE *pStream);
void SetBinaryStdin();
// Reads what standard input has, up to nMax bytes: the count, 0 at its end, -1 on an error.
long ReadStdin(uint8_t *pBuffer, size_t nMax);
void IgnoreBrokenPipe();  // a closed socket is reported as a failed send, not a signal

using Clock = std::chrono::steady_clock;
double SecondsSince(Clock::time_point start);

}  // namespace vsatool

#endif  // TOOLS_TOOLCOMMON_H
