/* Korvel: declarations shared by every module. */
#ifndef KORVEL_COMMON_H
#define KORVEL_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks a name that a library exports; everything else stays inside it. */
#define KV_API __attribute__((visibility("default")))

/* A directory and the mode with which it is created. */
typedef struct {
    char* path;
    mode_t mode;
} dir_t;

#ifdef __cplusplus
}
#endif

#endif
