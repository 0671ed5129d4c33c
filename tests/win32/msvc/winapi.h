/*
 * The Win32 and Winsock declarations of the Microsoft-ABI host, spelled as
 * the Windows SDK spells them: there are no SDK headers on the build machine,
 * and the host is to need nothing but the system's own DLLs. The import
 * libraries for these functions are made from kernel32.def and ws2_32.def
 * beside this file; a size or convention wrong here fails the link there.
 */
#ifndef TESTS_WIN32_MSVC_WINAPI_H
#define TESTS_WIN32_MSVC_WINAPI_H

#include <stddef.h>
#include <stdint.h>

/* Gives the shared session code the types, constants and prototypes it needs to start the device
   process, talk over its pipe, write the WAV file and probe Winsock. The structures are read or
   filled by the system itself, so field order and width are binding, and the assertions stop a
   build whose sizes differ. With __stdcall on 32-bit x86 the linked name carries the bytes of the
   arguments: CreatePipe, with four 4-byte arguments, becomes _CreatePipe@16. */
#define WINAPI __stdcall
#define WINBASEAPI __declspec(dllimport)
#define TRUE 1

typedef int BOOL;
typedef unsigned long DWORD;
typedef unsigned short WORD;
typedef unsigned int UINT;
typedef void *HANDLE;
/* Unsigned, so a failed socket() must be compared with INVALID_SOCKET; a test for less than zero
   would never be true. */
typedef uintptr_t SOCKET;
typedef wchar_t WCHAR;

typedef struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void *lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES;

/* The 68 bytes asserted below are cb and three pointers (16), seven DWORDs (44), dwFlags (48), two
   WORDs (52), lpReserved2 (56) and three handles (68). */
typedef struct STARTUPINFOA {
    DWORD cb;
    char *lpReserved;
    char *lpDesktop;
    char *lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    /* The three handles at the end count only when STARTF_USESTDHANDLES is set here. */
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    unsigned char *lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOA;

/* The caller owns both handles after a successful CreateProcessA: StartDevice closes hThread at
   once, StopDevice closes hProcess after the wait. */
typedef struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION;

/* The 32-bit layouts the system expects. */
_Static_assert(sizeof(STARTUPINFOA) == 68, "STARTUPINFOA layout");
_Static_assert(sizeof(PROCESS_INFORMATION) == 16, "PROCESS_INFORMATION layout");
_Static_assert(sizeof(SECURITY_ATTRIBUTES) == 12, "SECURITY_ATTRIBUTES layout");

#define MAX_PATH 260
/* CreateFileA reports failure with this value and not with NULL, so a null test would miss it. */
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
#define HANDLE_FLAG_INHERIT 0x1
#define STARTF_USESTDHANDLES 0x100
#define WAIT_OBJECT_0 0
#define CP_ACP 0
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x8
#define GENERIC_WRITE 0x40000000ul
#define CREATE_ALWAYS 2
#define FILE_ATTRIBUTE_NORMAL 0x80

/* kernel32 */
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject);
WINBASEAPI HANDLE WINAPI CreateFileA(const char *lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     SECURITY_ATTRIBUTES *lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
WINBASEAPI BOOL WINAPI CreatePipe(HANDLE *hReadPipe, HANDLE *hWritePipe, SECURITY_ATTRIBUTES *lpPipeAttributes,
                                  DWORD nSize);
/* With a null lpApplicationName the program is taken from the start of lpCommandLine, which is why
   StartDevice puts its path in quotes. bInheritHandles must be TRUE for the child to get the
   pipe's write end. */
WINBASEAPI BOOL WINAPI CreateProcessA(const char *lpApplicationName, char *lpCommandLine,
                                      SECURITY_ATTRIBUTES *lpProcessAttributes, SECURITY_ATTRIBUTES *lpThreadAttributes,
                                      BOOL bInheritHandles, DWORD dwCreationFlags, void *lpEnvironment,
                                      const char *lpCurrentDirectory, STARTUPINFOA *lpStartupInfo,
                                      PROCESS_INFORMATION *lpProcessInformation);
WINBASEAPI BOOL WINAPI DeleteFileA(const char *lpFileName);
WINBASEAPI __declspec(noreturn) void WINAPI ExitProcess(UINT uExitCode);
WINBASEAPI UINT WINAPI GetACP(void);
WINBASEAPI DWORD WINAPI GetCurrentProcessId(void);
WINBASEAPI DWORD WINAPI GetModuleFileNameA(HANDLE hModule, char *lpFilename, DWORD nSize);
WINBASEAPI HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
WINBASEAPI DWORD WINAPI GetTempPathA(DWORD nBufferLength, char *lpBuffer);
WINBASEAPI int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char *lpMultiByteStr, int cbMultiByte,
                                          WCHAR *lpWideCharStr, int cchWideChar);
/* At the end of a pipe whose writers have all closed, this returns FALSE, which ReadLine treats
   like a read of zero bytes. */
WINBASEAPI BOOL WINAPI ReadFile(HANDLE hFile, void *lpBuffer, DWORD nNumberOfBytesToRead, DWORD *lpNumberOfBytesRead,
                                void *lpOverlapped);
WINBASEAPI BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags);
WINBASEAPI BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
WINBASEAPI BOOL WINAPI WriteFile(HANDLE hFile, const void *lpBuffer, DWORD nNumberOfBytesToWrite,
                                 DWORD *lpNumberOfBytesWritten, void *lpOverlapped);

/* ws2_32 */
#define INVALID_SOCKET ((SOCKET)~0u)
#define AF_INET 2
#define SOCK_STREAM 1
#define IPPROTO_TCP 6
/* WinsockStarted takes only this error as proof that Winsock is not started; after other socket()
   failures it still answers yes. */
#define WSANOTINITIALISED 10093
WINBASEAPI SOCKET WINAPI socket(int af, int type, int protocol);
WINBASEAPI int WINAPI closesocket(SOCKET s);
WINBASEAPI int WINAPI WSAGetLastError(void);

/* The C library functions the compiler and the shared checks use; host_msvc.c defines them. */
void *__cdecl memset(void *pDest, int nValue, size_t nCount);
/* The compiler may call this for a plain structure assignment, such as the report copy in
   StopDevice, so it is needed even where no source line names it. */
void *__cdecl memcpy(void *pDest, const void *pSource, size_t nCount);
int __cdecl memcmp(const void *pLeft, const void *pRight, size_t nCount);
size_t __cdecl strlen(const char *sz);

#endif /* TESTS_WIN32_MSVC_WINAPI_H */
