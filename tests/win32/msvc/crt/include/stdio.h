/* The one declaration of <stdio.h> the documented Visual C++ host uses; msvcrt.dll has it. */
#ifndef TESTS_WIN32_MSVC_CRT_STDIO_H
#define TESTS_WIN32_MSVC_CRT_STDIO_H
int __cdecl printf(const char *szFormat, ...);
#endif
