/* Korvel: loads a build configuration file of KEY=VALUE lines into the
 * process environment. */
#ifndef KORVEL_BUILDENV_H
#define KORVEL_BUILDENV_H

#include <korvel/common.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets every KEY=VALUE assignment of the file at path in the environment,
 * expanding $NAME references against the environment as it stands when the
 * line is reached. Returns 0 once the file has been read to its end (a read
 * error counts as the end) and -1, after perror("fopen"), when it cannot be
 * opened. */
KV_API int parse_buildenv(const char* path);

#ifdef __cplusplus
}
#endif

#endif
