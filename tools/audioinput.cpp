/*
 * Decodes audio from a path or a memory buffer through libsndfile, turns it into 16-bit mono at
 * kDeviceRate with soxr, and cuts sample streams into chunks of kFrameBytes. DecodeAll ties the
 * first two stages together: the decoder fills a block of interleaved floats, the converter mixes,
 * resamples, scales and appends, and Finish drains the resampler once reading ends. A decoder must
 * be opened before it is read, and a converter needs Init before a push and Finish after the last
 * one. The chunker stands apart, holding bytes between pushes and takes. Failures come back as a
 * false or negative result with a message.
 */
#include "audioinput.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vsatool {

namespace {

constexpr size_t kReadFrames = 4096;  // sample frames per decoder read
// Enforced both when a source is opened and in Init, so the block buffer in DecodeAll stays at or
// below 4096 * 64 = 262144 floats.
constexpr int kMaxChannels = 64;

// Looks up container and sample encoding separately, since libsndfile packs both into one integer.
// An unknown container becomes "?", while an unknown encoding is left out.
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

// Clamps the target to 0..nSize, so MemRead never starts outside the buffer. With 100 bytes,
// seeking 10 past the end lands on 100, and seeking back 20 from position 5 lands on 0.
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
    // A short count is how the end shows: 64 bytes asked for at position 90 of 100 give 10, and
    // the next read gives 0.
    const sf_count_t nTake = std::clamp<sf_count_t>(m.nSize - m.nPos, 0, nCount);
    std::memcpy(pOut, m.pData + m.nPos, static_cast<size_t>(nTake));
    m.nPos += nTake;
    return nTake;
}

// Fills the write slot of the callback table; sources are opened with SFM_READ, and reporting 0
// bytes written accepts nothing.
sf_count_t MemWrite(const void *, sf_count_t, void *)
{
    return 0;
}

sf_count_t MemTell(void *pUser)
{
    return static_cast<MemorySource *>(pUser)->nPos;
}

}  // namespace

struct CAudioDecoder::CState {
    SNDFILE *pFile = nullptr;
    // libsndfile gets the address of this member as its user data and passes it to each callback,
    // so it has to stay in place until pFile is closed.
    MemorySource memory;
    SF_VIRTUAL_IO io{MemLength, MemSeek, MemRead, MemWrite, MemTell};
};

CAudioDecoder::CAudioDecoder() : m_pState(new CState) {}

CAudioDecoder::~CAudioDecoder()
{
    Close();
}

void CAudioDecoder::Close()
{
    // Resetting the handle to null after closing lets the destructor, both open methods and their
    // failure paths call this in any state without closing twice.
    if (m_pState->pFile != nullptr) sf_close(m_pState->pFile);
    m_pState->pFile = nullptr;
}

namespace {

// libsndfile opens directories and FIFOs too; refuse anything but a regular file first.
bool CheckRegularFile(const std::string &strPath, std::string &strError)
{
    struct stat st {};
    if (stat(strPath.c_str(), &st) != 0) {
        strError = "cannot open " + strPath + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        strError = "cannot read " + strPath + ": " + std::strerror(EISDIR);
        return false;
    }
    return true;
}

// Shared last step of both open methods. It fills format only when it succeeds; on false the
// caller closes the file.
bool AcceptInfo(SNDFILE *pFile, const SF_INFO &info, const std::string &strName, AudioFormat &format,
                std::string &strError)
{
    if (info.channels <= 0 || info.channels > kMaxChannels || info.samplerate <= 0) {
        strError = strName + ": unusable audio format (" + std::to_string(info.channels) + " channels, " +
                   std::to_string(info.samplerate) + " Hz)";
        return false;
    }
    // Float files are read at their level, not as raw values cut to 16 bits.
    sf_command(pFile, SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
    format.nRate = static_cast<uint32_t>(info.samplerate);
    format.nChannels = info.channels;
    // A length libsndfile cannot tell becomes -1, which ReadFloat and DecodeAll take as unknown:
    // no truncation check and no reservation.
    format.nFrames = info.frames >= 0 && info.frames < SF_COUNT_MAX ? info.frames : -1;
    format.strFormat = FormatName(info.format);
    return true;
}

}  // namespace

bool CAudioDecoder::OpenFile(const std::string &strPath, std::string &strError)
{
    // The previous source is given up first, so a failed open leaves the decoder with nothing
    // open.
    Close();
    if (!CheckRegularFile(strPath, strError)) return false;
    SF_INFO info{};
    m_pState->pFile = sf_open(strPath.c_str(), SFM_READ, &info);
    if (m_pState->pFile == nullptr) {
        // With no handle to ask, the null argument fetches the error of the failed open.
        strError = strPath + ": " + sf_strerror(nullptr);
        return false;
    }
    m_nRead = 0;
    m_bTruncated = false;
    if (!AcceptInfo(m_pState->pFile, info, strPath, m_format, strError)) {
        Close();
        return false;
    }
    return true;
}

bool CAudioDecoder::OpenMemory(const uint8_t *pData, size_t nBytes, std::string &strError)
{
    Close();
    // Only the pointer is stored, so the caller's bytes must stay valid until the decoder is
    // closed or opened again.
    m_pState->memory = MemorySource{pData, static_cast<sf_count_t>(nBytes), 0};
    SF_INFO info{};
    m_pState->pFile = sf_open_virtual(&m_pState->io, SFM_READ, &info, &m_pState->memory);
    if (m_pState->pFile == nullptr) {
        strError = sf_strerror(nullptr);
        return false;
    }
    m_nRead = 0;
    m_bTruncated = false;
    if (!AcceptInfo(m_pState->pFile, info, "audio", m_format, strError)) {
        Close();
        return false;
    }
    return true;
}

// Returns the frames read, 0 at the end or -1 on error with the message in m_strError. The buffer
// needs room for nFrames times the channel count.
long CAudioDecoder::ReadFloat(float *pInterleaved, size_t nFrames)
{
    if (m_pState->pFile == nullptr) {
        m_strError = "no source open";
        return -1;
    }
    const sf_count_t nGot = sf_readf_float(m_pState->pFile, pInterleaved, static_cast<sf_count_t>(nFrames));
    if (nGot > 0) {
        m_nRead += nGot;
        return static_cast<long>(nGot);
    }
    // Zero frames can mean the end or a failure; only the error state tells them apart.
    const int nErr = sf_error(m_pState->pFile);
    if (nErr != SF_ERR_NO_ERROR) {
        m_strError = sf_error_number(nErr);
        return -1;
    }
    // Decided only at the end of the data: a header promising 8000 frames with 6000 delivered sets
    // the flag.
    m_bTruncated = m_format.nFrames >= 0 && m_nRead < m_format.nFrames;
    return 0;
}

struct CPcmConverter::CState {
    // Null means the input already has the device rate; PushFloat and Finish branch on it.
    soxr_t pSoxr = nullptr;
    ~CState()
    {
        if (pSoxr != nullptr) soxr_delete(pSoxr);
    }
};

CPcmConverter::CPcmConverter() : m_pState(new CState) {}

// Defined here because destroying m_pState needs the complete CState.
CPcmConverter::~CPcmConverter() = default;

bool CPcmConverter::Init(uint32_t nInRate, int nChannels, double dGainDb, std::string &strError)
{
    if (nInRate == 0 || nChannels <= 0 || nChannels > kMaxChannels) {
        strError =
            "unusable audio format (" + std::to_string(nChannels) + " channels, " + std::to_string(nInRate) + " Hz)";
        return false;
    }
    // Replacing the state frees an earlier resampler together with the samples it still held.
    m_pState.reset(new CState);
    m_nInRate = nInRate;
    m_nChannels = nChannels;
    // Decibels to an amplitude factor: 20 dB gives 10, -20 dB gives 0.1 and 0 dB gives 1.
    m_fGain = static_cast<float>(std::pow(10.0, dGainDb / 20.0));
    m_nClipped = 0;
    if (nInRate == kDeviceRate) return true;
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One channel is enough because PushFloat mixes down before resampling.
    m_pState->pSoxr = soxr_create(nInRate, kDeviceRate, 1, &err, &io, &quality, nullptr);
    if (err != nullptr) {
        strError = std::string("cannot resample: ") + err;
        return false;
    }
    return true;
}

void CPcmConverter::Emit(const float *pMono, size_t nCount, std::vector<int16_t> &out)
{
    out.reserve(out.size() + nCount);
    for (size_t i = 0; i < nCount; ++i) {
        // Rounding precedes the limit test, so only values that really get cut are counted. At
        // unit gain 1.0 becomes 32768, is counted and stored as 32767, while -1.0 gives exactly
        // -32768 and is not counted.
        const float v = std::nearbyint(pMono[i] * m_fGain * 32768.0f);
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
        // Averaging rather than summing keeps the mix within the range of its channels: 1.0 and
        // 0.5 give 0.75.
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
        // soxr may consume less than it was offered, so the next round resumes behind what it
        // took. Samples and frames are the same here because the data is mono.
        pIn += nIn;
        nLeft -= nIn;
    }
}

void CPcmConverter::PushInt16(const int16_t *pInterleaved, size_t nFrames, std::vector<int16_t> &out)
{
    std::vector<float> scaled(nFrames * static_cast<size_t>(m_nChannels));
    // Dividing by 32768 mirrors the factor in Emit, so mono input at the device rate with 0 dB
    // gain comes out unchanged: 16384 becomes 0.5 and then 16384 again.
    for (size_t i = 0; i < scaled.size(); ++i) scaled[i] = pInterleaved[i] / 32768.0f;
    PushFloat(scaled.data(), nFrames, out);
}

void CPcmConverter::Finish(std::vector<int16_t> &out)
{
    if (m_pState->pSoxr == nullptr) return;
    m_resampled.resize(4096);
    for (int nRound = 0; nRound < 64; ++nRound) {  // the tail is a few hundred samples; bounded anyway
        size_t nDone = 0;
        // A null input tells soxr that the stream has ended, which releases the samples its filter
        // still holds. Without this the end of the audio would be missing.
        soxr_process(m_pState->pSoxr, nullptr, 0, nullptr, m_resampled.data(), m_resampled.size(), &nDone);
        if (nDone == 0) break;
        Emit(m_resampled.data(), nDone, out);
    }
}

// Empty when neither mixing nor resampling took place. Stereo at 44100 Hz gives "mixed 2 channels
// to mono, resampled 44100 Hz to 8000 Hz".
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
        // Going through the unsigned type and splitting by hand gives little-endian bytes on any
        // host: -2 is 0xFFFE and is stored as FE, FF.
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
    // Taking only advances the head; the next PushBytes erases the consumed bytes.
    m_nHead += kFrameBytes;
    return true;
}

// Meant for the end of a stream, as padding in the middle would insert silence. Full chunks come
// first, then one filled up with zeros, then false once nothing is pending.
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

bool DecodeAll(CAudioDecoder &decoder, double dGainDb, DecodedAudio &audio, std::string &strError)
{
    CPcmConverter converter;
    audio.format = decoder.Format();
    if (!converter.Init(audio.format.nRate, audio.format.nChannels, dGainDb, strError)) return false;
    audio.samples.clear();
    if (audio.format.nFrames > 0) {
        // Only a size hint: 44100 frames at 44100 Hz reserve 8000 + 16 samples for an 8000 Hz
        // target, and the vector still grows if more arrive.
        audio.samples.reserve(static_cast<size_t>(audio.format.nFrames * kDeviceRate / audio.format.nRate) + 16);
    }
    std::vector<float> block(kReadFrames * static_cast<size_t>(audio.format.nChannels));
    for (;;) {
        const long nGot = decoder.ReadFloat(block.data(), kReadFrames);
        if (nGot < 0) {
            strError = decoder.Error();
            return false;
        }
        if (nGot == 0) break;
        converter.PushFloat(block.data(), static_cast<size_t>(nGot), audio.samples);
    }
    // Has to come before the clip count is read, since the drained tail can clip too.
    converter.Finish(audio.samples);
    audio.strNote = converter.Note();
    audio.nClipped = converter.Clipped();
    audio.bTruncated = decoder.Truncated();
    return true;
}

}  // namespace

bool LoadAudio8kMono(const std::string &strPath, double dGainDb, DecodedAudio &audio, std::string &strError)
{
    CAudioDecoder decoder;
    if (!decoder.OpenFile(strPath, strError)) return false;
    if (!DecodeAll(decoder, dGainDb, audio, strError)) {
        // Messages from OpenFile already carry the path; those from decoding do not, so it is
        // added here.
        strError = strPath + ": " + strError;
        return false;
    }
    return true;
}

bool DecodeMemory8kMono(const uint8_t *pData, size_t nBytes, double dGainDb, DecodedAudio &audio, std::string &strError)
{
    CAudioDecoder decoder;
    // The decoder is local, so the bytes need to last only for this call.
    return decoder.OpenMemory(pData, nBytes, strError) && DecodeAll(decoder, dGainDb, audio, strError);
}

}  // namespace vsatool
