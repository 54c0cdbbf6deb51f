/* Korvel logging: console messages with kind markers, time-stamped log-file
 * lines, the system log, and the help screens of the front-end tools. */
#ifndef KORVEL_LOG_H
#define KORVEL_LOG_H

#include <korvel/common.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* KORVEL_LOG_EARLY selects the earlier form of this module that the
 * demonstration program log_demo carries in its own copy: it has no
 * lg_printf_no_newline and no lg_kstore_help, and its package tool screen is
 * the user-index form of the system package tool's screen. A program that
 * defines it must not link libkorvel_log. */

/* Lets the compiler check each call's arguments against its format. */
#if defined(__GNUC__)
#define LG_PRINTF_LIKE(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define LG_PRINTF_LIKE(fmt, first)
#endif

/* Name of a system-log level 0 (emergency) to 7 (debug); "UNKNOWN" for any
 * other value. The string is constant. */
KV_API const char* p2s(int level);

/* The console message kinds. */
enum {
    LG_INFO = 0,   /* "[i]" */
    LG_WARN = 1,   /* "[!]" */
    LG_ERROR = 2,  /* "[x]" */
    LG_SUCCESS = 3 /* a check mark in a UTF-8 locale, else "[*]" */
};

/* Console message on standard output after the marker of its kind
 * (0 information, 1 warning, 2 error, 3 success, larger values a plain "[?]").
 * The format carries no trailing newline: lg_printf adds one, and
 * lg_printf_no_newline leaves the line open. */
KV_API void lg_printf(unsigned kind, const char* fmt, ...) LG_PRINTF_LIKE(2, 3);
#ifndef KORVEL_LOG_EARLY
KV_API void lg_printf_no_newline(unsigned kind, const char* fmt, ...) LG_PRINTF_LIKE(2, 3);
#endif

/* Hands the message to the system log as it is. */
KV_API void lg_syslog(int priority, const char* fmt, ...) LG_PRINTF_LIKE(2, 3);

/* Appends "[time] [LEVEL] message" and a newline to the file at path, and
 * with mirror set also sends the bare message to the system log at level. */
KV_API void lg_log(bool mirror, const char* path, int level, const char* fmt, ...) LG_PRINTF_LIKE(4, 5);

/* Help screens of the front-end tools, naming the program as argv[0].
 * argc is not used. */
KV_API void lg_kpkg_help(int argc, char* argv[]);
KV_API void lg_syspkg_help(int argc, char* argv[]);
#ifndef KORVEL_LOG_EARLY
KV_API void lg_kstore_help(int argc, char* argv[]);
#endif

#ifdef __cplusplus
}
#endif

#endif
