// Time-stamped log-file lines, optionally mirrored to the system log.
#include <korvel/log.h>

#include "internal/fd.h"

#include <syslog.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

extern "C" {

KV_API void lg_log(bool mirror, const char* path, int level, const char* fmt, ...) {
    // Close-on-exec so that a front end's child never inherits the log file.
    kv::UniqueFile file(path ? std::fopen(path, "ae") : nullptr);
    if (!file) {
        if (!path) errno = EINVAL;
        std::perror("fopen");
        return;
    }

    char stamp[20] = "";
    time_t now = time(nullptr);
    struct tm local;
    tzset();  // unlike localtime, localtime_r need not notice a changed TZ
    if (!localtime_r(&now, &local) || strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0)
        stamp[0] = '\0';

    std::fprintf(file.get(), "[%s] [%s] ", stamp, p2s(level));
    va_list ap;
    va_start(ap, fmt);
    va_list mirror_ap;
    va_copy(mirror_ap, ap);
    std::vfprintf(file.get(), fmt, ap);
    std::fputc('\n', file.get());
    std::fflush(file.get());
    if (mirror) vsyslog(level, fmt, mirror_ap);
    va_end(mirror_ap);
    va_end(ap);
}

}  // extern "C"
