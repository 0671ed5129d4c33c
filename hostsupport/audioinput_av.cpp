#include "audioinput_av.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vsatool {

namespace {

constexpr int kIoBytes = 32768;     // the I/O context's buffer
constexpr int kMaxBadPackets = 16;  // damaged packets in a row before the source counts as broken
constexpr int kMaxChannels = 64;

// FFmpeg logs to standard error, which would break the tools' one line per
// failure; its first error while a call of ours runs is that call's reason
// instead ("moov atom not found" says more than "Invalid data found").
thread_local std::string *t_pLogReason = nullptr;

void LogToReason(void *, int nLevel, const char *szFormat, va_list args)
{
    if (nLevel > AV_LOG_ERROR || t_pLogReason == nullptr || !t_pLogReason->empty()) return;
    char szLine[256];
    std::vsnprintf(szLine, sizeof szLine, szFormat, args);
    std::string strLine(szLine);
    while (!strLine.empty() && (strLine.back() == '\n' || strLine.back() == ' ' || strLine.back() == '.'))
        strLine.pop_back();
    *t_pLogReason = strLine;
}

class CLogCapture {
public:
    CLogCapture() : m_pOuter(t_pLogReason)
    {
        static std::once_flag s_once;
        std::call_once(s_once, [] { av_log_set_callback(LogToReason); });
        t_pLogReason = &m_strReason;
    }
    ~CLogCapture() { t_pLogReason = m_pOuter; }
    CLogCapture(const CLogCapture &) = delete;
    CLogCapture &operator=(const CLogCapture &) = delete;

private:
    std::string *m_pOuter;
    std::string m_strReason;
};

// What FFmpeg logged during the capture that runs, else the text of its error code.
std::string Reason(int nError)
{
    if (t_pLogReason != nullptr && !t_pLogReason->empty()) return *t_pLogReason;
    char szError[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(nError, szError, sizeof szError);
    return szError;
}

// Where the bytes come from: a file descriptor or memory. Both seek, so
// containers that keep their index at the end (MP4 as phones write it) open.
struct Source {
    int nFd = -1;
    const uint8_t *pData = nullptr;
    int64_t nSize = 0;
    int64_t nPos = 0;
};

int ReadFd(void *pUser, uint8_t *pOut, int nCount)
{
    Source &s = *static_cast<Source *>(pUser);
    for (;;) {
        const ssize_t nGot = read(s.nFd, pOut, static_cast<size_t>(nCount));
        if (nGot > 0) return static_cast<int>(nGot);
        if (nGot == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

int64_t SeekFd(void *pUser, int64_t nOffset, int nWhence)
{
    Source &s = *static_cast<Source *>(pUser);
    if ((nWhence & AVSEEK_SIZE) != 0) {
        struct stat st {};
        return fstat(s.nFd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t nAt = lseek(s.nFd, static_cast<off_t>(nOffset), nWhence & ~AVSEEK_FORCE);
    return nAt < 0 ? AVERROR(errno) : static_cast<int64_t>(nAt);
}

int ReadMemory(void *pUser, uint8_t *pOut, int nCount)
{
    Source &s = *static_cast<Source *>(pUser);
    const int64_t nTake = std::min<int64_t>(s.nSize - s.nPos, nCount);
    if (nTake <= 0) return AVERROR_EOF;
    std::memcpy(pOut, s.pData + s.nPos, static_cast<size_t>(nTake));
    s.nPos += nTake;
    return static_cast<int>(nTake);
}

int64_t SeekMemory(void *pUser, int64_t nOffset, int nWhence)
{
    Source &s = *static_cast<Source *>(pUser);
    if ((nWhence & AVSEEK_SIZE) != 0) return s.nSize;
    const int nFrom = nWhence & ~AVSEEK_FORCE;
    const int64_t nBase = nFrom == SEEK_SET ? 0 : nFrom == SEEK_CUR ? s.nPos : s.nSize;
    if (nOffset > s.nSize || nOffset < -s.nSize || nBase + nOffset < 0 || nBase + nOffset > s.nSize)
        return AVERROR(EINVAL);
    s.nPos = nBase + nOffset;
    return s.nPos;
}

// A container naming other files or URLs (a playlist, a reference movie)
// gets nothing: the input is the bytes given, nothing else.
int RefuseNestedOpen(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **)
{
    return AVERROR(EPERM);
}

// One sample of a packed or planar buffer as float at its level.
using SampleReader = float (*)(const uint8_t *pData, size_t nIndex);

template <typename T>
T Load(const uint8_t *pData, size_t nIndex)
{
    T v;
    std::memcpy(&v, pData + nIndex * sizeof(T), sizeof(T));
    return v;
}

float ReadU8(const uint8_t *p, size_t i)
{
    return (static_cast<float>(p[i]) - 128.0f) / 128.0f;
}
float ReadS16(const uint8_t *p, size_t i)
{
    return static_cast<float>(Load<int16_t>(p, i)) / 32768.0f;
}
float ReadS32(const uint8_t *p, size_t i)
{
    return static_cast<float>(Load<int32_t>(p, i) / 2147483648.0);
}
float ReadS64(const uint8_t *p, size_t i)
{
    return static_cast<float>(static_cast<double>(Load<int64_t>(p, i)) / 9223372036854775808.0);
}
float ReadFlt(const uint8_t *p, size_t i)
{
    return Load<float>(p, i);
}
float ReadDbl(const uint8_t *p, size_t i)
{
    return static_cast<float>(Load<double>(p, i));
}

SampleReader ReaderFor(AVSampleFormat nFormat)
{
    static const struct {
        AVSampleFormat nFormat;
        SampleReader pRead;
    } kReaders[] = {{AV_SAMPLE_FMT_U8, ReadU8},   {AV_SAMPLE_FMT_S16, ReadS16}, {AV_SAMPLE_FMT_S32, ReadS32},
                    {AV_SAMPLE_FMT_S64, ReadS64}, {AV_SAMPLE_FMT_FLT, ReadFlt}, {AV_SAMPLE_FMT_DBL, ReadDbl}};
    const AVSampleFormat nPacked = av_get_packed_sample_fmt(nFormat);
    for (const auto &row : kReaders)
        if (row.nFormat == nPacked) return row.pRead;
    return nullptr;
}

}  // namespace

struct CAvDecoder::CState {
    Source source;
    AVIOContext *pIo = nullptr;
    AVFormatContext *pFormat = nullptr;
    AVCodecContext *pCodec = nullptr;
    AVPacket *pPacket = nullptr;
    AVFrame *pFrame = nullptr;
    int nStream = -1;

    ~CState()
    {
        av_frame_free(&pFrame);
        av_packet_free(&pPacket);
        avcodec_free_context(&pCodec);
        avformat_close_input(&pFormat);
        if (pIo != nullptr) av_freep(&pIo->buffer);
        avio_context_free(&pIo);
        if (source.nFd >= 0) close(source.nFd);
    }
};

CAvDecoder::CAvDecoder() : m_pState(new CState) {}

CAvDecoder::~CAvDecoder() = default;

CAvDecoder::Open CAvDecoder::OpenFile(const std::string &strPath, std::string &strError)
{
    m_pState.reset(new CState);
    m_pState->source.nFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_pState->source.nFd < 0) {
        strError = std::strerror(errno);
        return Open::Failed;
    }
    return OpenSource(strError);
}

CAvDecoder::Open CAvDecoder::OpenMemory(const uint8_t *pData, size_t nBytes, std::string &strError)
{
    m_pState.reset(new CState);
    m_pState->source.pData = pData;
    m_pState->source.nSize = static_cast<int64_t>(nBytes);
    return OpenSource(strError);
}

CAvDecoder::Open CAvDecoder::OpenSource(std::string &strError)
{
    CState &st = *m_pState;
    const CLogCapture log;
    const bool bFile = st.source.nFd >= 0;
    auto *pBuffer = static_cast<unsigned char *>(av_malloc(kIoBytes));
    st.pIo = pBuffer == nullptr ? nullptr
                                : avio_alloc_context(pBuffer, kIoBytes, 0, &st.source, bFile ? ReadFd : ReadMemory,
                                                     nullptr, bFile ? SeekFd : SeekMemory);
    if (st.pIo == nullptr) {
        av_free(pBuffer);
        strError = "out of memory";
        return Open::Failed;
    }
    // The content alone decides, not a name: a file called .mp3 holding
    // something else is not played as noise.
    const AVInputFormat *pInput = nullptr;
    const int nScore = av_probe_input_buffer2(st.pIo, &pInput, "", nullptr, 0, 0);
    if (nScore < AVPROBE_SCORE_RETRY || pInput == nullptr) return Open::NotRecognised;
    const std::string strContainer = pInput->long_name != nullptr ? pInput->long_name : pInput->name;

    st.pFormat = avformat_alloc_context();
    if (st.pFormat == nullptr) {
        strError = "out of memory";
        return Open::Failed;
    }
    st.pFormat->pb = st.pIo;
    st.pFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
    st.pFormat->io_open = RefuseNestedOpen;
    // Demuxers that open what they name (a concatenation script, a playlist)
    // inherit this list: no protocol, so no file or URL, is on it.
    AVDictionary *pOptions = nullptr;
    av_dict_set(&pOptions, "protocol_whitelist", "none", 0);
    int rc = avformat_open_input(&st.pFormat, "", pInput, &pOptions);  // frees the context on failure
    av_dict_free(&pOptions);
    if (rc >= 0) rc = avformat_find_stream_info(st.pFormat, nullptr);
    if (rc < 0) {
        strError = strContainer + ": " + Reason(rc);
        return Open::Failed;
    }
    const AVCodec *pCodec = nullptr;
    st.nStream = av_find_best_stream(st.pFormat, AVMEDIA_TYPE_AUDIO, -1, -1, &pCodec, 0);
    if (st.nStream < 0) {
        strError = strContainer +
                   (st.nStream == AVERROR_DECODER_NOT_FOUND ? ": no decoder for its audio" : ": holds no audio stream");
        return Open::Failed;
    }
    AVStream *pStream = st.pFormat->streams[st.nStream];
    for (unsigned i = 0; i < st.pFormat->nb_streams; ++i)
        if (static_cast<int>(i) != st.nStream) st.pFormat->streams[i]->discard = AVDISCARD_ALL;

    st.pCodec = avcodec_alloc_context3(pCodec);
    st.pPacket = av_packet_alloc();
    st.pFrame = av_frame_alloc();
    if (st.pCodec == nullptr || st.pPacket == nullptr || st.pFrame == nullptr) {
        strError = "out of memory";
        return Open::Failed;
    }
    rc = avcodec_parameters_to_context(st.pCodec, pStream->codecpar);
    // One thread: decoding keeps pace with playback anyway, and the log
    // capture sees the decoder's messages on the caller's thread.
    st.pCodec->thread_count = 1;
    st.pCodec->pkt_timebase = pStream->time_base;
    if (rc >= 0) rc = avcodec_open2(st.pCodec, pCodec, nullptr);
    const std::string strCodec = pCodec->long_name != nullptr ? pCodec->long_name : pCodec->name;
    if (rc < 0) {
        strError = strContainer + ", " + strCodec + ": " + Reason(rc);
        return Open::Failed;
    }
    const int nChannels = st.pCodec->ch_layout.nb_channels;
    if (st.pCodec->sample_rate <= 0 || nChannels <= 0 || nChannels > kMaxChannels) {
        strError = strContainer + ", " + strCodec + ": unusable audio format (" + std::to_string(nChannels) +
                   " channels, " + std::to_string(st.pCodec->sample_rate) + " Hz)";
        return Open::Failed;
    }
    m_nRate = static_cast<uint32_t>(st.pCodec->sample_rate);
    m_nChannels = nChannels;
    m_strFormat = strContainer + ", " + strCodec;

    // A duration estimated from the bit rate is no declared length.
    const AVRational rate{1, st.pCodec->sample_rate};
    m_nFrames = -1;
    m_nLast = -1;
    if (pStream->duration != AV_NOPTS_VALUE && pStream->duration > 0) {
        m_nFrames = av_rescale_q(pStream->duration, pStream->time_base, rate);
        // The stream's own length (an MP4's, after its edit list) ends the audio: AAC's last frame is
        // whole, and at 8000 Hz its padding alone is up to 128 ms.
        m_nLast = m_nFrames;
    } else if (st.pFormat->duration != AV_NOPTS_VALUE && st.pFormat->duration > 0) {
        m_nFrames = av_rescale(st.pFormat->duration, st.pCodec->sample_rate, AV_TIME_BASE);
    }
    if (st.pFormat->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) m_nFrames = -1;
    // A frame of priming and a last frame the container may count differently.
    const int nFrameSize = st.pCodec->frame_size > 0 ? st.pCodec->frame_size : st.pCodec->sample_rate / 20;
    m_nTolerance = 2 * static_cast<int64_t>(nFrameSize);

    m_nDecoded = 0;
    m_nHanded = 0;
    m_pending.clear();
    m_nHead = 0;
    m_nBadPackets = 0;
    m_bFlushed = m_bEnd = m_bFailed = m_bTruncated = false;
    m_strError.clear();
    return Open::Ok;
}

void CAvDecoder::Fail(const std::string &strWhy)
{
    m_bFailed = true;
    m_bEnd = true;
    m_bTruncated = m_nDecoded > 0;
    m_strError = strWhy;
}

void CAvDecoder::EndOfSource()
{
    m_bEnd = true;
    m_bTruncated = m_nFrames >= 0 && m_nDecoded + m_nTolerance < m_nFrames;
}

// The frame just decoded, appended to what waits, as float interleaved in the
// channel count the stream opened with (a stream that changes it midway, as
// HE-AAC may, is mixed to mono and spread over that count).
bool CAvDecoder::TakeFrame()
{
    AVFrame &frame = *m_pState->pFrame;
    const SampleReader pRead = ReaderFor(static_cast<AVSampleFormat>(frame.format));
    const int nFrameChannels = frame.ch_layout.nb_channels;
    if (pRead == nullptr || nFrameChannels <= 0 || nFrameChannels > kMaxChannels) {
        av_frame_unref(&frame);
        Fail("the decoder gave samples in a form not handled");
        return false;
    }
    if (frame.sample_rate != static_cast<int>(m_nRate)) {
        const int nRate = frame.sample_rate;
        av_frame_unref(&frame);
        Fail("the sample rate changes from " + std::to_string(m_nRate) + " to " + std::to_string(nRate) + " Hz");
        return false;
    }
    const bool bPlanar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format)) != 0;
    const size_t nSamples = static_cast<size_t>(std::max(frame.nb_samples, 0));
    const size_t nIn = static_cast<size_t>(nFrameChannels);
    const size_t nOut = static_cast<size_t>(m_nChannels);
    const auto sample = [&](size_t c, size_t s) {
        return bPlanar ? pRead(frame.extended_data[c], s) : pRead(frame.extended_data[0], s * nIn + c);
    };
    m_pending.assign(nSamples * nOut, 0.0f);
    m_nHead = 0;
    for (size_t s = 0; s < nSamples; ++s) {
        if (nIn == nOut) {
            for (size_t c = 0; c < nOut; ++c) m_pending[s * nOut + c] = sample(c, s);
            continue;
        }
        float fSum = 0.0f;
        for (size_t c = 0; c < nIn; ++c) fSum += sample(c, s);
        for (size_t c = 0; c < nOut; ++c) m_pending[s * nOut + c] = fSum / static_cast<float>(nIn);
    }
    m_nDecoded += static_cast<int64_t>(nSamples);
    m_nBadPackets = 0;
    av_frame_unref(&frame);
    return true;
}

// One step: a frame out of the decoder, or a packet into it. False at the
// end of the source or on a failure.
bool CAvDecoder::Decode()
{
    CState &st = *m_pState;
    int rc = avcodec_receive_frame(st.pCodec, st.pFrame);
    if (rc == 0) return TakeFrame();
    if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && m_bFlushed)) {
        EndOfSource();
        return false;
    }
    if (rc != AVERROR(EAGAIN) && ++m_nBadPackets > kMaxBadPackets) {
        Fail("decoding failed: " + Reason(rc));
        return false;
    }
    rc = av_read_frame(st.pFormat, st.pPacket);
    if (rc == AVERROR_EOF) {
        avcodec_send_packet(st.pCodec, nullptr);
        m_bFlushed = true;
        return true;
    }
    if (rc < 0) {
        Fail("reading failed: " + Reason(rc));
        return false;
    }
    if (st.pPacket->stream_index == st.nStream) rc = avcodec_send_packet(st.pCodec, st.pPacket);
    av_packet_unref(st.pPacket);
    // A damaged packet is skipped, as FFmpeg's own tools do; a run of them ends the source.
    if (rc < 0 && rc != AVERROR(EAGAIN) && ++m_nBadPackets > kMaxBadPackets) {
        Fail("decoding failed: " + Reason(rc));
        return false;
    }
    return true;
}

long CAvDecoder::ReadFloat(float *pInterleaved, size_t nFrames)
{
    if (m_pState->pCodec == nullptr) {
        m_strError = "no source open";
        return -1;
    }
    const CLogCapture log;
    const size_t nCh = static_cast<size_t>(m_nChannels);
    size_t nDone = 0;
    if (m_nLast >= 0) nFrames = static_cast<size_t>(std::min<int64_t>(int64_t(nFrames), m_nLast - m_nHanded));
    while (nDone < nFrames) {
        const size_t nReady = (m_pending.size() - m_nHead) / nCh;
        if (nReady > 0) {
            const size_t nTake = std::min(nReady, nFrames - nDone);
            std::memcpy(pInterleaved + nDone * nCh, m_pending.data() + m_nHead, nTake * nCh * sizeof(float));
            m_nHead += nTake * nCh;
            nDone += nTake;
            continue;
        }
        if (m_bEnd || !Decode()) break;
    }
    if (nDone == 0 && m_bFailed && m_nDecoded == 0) return -1;
    m_nHanded += static_cast<int64_t>(nDone);
    return static_cast<long>(nDone);
}

}  // namespace vsatool
