/*
 * A host of VexanSendAudio.dll built the way a Visual C++ project builds one:
 * compiled for the Microsoft ABI (clang --target=i686-pc-windows-msvc) and
 * linked by lld-link with VexanSendAudio.lib, the import library made from
 * the module definition file. It is compiled with -mrtd, __stdcall as its
 * own default (/Gz), so the calls link only if the headers keep every export
 * __cdecl and VexanSendAudio.lib names them as Microsoft's linker expects.
 *
 * There is no C run-time library here: the host has its own entry point,
 * writes with WriteFile, and defines the four memory and string functions.
 * It runs the checks of the MinGW host (hostsession.h, with host_dll.exe from
 * the same folder as its device) and each export's refusals
 * (hostrefusals.h), and exits with 0 when every check held.
 */
#include "winapi.h"

#include "VexanSendAudio.h"
#include "hi_voice.h"

static void HostWrite(const char *szText);
#define HOSTCHECK_WRITE(szText) HostWrite(szText)
#include "hostcheck.h"

#define HOST_EXPORT(name) name
#include "hostrefusals.h"
#include "hostsession.h"

#define DEVICE_PROGRAM "host_dll.exe"

/* volatile: the optimiser would otherwise make these loops calls of the functions themselves. */
void *__cdecl memset(void *pDest, int nValue, size_t nCount)
{
    volatile unsigned char *p = (volatile unsigned char *)pDest;
    while (nCount-- > 0) *p++ = (unsigned char)nValue;
    return pDest;
}

void *__cdecl memcpy(void *pDest, const void *pSource, size_t nCount)
{
    volatile unsigned char *p = (volatile unsigned char *)pDest;
    const unsigned char *q = (const unsigned char *)pSource;
    while (nCount-- > 0) *p++ = *q++;
    return pDest;
}

int __cdecl memcmp(const void *pLeft, const void *pRight, size_t nCount)
{
    const unsigned char *p = (const unsigned char *)pLeft;
    const unsigned char *q = (const unsigned char *)pRight;
    for (; nCount > 0; --nCount, ++p, ++q) {
        if (*p != *q) return *p < *q ? -1 : 1;
    }
    return 0;
}

size_t __cdecl strlen(const char *sz)
{
    size_t n = 0;
    while (sz[n] != '\0') ++n;
    return n;
}

static void WriteTo(DWORD nStdHandle, const char *szText)
{
    DWORD nWritten = 0;
    WriteFile(GetStdHandle(nStdHandle), szText, (DWORD)strlen(szText), &nWritten, NULL);
}

static void HostWrite(const char *szText)
{
    WriteTo(STD_ERROR_HANDLE, szText);
}

/* The record and the text, as the MinGW host sees them. */
static void CheckVersions(void)
{
    VEXAN_SENDAUDIO_VERSION version;
    char szText[HI_VOICE_VERSION_BYTES];
    size_t nText = 0;

    CHECK_EQ(VexanSendAudio_GetVersion(&version), SA_OK);
    CHECK(version.nMajor == VSA_CONFIGURED_VERSION_MAJOR && version.nMinor == VSA_CONFIGURED_VERSION_MINOR &&
          version.nRevision == VSA_CONFIGURED_VERSION_PATCH && version.nBuild == VSA_CONFIGURED_VERSION_TWEAK);
    CHECK_EQ(VexanSendAudio_GetVersion(NULL), SA_ERR_VERSION_NULL);
    memset(szText, 0x7F, sizeof szText);
    CHECK_EQ(HI_VOICE_GetVersion(szText), HI_VOICE_OK);
    while (nText < sizeof szText && szText[nText] != '\0') ++nText;
    CHECK_EQ(nText, HI_VOICE_VERSION_BYTES - 1);
}

/* The device program's path: the folder of this program. */
static int DeviceProgram(char *szPath)
{
    DWORD n = GetModuleFileNameA(NULL, szPath, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 0;
    while (n > 0 && szPath[n - 1] != '\\' && szPath[n - 1] != '/') --n;
    szPath[n] = '\0';
    HostAppend(szPath, MAX_PATH, DEVICE_PROGRAM);
    return 1;
}

static int Run(void)
{
    char szDevice[MAX_PATH];

    /* The checks of the library's Winsock pairing rely on this process starting none itself. */
    if (WinsockStarted()) {
        HostWrite("Winsock is started before the first call\n");
        return 1;
    }
    CheckVersions();
    CheckRefusals();
    CheckCodec();
    CHECK(!WinsockStarted()); /* the refusals' instance ended its start-up */
    if (!DeviceProgram(szDevice) || !RunSessions(szDevice)) {
        return 1;
    }
    if (g_nFailures != 0) {
        char szLine[64] = "";
        HostAppendNumber(szLine, sizeof szLine, g_nFailures, 10);
        HostAppend(szLine, sizeof szLine, " check(s) failed\n");
        HostWrite(szLine);
        return 1;
    }
    WriteTo(STD_OUTPUT_HANDLE, "VexanSendAudio.lib host (Microsoft ABI): all checks passed\n");
    return 0;
}

/* The entry point, in place of a C run-time library's. */
__declspec(noreturn) void __stdcall HostEntry(void)
{
    ExitProcess((UINT)Run());
}
