// Audio in for the tools and the gateway: any container libsndfile reads (from
// a file, from memory or from a stream as it arrives), converted with libsoxr
// to what the device plays (8000 Hz, mono, 16-bit), and regrouped into whole
// voice-frame chunks. Nothing here touches the library.
#ifndef TOOLS_AUDIOINPUT_H
#define TOOLS_AUDIOINPUT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vsatool {

constexpr uint32_t kDeviceRate = 8000;  // what the device plays
constexpr size_t kFrameSamples = 321;   // one voice frame's worth of PCM
constexpr size_t kFrameBytes = kFrameSamples * 2;

// What a decoder found in its source.
struct AudioFormat {
    uint32_t nRate = 0;
    int nChannels = 0;
    int64_t nFrames = -1;   // sample frames the header declares; -1 when unknown (a stream)
    std::string strFormat;  // e.g. "WAV (Microsoft), Signed 16 bit PCM"
};

// Decodes any container and encoding libsndfile reads. Samples come out as
// float at their level (integer and float files alike), interleaved.
class CAudioDecoder {
public:
    CAudioDecoder();
    ~CAudioDecoder();
    CAudioDecoder(const CAudioDecoder &) = delete;
    CAudioDecoder &operator=(const CAudioDecoder &) = delete;

    // Errors are one line with the system's or libsndfile's reason.
    bool OpenFile(const std::string &strPath, std::string &strError);
    // The bytes must outlive the decoder.
    bool OpenMemory(const uint8_t *pData, size_t nBytes, std::string &strError);

    const AudioFormat &Format() const { return m_format; }
    // Up to nFrames sample frames: the count read, 0 at the end, -1 on an error (see Error()).
    long ReadFloat(float *pInterleaved, size_t nFrames);
    // The source ended before the length its header declares.
    bool Truncated() const { return m_bTruncated; }
    const std::string &Error() const { return m_strError; }
    void Close();

private:
    struct CState;
    std::unique_ptr<CState> m_pState;
    AudioFormat m_format;
    int64_t m_nRead = 0;
    bool m_bTruncated = false;
    std::string m_strError;
};

// Turns audio of any rate and channel count into 8000 Hz mono 16-bit as it
// streams: the same samples in any pieces give the same output. A 16-bit
// 8000 Hz mono source at 0 dB comes out sample for sample. The gain applies
// before the conversion to 16 bits; samples that clip are counted.
class CPcmConverter {
public:
    CPcmConverter();
    ~CPcmConverter();
    CPcmConverter(const CPcmConverter &) = delete;
    CPcmConverter &operator=(const CPcmConverter &) = delete;

    bool Init(uint32_t nInRate, int nChannels, double dGainDb, std::string &strError);
    // Append the converted samples to out.
    void PushFloat(const float *pInterleaved, size_t nFrames, std::vector<int16_t> &out);
    void PushInt16(const int16_t *pInterleaved, size_t nFrames, std::vector<int16_t> &out);
    // The resampler's tail; call once at the end of the source.
    void Finish(std::vector<int16_t> &out);

    uint64_t Clipped() const { return m_nClipped; }
    // "mixed 2 channels to mono, resampled 44100 Hz to 8000 Hz", or empty when nothing changed.
    std::string Note() const;

private:
    void Emit(const float *pMono, size_t nCount, std::vector<int16_t> &out);

    struct CState;
    std::unique_ptr<CState> m_pState;
    uint32_t m_nInRate = 0;
    int m_nChannels = 0;
    float m_fGain = 1.0f;
    uint64_t m_nClipped = 0;
    std::vector<float> m_mono;
    std::vector<float> m_resampled;
};

// Regroups 16-bit PCM bytes, in pieces of any size, into kFrameBytes chunks.
class CChunker {
public:
    void PushBytes(const uint8_t *pData, size_t nBytes);
    void PushSamples(const int16_t *pSamples, size_t nCount);
    // A whole chunk into pChunk (kFrameBytes); false when none is ready.
    bool TakeChunk(uint8_t *pChunk);
    // The remainder padded with silence into pChunk; false when nothing waits.
    bool TakePadded(uint8_t *pChunk);
    size_t Pending() const { return m_pending.size() - m_nHead; }

private:
    std::vector<uint8_t> m_pending;
    size_t m_nHead = 0;
};

// A whole source decoded and converted to 8000 Hz mono 16-bit. strNote says
// what conversion was made; bTruncated when the source ended early.
struct DecodedAudio {
    AudioFormat format;
    std::vector<int16_t> samples;
    std::string strNote;
    uint64_t nClipped = 0;
    bool bTruncated = false;
};
bool LoadAudio8kMono(const std::string &strPath, double dGainDb, DecodedAudio &audio, std::string &strError);
bool DecodeMemory8kMono(const uint8_t *pData, size_t nBytes, double dGainDb, DecodedAudio &audio,
                        std::string &strError);

}  // namespace vsatool

#endif  // TOOLS_AUDIOINPUT_H
