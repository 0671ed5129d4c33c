#include "vexansendaudio/sendaudio.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "network/nettransport.h"
#include "vexansendaudio/riffreader.h"

namespace vsa {

namespace {

constexpr int kWaveFormatBytes = 18;  // the wave format record the "fmt " chunk is read into

// For failed statuses only: the default branch would turn HI_VOICE_OK into a mode error too.
int32_t EncoderResultCode(int32_t nStatus)
{
    switch (nStatus) {
    case HI_VOICE_ERR_NULL_STATE:
        return SA_ERR_CODEC_STATE;
    case HI_VOICE_ERR_NULL_INPUT:
    case HI_VOICE_ERR_NULL_OUTPUT:
        return SA_ERR_CODEC_BUFFER;
    case HI_VOICE_ERR_ENC_COUNT:
        return SA_ERR_CODEC_LENGTH;
    default:
        return SA_ERR_CODEC_MODE;
    }
}

}  // namespace

// The channel slot starts at -1, not 0: a destructor that ran before Init
// must not take descriptor 0 for a channel and close it.
CSendAudio::CSendAudio() :
    m_bInit(0), m_EncState(), m_EncOut(), m_pWaveData(nullptr), m_nWaveSize(0), m_nPort(0), m_nTimeOut(0),
    m_nSocket(-1), m_bConnected(0), m_bSocketStarted(0)
{}

CSendAudio::~CSendAudio()
{
    Release();
}

// Needs a fresh or released instance, because the channel slot is overwritten with -1 without
// being closed. Returns 1 or 0, not an SA_ code.
int32_t CSendAudio::Init()
{
    std::memset(m_EncOut, 0, sizeof m_EncOut);
    m_strIP.clear();
    m_strID.clear();
    m_strPasswd.clear();
    m_nPort = 0;
    m_nTimeOut = kDefaultTimeOutMs;
    m_nSocket = -1;
    StartupSocket();  // a failed start-up shows later as a failed connect
    m_bInit = 0;
    if (ResetEncoder(HI_VOICE_MODE_IMA) == SA_OK) {
        m_bInit = 1;
    }
    return m_bInit;
}

void CSendAudio::Release()
{
    // The channel is closed before CleanupSocket shuts the network layer down. Each step checks
    // its own state, so the destructor can run this again after an explicit Release.
    if (m_bConnected || m_nSocket != -1) {
        Disconnect();
        m_bConnected = 0;
    }
    FreeWaveData();
    CleanupSocket();
    m_bInit = 0;
}

int32_t CSendAudio::ResetEncoder(uint16_t nMode)
{
    int32_t nStatus = HI_VOICE_EncReset(&m_EncState, static_cast<int16_t>(nMode));
    if (nStatus == HI_VOICE_OK) {
        return SA_OK;
    }
    return nStatus == HI_VOICE_ERR_NULL_STATE ? SA_ERR_CODEC_STATE : SA_ERR_CODEC_MODE;
}

int32_t CSendAudio::StartupSocket()
{
    if (m_bSocketStarted) {
        return 1;
    }
    // A failed start-up leaves the flag at 0, so a later call tries again and CleanupSocket has
    // nothing to undo.
    m_bSocketStarted = net_startup();
    return m_bSocketStarted;
}

void CSendAudio::CleanupSocket()
{
    if (m_bSocketStarted) {
        net_cleanup();
        m_bSocketStarted = 0;
    }
}

int32_t CSendAudio::SetAddress(const std::string &strIP, uint32_t nPort)
{
    if (IsConnected() || strIP.empty() || nPort == 0) {
        return 0;
    }
    m_strIP = strIP;
    m_nPort = nPort;
    return 1;
}

// An empty password is accepted; only the ID is required.
int32_t CSendAudio::SetUser(const std::string &strID, const std::string &strPasswd)
{
    if (IsConnected() || strID.empty()) {
        return 0;
    }
    m_strID = strID;
    m_strPasswd = strPasswd;
    return 1;
}

int32_t CSendAudio::SetTimeOut(uint32_t nTimeOut)
{
    if (IsConnected()) {
        return 0;
    }
    // A value out of range is ignored but still reported as success, so the previous time-out
    // stays, 5000 ms after Init.
    if (nTimeOut >= SA_TIMEOUT_MIN_MS && nTimeOut <= SA_TIMEOUT_MAX_MS) {
        m_nTimeOut = nTimeOut;
    }
    return 1;
}

int32_t CSendAudio::Connect()
{
    // A channel still in the slot is closed first, since opening a new one would overwrite its
    // descriptor.
    if (m_nSocket != -1) {
        m_NetSocket.CloseAudioChannel(m_nSocket);
    }
    // From here on every wait of every instance uses this instance's time-out.
    m_NetSocket.SetTimeOut(m_nTimeOut);
    int32_t nErrCode = 0;
    int nResult =
        m_NetSocket.OpenAudioChannel(m_strIP, static_cast<int>(m_nPort), m_strID, m_strPasswd, m_nSocket, nErrCode);
    if (nResult != 0) {
        m_bConnected = 1;
    }
    return nResult;
}

void CSendAudio::Disconnect()
{
    if (m_nSocket != -1) {
        m_NetSocket.CloseAudioChannel(m_nSocket);
    }
    m_bConnected = 0;
}

int32_t CSendAudio::IsConnected() const
{
    return (m_bConnected && m_nSocket != -1) ? 1 : 0;
}

int32_t CSendAudio::SendFrame(int32_t nCount, const uint8_t *pData)
{
    if (!IsConnected()) {
        return 0;
    }
    int32_t nErrCode = 0;
    return m_NetSocket.SendAudioData(m_nSocket, nCount, pData, nErrCode);
}

int32_t CSendAudio::ConnectServer()
{
    if (IsConnected()) {
        return SA_ERR_ALREADY_CONNECTED;
    }
    if (m_strIP.empty() || m_nPort == 0 || m_strID.empty()) {
        return SA_ERR_CONNECT_FAILED;
    }
    return Connect() ? SA_OK : SA_ERR_CONNECT_FAILED;
}

int32_t CSendAudio::DisconnectServer()
{
    if (IsConnected()) {
        Disconnect();
    }
    return SA_OK;
}

// nCount is in bytes, so 642 gives 321 samples. The frame is built in m_EncOut and copied out only
// on success; pFrame must have room for the length that the frame's own header yields.
int32_t CSendAudio::EncodeChunk(uint32_t nCount, const int16_t *pSamples, int32_t &nFrameLen, uint8_t *pFrame)
{
    if (!m_bInit) {
        return SA_ERR_NOT_INITIALISED;
    }
    if (nCount > static_cast<uint32_t>(kChunkBytes)) {
        return SA_ERR_INVALID_ARG;
    }
    std::memset(m_EncOut, 0, sizeof m_EncOut);
    int32_t nStatus = HI_VOICE_EncodeFrame(&m_EncState, pSamples, reinterpret_cast<HI_VOICE_FRAME *>(m_EncOut),
                                           static_cast<int16_t>(nCount / 2));
    if (nStatus != HI_VOICE_OK) {
        nFrameLen = 0;
        return EncoderResultCode(nStatus);
    }
    nFrameLen = VoiceFrameBytes(m_EncOut);
    std::memcpy(pFrame, m_EncOut, static_cast<size_t>(nFrameLen));
    return SA_OK;
}

// Cuts the bytes into 642-byte chunks, the last one padded with zeros, and
// sends each chunk's frame as soon as it is made.
int32_t CSendAudio::SendChunks(int32_t nCount, const uint8_t *pData)
{
    int32_t nRemaining = nCount;
    int32_t nPosition = 0;
    while (nRemaining > 0) {
        // Declared as int16_t so the samples are aligned whatever the alignment of pData. Clearing
        // it on every pass supplies the padding: 1500 bytes go out as 642, 642 and 216 bytes, the
        // last followed by 426 zeros.
        int16_t RawFrame[(kChunkBufferBytes + 1) / 2];
        uint8_t EncFrame[kChunkBufferBytes];
        std::memset(RawFrame, 0, sizeof RawFrame);
        std::memset(EncFrame, 0, sizeof EncFrame);
        int32_t nTake = std::min(nRemaining, kChunkBytes);
        std::memcpy(RawFrame, pData + nPosition, static_cast<size_t>(nTake));
        int32_t nEncFrameLen = 0;
        int32_t nResult = EncodeChunk(kChunkBytes, RawFrame, nEncFrameLen, EncFrame);
        // An error stops the loop, but frames already sent stay sent. A count of zero or less
        // never enters it and gives SA_OK.
        if (nResult != SA_OK) {
            return nResult;
        }
        if (!SendFrame(nEncFrameLen, EncFrame)) {
            return SA_ERR_SEND_FAILED;
        }
        nRemaining -= nTake;
        nPosition += nTake;
    }
    return SA_OK;
}

int32_t CSendAudio::SendStreamBuffer(int32_t nCount, const uint8_t *pData)
{
    if (!m_bInit) {
        return SA_ERR_NOT_INITIALISED;
    }
    if (pData == nullptr) {
        return SA_ERR_INVALID_ARG;
    }
    return SendChunks(nCount, pData);
}

// m_nWaveSize keeps its old value, so it means something only while the pointer is not null.
void CSendAudio::FreeWaveData()
{
    delete[] m_pWaveData;
    m_pWaveData = nullptr;
}

int32_t CSendAudio::LoadWaveFile(const std::string &strFile)
{
    CInputFile file;
    if (!file.Open(strFile)) {
        return 0;
    }
    CRiffReader reader(file);
    RiffChunk mmckinfoParent;
    RiffChunk mmckinfoSubchunk;
    if (!reader.FindRiff(RIFF_ID_WAVE, mmckinfoParent) ||
        !reader.FindChunk(mmckinfoParent, RIFF_ID_FMT, mmckinfoSubchunk)) {
        return 0;
    }
    // The format record is read but not examined: the data is taken as 16-bit mono PCM.
    uint8_t waveFormatEx[kWaveFormatBytes] = {};
    // A shorter record, such as 16 bytes, leaves the rest of the array zero; a longer one is cut
    // at 18, and Ascend still moves past the whole chunk.
    uint32_t nFormatBytes = std::min<uint32_t>(mmckinfoSubchunk.nSize, kWaveFormatBytes);
    if (reader.Read(waveFormatEx, nFormatBytes) < 0) {
        return 0;
    }
    reader.Ascend(mmckinfoSubchunk);
    // The search only runs forward, so a data chunk placed before the format chunk is not found.
    // Until this succeeds, previously loaded data is left untouched.
    if (!reader.FindChunk(mmckinfoParent, RIFF_ID_DATA, mmckinfoSubchunk)) {
        return 0;
    }
    FreeWaveData();
    // Never more than the file can supply, whatever the header claims.
    uint32_t nAvailable = std::min<uint32_t>(reader.AvailableData(mmckinfoSubchunk),
                                             static_cast<uint32_t>(std::numeric_limits<int32_t>::max()));
    // At least one byte is allocated, so an empty data chunk loads successfully with size 0.
    m_pWaveData = new (std::nothrow) uint8_t[std::max<uint32_t>(nAvailable, 1)];
    if (m_pWaveData == nullptr) {
        return 0;
    }
    int64_t nRead = reader.Read(m_pWaveData, nAvailable);
    if (nRead < 0) {
        FreeWaveData();
        return 0;
    }
    // The size is what was actually read, which can be less than was allocated. The cap above
    // keeps it within int32_t.
    m_nWaveSize = static_cast<int32_t>(nRead);
    return 1;
}

int32_t CSendAudio::SendMediaFile(const std::string &strFile)
{
    if (!m_bInit) {
        return SA_ERR_NOT_INITIALISED;
    }
    if (strFile.empty()) {
        return SA_ERR_INVALID_ARG;
    }
    if (!LoadWaveFile(strFile)) {
        return SA_ERR_MEDIA_FILE;
    }
    // The connection is first checked when a frame is sent, so without one the file is loaded and
    // then SA_ERR_SEND_FAILED is returned. The buffer is freed on either outcome.
    int32_t nResult = SendChunks(m_nWaveSize, m_pWaveData);
    FreeWaveData();
    return nResult;
}

}  // namespace vsa
