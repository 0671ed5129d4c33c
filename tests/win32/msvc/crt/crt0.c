/*
 * A stand-in for the start-up code of Microsoft's C run-time library, which is
 * not on the build machine: main's arguments and exit() come from the
 * system's msvcrt.dll, and the /GS stack cookie is checked here. Only the
 * package test's Visual C++ host (the one in WINDOWS.md) links it.
 */
#include <stdint.h>

int __cdecl __getmainargs(int *pnArgc, char ***pArgv, char ***pEnv, int bWildcards, int *pStartInfo);
__declspec(noreturn) void __cdecl exit(int nStatus);
__declspec(noreturn) void __cdecl abort(void);
int __cdecl main(int argc, char **argv);

uintptr_t __security_cookie = 0xBB40E64Eu;

void __fastcall __security_check_cookie(uintptr_t nCookie)
{
    if (nCookie != __security_cookie) abort();
}

void __cdecl mainCRTStartup(void)
{
    int nArgc = 0;
    char **argv = 0;
    char **env = 0;
    int nStartInfo = 0;
    if (__getmainargs(&nArgc, &argv, &env, 0, &nStartInfo) != 0) abort();
    exit(main(nArgc, argv));
}
