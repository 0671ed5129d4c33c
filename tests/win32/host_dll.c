/*
 * A host of VexanSendAudio.dll, written the way a Windows application would
 * use it: the DLL is loaded with LoadLibraryA and every function is looked up
 * by its plain name with GetProcAddress.
 *
 * It drives one instance through create, connect, a PCM buffer, a WAV file,
 * disconnect and destroy, and then two instances, of which the first is
 * destroyed before the second connects and sends. The device runs in a child
 * process (this program started as "host_dll device N"), so that the only
 * Winsock start-ups in this process are the library's own: that is what makes
 * the pairing of each instance's start-up and clean-up observable here.
 *
 * Exit code 0 when every check held.
 */
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "VexanSendAudio.h"
#include "hi_voice.h"

#define DLL_NAME "VexanSendAudio.dll"
#define DEVICE_LIFETIME_MS 20000u /* the device process ends by then whatever happens */
#define USER_ID "admin"
#define PASSWORD "s3cr\xE9t" /* reaches the device byte for byte, code page or not */
#define CHUNK_BYTES 642      /* 321 samples: one frame */
#define FRAME_BYTES 168      /* a mode-35 frame of 321 samples */
#define SESSIONS 3

#include "hostcheck.h"

/* ---- The exports, typed by the public headers' own prototypes. ---- */

#define VSA_EXPORTS(X)                 \
    X(HI_VOICE_DecReset)               \
    X(HI_VOICE_DecodeFrame)            \
    X(HI_VOICE_EncReset)               \
    X(HI_VOICE_EncodeFrame)            \
    X(HI_VOICE_GetVersion)             \
    X(HI_VOICE_TransCodeFrame)         \
    X(HI_VOICE_TransCodeReset)         \
    X(VexanSendAudio_ConnectServer)    \
    X(VexanSendAudio_Create)           \
    X(VexanSendAudio_CreateEx)         \
    X(VexanSendAudio_Destroy)          \
    X(VexanSendAudio_DisconnectServer) \
    X(VexanSendAudio_GetVersion)       \
    X(VexanSendAudio_IsCreate)         \
    X(VexanSendAudio_SendMediaFile)    \
    X(VexanSendAudio_SendStreamBuffer) \
    X(VexanSendAudio_SetConnectionInfo)

#define DECLARE_POINTER(name) static __typeof__(name) *p_##name;
VSA_EXPORTS(DECLARE_POINTER)

/* Every name resolves as it stands; no decorated form exists beside it. */
static int ResolveExports(HMODULE hDll)
{
    int bAll = 1;
    char szDecorated[80];
#define RESOLVE(name)                                                           \
    p_##name = (__typeof__(name) *)(void (*)(void))GetProcAddress(hDll, #name); \
    if (p_##name == NULL) {                                                     \
        fprintf(stderr, "export %s not found\n", #name);                        \
        bAll = 0;                                                               \
    }                                                                           \
    snprintf(szDecorated, sizeof szDecorated, "_%s", #name);                    \
    CHECK(GetProcAddress(hDll, szDecorated) == NULL);
    VSA_EXPORTS(RESOLVE)
#undef RESOLVE
    if (!bAll) {
        ++g_nFailures;
    }
    return bAll;
}

/* ---- Small helpers. ---- */

static uint32_t Fnv1a(uint32_t nHash, const uint8_t *p, size_t n)
{
    size_t i;
    for (i = 0; i < n; ++i) {
        nHash = (nHash ^ p[i]) * 16777619u;
    }
    return nHash;
}

static void FillPcm(uint8_t *pBytes, size_t nBytes, unsigned nSeed)
{
    size_t i;
    for (i = 0; i + 1 < nBytes; i += 2) {
        /* A sawtooth with a changing slope: the encoder's step index moves. */
        int nValue = (int)(((i / 2) * (nSeed + 37u)) % 24000u) - 12000;
        pBytes[i] = (uint8_t)(nValue & 0xFF);
        pBytes[i + 1] = (uint8_t)((nValue >> 8) & 0xFF);
    }
}

/* Whether this process may use Winsock right now (started by someone and not cleaned up). */
static int WinsockStarted(void)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) {
        closesocket(s);
        return 1;
    }
    return WSAGetLastError() != WSANOTINITIALISED;
}

/* ---- The device: a child process that serves the audio channel's login. ---- */

typedef struct DeviceSession {
    SOCKET s;
    int nIndex;
    ULONGLONG nDeadline;
} DeviceSession;

static CRITICAL_SECTION g_outputLock;

static void DeviceReport(const char *szLine)
{
    DWORD nWritten = 0;
    EnterCriticalSection(&g_outputLock);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), szLine, (DWORD)strlen(szLine), &nWritten, NULL);
    LeaveCriticalSection(&g_outputLock);
}

/* Waits until the socket is readable (or writable), bounded by the deadline. */
static int DeviceWait(SOCKET s, int bWrite, ULONGLONG nDeadline)
{
    for (;;) {
        ULONGLONG nNow = GetTickCount64();
        fd_set set;
        struct timeval tv;
        int nReady;
        if (nNow >= nDeadline) {
            return 0;
        }
        FD_ZERO(&set);
        FD_SET(s, &set);
        tv.tv_sec = 0;
        tv.tv_usec = 100 * 1000;
        nReady = select(0, bWrite ? NULL : &set, bWrite ? &set : NULL, NULL, &tv);
        if (nReady > 0) {
            return 1;
        }
        if (nReady < 0) {
            return 0;
        }
    }
}

/* Reads exactly nCount bytes. */
static int DeviceRecvAll(SOCKET s, uint8_t *p, int nCount, ULONGLONG nDeadline)
{
    int nDone = 0;
    while (nDone < nCount) {
        int nGot;
        if (!DeviceWait(s, 0, nDeadline)) {
            return 0;
        }
        nGot = recv(s, (char *)p + nDone, nCount - nDone, 0);
        if (nGot <= 0) {
            return 0;
        }
        nDone += nGot;
    }
    return 1;
}

static int DeviceSendAll(SOCKET s, const uint8_t *p, int nCount, ULONGLONG nDeadline)
{
    int nDone = 0;
    while (nDone < nCount) {
        int nSent;
        if (!DeviceWait(s, 1, nDeadline)) {
            return 0;
        }
        nSent = send(s, (const char *)p + nDone, nCount - nDone, 0);
        if (nSent <= 0) {
            return 0;
        }
        nDone += nSent;
    }
    return 1;
}

/* The login a client must send: type 0x3101, length, user ID and password each with a 2-byte length, ':'. */
static int ExpectedLogin(uint8_t *pOut)
{
    const size_t nU = strlen(USER_ID);
    const size_t nP = strlen(PASSWORD);
    const size_t nLen = nU + nP + 4;
    int n = 0;
    pOut[n++] = 0x31;
    pOut[n++] = 0x01;
    pOut[n++] = (uint8_t)(nLen >> 8);
    pOut[n++] = (uint8_t)nLen;
    pOut[n++] = (uint8_t)(nU >> 8);
    pOut[n++] = (uint8_t)nU;
    memcpy(pOut + n, USER_ID, nU);
    n += (int)nU;
    pOut[n++] = (uint8_t)(nP >> 8);
    pOut[n++] = (uint8_t)nP;
    memcpy(pOut + n, PASSWORD, nP);
    n += (int)nP;
    pOut[n++] = ':';
    return n;
}

/* Greeting, login, reply; then every byte until the client closes. One report line. */
static DWORD WINAPI DeviceServe(LPVOID pArg)
{
    static const uint8_t greeting[] = {0x31, 0x00, 0x00, 0x02, 0x00, 0x00, ':'};
    static const uint8_t reply[] = {0x31, 0x01, 0x00, 0x02, 0x00, 0x00, ':'};
    DeviceSession *pSession = (DeviceSession *)pArg;
    uint8_t login[1100];
    uint8_t expected[64];
    uint8_t buffer[4096];
    int bLogin = 0;
    int bClosed = 0;
    unsigned long nBytes = 0;
    uint32_t nHash = 2166136261u;
    char szLine[128];

    if (DeviceSendAll(pSession->s, greeting, sizeof greeting, pSession->nDeadline) &&
        DeviceRecvAll(pSession->s, login, 4, pSession->nDeadline)) {
        int nLen = (login[2] << 8) | login[3];
        if (nLen + 5 <= (int)sizeof login && DeviceRecvAll(pSession->s, login + 4, nLen + 1, pSession->nDeadline)) {
            int nExpected = ExpectedLogin(expected);
            bLogin = nLen + 5 == nExpected && memcmp(login, expected, (size_t)nExpected) == 0;
        }
    }
    if (bLogin && DeviceSendAll(pSession->s, reply, sizeof reply, pSession->nDeadline)) {
        while (DeviceWait(pSession->s, 0, pSession->nDeadline)) {
            int nGot = recv(pSession->s, (char *)buffer, sizeof buffer, 0);
            if (nGot <= 0) {
                bClosed = nGot == 0;
                break;
            }
            nBytes += (unsigned long)nGot;
            nHash = Fnv1a(nHash, buffer, (size_t)nGot);
        }
    }
    closesocket(pSession->s);
    snprintf(szLine, sizeof szLine, "SESSION %d %d %d %lu %08lx\n", pSession->nIndex, bLogin, bClosed, nBytes,
             (unsigned long)nHash);
    DeviceReport(szLine);
    return 0;
}

static int DeviceMain(int nSessions)
{
    WSADATA wsaData;
    SOCKET listener;
    struct sockaddr_in addr;
    int nLen = sizeof addr;
    const ULONGLONG nDeadline = GetTickCount64() + DEVICE_LIFETIME_MS;
    HANDLE threads[SESSIONS];
    DeviceSession sessions[SESSIONS];
    int nAccepted = 0;
    char szLine[64];

    InitializeCriticalSection(&g_outputLock);
    if (nSessions < 1 || nSessions > SESSIONS || WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) {
        return 2;
    }
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener == INVALID_SOCKET || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, (struct sockaddr *)&addr, &nLen) != 0) {
        return 2;
    }
    snprintf(szLine, sizeof szLine, "PORT %u\n", (unsigned)ntohs(addr.sin_port));
    DeviceReport(szLine);

    while (nAccepted < nSessions && DeviceWait(listener, 0, nDeadline)) {
        SOCKET s = accept(listener, NULL, NULL);
        if (s == INVALID_SOCKET) {
            continue;
        }
        sessions[nAccepted].s = s;
        sessions[nAccepted].nIndex = nAccepted;
        sessions[nAccepted].nDeadline = nDeadline;
        threads[nAccepted] = CreateThread(NULL, 0, DeviceServe, &sessions[nAccepted], 0, NULL);
        if (threads[nAccepted] == NULL) {
            closesocket(s);
            break;
        }
        ++nAccepted;
    }
    closesocket(listener);
    if (nAccepted > 0) {
        ULONGLONG nNow = GetTickCount64();
        DWORD nLeft = nNow < nDeadline ? (DWORD)(nDeadline - nNow) : 0;
        WaitForMultipleObjects((DWORD)nAccepted, threads, TRUE, nLeft);
    }
    DeviceReport("END\n");
    /* Ends any session still stuck past the deadline. */
    ExitProcess(0);
}

/* ---- The host side. ---- */

typedef struct Device {
    HANDLE hProcess;
    HANDLE hOutput;
    unsigned nPort;
} Device;

/* Reads one line from the device's output; 0 at its end. */
static int ReadLine(HANDLE hOutput, char *szLine, size_t nSize)
{
    size_t n = 0;
    for (;;) {
        char c;
        DWORD nRead = 0;
        if (!ReadFile(hOutput, &c, 1, &nRead, NULL) || nRead == 0) {
            szLine[n] = '\0';
            return n > 0;
        }
        if (c == '\n') {
            szLine[n] = '\0';
            return 1;
        }
        if (n + 1 < nSize) {
            szLine[n++] = c;
        }
    }
}

static int StartDevice(Device *pDevice, int nSessions)
{
    char szSelf[MAX_PATH];
    char szCommand[MAX_PATH + 32];
    char szLine[64];
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE hWrite = NULL;
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;

    memset(pDevice, 0, sizeof *pDevice);
    if (GetModuleFileNameA(NULL, szSelf, sizeof szSelf) == 0 || !CreatePipe(&pDevice->hOutput, &hWrite, &sa, 0)) {
        return 0;
    }
    SetHandleInformation(pDevice->hOutput, HANDLE_FLAG_INHERIT, 0);
    snprintf(szCommand, sizeof szCommand, "\"%s\" device %d", szSelf, nSessions);
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = hWrite;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    if (!CreateProcessA(NULL, szCommand, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        CloseHandle(hWrite);
        return 0;
    }
    CloseHandle(hWrite); /* the pipe ends when the device does */
    CloseHandle(pi.hThread);
    pDevice->hProcess = pi.hProcess;
    if (!ReadLine(pDevice->hOutput, szLine, sizeof szLine) || sscanf(szLine, "PORT %u", &pDevice->nPort) != 1) {
        return 0;
    }
    return 1;
}

typedef struct SessionReport {
    int bSeen;
    int bLogin;
    int bClosed;
    unsigned long nBytes;
    unsigned long nHash;
} SessionReport;

/* Collects the device's reports until it ends, and makes sure it has. */
static void StopDevice(Device *pDevice, SessionReport *pReports, int nSessions)
{
    char szLine[128];
    while (ReadLine(pDevice->hOutput, szLine, sizeof szLine)) {
        int nIndex;
        SessionReport r;
        if (sscanf(szLine, "SESSION %d %d %d %lu %lx", &nIndex, &r.bLogin, &r.bClosed, &r.nBytes, &r.nHash) == 5 &&
            nIndex >= 0 && nIndex < nSessions) {
            r.bSeen = 1;
            pReports[nIndex] = r;
        }
    }
    if (WaitForSingleObject(pDevice->hProcess, 5000) != WAIT_OBJECT_0) {
        TerminateProcess(pDevice->hProcess, 3);
    }
    CloseHandle(pDevice->hProcess);
    CloseHandle(pDevice->hOutput);
}

/* What the device should have received for these PCM bytes: the frames of one encoder, reset to mode 35. */
typedef struct Expectation {
    HI_VOICE_STATE state;
    unsigned long nBytes;
    uint32_t nHash;
} Expectation;

static void ExpectStart(Expectation *pExp)
{
    CHECK_EQ(p_HI_VOICE_EncReset(&pExp->state, HI_VOICE_MODE_IMA), HI_VOICE_OK);
    pExp->nBytes = 0;
    pExp->nHash = 2166136261u;
}

static void ExpectPcm(Expectation *pExp, const uint8_t *pPcm, size_t nBytes)
{
    size_t nPos;
    for (nPos = 0; nPos < nBytes; nPos += CHUNK_BYTES) {
        int16_t samples[CHUNK_BYTES / 2];
        uint8_t frame[HI_VOICE_MAX_FRAME_BYTES];
        size_t nTake = nBytes - nPos < CHUNK_BYTES ? nBytes - nPos : CHUNK_BYTES;
        size_t nFrame;
        memset(samples, 0, sizeof samples);
        memcpy(samples, pPcm + nPos, nTake);
        CHECK_EQ(p_HI_VOICE_EncodeFrame(&pExp->state, samples, (HI_VOICE_FRAME *)frame, CHUNK_BYTES / 2), HI_VOICE_OK);
        nFrame = 4 + 2 * (size_t)frame[2];
        CHECK_EQ(nFrame, FRAME_BYTES);
        pExp->nBytes += (unsigned long)nFrame;
        pExp->nHash = Fnv1a(pExp->nHash, frame, nFrame);
    }
}

static void CheckSession(const SessionReport *pReport, const Expectation *pExp, int nIndex)
{
    fprintf(stderr, "session %d: login %d, closed %d, %lu bytes\n", nIndex, pReport->bLogin, pReport->bClosed,
            pReport->nBytes);
    CHECK(pReport->bSeen);
    CHECK(pReport->bLogin);
    CHECK(pReport->bClosed);
    CHECK_EQ(pReport->nBytes, pExp->nBytes);
    CHECK(pReport->nHash == pExp->nHash);
}

/*
 * A RIFF WAVE file of 16-bit mono PCM in the temporary directory. Its name
 * holds a letter outside ASCII where the ANSI code page has one (as 1252
 * does), so that the library must convert the host's path from that code
 * page, as the system's own ANSI functions (fopen here) do, to find it.
 */
static int WriteWave(char *szPath, const uint8_t *pPcm, uint32_t nBytes)
{
    static const char szAccented[] = "vsa-\xE9t\xE9";
    char szDir[MAX_PATH];
    uint8_t header[44];
    FILE *pFile;
    int bOk;
    const int bAccentedFits =
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, szAccented, -1, NULL, 0) > 0 && GetACP() != CP_UTF8;
    if (GetTempPathA(sizeof szDir, szDir) == 0) {
        return 0;
    }
    if (!bAccentedFits) {
        fprintf(stderr, "code page %u: the WAV file gets an ASCII name\n", GetACP());
    }
    snprintf(szPath, MAX_PATH, "%s%s-%lu.wav", szDir, bAccentedFits ? szAccented : "vsa-plain",
             (unsigned long)GetCurrentProcessId());
    memcpy(header, "RIFF", 4);
    header[4] = (uint8_t)(nBytes + 36);
    header[5] = (uint8_t)((nBytes + 36) >> 8);
    header[6] = (uint8_t)((nBytes + 36) >> 16);
    header[7] = (uint8_t)((nBytes + 36) >> 24);
    memcpy(header + 8, "WAVEfmt ", 8);
    {
        static const uint8_t fmt[20] = {16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0};
        memcpy(header + 16, fmt, sizeof fmt);
    }
    memcpy(header + 36, "data", 4);
    header[40] = (uint8_t)nBytes;
    header[41] = (uint8_t)(nBytes >> 8);
    header[42] = (uint8_t)(nBytes >> 16);
    header[43] = (uint8_t)(nBytes >> 24);
    pFile = fopen(szPath, "wb");
    if (pFile == NULL) {
        return 0;
    }
    bOk = fwrite(header, 1, sizeof header, pFile) == sizeof header && fwrite(pPcm, 1, nBytes, pFile) == nBytes;
    return fclose(pFile) == 0 && bOk;
}

static void CheckVersions(void)
{
    VEXAN_SENDAUDIO_VERSION version;
    char szText[HI_VOICE_VERSION_BYTES];
    char szPath[MAX_PATH];
    DWORD nHandle = 0;
    DWORD nSize;

    CHECK_EQ(p_VexanSendAudio_GetVersion(&version), SA_OK);
    CHECK(version.nMajor == VSA_CONFIGURED_VERSION_MAJOR && version.nMinor == VSA_CONFIGURED_VERSION_MINOR &&
          version.nRevision == VSA_CONFIGURED_VERSION_PATCH && version.nBuild == VSA_CONFIGURED_VERSION_TWEAK);
    CHECK_EQ(p_VexanSendAudio_GetVersion(NULL), SA_ERR_VERSION_NULL);
    memset(szText, 0x7F, sizeof szText);
    CHECK_EQ(p_HI_VOICE_GetVersion(szText), HI_VOICE_OK);
    CHECK_EQ(strnlen(szText, sizeof szText), HI_VOICE_VERSION_BYTES - 1);

    /* The file's version resource tells the same version. */
    CHECK(GetModuleFileNameA(GetModuleHandleA(DLL_NAME), szPath, sizeof szPath) != 0);
    nSize = GetFileVersionInfoSizeA(szPath, &nHandle);
    CHECK(nSize > 0);
    if (nSize > 0) {
        void *pInfo = malloc(nSize);
        VS_FIXEDFILEINFO *pFixed = NULL;
        const char *szFileVersion = NULL;
        UINT nLen = 0;
        UINT nTextLen = 0;
        if (pInfo != NULL && GetFileVersionInfoA(szPath, 0, nSize, pInfo) &&
            VerQueryValueA(pInfo, "\\", (void **)&pFixed, &nLen) && pFixed != NULL) {
            CHECK_EQ(pFixed->dwFileVersionMS, (VSA_CONFIGURED_VERSION_MAJOR << 16) | VSA_CONFIGURED_VERSION_MINOR);
            CHECK_EQ(pFixed->dwFileVersionLS, (VSA_CONFIGURED_VERSION_PATCH << 16) | VSA_CONFIGURED_VERSION_TWEAK);
            CHECK_EQ(pFixed->dwProductVersionMS, (VSA_CONFIGURED_VERSION_MAJOR << 16) | VSA_CONFIGURED_VERSION_MINOR);
            CHECK_EQ(pFixed->dwFileType, VFT_DLL);
            CHECK(
                VerQueryValueA(pInfo, "\\StringFileInfo\\040904b0\\FileVersion", (void **)&szFileVersion, &nTextLen) &&
                szFileVersion != NULL && strcmp(szFileVersion, VSA_CONFIGURED_VERSION_TEXT) == 0);
        } else {
            CHECK(!"version resource readable");
        }
        free(pInfo);
    }
}

/* Each codec export once across the DLL boundary. */
static void CheckCodec(void)
{
    int16_t pcm[321];
    int16_t decoded[HI_VOICE_MAX_SAMPLES];
    int16_t nCount = 0;
    uint8_t frame[HI_VOICE_MAX_FRAME_BYTES];
    uint8_t base[HI_VOICE_MAX_FRAME_BYTES];
    HI_VOICE_STATE enc;
    HI_VOICE_STATE dec;
    HI_VOICE_TRANS_STATE trans;
    int i;

    FillPcm((uint8_t *)pcm, sizeof pcm, 5);
    CHECK_EQ(p_HI_VOICE_EncReset(&enc, HI_VOICE_MODE_IMA), HI_VOICE_OK);
    CHECK_EQ(p_HI_VOICE_EncodeFrame(&enc, pcm, (HI_VOICE_FRAME *)frame, 321), HI_VOICE_OK);
    CHECK_EQ(4 + 2 * frame[2], FRAME_BYTES);
    CHECK_EQ(p_HI_VOICE_DecReset(&dec, HI_VOICE_MODE_IMA), HI_VOICE_OK);
    CHECK_EQ(p_HI_VOICE_DecodeFrame(&dec, (HI_VOICE_FRAME *)frame, decoded, &nCount), HI_VOICE_OK);
    CHECK_EQ(nCount, 321);
    /* ADPCM reconstructs the sawtooth closely, apart from its jumps. */
    {
        int nNear = 0;
        for (i = 0; i < 321; ++i) {
            nNear += abs(decoded[i] - pcm[i]) < 2000;
        }
        CHECK(nNear > 300);
    }

    /* A mode-66 frame transcoded with mode 98 is the mode-2 frame of the same samples. */
    CHECK_EQ(p_HI_VOICE_EncReset(&enc, HI_VOICE_MODE_G711U_SWAP), HI_VOICE_OK);
    CHECK_EQ(p_HI_VOICE_EncodeFrame(&enc, pcm, (HI_VOICE_FRAME *)frame, 320), HI_VOICE_OK);
    CHECK_EQ(p_HI_VOICE_EncReset(&enc, HI_VOICE_MODE_G711U), HI_VOICE_OK);
    CHECK_EQ(p_HI_VOICE_EncodeFrame(&enc, pcm, (HI_VOICE_FRAME *)base, 320), HI_VOICE_OK);
    CHECK_EQ(p_HI_VOICE_TransCodeReset(&trans, HI_VOICE_TRANS_G711U), HI_VOICE_OK);
    CHECK_EQ(p_HI_VOICE_TransCodeFrame(&trans, (HI_VOICE_FRAME *)frame), HI_VOICE_OK);
    CHECK(memcmp(frame, base, 4 + 2 * (size_t)base[2]) == 0);
}

/* One instance: create, connect, a buffer, a WAV file, disconnect, destroy. */
static void SendBufferAndFile(unsigned nPort, Expectation *pExp)
{
    static uint8_t pcm[10 * CHUNK_BYTES];
    static uint8_t wave[5 * CHUNK_BYTES];
    char szPath[MAX_PATH];
    int32_t nHandle = 0;

    FillPcm(pcm, sizeof pcm, 11);
    FillPcm(wave, sizeof wave, 23);
    ExpectStart(pExp);
    ExpectPcm(pExp, pcm, sizeof pcm);
    ExpectPcm(pExp, wave, sizeof wave); /* the encoder carries on from the buffer into the file */

    CHECK_EQ(p_VexanSendAudio_Create(&nHandle), SA_OK);
    CHECK_EQ(nHandle, 1);
    CHECK_EQ(p_VexanSendAudio_IsCreate(nHandle), SA_OK);
    CHECK(WinsockStarted()); /* by the instance */
    CHECK_EQ(p_VexanSendAudio_SetConnectionInfo(nHandle, "127.0.0.1", nPort, USER_ID, PASSWORD, 5000), SA_OK);
    CHECK_EQ(p_VexanSendAudio_ConnectServer(nHandle), SA_OK);
    CHECK_EQ(p_VexanSendAudio_ConnectServer(nHandle), SA_ERR_ALREADY_CONNECTED);
    CHECK_EQ(p_VexanSendAudio_SendStreamBuffer(nHandle, (int32_t)sizeof pcm, pcm), SA_OK);
    CHECK(WriteWave(szPath, wave, sizeof wave));
    CHECK_EQ(p_VexanSendAudio_SendMediaFile(nHandle, szPath), SA_OK);
    DeleteFileA(szPath);
    CHECK_EQ(p_VexanSendAudio_DisconnectServer(nHandle), SA_OK);
    CHECK_EQ(p_VexanSendAudio_SendStreamBuffer(nHandle, CHUNK_BYTES, pcm), SA_ERR_SEND_FAILED);
    CHECK_EQ(p_VexanSendAudio_Destroy(nHandle), SA_OK);
    CHECK_EQ(p_VexanSendAudio_IsCreate(nHandle), SA_ERR_NOT_CREATED);
    CHECK(!WinsockStarted()); /* the instance's start-up was paired by its clean-up */
}

/* Two instances: destroying the first leaves Winsock to the second, which then connects and sends. */
static void TwoInstances(unsigned nPort, Expectation *pExp)
{
    static uint8_t pcm[2 * CHUNK_BYTES];
    int32_t nFirst = 0;
    int32_t nSecond = 0;

    FillPcm(pcm, sizeof pcm, 3);
    ExpectStart(pExp);
    ExpectPcm(pExp, pcm, sizeof pcm);

    CHECK_EQ(p_VexanSendAudio_Create(&nFirst), SA_OK);
    CHECK_EQ(p_VexanSendAudio_CreateEx(5), SA_OK);
    nSecond = 5;
    CHECK_EQ(p_VexanSendAudio_CreateEx(5), SA_ERR_HANDLE_IN_USE);
    CHECK_EQ(p_VexanSendAudio_SetConnectionInfo(nFirst, "127.0.0.1", nPort, USER_ID, PASSWORD, 3000), SA_OK);
    CHECK_EQ(p_VexanSendAudio_SetConnectionInfo(nSecond, "127.0.0.1", nPort, USER_ID, PASSWORD, 3000), SA_OK);
    CHECK_EQ(p_VexanSendAudio_ConnectServer(nFirst), SA_OK);
    CHECK_EQ(p_VexanSendAudio_SendStreamBuffer(nFirst, (int32_t)sizeof pcm, pcm), SA_OK);
    CHECK_EQ(p_VexanSendAudio_Destroy(nFirst), SA_OK);
    CHECK(WinsockStarted()); /* still held by the second instance */
    CHECK_EQ(p_VexanSendAudio_ConnectServer(nSecond), SA_OK);
    CHECK_EQ(p_VexanSendAudio_SendStreamBuffer(nSecond, (int32_t)sizeof pcm, pcm), SA_OK);
    CHECK_EQ(p_VexanSendAudio_Destroy(nSecond), SA_OK);
    CHECK(!WinsockStarted());
}

int __cdecl main(int argc, char **argv)
{
    Device device;
    SessionReport reports[SESSIONS];
    Expectation single;
    Expectation pair;
    HMODULE hDll;

    if (argc == 3 && strcmp(argv[1], "device") == 0) {
        return DeviceMain(atoi(argv[2]));
    }
    memset(reports, 0, sizeof reports);
    /* The checks of the library's Winsock pairing rely on this process starting none itself. */
    if (WinsockStarted()) {
        fprintf(stderr, "Winsock is started before the library is loaded\n");
        return 1;
    }
    hDll = LoadLibraryA(DLL_NAME);
    if (hDll == NULL) {
        fprintf(stderr, "LoadLibraryA(%s) failed: %lu\n", DLL_NAME, (unsigned long)GetLastError());
        return 1;
    }
    if (!ResolveExports(hDll)) {
        return 1;
    }
    CheckVersions();
    CheckCodec();
    CHECK(!WinsockStarted()); /* loading the library starts nothing */

    if (!StartDevice(&device, SESSIONS)) {
        fprintf(stderr, "the device process did not start\n");
        return 1;
    }
    SendBufferAndFile(device.nPort, &single);
    TwoInstances(device.nPort, &pair);
    StopDevice(&device, reports, SESSIONS);
    CheckSession(&reports[0], &single, 0);
    CheckSession(&reports[1], &pair, 1);
    CheckSession(&reports[2], &pair, 2);

    CHECK(FreeLibrary(hDll));
    if (g_nFailures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_nFailures);
        return 1;
    }
    printf("VexanSendAudio.dll: all checks passed\n");
    return 0;
}
