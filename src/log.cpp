// Console messages, log-file lines, the system-log pass-through and the
// front-end help screens. Nothing here keeps state between calls.
#include <korvel/log.h>

#include <langinfo.h>
#include <locale.h>
#include <syslog.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

namespace {

struct FileCloser {
    void operator()(FILE* f) const noexcept { fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

bool supports_utf8() noexcept {
    setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    return codeset && std::strcmp(codeset, "UTF-8") == 0;
}

void console(unsigned kind, bool newline, const char* fmt, va_list ap) noexcept {
#ifdef KORVEL_LOG_EARLY
    // The earlier module asks the locale only for the one marker it decides.
    const bool utf8 = kind == 3 && supports_utf8();
#else
    // The locale is set on every message, whatever the kind, so that the
    // process's character type always follows the environment.
    const bool utf8 = supports_utf8();
#endif
    const char* marker;
    switch (kind) {
    case 0: marker = "\033[34m\033[1m[i]\033[0m\033[m "; break;
    case 1: marker = "\033[33m\033[1m[!]\033[0m\033[m "; break;
    case 2: marker = "\033[31m\033[1m[x]\033[0m\033[m "; break;
    case 3:
        marker = utf8 ? "\033[32m\033[1m[\xE2\x9C\x93]\033[0m\033[m " : "\033[32m\033[1m[*]\033[0m\033[m ";
        break;
    default: marker = "[?] "; break;
    }
    fputs(marker, stdout);
    vprintf(fmt, ap);
    if (newline) putchar('\n');
}

// The closing notice of every help screen; kept here alone so that every
// program that shows a screen words it the same.
constexpr char kLicenceNotice[] =
    "Copyright (C) 2026 The Korvel developers.\n"
    "This is free software under the MIT License; there is NO WARRANTY.\n";

struct Option {
    const char* text;
    const char* description;
};

// argv[0] can be null (a program may be started with an empty vector).
const char* program_name(char* argv[], const char* fallback) noexcept {
    return argv && argv[0] ? argv[0] : fallback;
}

// The earlier form has no padded screen.
[[maybe_unused]] void print_padded(std::span<const Option> options) noexcept {
    for (const Option& o : options) printf("%-25s %s\n", o.text, o.description);
}

void print_tabbed(std::span<const Option> options) noexcept {
    for (const Option& o : options) printf("%s\t%s\n", o.text, o.description);
}

void print_notice() noexcept {
    putchar('\n');
    fputs(kLicenceNotice, stdout);
}

// The tabbed screen of the system package tool; the earlier package tool
// showed the same screen under its own title.
void print_syspkg_screen(const char* name, const char* title) noexcept {
    static constexpr Option kOptions[] = {
        {"{-h}", "Show this message"},
        {"{-v}", "Show the current version"},
        {"{-f} PKG...", "Merge a package into the user index"},
        {"{-u} PKG...", "Upgrade a merged package"},
        {"{-x} PKG...", "Remove a merged package"},
    };
    printf("%s: %s\n", name, title);
    printf("usage: %s [-hv] [-fux PKG]\n\n", name);
    print_tabbed(kOptions);
    print_notice();
}

}  // namespace

extern "C" {

const char* p2s(int level) {
    static constexpr const char* kNames[] = {"EMERG", "ALERT",  "CRIT", "ERR",
                                             "WARN",  "NOTICE", "INFO", "DEBUG"};
    if (level < 0 || level > 7) return "UNKNOWN";
    return kNames[level];
}

void lg_printf(unsigned kind, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    console(kind, true, fmt, ap);
    va_end(ap);
}

#ifndef KORVEL_LOG_EARLY
void lg_printf_no_newline(unsigned kind, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    console(kind, false, fmt, ap);
    va_end(ap);
}
#endif

void lg_syslog(int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

void lg_log(bool mirror, const char* path, int level, const char* fmt, ...) {
    // Close-on-exec so that a front end's child never inherits the log file.
    UniqueFile file(path ? fopen(path, "ae") : nullptr);
    if (!file) {
        if (!path) errno = EINVAL;
        perror("fopen");
        return;
    }

    char stamp[20] = "";
    time_t now = time(nullptr);
    struct tm local;
    tzset();  // unlike localtime, localtime_r need not notice a changed TZ
    if (!localtime_r(&now, &local) || strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0)
        stamp[0] = '\0';

    fprintf(file.get(), "[%s] [%s] ", stamp, p2s(level));
    va_list ap;
    va_start(ap, fmt);
    va_list mirror_ap;
    va_copy(mirror_ap, ap);
    vfprintf(file.get(), fmt, ap);
    fputc('\n', file.get());
    fflush(file.get());
    if (mirror) vsyslog(level, fmt, mirror_ap);
    va_end(mirror_ap);
    va_end(ap);
}

void lg_kpkg_help(int, char* argv[]) {
#ifdef KORVEL_LOG_EARLY
    print_syspkg_screen(program_name(argv, "kpkg"), "Manage the user package index");
#else
    static constexpr Option kOptions[] = {
        {"{-h --help}", "Show this message"},
        {"{-v --version}", "Show the current version"},
        {"{-f --merge} PKG...", "Merge a package into the index and store"},
        {"{-u --update} PKG...", "Upgrade a merged package"},
        {"{-x --remove} PKG...", "Remove a package from the index and store"},
        {"{-V --verbose}", "Log events more verbosely"},
    };
    const char* name = program_name(argv, "kpkg");
    printf("%s: Install, update, and remove packages\n", name);
    printf("usage: %s [-hv] [-fux PKG] [-V]\n\n", name);
    print_padded(kOptions);
    print_notice();
#endif
}

void lg_syspkg_help(int, char* argv[]) {
    print_syspkg_screen(program_name(argv, "syspkg"), "Manage the system package index");
}

#ifndef KORVEL_LOG_EARLY
void lg_kstore_help(int, char* argv[]) {
    static constexpr Option kOptions[] = {
        {"{-h --help}", "Show this message"},
        {"{-v --version}", "Show the current version"},
        {"{-s --sync} UID", "Sync UID's store with their index"},
        {"{-n --new} UID", "Create new store and index for UID"},
        {"{-b --backup} UID OUTFILE", "Create tar backup of UID's index and store at OUTFILE"},
        {"{-x --delete} UID", "Delete UID's store and index"},
        {"{-V --verbose}", "Log events more verbosely"},
    };
    const char* name = program_name(argv, "kstore");
    printf("%s: Manage Korvel packages indexes/stores\n", name);
    printf("usage: %s [-hv] [-snbx UID] [-V]\n\n", name);
    print_padded(kOptions);
    print_notice();
}
#endif

}  // extern "C"
