/* The check of the tests' C programs, which are built apart from the test
 * support (some against an installed prefix): a failed condition is reported
 * with the program's name, KV_PROGRAM, and main returns 1. */
#ifndef KVCHECK_H
#define KVCHECK_H

#include <stdio.h>

#define CHECK(c)                                                \
    do {                                                        \
        if (!(c)) {                                             \
            fprintf(stderr, "%s: %s failed\n", KV_PROGRAM, #c); \
            return 1;                                           \
        }                                                       \
    } while (0)

#endif
