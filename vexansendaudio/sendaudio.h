// One send-audio instance: the connection settings for one device, the
// encoder's state, the audio channel and the two sending paths.
#ifndef VEXANSENDAUDIO_SENDAUDIO_H
#define VEXANSENDAUDIO_SENDAUDIO_H

#include <cstdint>
#include <string>

#include "VexanSendAudio.h"
#include "network/vexanwnetsocket.h"
#include "voice/voicecodec.h"

namespace vsa {

constexpr int kChunkBytes = 642;        // 321 samples: one mode-35 frame each
constexpr int kChunkBufferBytes = 643;  // the chunk and frame buffers of the sending loop
constexpr int kEncOutBytes = 1286;
constexpr uint32_t kDefaultTimeOutMs = 5000;

class CSendAudio {
public:
    CSendAudio();
    ~CSendAudio();
    CSendAudio(const CSendAudio &) = delete;
    CSendAudio &operator=(const CSendAudio &) = delete;

    int32_t Init();
    void Release();
    int32_t IsInit() const { return m_bInit; }

    int32_t ResetEncoder(uint16_t nMode);
    int32_t StartupSocket();
    void CleanupSocket();

    int32_t SetAddress(const std::string &strIP, uint32_t nPort);
    int32_t SetUser(const std::string &strID, const std::string &strPasswd);
    int32_t SetTimeOut(uint32_t nTimeOut);

    int32_t Connect();
    void Disconnect();
    int32_t IsConnected() const;
    int32_t SendFrame(int32_t nCount, const uint8_t *pData);

    int32_t ConnectServer();
    int32_t DisconnectServer();

    int32_t EncodeChunk(uint32_t nCount, const int16_t *pSamples, int32_t &nFrameLen, uint8_t *pFrame);
    int32_t SendStreamBuffer(int32_t nCount, const uint8_t *pData);

    int32_t LoadWaveFile(const std::string &strFile);
    int32_t SendMediaFile(const std::string &strFile);

    // What the last LoadWaveFile read, for the file fuzz target.
    const uint8_t *GetWaveData() const { return m_pWaveData; }
    int32_t GetWaveSize() const { return m_nWaveSize; }

private:
    int32_t SendChunks(int32_t nCount, const uint8_t *pData);
    void FreeWaveData();

    int32_t m_bInit;
    HI_VOICE_STATE m_EncState;
    uint8_t m_EncOut[kEncOutBytes];
    uint8_t *m_pWaveData;
    int32_t m_nWaveSize;
    std::string m_strIP;
    uint32_t m_nPort;
    std::string m_strID;
    std::string m_strPasswd;
    uint32_t m_nTimeOut;
    CWNetSocket m_NetSocket;
    int32_t m_nSocket;
    int32_t m_bConnected;
    int32_t m_bSocketStarted;  // pairs each successful start-up with one clean-up
};

}  // namespace vsa

#endif  // VEXANSENDAUDIO_SENDAUDIO_H
