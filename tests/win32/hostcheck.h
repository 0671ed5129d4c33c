/*
 * The checks of the plain-C DLL hosts: each failed check is printed and
 * counted, and the host's exit code reports the count.
 */
#ifndef TESTS_WIN32_HOSTCHECK_H
#define TESTS_WIN32_HOSTCHECK_H

#include <stdio.h>

static int g_nFailures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++g_nFailures;                                                           \
        }                                                                            \
    } while (0)

#define CHECK_EQ(actual, expected)                                                                      \
    do {                                                                                                \
        long nA_ = (long)(actual);                                                                      \
        long nE_ = (long)(expected);                                                                    \
        if (nA_ != nE_) {                                                                               \
            fprintf(stderr, "%s:%d: %s is %ld, expected %ld\n", __FILE__, __LINE__, #actual, nA_, nE_); \
            ++g_nFailures;                                                                              \
        }                                                                                               \
    } while (0)

#endif /* TESTS_WIN32_HOSTCHECK_H */
