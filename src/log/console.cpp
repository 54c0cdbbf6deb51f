// Console messages with kind markers, the system-log pass-through and the
// names of the log levels. Nothing here keeps state between calls.
#include "log_private.h"

#include <korvel/log.h>

#include <langinfo.h>
#include <locale.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>

namespace kv::log {

bool supports_utf8() noexcept {
    // Adopts the environment's character type for the whole process; without it nl_langinfo would
    // describe the "C" locale a program starts in.
    setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    return codeset && std::strcmp(codeset, "UTF-8") == 0;
}

void console(unsigned kind, bool newline, const char* fmt, va_list ap) noexcept {
    // Keep this call even for kinds that ignore the result: it reaches supports_utf8, which sets
    // the locale as a side effect.
    const bool utf8 = utf8_for(kind);
    const char* marker;
    switch (kind) {
    case LG_INFO: marker = "\033[34m\033[1m[i]\033[0m\033[m "; break;
    case LG_WARN: marker = "\033[33m\033[1m[!]\033[0m\033[m "; break;
    case LG_ERROR: marker = "\033[31m\033[1m[x]\033[0m\033[m "; break;
    case LG_SUCCESS:
        // The three escaped bytes are a check mark in UTF-8; other codesets get a plain asterisk.
        marker = utf8 ? "\033[32m\033[1m[\xE2\x9C\x93]\033[0m\033[m " : "\033[32m\033[1m[*]\033[0m\033[m ";
        break;
    default: marker = "[?] "; break;
    }
    std::fputs(marker, stdout);
    // This uses up ap, so the caller may only va_end it afterwards.
    std::vprintf(fmt, ap);
    if (newline) std::putchar('\n');
}

}  // namespace kv::log

extern "C" {

KV_API const char* p2s(int level) {
    static constexpr const char* kNames[] = {"EMERG", "ALERT",  "CRIT", "ERR",
                                             "WARN",  "NOTICE", "INFO", "DEBUG"};
    // Guards the table index: 3 gives "ERR", while -1 or 11 (LOG_USER | LOG_ERR) gives "UNKNOWN".
    if (level < 0 || level > 7) return "UNKNOWN";
    return kNames[level];
}

KV_API void lg_printf(unsigned kind, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kv::log::console(kind, true, fmt, ap);
    va_end(ap);
}

KV_API void lg_syslog(int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // priority goes through unchanged, so it may carry facility bits as well as a level.
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

}  // extern "C"
