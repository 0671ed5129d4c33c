// The audio input's second decoder: what libsndfile does not read (AAC in
// MP4, Opus and Vorbis in WebM, and whatever else FFmpeg's libraries decode),
// through libavformat and libavcodec. Only CAudioDecoder uses it.
#ifndef HOSTSUPPORT_AUDIOINPUT_AV_H
#define HOSTSUPPORT_AUDIOINPUT_AV_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vsatool {

class CAvDecoder {
public:
    // How an open went: the content is not a container FFmpeg knows (the
    // caller's own reason then stands), or it is one and could not be read.
    enum class Open { Ok, NotRecognised, Failed };

    CAvDecoder();
    ~CAvDecoder();
    CAvDecoder(const CAvDecoder &) = delete;
    CAvDecoder &operator=(const CAvDecoder &) = delete;

    Open OpenFile(const std::string &strPath, std::string &strError);
    // The bytes must outlive the decoder.
    Open OpenMemory(const uint8_t *pData, size_t nBytes, std::string &strError);

    uint32_t Rate() const { return m_nRate; }
    int Channels() const { return m_nChannels; }
    // From the container's duration; -1 when it has none or only estimates it.
    int64_t Frames() const { return m_nFrames; }
    // e.g. "QuickTime / MOV, AAC (Advanced Audio Coding)"
    const std::string &FormatName() const { return m_strFormat; }

    // As CAudioDecoder::ReadFloat: sample frames read, 0 at the end, -1 when
    // the source failed before any audio.
    long ReadFloat(float *pInterleaved, size_t nFrames);
    // The source ended on an error after some audio, or well short of its
    // duration (beyond what codec priming and a last frame account for).
    bool Truncated() const { return m_bTruncated; }
    const std::string &Error() const { return m_strError; }

private:
    struct CState;
    Open OpenSource(std::string &strError);
    bool Decode();
    bool TakeFrame();
    void Fail(const std::string &strWhy);
    void EndOfSource();

    std::unique_ptr<CState> m_pState;
    uint32_t m_nRate = 0;
    int m_nChannels = 0;
    int64_t m_nFrames = -1;
    int64_t m_nDecoded = 0;  // sample frames decoded so far
    int64_t m_nHanded = 0;   // and handed out
    int64_t m_nLast = -1;    // the stream's own length, beyond which nothing is handed out; -1: none
    int64_t m_nTolerance = 0;
    std::string m_strFormat;
    std::vector<float> m_pending;  // decoded, interleaved, not yet handed out
    size_t m_nHead = 0;
    int m_nBadPackets = 0;
    bool m_bFlushed = false;
    bool m_bEnd = false;
    bool m_bFailed = false;
    bool m_bTruncated = false;
    std::string m_strError;
};

}  // namespace vsatool

#endif  // HOSTSUPPORT_AUDIOINPUT_AV_H
