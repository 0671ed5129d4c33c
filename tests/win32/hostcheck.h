/*
 * The checks of the plain-C DLL hosts: each failed check is printed and
 * counted, and the host's exit code reports the count.
 *
 * Everything here writes through HOSTCHECK_WRITE(text), which is fputs to
 * stderr unless the host defines it first: the Microsoft-ABI host has no C
 * run-time library and writes with WriteFile. The few text helpers below are
 * what the shared session code needs in place of snprintf and sscanf.
 */
#ifndef TESTS_WIN32_HOSTCHECK_H
#define TESTS_WIN32_HOSTCHECK_H

#ifndef HOSTCHECK_WRITE
#include <stdio.h>
#define HOSTCHECK_WRITE(szText) fputs((szText), stderr)
#endif

static int g_nFailures = 0;

/* Appends szText to the NUL-terminated text in szBuffer, cutting it to fit. */
static inline void HostAppend(char *szBuffer, unsigned nSize, const char *szText)
{
    unsigned n = 0;
    while (n + 1 < nSize && szBuffer[n] != '\0') ++n;
    while (n + 1 < nSize && *szText != '\0') szBuffer[n++] = *szText++;
    if (n < nSize) szBuffer[n] = '\0';
}

static inline void HostAppendNumber(char *szBuffer, unsigned nSize, long nValue, unsigned nBase)
{
    static const char szDigits[] = "0123456789abcdef";
    char szText[24];
    int nPos = (int)sizeof szText - 1;
    unsigned long nMagnitude = nValue < 0 && nBase == 10 ? 0ul - (unsigned long)nValue : (unsigned long)nValue;
    szText[nPos] = '\0';
    do {
        szText[--nPos] = szDigits[nMagnitude % nBase];
        nMagnitude /= nBase;
    } while (nMagnitude != 0 && nPos > 1);
    if (nValue < 0 && nBase == 10) szText[--nPos] = '-';
    HostAppend(szBuffer, nSize, szText + nPos);
}

/* Reads an unsigned number after any spaces and moves the cursor past it; 0 when there is none. */
static inline int HostParseNumber(const char **pszCursor, unsigned nBase, unsigned long *pnValue)
{
    const char *p = *pszCursor;
    int bDigits = 0;
    *pnValue = 0;
    while (*p == ' ') ++p;
    for (;; ++p) {
        unsigned nDigit;
        if (*p >= '0' && *p <= '9') {
            nDigit = (unsigned)(*p - '0');
        } else if (nBase == 16 && *p >= 'a' && *p <= 'f') {
            nDigit = (unsigned)(*p - 'a' + 10);
        } else {
            break;
        }
        *pnValue = *pnValue * nBase + nDigit;
        bDigits = 1;
    }
    *pszCursor = p;
    return bDigits;
}

static inline void HostCheckFailed(const char *szFile, int nLine, const char *szWhat, int bCompared, long nActual,
                                   long nExpected)
{
    char szLine[512] = "";
    HostAppend(szLine, sizeof szLine, szFile);
    HostAppend(szLine, sizeof szLine, ":");
    HostAppendNumber(szLine, sizeof szLine, nLine, 10);
    HostAppend(szLine, sizeof szLine, bCompared ? ": " : ": check failed: ");
    HostAppend(szLine, sizeof szLine, szWhat);
    if (bCompared) {
        HostAppend(szLine, sizeof szLine, " is ");
        HostAppendNumber(szLine, sizeof szLine, nActual, 10);
        HostAppend(szLine, sizeof szLine, ", expected ");
        HostAppendNumber(szLine, sizeof szLine, nExpected, 10);
    }
    HostAppend(szLine, sizeof szLine, "\n");
    HOSTCHECK_WRITE(szLine);
    ++g_nFailures;
}

#define CHECK(cond)                                                \
    do {                                                           \
        if (!(cond)) {                                             \
            HostCheckFailed(__FILE__, __LINE__, #cond, 0, 0L, 0L); \
        }                                                          \
    } while (0)

#define CHECK_EQ(actual, expected)                                     \
    do {                                                               \
        long nA_ = (long)(actual);                                     \
        long nE_ = (long)(expected);                                   \
        if (nA_ != nE_) {                                              \
            HostCheckFailed(__FILE__, __LINE__, #actual, 1, nA_, nE_); \
        }                                                              \
    } while (0)

#endif /* TESTS_WIN32_HOSTCHECK_H */
