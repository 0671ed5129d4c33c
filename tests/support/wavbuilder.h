// Builds RIFF files chunk by chunk for the file-sending tests.
#ifndef TESTS_SUPPORT_WAVBUILDER_H
#define TESTS_SUPPORT_WAVBUILDER_H

#include <cstdint>
#include <string>
#include <vector>

class WavBuilder {
public:
    // A chunk with its header; an odd size gets its pad byte.
    WavBuilder &Chunk(const char *szId, const std::vector<uint8_t> &data);
    // A chunk whose header declares nDeclared bytes while only data follows.
    WavBuilder &ChunkDeclaring(const char *szId, uint32_t nDeclared, const std::vector<uint8_t> &data);
    // The 16-byte PCM format record (or longer, zero-extended to nBytes).
    WavBuilder &Fmt(uint16_t nChannels = 1, uint32_t nRate = 8000, uint16_t nBits = 16, uint32_t nBytes = 16);
    WavBuilder &Data(const std::vector<uint8_t> &data) { return Chunk("data", data); }

    // The chunks wrapped in a RIFF header of the form type.
    std::vector<uint8_t> Riff(const char *szForm = "WAVE") const;
    const std::vector<uint8_t> &Body() const { return m_body; }

private:
    std::vector<uint8_t> m_body;
};

// Little-endian 16-bit PCM bytes of the samples.
std::vector<uint8_t> PcmBytes(const std::vector<int16_t> &samples);

// A speech-like test signal: harmonics under a slow envelope, deterministic.
std::vector<int16_t> SpeechLike(size_t nSamples, uint32_t nSeed = 1);

// A file in a fresh temporary directory, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t> &bytes, const char *szName = "clip.wav");
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &Path() const { return m_strPath; }

private:
    std::string m_strDir;
    std::string m_strPath;
};

#endif  // TESTS_SUPPORT_WAVBUILDER_H
