// Audio in for the tools and the gateway: any container libsndfile reads (from
// a file, from memory or from a stream as it arrives) and, from a file or
// memory, whatever else FFmpeg's libraries decode (AAC in MP4, Opus in WebM),
// converted with libsoxr to what the device plays (8000 Hz, mono, 16-bit),
// and regrouped into whole voice-frame chunks; and the 16-bit WAV files the
// tools write. Nothing here touches the library.
#ifndef HOSTSUPPORT_AUDIOINPUT_H
#define HOSTSUPPORT_AUDIOINPUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct sf_private_tag;  // libsndfile's SNDFILE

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

// Decodes any container and encoding libsndfile reads, and from files and
// memory what it does not read through libavformat and libavcodec (content
// decides, not the name). Samples come out as float at their level (integer
// and float files alike), interleaved.
constexpr size_t kMaxWholeStreamBytes = size_t(1) << 30;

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
    // A stream such as a pipe, decoded as it arrives: the decoder reads the
    // descriptor (blocking) when it needs more. pPrefix holds the bytes already
    // taken from it (e.g. to look for a signature). A length the header
    // declares beyond 2^29 sample frames is taken for a streaming writer's
    // placeholder and reported as unknown. What libsndfile does not read is
    // read whole first (up to kMaxWholeStreamBytes), since an MP4's index may
    // come last, and then decoded as memory is.
    bool OpenStream(int nFd, const uint8_t *pPrefix, size_t nPrefix, const std::string &strName, std::string &strError);

    const AudioFormat &Format() const { return m_format; }
    // Up to nFrames sample frames: the count read, 0 at the end, -1 on an error (see Error()).
    long ReadFloat(float *pInterleaved, size_t nFrames);
    // The source ended before the length its header declares (known once
    // ReadFloat returned 0). A decoder error after some audio (a FLAC file cut
    // short) also ends the source as truncated; Error() then says what it was.
    bool Truncated() const { return m_bTruncated; }
    const std::string &Error() const { return m_strError; }
    void Close();

private:
    struct CState;
    std::unique_ptr<CState> m_pState;
    bool Accept(const std::string &strName, const AudioFormat &format, std::string &strError);
    bool AcceptSndfile(const std::string &strName, std::string &strError);
    bool OpenWithAv(const std::string &strPath, const uint8_t *pData, size_t nBytes, const std::string &strName,
                    std::string &strError);
    bool OpenWholeStream(const std::string &strName, std::string &strError);
    long ReadAv(float *pInterleaved, size_t nFrames);

    AudioFormat m_format;
    int64_t m_nRead = 0;
    int64_t m_nDeclaredFrames = -1;
    bool m_bTruncated = false;
    std::string m_strError;
};

// Turns audio of any rate and channel count into 8000 Hz mono 16-bit as it
// streams: the same samples in any pieces give the same output. A 16-bit
// 8000 Hz mono source at 0 dB comes out sample for sample. The gain applies
// before the conversion to 16 bits; samples that clip are counted.
class CPcmConverter {
public:
    // Quality for files; LowDelay for live input, where audio held back is
    // heard late: a short minimum-phase filter, flat to 3000 Hz, in small blocks.
    enum class Resampling { Quality, LowDelay };

    CPcmConverter();
    ~CPcmConverter();
    CPcmConverter(const CPcmConverter &) = delete;
    CPcmConverter &operator=(const CPcmConverter &) = delete;

    bool Init(uint32_t nInRate, int nChannels, double dGainDb, std::string &strError,
              Resampling eResampling = Resampling::Quality);
    // Append the converted samples to out.
    void PushFloat(const float *pInterleaved, size_t nFrames, std::vector<int16_t> &out);
    void PushInt16(const int16_t *pInterleaved, size_t nFrames, std::vector<int16_t> &out);
    // The resampler's tail; call once at the end of the source.
    void Finish(std::vector<int16_t> &out);

    uint64_t Clipped() const { return m_nClipped; }
    // Input the resampler holds and has not given out yet, in ms (soxr_delay); 0 without resampling.
    double DelayMs() const;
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

// The first bytes of a container libsndfile reads (RIFF/RF64 WAV, Wave64,
// FLAC, Ogg, AIFF, AU, CAF); kSignatureBytes of them decide.
constexpr size_t kSignatureBytes = 4;
bool IsContainerSignature(const uint8_t *pData, size_t nBytes);
// What a stream may start with to be decoded rather than taken for raw PCM:
// a container above, or one of FFmpeg's that its first bytes name (MP4 and
// M4A, WebM and Matroska, ID3-tagged MP3, AMR). kStreamSignatureBytes decide.
constexpr size_t kStreamSignatureBytes = 12;
bool IsStreamSignature(const uint8_t *pData, size_t nBytes);

// Writes 16-bit PCM WAV files through libsndfile. The header is rewritten on
// UpdateHeader() and on Close(), so a writer killed in between leaves a valid
// file holding what the last update counted, and the samples after it.
class CWavWriter {
public:
    CWavWriter() = default;
    ~CWavWriter();
    CWavWriter(const CWavWriter &) = delete;
    CWavWriter &operator=(const CWavWriter &) = delete;

    bool Open(const std::string &strPath, uint32_t nRate, int nChannels, std::string &strError);
    bool Write(const int16_t *pInterleaved, size_t nFrames);
    bool UpdateHeader();
    bool Close();
    bool IsOpen() const { return m_pFile != nullptr; }
    // Why the last call failed.
    const std::string &Error() const { return m_strError; }

private:
    sf_private_tag *m_pFile = nullptr;
    int m_nChannels = 0;
    bool m_bOk = true;
    std::string m_strError;
};

// What a decode of untrusted audio may cost, checked as the samples come out
// of the decoder, so that any decoder can honour them the same way through
// CDecodeBudget. A length the header declares (up to kMaxTrustedFrames) may
// refuse a source before it decodes, never reserve anything: a header can
// claim less than it holds, and the count as it decodes still holds then.
struct DecodeLimits {
    double dMaxSeconds = 0.0;                    // longer audio is refused; 0: no limit
    uint64_t nMaxSourceSamples = 0;              // samples decoded, every channel's counted; 0: no limit
    const std::atomic<bool> *pCancel = nullptr;  // set: the decode gives up at its next block
    // Told the source's format, with the length it declares, before anything
    // decodes; false refuses it with the reason in strReason.
    std::function<bool(const AudioFormat &format, std::string &strReason)> fnCheckFormat;
};
// More sample frames than this in a header is taken for a streaming writer's placeholder: unknown.
constexpr int64_t kMaxTrustedFrames = int64_t(1) << 29;

// Why a decode under limits stopped early.
enum class DecodeStop { None, TooLong, TooManySamples, Refused, Cancelled };

// Counts the sample frames a decoder has produced against the limits.
class CDecodeBudget {
public:
    CDecodeBudget(const DecodeLimits &limits, uint32_t nRate, int nChannels = 1) :
        m_limits(limits), m_nRate(nRate), m_nChannels(nChannels > 0 ? static_cast<uint64_t>(nChannels) : 1)
    {}
    // What the source declares, before it decodes: None when it may start.
    DecodeStop Declared(const AudioFormat &format) const;
    // Call with each block before it is converted; None while it may go on.
    DecodeStop Take(uint64_t nFrames);

private:
    DecodeStop Over(uint64_t nFrames) const;

    const DecodeLimits m_limits;
    const uint32_t m_nRate;
    const uint64_t m_nChannels;
    uint64_t m_nFrames = 0;
};

// A whole source decoded and converted to 8000 Hz mono 16-bit. strNote says
// what conversion was made; bTruncated when the source ended early; eStop
// when the limits ended it (the decode then fails). A source that decodes to
// more than nMaxSamples fails too (a few compressed bytes can claim hours).
struct DecodedAudio {
    AudioFormat format;
    std::vector<int16_t> samples;
    std::string strNote;
    uint64_t nClipped = 0;
    bool bTruncated = false;
    DecodeStop eStop = DecodeStop::None;
};
constexpr size_t kMaxWholeSamples = size_t(kDeviceRate) * 2 * 3600;  // two hours
bool LoadAudio8kMono(const std::string &strPath, double dGainDb, DecodedAudio &audio, std::string &strError,
                     size_t nMaxSamples = kMaxWholeSamples);
bool DecodeMemory8kMono(const uint8_t *pData, size_t nBytes, double dGainDb, DecodedAudio &audio, std::string &strError,
                        const DecodeLimits &limits = DecodeLimits(), size_t nMaxSamples = kMaxWholeSamples);

}  // namespace vsatool

#endif  // HOSTSUPPORT_AUDIOINPUT_H
