#include "audioinput.h"

#include "audioinput_av.h"
#include "readfile.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace vsatool {

namespace {

constexpr size_t kReadFrames = 4096;  // sample frames per decoder read
constexpr int kMaxChannels = 64;

// Live input: libsoxr's low-quality recipe, minimum phase, flat to 0.75 of the
// output's Nyquist frequency (3000 Hz, -0.4 dB at 3400 Hz) and stopped from
// 1.15 (4600 Hz), in the smallest DFT blocks. At 48000 Hz in it holds 9 ms on
// average and 18 ms at most, where the high quality holds 86 and 158 ms.
void LowDelaySpec(soxr_quality_spec_t &quality, soxr_runtime_spec_t &runtime)
{
    quality = soxr_quality_spec(SOXR_LQ | SOXR_MINIMUM_PHASE, 0);
    quality.passband_end = 0.75;
    quality.stopband_begin = 1.15;
    runtime.log2_min_dft_size = 8;
}

std::string FormatName(int nFormat)
{
    SF_FORMAT_INFO major{}, sub{};
    major.format = nFormat & SF_FORMAT_TYPEMASK;
    sub.format = nFormat & SF_FORMAT_SUBMASK;
    std::string strName = sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 ? major.name : "?";
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0) strName += std::string(", ") + sub.name;
    return strName;
}

// A read-only view of bytes in memory, as libsndfile's virtual I/O sees it.
struct MemorySource {
    const uint8_t *pData = nullptr;
    sf_count_t nSize = 0;
    sf_count_t nPos = 0;
};

sf_count_t MemLength(void *pUser)
{
    return static_cast<MemorySource *>(pUser)->nSize;
}

sf_count_t MemSeek(sf_count_t nOffset, int nWhence, void *pUser)
{
    MemorySource &m = *static_cast<MemorySource *>(pUser);
    const sf_count_t nBase = nWhence == SEEK_SET ? 0 : nWhence == SEEK_CUR ? m.nPos : m.nSize;
    m.nPos = std::clamp<sf_count_t>(nBase + nOffset, 0, m.nSize);
    return m.nPos;
}

sf_count_t MemRead(void *pOut, sf_count_t nCount, void *pUser)
{
    MemorySource &m = *static_cast<MemorySource *>(pUser);
    const sf_count_t nTake = std::clamp<sf_count_t>(m.nSize - m.nPos, 0, nCount);
    if (nTake == 0) return 0;  // an empty source may have no bytes at all (a null pointer)
    std::memcpy(pOut, m.pData + m.nPos, static_cast<size_t>(nTake));
    m.nPos += nTake;
    return nTake;
}

sf_count_t MemWrite(const void *, sf_count_t, void *)
{
    return 0;
}

sf_count_t MemTell(void *pUser)
{
    return static_cast<MemorySource *>(pUser)->nPos;
}

// A pipe as libsndfile's virtual I/O sees it: a file of unknown, huge length
// whose bytes are read from the descriptor only when asked for, so decoding
// keeps pace with the writer. Seeks go anywhere within what has arrived and a
// little ahead (a header skipping a chunk); a seek further ahead (a parser
// looking past a data chunk the writer could not size) reads as the end, as it
// would on a pipe, instead of waiting for the whole stream.
constexpr sf_count_t kStreamLength = sf_count_t(1) << 62;
constexpr sf_count_t kSeekAhead = 4096;
constexpr sf_count_t kKeepBehind = 1 << 20;  // bytes kept behind the read position once open
constexpr int64_t kPlaceholderFrames = int64_t(1) << 29;

struct StreamSource {
    int nFd = -1;
    std::vector<uint8_t> data;  // the stream's bytes from nBase on
    sf_count_t nBase = 0;
    sf_count_t nPos = 0;
    bool bEnd = false;
    bool bOpen = false;  // past sf_open: what lies far behind may go

    sf_count_t End() const { return nBase + static_cast<sf_count_t>(data.size()); }

    // Reads until the stream holds nUpTo bytes or ends. A signal ends it too,
    // so an interrupted tool is not left waiting on its input.
    void Fill(sf_count_t nUpTo)
    {
        while (!bEnd && End() < nUpTo) {
            const size_t nOld = data.size();
            data.resize(nOld + static_cast<size_t>(nUpTo - End()));
            const ssize_t nGot = read(nFd, data.data() + nOld, data.size() - nOld);
            data.resize(nOld + static_cast<size_t>(nGot > 0 ? nGot : 0));
            if (nGot <= 0) bEnd = true;
        }
    }

    void Trim()
    {
        if (!bOpen || nPos - nBase < 2 * kKeepBehind) return;
        const sf_count_t nDrop = nPos - kKeepBehind - nBase;
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(nDrop));
        nBase += nDrop;
    }
};

sf_count_t StreamLength(void *)
{
    return kStreamLength;
}

sf_count_t StreamSeek(sf_count_t nOffset, int nWhence, void *pUser)
{
    StreamSource &s = *static_cast<StreamSource *>(pUser);
    const sf_count_t nBase = nWhence == SEEK_SET ? 0 : nWhence == SEEK_CUR ? s.nPos : kStreamLength;
    const sf_count_t nTarget = nBase + nOffset;
    if (nTarget < s.nBase || nTarget > kStreamLength) return -1;
    if (nTarget > s.End() && nTarget - s.End() <= kSeekAhead) s.Fill(nTarget);
    s.nPos = nTarget;
    return s.nPos;
}

sf_count_t StreamRead(void *pOut, sf_count_t nCount, void *pUser)
{
    StreamSource &s = *static_cast<StreamSource *>(pUser);
    if (s.nPos < s.nBase || s.nPos - s.End() > kSeekAhead) return 0;
    s.Fill(s.nPos + nCount);
    const sf_count_t nTake = std::clamp<sf_count_t>(s.End() - s.nPos, 0, nCount);
    std::memcpy(pOut, s.data.data() + (s.nPos - s.nBase), static_cast<size_t>(nTake));
    s.nPos += nTake;
    s.Trim();
    return nTake;
}

sf_count_t StreamTell(void *pUser)
{
    return static_cast<StreamSource *>(pUser)->nPos;
}

// Bytes per sample frame of the PCM encodings, 0 for the others.
int PcmFrameBytes(int nFormat, int nChannels)
{
    switch (nFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return nChannels;
    case SF_FORMAT_PCM_16:
        return 2 * nChannels;
    case SF_FORMAT_PCM_24:
        return 3 * nChannels;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4 * nChannels;
    case SF_FORMAT_DOUBLE:
        return 8 * nChannels;
    default:
        return 0;
    }
}

// libsndfile clamps a WAV data chunk to what the file holds, so a file cut
// short reads as complete; the chunk's declared size tells. -1 when unknown.
int64_t DeclaredWavFrames(SNDFILE *pFile, const SF_INFO &info)
{
    const int nMajor = info.format & SF_FORMAT_TYPEMASK;
    const int nFrameBytes = PcmFrameBytes(info.format, info.channels);
    if ((nMajor != SF_FORMAT_WAV && nMajor != SF_FORMAT_WAVEX) || nFrameBytes == 0) return -1;
    SF_CHUNK_INFO want{};
    std::memcpy(want.id, "data", 4);
    want.id_size = 4;
    SF_CHUNK_ITERATOR *pIt = sf_get_chunk_iterator(pFile, &want);
    SF_CHUNK_INFO chunk{};
    if (pIt == nullptr || sf_get_chunk_size(pIt, &chunk) != SF_ERR_NO_ERROR) return -1;
    return static_cast<int64_t>(chunk.datalen) / nFrameBytes;
}

}  // namespace

struct CAudioDecoder::CState {
    SNDFILE *pFile = nullptr;
    SF_INFO info{};
    MemorySource memory;
    SF_VIRTUAL_IO io{MemLength, MemSeek, MemRead, MemWrite, MemTell};
    StreamSource stream;
    SF_VIRTUAL_IO streamIo{StreamLength, StreamSeek, StreamRead, MemWrite, StreamTell};
    std::unique_ptr<CAvDecoder> pAv;  // what libsndfile did not open, through FFmpeg
};

CAudioDecoder::CAudioDecoder() : m_pState(new CState) {}

CAudioDecoder::~CAudioDecoder()
{
    Close();
}

void CAudioDecoder::Close()
{
    if (m_pState->pFile != nullptr) sf_close(m_pState->pFile);
    m_pState->pFile = nullptr;
    m_pState->pAv.reset();
}

bool CAudioDecoder::Accept(const std::string &strName, const AudioFormat &format, std::string &strError)
{
    m_nRead = 0;
    m_bTruncated = false;
    m_strError.clear();
    if (format.nChannels <= 0 || format.nChannels > kMaxChannels || format.nRate == 0) {
        strError = strName + ": unusable audio format (" + std::to_string(format.nChannels) + " channels, " +
                   std::to_string(format.nRate) + " Hz)";
        Close();
        return false;
    }
    m_format = format;
    m_nDeclaredFrames = format.nFrames;
    return true;
}

bool CAudioDecoder::AcceptSndfile(const std::string &strName, std::string &strError)
{
    const SF_INFO &info = m_pState->info;
    // Samples are read as float: integer files come out normalised (libsndfile's
    // default), float files as they are, so both arrive at their level. Not
    // SFC_SET_SCALE_FLOAT_INT_READ: it only concerns float read as integers, and
    // it reads the whole source for its peak before the first sample (a stream
    // would not play until it ended).
    AudioFormat format;
    format.nRate = info.samplerate > 0 ? static_cast<uint32_t>(info.samplerate) : 0;
    format.nChannels = info.channels;
    format.nFrames = info.frames >= 0 && info.frames < SF_COUNT_MAX ? info.frames : -1;
    format.strFormat = FormatName(info.format);
    if (!Accept(strName, format, strError)) return false;
    m_nDeclaredFrames = std::max<int64_t>(m_format.nFrames, DeclaredWavFrames(m_pState->pFile, info));
    return true;
}

// libsndfile first, as every format it reads always was; FFmpeg for the rest.
// Content neither knows keeps libsndfile's reason.
bool CAudioDecoder::OpenWithAv(const std::string &strPath, const uint8_t *pData, size_t nBytes,
                               const std::string &strName, std::string &strError)
{
    const std::string strSndfileError = sf_strerror(nullptr);
    std::unique_ptr<CAvDecoder> pAv(new CAvDecoder);
    std::string strAvError;
    const CAvDecoder::Open result =
        strPath.empty() ? pAv->OpenMemory(pData, nBytes, strAvError) : pAv->OpenFile(strPath, strAvError);
    if (result != CAvDecoder::Open::Ok) {
        const std::string &strWhy = result == CAvDecoder::Open::NotRecognised ? strSndfileError : strAvError;
        strError = strName.empty() ? strWhy : strName + ": " + strWhy;
        return false;
    }
    AudioFormat format;
    format.nRate = pAv->Rate();
    format.nChannels = pAv->Channels();
    format.nFrames = pAv->Frames();
    format.strFormat = pAv->FormatName();
    m_pState->pAv = std::move(pAv);
    return Accept(strName.empty() ? "audio" : strName, format, strError);
}

bool CAudioDecoder::OpenFile(const std::string &strPath, std::string &strError)
{
    Close();
    // libsndfile opens folders too, and its reason for a file it cannot open is vaguer.
    if (!CheckReadable("audio", strPath, strError)) return false;
    m_pState->info = SF_INFO{};
    m_pState->pFile = sf_open(strPath.c_str(), SFM_READ, &m_pState->info);
    if (m_pState->pFile == nullptr) return OpenWithAv(strPath, nullptr, 0, strPath, strError);
    return AcceptSndfile(strPath, strError);
}

bool CAudioDecoder::OpenMemory(const uint8_t *pData, size_t nBytes, std::string &strError)
{
    Close();
    m_pState->memory = MemorySource{pData, static_cast<sf_count_t>(nBytes), 0};
    m_pState->info = SF_INFO{};
    m_pState->pFile = sf_open_virtual(&m_pState->io, SFM_READ, &m_pState->info, &m_pState->memory);
    if (m_pState->pFile == nullptr) return OpenWithAv(std::string(), pData, nBytes, std::string(), strError);
    return AcceptSndfile("audio", strError);
}

bool CAudioDecoder::OpenStream(int nFd, const uint8_t *pPrefix, size_t nPrefix, const std::string &strName,
                               std::string &strError)
{
    Close();
    StreamSource &s = m_pState->stream;
    s = StreamSource{};
    s.nFd = nFd;
    s.data.assign(pPrefix, pPrefix + nPrefix);
    m_pState->info = SF_INFO{};
    m_pState->pFile = sf_open_virtual(&m_pState->streamIo, SFM_READ, &m_pState->info, &s);
    if (m_pState->pFile == nullptr) {
        if (IsStreamSignature(s.data.data(), s.data.size()) && !IsContainerSignature(s.data.data(), s.data.size()))
            return OpenWholeStream(strName, strError);
        strError = strName + ": " + sf_strerror(nullptr);
        return false;
    }
    if (!AcceptSndfile(strName, strError)) return false;
    s.bOpen = true;
    if (m_format.nFrames >= kPlaceholderFrames) m_format.nFrames = -1;
    m_nDeclaredFrames = m_format.nFrames;
    return true;
}

bool CAudioDecoder::OpenWholeStream(const std::string &strName, std::string &strError)
{
    StreamSource &s = m_pState->stream;
    constexpr size_t kBlock = 65536;
    while (!s.bEnd && s.data.size() <= kMaxWholeStreamBytes) {
        const size_t nOld = s.data.size();
        s.data.resize(nOld + kBlock);
        const ssize_t nGot = read(s.nFd, s.data.data() + nOld, kBlock);
        s.data.resize(nOld + static_cast<size_t>(nGot > 0 ? nGot : 0));
        if (nGot <= 0) s.bEnd = true;
    }
    if (s.data.size() > kMaxWholeStreamBytes) {
        strError = strName + ": more than " + std::to_string(kMaxWholeStreamBytes >> 20) +
                   " MB of compressed audio; give it as a file";
        return false;
    }
    return OpenWithAv(std::string(), s.data.data(), s.data.size(), strName, strError);
}

long CAudioDecoder::ReadAv(float *pInterleaved, size_t nFrames)
{
    CAvDecoder &av = *m_pState->pAv;
    const long nGot = av.ReadFloat(pInterleaved, nFrames);
    if (nGot > 0) {
        m_nRead += nGot;
        return nGot;
    }
    m_strError = av.Error();
    if (nGot < 0) return -1;
    m_bTruncated = av.Truncated();
    return 0;
}

long CAudioDecoder::ReadFloat(float *pInterleaved, size_t nFrames)
{
    if (m_pState->pAv) return ReadAv(pInterleaved, nFrames);
    if (m_pState->pFile == nullptr) {
        m_strError = "no source open";
        return -1;
    }
    const sf_count_t nGot = sf_readf_float(m_pState->pFile, pInterleaved, static_cast<sf_count_t>(nFrames));
    if (nGot > 0) {
        m_nRead += nGot;
        return static_cast<long>(nGot);
    }
    const int nErr = sf_error(m_pState->pFile);
    if (nErr != SF_ERR_NO_ERROR) {
        m_strError = sf_error_number(nErr);
        // Audio and then an error: the source was cut short or damaged; what came is kept.
        if (m_nRead == 0) return -1;
        m_bTruncated = true;
        return 0;
    }
    m_bTruncated = m_nDeclaredFrames >= 0 && m_nRead < m_nDeclaredFrames;
    return 0;
}

struct CPcmConverter::CState {
    soxr_t pSoxr = nullptr;
    ~CState()
    {
        if (pSoxr != nullptr) soxr_delete(pSoxr);
    }
};

CPcmConverter::CPcmConverter() : m_pState(new CState) {}

CPcmConverter::~CPcmConverter() = default;

bool CPcmConverter::Init(uint32_t nInRate, int nChannels, double dGainDb, std::string &strError, Resampling eResampling)
{
    if (nInRate == 0 || nChannels <= 0 || nChannels > kMaxChannels) {
        strError =
            "unusable audio format (" + std::to_string(nChannels) + " channels, " + std::to_string(nInRate) + " Hz)";
        return false;
    }
    m_pState.reset(new CState);
    m_nInRate = nInRate;
    m_nChannels = nChannels;
    m_fGain = static_cast<float>(std::pow(10.0, dGainDb / 20.0));
    m_nClipped = 0;
    if (nInRate == kDeviceRate) return true;
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    if (eResampling == Resampling::LowDelay) LowDelaySpec(quality, runtime);
    m_pState->pSoxr = soxr_create(nInRate, kDeviceRate, 1, &err, &io, &quality, &runtime);
    if (err != nullptr) {
        strError = std::string("cannot resample: ") + err;
        return false;
    }
    return true;
}

double CPcmConverter::DelayMs() const
{
    if (m_pState->pSoxr == nullptr) return 0.0;
    return soxr_delay(m_pState->pSoxr) * 1000.0 / kDeviceRate;
}

void CPcmConverter::Emit(const float *pMono, size_t nCount, std::vector<int16_t> &out)
{
    out.reserve(out.size() + nCount);
    for (size_t i = 0; i < nCount; ++i) {
        // A decoder may hand over NaN for a damaged block: silence, not a cast out of range.
        const float fScaled = pMono[i] * m_fGain * 32768.0f;
        const float v = std::isnan(fScaled) ? 0.0f : std::nearbyint(fScaled);
        if (v > 32767.0f || v < -32768.0f) ++m_nClipped;
        out.push_back(static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)));
    }
}

void CPcmConverter::PushFloat(const float *pInterleaved, size_t nFrames, std::vector<int16_t> &out)
{
    m_mono.resize(nFrames);
    const size_t nCh = static_cast<size_t>(m_nChannels);
    for (size_t f = 0; f < nFrames; ++f) {
        float fSum = 0.0f;
        for (size_t c = 0; c < nCh; ++c) fSum += pInterleaved[f * nCh + c];
        m_mono[f] = fSum / static_cast<float>(nCh);
    }
    if (m_pState->pSoxr == nullptr) {
        Emit(m_mono.data(), nFrames, out);
        return;
    }
    // Room for the whole ratio plus the resampler's latency; the loop takes what one call leaves.
    m_resampled.resize(static_cast<size_t>(nFrames * static_cast<double>(kDeviceRate) / m_nInRate) + 1024);
    const float *pIn = m_mono.data();
    size_t nLeft = nFrames;
    for (int nRound = 0; nRound < 64 && nLeft > 0; ++nRound) {
        size_t nDone = 0, nIn = 0;
        soxr_process(m_pState->pSoxr, pIn, nLeft, &nIn, m_resampled.data(), m_resampled.size(), &nDone);
        Emit(m_resampled.data(), nDone, out);
        pIn += nIn;
        nLeft -= nIn;
    }
}

void CPcmConverter::PushInt16(const int16_t *pInterleaved, size_t nFrames, std::vector<int16_t> &out)
{
    std::vector<float> scaled(nFrames * static_cast<size_t>(m_nChannels));
    for (size_t i = 0; i < scaled.size(); ++i) scaled[i] = pInterleaved[i] / 32768.0f;
    PushFloat(scaled.data(), nFrames, out);
}

void CPcmConverter::Finish(std::vector<int16_t> &out)
{
    if (m_pState->pSoxr == nullptr) return;
    m_resampled.resize(4096);
    for (int nRound = 0; nRound < 64; ++nRound) {  // the tail is a few hundred samples; bounded anyway
        size_t nDone = 0;
        soxr_process(m_pState->pSoxr, nullptr, 0, nullptr, m_resampled.data(), m_resampled.size(), &nDone);
        if (nDone == 0) break;
        Emit(m_resampled.data(), nDone, out);
    }
}

std::string CPcmConverter::Note() const
{
    std::string strNote;
    if (m_nChannels > 1) strNote = "mixed " + std::to_string(m_nChannels) + " channels to mono";
    if (m_nInRate != kDeviceRate) {
        strNote +=
            (strNote.empty() ? "" : ", ") + std::string("resampled ") + std::to_string(m_nInRate) + " Hz to 8000 Hz";
    }
    return strNote;
}

void CChunker::PushBytes(const uint8_t *pData, size_t nBytes)
{
    // Drop what was taken before growing, so the buffer stays about a chunk long.
    if (m_nHead > 0) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(m_nHead));
        m_nHead = 0;
    }
    m_pending.insert(m_pending.end(), pData, pData + nBytes);
}

void CChunker::PushSamples(const int16_t *pSamples, size_t nCount)
{
    std::vector<uint8_t> bytes(2 * nCount);
    for (size_t i = 0; i < nCount; ++i) {
        const uint16_t v = static_cast<uint16_t>(pSamples[i]);
        bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    PushBytes(bytes.data(), bytes.size());
}

bool CChunker::TakeChunk(uint8_t *pChunk)
{
    if (Pending() < kFrameBytes) return false;
    std::memcpy(pChunk, m_pending.data() + m_nHead, kFrameBytes);
    m_nHead += kFrameBytes;
    return true;
}

bool CChunker::TakePadded(uint8_t *pChunk)
{
    if (TakeChunk(pChunk)) return true;
    const size_t nLeft = Pending();
    if (nLeft == 0) return false;
    std::memcpy(pChunk, m_pending.data() + m_nHead, nLeft);
    std::memset(pChunk + nLeft, 0, kFrameBytes - nLeft);
    m_nHead += nLeft;
    return true;
}

namespace {

// False, with the reason in strError (a refusal's own reason is there already).
bool StoppedWhy(DecodeStop eStop, const DecodeLimits &limits, std::string &strError)
{
    if (eStop == DecodeStop::TooLong)
        strError = "the audio is longer than " + std::to_string(static_cast<long long>(limits.dMaxSeconds)) + " s";
    if (eStop == DecodeStop::TooManySamples)
        strError = "the audio holds more than " + std::to_string(limits.nMaxSourceSamples) +
                   " samples (rate x channels x seconds)";
    if (eStop == DecodeStop::Cancelled) strError = "the decode was cancelled";
    return false;
}

// Nothing is reserved from the length a header declares (a few bytes may
// claim days); the samples grow as they are decoded, up to nMaxSamples and
// within the limits, which are checked as each block comes out.
bool DecodeAll(CAudioDecoder &decoder, double dGainDb, size_t nMaxSamples, DecodedAudio &audio, std::string &strError,
               const DecodeLimits &limits)
{
    CPcmConverter converter;
    audio.format = decoder.Format();
    audio.eStop = DecodeStop::None;
    if (!converter.Init(audio.format.nRate, audio.format.nChannels, dGainDb, strError)) return false;
    audio.samples.clear();
    CDecodeBudget budget(limits, audio.format.nRate, audio.format.nChannels);
    audio.eStop = budget.Declared(audio.format);
    if (audio.eStop == DecodeStop::None && limits.fnCheckFormat && !limits.fnCheckFormat(audio.format, strError))
        audio.eStop = DecodeStop::Refused;
    if (audio.eStop != DecodeStop::None) return StoppedWhy(audio.eStop, limits, strError);
    std::vector<float> block(kReadFrames * static_cast<size_t>(audio.format.nChannels));
    for (;;) {
        const long nGot = decoder.ReadFloat(block.data(), kReadFrames);
        if (nGot < 0) {
            strError = decoder.Error();
            return false;
        }
        if (nGot == 0) break;
        audio.eStop = budget.Take(static_cast<uint64_t>(nGot));
        if (audio.eStop != DecodeStop::None) return StoppedWhy(audio.eStop, limits, strError);
        converter.PushFloat(block.data(), static_cast<size_t>(nGot), audio.samples);
        if (audio.samples.size() > nMaxSamples) {
            strError = "longer than the " + std::to_string(nMaxSamples / kDeviceRate) + " s a whole clip may last";
            audio.samples.clear();
            return false;
        }
    }
    converter.Finish(audio.samples);
    audio.strNote = converter.Note();
    audio.nClipped = converter.Clipped();
    audio.bTruncated = decoder.Truncated();
    return true;
}

}  // namespace

DecodeStop CDecodeBudget::Over(uint64_t nFrames) const
{
    if (m_limits.dMaxSeconds > 0.0 && m_nRate > 0 &&
        static_cast<double>(nFrames) > m_limits.dMaxSeconds * static_cast<double>(m_nRate))
        return DecodeStop::TooLong;
    if (m_limits.nMaxSourceSamples > 0 && nFrames > m_limits.nMaxSourceSamples / m_nChannels)
        return DecodeStop::TooManySamples;
    return DecodeStop::None;
}

DecodeStop CDecodeBudget::Declared(const AudioFormat &format) const
{
    if (m_limits.pCancel != nullptr && m_limits.pCancel->load()) return DecodeStop::Cancelled;
    if (format.nFrames < 0 || format.nFrames > kMaxTrustedFrames) return DecodeStop::None;
    return Over(static_cast<uint64_t>(format.nFrames));
}

DecodeStop CDecodeBudget::Take(uint64_t nFrames)
{
    if (m_limits.pCancel != nullptr && m_limits.pCancel->load()) return DecodeStop::Cancelled;
    m_nFrames += nFrames;
    return Over(m_nFrames);
}

bool LoadAudio8kMono(const std::string &strPath, double dGainDb, DecodedAudio &audio, std::string &strError,
                     size_t nMaxSamples)
{
    CAudioDecoder decoder;
    if (!decoder.OpenFile(strPath, strError)) return false;
    if (!DecodeAll(decoder, dGainDb, nMaxSamples, audio, strError, DecodeLimits())) {
        strError = strPath + ": " + strError;
        return false;
    }
    return true;
}

bool DecodeMemory8kMono(const uint8_t *pData, size_t nBytes, double dGainDb, DecodedAudio &audio, std::string &strError,
                        const DecodeLimits &limits, size_t nMaxSamples)
{
    CAudioDecoder decoder;
    return decoder.OpenMemory(pData, nBytes, strError) &&
           DecodeAll(decoder, dGainDb, nMaxSamples, audio, strError, limits);
}

bool IsContainerSignature(const uint8_t *pData, size_t nBytes)
{
    static const char *const kSignatures[] = {"RIFF", "RIFX", "RF64", "riff", "fLaC", "OggS", "FORM", ".snd", "caff"};
    if (nBytes < kSignatureBytes) return false;
    for (const char *szSig : kSignatures) {
        if (std::memcmp(pData, szSig, kSignatureBytes) == 0) return true;
    }
    return false;
}

bool IsStreamSignature(const uint8_t *pData, size_t nBytes)
{
    static const struct {
        size_t nAt;
        const char *szSig;
        size_t nSize;
    } kAvSignatures[] = {{4, "ftyp", 4}, {0, "\x1a\x45\xdf\xa3", 4}, {0, "ID3", 3}, {0, "#!AMR", 5}};
    if (IsContainerSignature(pData, nBytes)) return true;
    for (const auto &sig : kAvSignatures)
        if (nBytes >= sig.nAt + sig.nSize && std::memcmp(pData + sig.nAt, sig.szSig, sig.nSize) == 0) return true;
    return false;
}

CWavWriter::~CWavWriter()
{
    Close();
}

bool CWavWriter::Open(const std::string &strPath, uint32_t nRate, int nChannels, std::string &strError)
{
    Close();
    SF_INFO info{};
    info.samplerate = static_cast<int>(nRate);
    info.channels = nChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    m_pFile = sf_open(strPath.c_str(), SFM_WRITE, &info);
    if (m_pFile == nullptr) {
        strError = "cannot create " + strPath + ": " + sf_strerror(nullptr);
        return false;
    }
    m_nChannels = nChannels;
    m_bOk = true;
    m_strError.clear();
    return true;
}

bool CWavWriter::Write(const int16_t *pInterleaved, size_t nFrames)
{
    if (m_pFile == nullptr || !m_bOk) return false;
    if (sf_writef_short(m_pFile, pInterleaved, static_cast<sf_count_t>(nFrames)) != static_cast<sf_count_t>(nFrames)) {
        m_strError = sf_strerror(m_pFile);
        m_bOk = false;
    }
    return m_bOk;
}

bool CWavWriter::UpdateHeader()
{
    if (m_pFile == nullptr) return false;
    // libsndfile writes samples straight to the file, so the header may count them now.
    sf_command(m_pFile, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (sf_error(m_pFile) != SF_ERR_NO_ERROR && m_bOk) {
        m_strError = sf_strerror(m_pFile);
        m_bOk = false;
    }
    return m_bOk;
}

bool CWavWriter::Close()
{
    if (m_pFile == nullptr) return m_bOk;
    if (sf_close(m_pFile) != 0 && m_bOk) {
        m_strError = "closing the file failed";
        m_bOk = false;
    }
    m_pFile = nullptr;
    return m_bOk;
}

}  // namespace vsatool
