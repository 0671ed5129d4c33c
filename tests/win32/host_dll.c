/*
 * A host of VexanSendAudio.dll, written the way a Windows application would
 * use it: the DLL is loaded with LoadLibraryA and every function is looked up
 * by its plain name with GetProcAddress.
 *
 * Beside the checks it shares with the Microsoft-ABI host (hostsession.h):
 * every name resolves undecorated and no decorated form exists, and the
 * version resource tells the version GetVersion does. It is also the
 * stand-in device of both hosts, started as "host_dll device N".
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

/* The type comes from the header's prototype, so a call through a p_ pointer carries the header's
   calling convention and is checked against its arguments. The one VSA_EXPORTS list drives both
   this declaration and the lookup in ResolveExports, so a name added there gets both. */
#define DECLARE_POINTER(name) static __typeof__(name) *p_##name;
VSA_EXPORTS(DECLARE_POINTER)

/* Every name resolves as it stands; no decorated form exists beside it. */
static int ResolveExports(HMODULE hDll)
{
    int bAll = 1;
    char szDecorated[80];
/* The cast passes through void (*)(void) to keep the compiler from warning about incompatible
   function types. A missing name only clears bAll, so one run reports each missing export. The
   decorated lookup puts an underscore in front: for VexanSendAudio_Create,
   "_VexanSendAudio_Create" must not be found. */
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
        /* However many names are missing, this adds one failure. The 0 returned then makes main
           stop before a null pointer could be called. */
        ++g_nFailures;
    }
    return bAll;
}

/* Must stand before hostsession.h, whose checks reach the DLL through this macro. The pointers are
   null until ResolveExports has filled them. */
#define HOST_EXPORT(name) p_##name
#include "hostsession.h"

/* ---- The device: a child process that serves the audio channel's login. ---- */

typedef struct DeviceSession {
    /* The serving thread owns this socket and closes it. The record itself lies in DeviceMain's
       array, which stays alive because DeviceMain ends the process instead of returning once
       threads may be running. */
    SOCKET s;
    int nIndex;
    ULONGLONG nDeadline;
} DeviceSession;

/* Session threads share one standard output; the lock keeps their report lines from mixing.
   DeviceMain initialises it before the first report. */
static CRITICAL_SECTION g_outputLock;

static void DeviceReport(const char *szLine)
{
    DWORD nWritten = 0;
    /* WriteFile bypasses the stdio buffers, so the line is handed over before the lock is released
       and needs no flush before ExitProcess. */
    EnterCriticalSection(&g_outputLock);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), szLine, (DWORD)strlen(szLine), &nWritten, NULL);
    LeaveCriticalSection(&g_outputLock);
}

/* Waits until the socket is readable (or writable), bounded by the deadline. */
static int DeviceWait(SOCKET s, int bWrite, ULONGLONG nDeadline)
{
    for (;;) {
        /* The deadline is tested before each select, so once it has passed the answer is 0 even
           for a ready socket. With slices of 100 ms, a wait overruns it by about that much at
           most. */
        ULONGLONG nNow = GetTickCount64();
        fd_set set;
        struct timeval tv;
        int nReady;
        if (nNow >= nDeadline) {
            return 0;
        }
        /* select overwrites the set, so it is rebuilt on each pass. Winsock ignores the first
           argument, hence the 0. */
        FD_ZERO(&set);
        FD_SET(s, &set);
        tv.tv_sec = 0;
        tv.tv_usec = 100 * 1000;
        nReady = select(0, bWrite ? NULL : &set, bWrite ? &set : NULL, NULL, &tv);
        if (nReady > 0) {
            return 1;
        }
        /* An error gives the same 0 as a timeout; callers treat both as the end of the wait. */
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
        /* TCP may deliver a message in pieces, so the loop asks for the remainder each time. A
           close by the peer (0) and an error (negative) both fail the read. */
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
        /* send may take fewer bytes than offered; the rest goes out on the next pass, after
           another wait for room. */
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
    /* The length covers both 2-byte prefixes and both texts, but neither the 4-byte header nor the
       closing ':'. A 5-character ID and a 6-character password give 5 + 6 + 4 = 15, and 20 bytes
       in all. The caller's 64-byte buffer therefore holds texts of up to 55 bytes together. */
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
    /* The 32-bit FNV-1a starting value; a session that receives no bytes after its login reports
       it unchanged, as 811c9dc5. */
    uint32_t nHash = 2166136261u;
    char szLine[128];

    if (DeviceSendAll(pSession->s, greeting, sizeof greeting, pSession->nDeadline) &&
        DeviceRecvAll(pSession->s, login, 4, pSession->nDeadline)) {
        int nLen = (login[2] << 8) | login[3];
        /* The client's length can be as high as 65535, so it is checked against the buffer before
           the body is read: 1095 is the largest accepted. The extra byte read is the closing ':'. */
        if (nLen + 5 <= (int)sizeof login && DeviceRecvAll(pSession->s, login + 4, nLen + 1, pSession->nDeadline)) {
            int nExpected = ExpectedLogin(expected);
            /* The sizes are compared first, so memcmp looks only at bytes that were received. */
            bLogin = nLen + 5 == nExpected && memcmp(login, expected, (size_t)nExpected) == 0;
        }
    }
    /* A login that differs gets no reply: the socket is closed and the report shows 0 for the
       login and 0 bytes. */
    if (bLogin && DeviceSendAll(pSession->s, reply, sizeof reply, pSession->nDeadline)) {
        while (DeviceWait(pSession->s, 0, pSession->nDeadline)) {
            int nGot = recv(pSession->s, (char *)buffer, sizeof buffer, 0);
            if (nGot <= 0) {
                /* Only an orderly close counts as closed; a reset connection or a passed deadline
                   leaves bClosed at 0. */
                bClosed = nGot == 0;
                break;
            }
            nBytes += (unsigned long)nGot;
            /* The hash is carried from one chunk to the next, so the result does not depend on how
               recv splits the stream. */
            nHash = Fnv1a(nHash, buffer, (size_t)nGot);
        }
    }
    closesocket(pSession->s);
    /* Fields: index, login accepted, closed by the client, byte count, hash. A first session that
       logs in and closes without sending audio gives "SESSION 0 1 1 0 811c9dc5". */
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
    /* One deadline, fixed at the start, bounds accepting and all sessions together; a late session
       gets only the time that is left. */
    const ULONGLONG nDeadline = GetTickCount64() + DEVICE_LIFETIME_MS;
    HANDLE threads[SESSIONS];
    DeviceSession sessions[SESSIONS];
    int nAccepted = 0;
    char szLine[64];

    InitializeCriticalSection(&g_outputLock);
    /* nSessions comes from atoi, which gives 0 for text that is no number. The upper bound keeps
       the indexes inside threads and sessions. */
    if (nSessions < 1 || nSessions > SESSIONS || WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) {
        return 2;
    }
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    /* The zeroed port lets the system pick a free one, which getsockname then reads back into
       addr. */
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener == INVALID_SOCKET || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, (struct sockaddr *)&addr, &nLen) != 0) {
        return 2;
    }
    /* Reported only once the socket is listening, so a parent that has read the port can connect
       at once. */
    snprintf(szLine, sizeof szLine, "PORT %u\n", (unsigned)ntohs(addr.sin_port));
    DeviceReport(szLine);

    while (nAccepted < nSessions && DeviceWait(listener, 0, nDeadline)) {
        SOCKET s = accept(listener, NULL, NULL);
        if (s == INVALID_SOCKET) {
            continue;
        }
        /* The record must be complete before CreateThread, as the new thread may read it
           immediately. */
        sessions[nAccepted].s = s;
        sessions[nAccepted].nIndex = nAccepted;
        sessions[nAccepted].nDeadline = nDeadline;
        threads[nAccepted] = CreateThread(NULL, 0, DeviceServe, &sessions[nAccepted], 0, NULL);
        /* No thread took the socket over, so it is closed here. nAccepted is not raised, which
           keeps the null handle out of the wait below. */
        if (threads[nAccepted] == NULL) {
            closesocket(s);
            break;
        }
        ++nAccepted;
    }
    closesocket(listener);
    if (nAccepted > 0) {
        ULONGLONG nNow = GetTickCount64();
        /* The difference is at most DEVICE_LIFETIME_MS, so it fits a DWORD; a passed deadline
           gives 0 instead of wrapping round. */
        DWORD nLeft = nNow < nDeadline ? (DWORD)(nDeadline - nNow) : 0;
        WaitForMultipleObjects((DWORD)nAccepted, threads, TRUE, nLeft);
    }
    DeviceReport("END\n");
    /* Ends any session still stuck past the deadline. */
    ExitProcess(0);
}

/* ---- The checks of this host alone. ---- */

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
    /* The filler holds no zero byte, so a terminator found below was written by the call. The text
       must fill the buffer except for that terminator. */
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
            /* The major number sits in the upper 16 bits and the minor in the lower: 2.5 would be
               0x00020005. */
            CHECK_EQ(pFixed->dwFileVersionMS, (VSA_CONFIGURED_VERSION_MAJOR << 16) | VSA_CONFIGURED_VERSION_MINOR);
            CHECK_EQ(pFixed->dwFileVersionLS, (VSA_CONFIGURED_VERSION_PATCH << 16) | VSA_CONFIGURED_VERSION_TWEAK);
            CHECK_EQ(pFixed->dwProductVersionMS, (VSA_CONFIGURED_VERSION_MAJOR << 16) | VSA_CONFIGURED_VERSION_MINOR);
            CHECK_EQ(pFixed->dwFileType, VFT_DLL);
            /* 040904b0 names the US English, Unicode string table. The returned pointers lead into
               pInfo, so it is freed only after the comparisons. */
            CHECK(
                VerQueryValueA(pInfo, "\\StringFileInfo\\040904b0\\FileVersion", (void **)&szFileVersion, &nTextLen) &&
                szFileVersion != NULL && strcmp(szFileVersion, VSA_CONFIGURED_VERSION_TEXT) == 0);
        } else {
            /* A negated string literal is 0, so this check fails whenever it is reached. */
            CHECK(!"version resource readable");
        }
        free(pInfo);
    }
}

int __cdecl main(int argc, char **argv)
{
    char szSelf[MAX_PATH];
    HMODULE hDll;

    /* Handled first, so the child process neither loads the DLL nor runs the checks. */
    if (argc == 3 && strcmp(argv[1], "device") == 0) {
        return DeviceMain(atoi(argv[2]));
    }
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
    /* Placed after the version and codec checks, so it covers those calls as well as the loading. */
    CHECK(!WinsockStarted()); /* loading the library starts nothing */
    if (GetModuleFileNameA(NULL, szSelf, sizeof szSelf) == 0 || !RunSessions(szSelf)) {
        return 1;
    }

    /* Must follow the last call through a p_ pointer, since those point into the DLL. Its own
       result is still counted in the total below. */
    CHECK(FreeLibrary(hDll));
    if (g_nFailures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_nFailures);
        return 1;
    }
    printf("VexanSendAudio.dll: all checks passed\n");
    return 0;
}
