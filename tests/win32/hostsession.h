/*
 * What the DLL hosts check across the DLL boundary, shared by the MinGW host
 * (host_dll.c, the DLL loaded at run time) and the Microsoft-ABI host
 * (host_msvc.c, linked with VexanSendAudio.lib, no C run-time library), so
 * that both run the very same calls against the same stand-in device.
 *
 * One instance goes through create, connect, a PCM buffer, a WAV file,
 * disconnect and destroy; then two instances, of which the first is
 * destroyed before the second connects and sends. The device is host_dll.exe
 * started as "host_dll device N" in a child process, so that the only Winsock
 * start-ups in the host are the library's own: that is what makes the pairing
 * of each instance's start-up and clean-up observable here. It reports each
 * session's login, close, byte count and FNV-1a hash of every byte received.
 *
 * Before including this file a host declares the Win32 and Winsock calls,
 * memset, memcpy, memcmp and strlen, includes the public headers and
 * hostcheck.h, and defines HOST_EXPORT(name) as the way it reaches an export.
 * Large records are static: the Microsoft-ABI host has no stack probe.
 */
#ifndef TESTS_WIN32_HOSTSESSION_H
#define TESTS_WIN32_HOSTSESSION_H

#define USER_ID "admin"
#define PASSWORD "s3cr\xE9t" /* reaches the device byte for byte, code page or not */
#define CHUNK_BYTES 642      /* 321 samples: one frame */
#define FRAME_BYTES 168      /* a mode-35 frame of 321 samples */
#define SESSIONS 3

static inline uint32_t Fnv1a(uint32_t nHash, const uint8_t *p, size_t n)
{
    size_t i;
    for (i = 0; i < n; ++i) {
        nHash = (nHash ^ p[i]) * 16777619u;
    }
    return nHash;
}

static inline void FillPcm(uint8_t *pBytes, size_t nBytes, unsigned nSeed)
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

/* ---- The device process. ---- */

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

/* Starts "szProgram device N" with its output on a pipe and reads the port it listens on. */
static int StartDevice(Device *pDevice, const char *szProgram, int nSessions)
{
    char szCommand[MAX_PATH + 32] = "\"";
    char szLine[64];
    const char *pCursor = szLine + 5;
    unsigned long nPort = 0;
    SECURITY_ATTRIBUTES sa;
    HANDLE hWrite = NULL;
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;

    memset(pDevice, 0, sizeof *pDevice);
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = NULL;
    sa.bInheritHandle = TRUE;
    if (!CreatePipe(&pDevice->hOutput, &hWrite, &sa, 0)) {
        return 0;
    }
    SetHandleInformation(pDevice->hOutput, HANDLE_FLAG_INHERIT, 0);
    HostAppend(szCommand, sizeof szCommand, szProgram);
    HostAppend(szCommand, sizeof szCommand, "\" device ");
    HostAppendNumber(szCommand, sizeof szCommand, nSessions, 10);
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
    if (!ReadLine(pDevice->hOutput, szLine, sizeof szLine) || memcmp(szLine, "PORT ", 5) != 0 ||
        !HostParseNumber(&pCursor, 10, &nPort) || nPort == 0 || nPort > 65535) {
        return 0;
    }
    pDevice->nPort = (unsigned)nPort;
    return 1;
}

typedef struct SessionReport {
    int bSeen;
    int bLogin;
    int bClosed;
    unsigned long nBytes;
    unsigned long nHash;
} SessionReport;

/* "SESSION index login closed bytes hash" */
static int ParseSession(const char *szLine, unsigned long *pnIndex, SessionReport *pReport)
{
    const char *p = szLine + 8;
    unsigned long nLogin = 0;
    unsigned long nClosed = 0;
    if (memcmp(szLine, "SESSION ", 8) != 0 || !HostParseNumber(&p, 10, pnIndex) || !HostParseNumber(&p, 10, &nLogin) ||
        !HostParseNumber(&p, 10, &nClosed) || !HostParseNumber(&p, 10, &pReport->nBytes) ||
        !HostParseNumber(&p, 16, &pReport->nHash)) {
        return 0;
    }
    pReport->bSeen = 1;
    pReport->bLogin = nLogin == 1;
    pReport->bClosed = nClosed == 1;
    return 1;
}

/* Collects the device's reports until it ends, and makes sure it has. */
static void StopDevice(Device *pDevice, SessionReport *pReports, int nSessions)
{
    char szLine[128];
    while (ReadLine(pDevice->hOutput, szLine, sizeof szLine)) {
        unsigned long nIndex = 0;
        SessionReport r;
        if (ParseSession(szLine, &nIndex, &r) && nIndex < (unsigned long)nSessions) {
            pReports[nIndex] = r;
        }
    }
    if (WaitForSingleObject(pDevice->hProcess, 5000) != WAIT_OBJECT_0) {
        TerminateProcess(pDevice->hProcess, 3);
    }
    CloseHandle(pDevice->hProcess);
    CloseHandle(pDevice->hOutput);
}

/* ---- What the device should receive. ---- */

/* The frames of one encoder, reset to mode 35, for the PCM bytes sent so far. */
typedef struct Expectation {
    HI_VOICE_STATE state;
    unsigned long nBytes;
    uint32_t nHash;
} Expectation;

static void ExpectStart(Expectation *pExp)
{
    CHECK_EQ(HOST_EXPORT(HI_VOICE_EncReset)(&pExp->state, HI_VOICE_MODE_IMA), HI_VOICE_OK);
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
        CHECK_EQ(HOST_EXPORT(HI_VOICE_EncodeFrame)(&pExp->state, samples, (HI_VOICE_FRAME *)frame, CHUNK_BYTES / 2),
                 HI_VOICE_OK);
        nFrame = 4 + 2 * (size_t)frame[2];
        CHECK_EQ(nFrame, FRAME_BYTES);
        pExp->nBytes += (unsigned long)nFrame;
        pExp->nHash = Fnv1a(pExp->nHash, frame, nFrame);
    }
}

static void CheckSession(const SessionReport *pReport, const Expectation *pExp, int nIndex)
{
    char szLine[128] = "session ";
    HostAppendNumber(szLine, sizeof szLine, nIndex, 10);
    HostAppend(szLine, sizeof szLine, ": login ");
    HostAppendNumber(szLine, sizeof szLine, pReport->bLogin, 10);
    HostAppend(szLine, sizeof szLine, ", closed ");
    HostAppendNumber(szLine, sizeof szLine, pReport->bClosed, 10);
    HostAppend(szLine, sizeof szLine, ", ");
    HostAppendNumber(szLine, sizeof szLine, (long)pReport->nBytes, 10);
    HostAppend(szLine, sizeof szLine, " bytes\n");
    HOSTCHECK_WRITE(szLine);
    CHECK(pReport->bSeen);
    CHECK(pReport->bLogin);
    CHECK(pReport->bClosed);
    CHECK_EQ(pReport->nBytes, pExp->nBytes);
    CHECK(pReport->nHash == pExp->nHash);
}

/* ---- The calls. ---- */

/*
 * A RIFF WAVE file of 16-bit mono PCM in the temporary directory. Its name
 * holds a letter outside ASCII where the ANSI code page has one (as 1252
 * does), so that the library must convert the host's path from that code
 * page, as the system's own ANSI functions (CreateFileA here) do, to find it.
 */
static int WriteWave(char *szPath, const uint8_t *pPcm, uint32_t nBytes)
{
    static const char szAccented[] = "vsa-\xE9t\xE9";
    static const uint8_t fmt[20] = {16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0};
    uint8_t header[44];
    HANDLE hFile;
    DWORD nWritten = 0;
    DWORD nWrittenPcm = 0;
    int bOk;
    const int bAccentedFits =
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, szAccented, -1, NULL, 0) > 0 && GetACP() != CP_UTF8;
    if (GetTempPathA(MAX_PATH, szPath) == 0) {
        return 0;
    }
    if (!bAccentedFits) {
        HOSTCHECK_WRITE("the code page has no such letter: the WAV file gets an ASCII name\n");
    }
    HostAppend(szPath, MAX_PATH, bAccentedFits ? szAccented : "vsa-plain");
    HostAppend(szPath, MAX_PATH, "-");
    HostAppendNumber(szPath, MAX_PATH, (long)GetCurrentProcessId(), 10);
    HostAppend(szPath, MAX_PATH, ".wav");
    memcpy(header, "RIFF", 4);
    header[4] = (uint8_t)(nBytes + 36);
    header[5] = (uint8_t)((nBytes + 36) >> 8);
    header[6] = (uint8_t)((nBytes + 36) >> 16);
    header[7] = (uint8_t)((nBytes + 36) >> 24);
    memcpy(header + 8, "WAVEfmt ", 8);
    memcpy(header + 16, fmt, sizeof fmt);
    memcpy(header + 36, "data", 4);
    header[40] = (uint8_t)nBytes;
    header[41] = (uint8_t)(nBytes >> 8);
    header[42] = (uint8_t)(nBytes >> 16);
    header[43] = (uint8_t)(nBytes >> 24);
    hFile = CreateFileA(szPath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
        return 0;
    }
    bOk = WriteFile(hFile, header, sizeof header, &nWritten, NULL) && nWritten == sizeof header &&
          WriteFile(hFile, pPcm, nBytes, &nWrittenPcm, NULL) && nWrittenPcm == nBytes;
    return CloseHandle(hFile) && bOk;
}

/* Each codec export once. */
static void CheckCodec(void)
{
    static int16_t pcm[321];
    static int16_t decoded[HI_VOICE_MAX_SAMPLES];
    static uint8_t frame[HI_VOICE_MAX_FRAME_BYTES];
    static uint8_t base[HI_VOICE_MAX_FRAME_BYTES];
    static HI_VOICE_STATE enc;
    static HI_VOICE_STATE dec;
    static HI_VOICE_TRANS_STATE trans;
    int16_t nCount = 0;
    int nNear = 0;
    int i;

    FillPcm((uint8_t *)pcm, sizeof pcm, 5);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_EncReset)(&enc, HI_VOICE_MODE_IMA), HI_VOICE_OK);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_EncodeFrame)(&enc, pcm, (HI_VOICE_FRAME *)frame, 321), HI_VOICE_OK);
    CHECK_EQ(4 + 2 * frame[2], FRAME_BYTES);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_DecReset)(&dec, HI_VOICE_MODE_IMA), HI_VOICE_OK);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_DecodeFrame)(&dec, (HI_VOICE_FRAME *)frame, decoded, &nCount), HI_VOICE_OK);
    CHECK_EQ(nCount, 321);
    /* ADPCM reconstructs the sawtooth closely, apart from its jumps. */
    for (i = 0; i < 321; ++i) {
        const int nError = decoded[i] - pcm[i];
        nNear += nError > -2000 && nError < 2000;
    }
    CHECK(nNear > 300);

    /* A mode-66 frame transcoded with mode 98 is the mode-2 frame of the same samples. */
    CHECK_EQ(HOST_EXPORT(HI_VOICE_EncReset)(&enc, HI_VOICE_MODE_G711U_SWAP), HI_VOICE_OK);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_EncodeFrame)(&enc, pcm, (HI_VOICE_FRAME *)frame, 320), HI_VOICE_OK);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_EncReset)(&enc, HI_VOICE_MODE_G711U), HI_VOICE_OK);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_EncodeFrame)(&enc, pcm, (HI_VOICE_FRAME *)base, 320), HI_VOICE_OK);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_TransCodeReset)(&trans, HI_VOICE_TRANS_G711U), HI_VOICE_OK);
    CHECK_EQ(HOST_EXPORT(HI_VOICE_TransCodeFrame)(&trans, (HI_VOICE_FRAME *)frame), HI_VOICE_OK);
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

    CHECK_EQ(HOST_EXPORT(VexanSendAudio_Create)(&nHandle), SA_OK);
    CHECK_EQ(nHandle, 1);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_IsCreate)(nHandle), SA_OK);
    CHECK(WinsockStarted()); /* by the instance */
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_SetConnectionInfo)(nHandle, "127.0.0.1", nPort, USER_ID, PASSWORD, 5000),
             SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_ConnectServer)(nHandle), SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_ConnectServer)(nHandle), SA_ERR_ALREADY_CONNECTED);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_SendStreamBuffer)(nHandle, (int32_t)sizeof pcm, pcm), SA_OK);
    CHECK(WriteWave(szPath, wave, sizeof wave));
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_SendMediaFile)(nHandle, szPath), SA_OK);
    DeleteFileA(szPath);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_DisconnectServer)(nHandle), SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_SendStreamBuffer)(nHandle, CHUNK_BYTES, pcm), SA_ERR_SEND_FAILED);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_Destroy)(nHandle), SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_IsCreate)(nHandle), SA_ERR_NOT_CREATED);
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

    CHECK_EQ(HOST_EXPORT(VexanSendAudio_Create)(&nFirst), SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_CreateEx)(5), SA_OK);
    nSecond = 5;
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_CreateEx)(5), SA_ERR_HANDLE_IN_USE);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_SetConnectionInfo)(nFirst, "127.0.0.1", nPort, USER_ID, PASSWORD, 3000), SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_SetConnectionInfo)(nSecond, "127.0.0.1", nPort, USER_ID, PASSWORD, 3000),
             SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_ConnectServer)(nFirst), SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_SendStreamBuffer)(nFirst, (int32_t)sizeof pcm, pcm), SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_Destroy)(nFirst), SA_OK);
    CHECK(WinsockStarted()); /* still held by the second instance */
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_ConnectServer)(nSecond), SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_SendStreamBuffer)(nSecond, (int32_t)sizeof pcm, pcm), SA_OK);
    CHECK_EQ(HOST_EXPORT(VexanSendAudio_Destroy)(nSecond), SA_OK);
    CHECK(!WinsockStarted());
}

/* The device sessions: both scenarios against one device, then what it received. 0 if it did not start. */
static int RunSessions(const char *szDeviceProgram)
{
    static Device device;
    static SessionReport reports[SESSIONS];
    static Expectation single;
    static Expectation pair;

    memset(reports, 0, sizeof reports);
    if (!StartDevice(&device, szDeviceProgram, SESSIONS)) {
        HOSTCHECK_WRITE("the device process did not start\n");
        return 0;
    }
    SendBufferAndFile(device.nPort, &single);
    TwoInstances(device.nPort, &pair);
    StopDevice(&device, reports, SESSIONS);
    CheckSession(&reports[0], &single, 0);
    CheckSession(&reports[1], &pair, 1);
    CheckSession(&reports[2], &pair, 2);
    return 1;
}

#endif /* TESTS_WIN32_HOSTSESSION_H */
