// The library's form of the logging module: the locale is asked on every
// message, lines can be left open, and the package and store tools have
// their padded screens.
#include "log_private.h"

#include <korvel/log.h>

#include <cstdio>

namespace kv::log {

// The process's character type follows the environment whatever the kind.
bool utf8_for(unsigned) noexcept {
    return supports_utf8();
}

}  // namespace kv::log

using kv::log::Option;

extern "C" {

KV_API void lg_printf_no_newline(unsigned kind, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kv::log::console(kind, false, fmt, ap);
    va_end(ap);
}

KV_API void lg_kpkg_help(int, char* argv[]) {
    static constexpr Option kOptions[] = {
        {"{-h --help}", "Show this message"},
        {"{-v --version}", "Show the current version"},
        {"{-f --merge} PKG...", "Merge a package into the index and store"},
        {"{-u --update} PKG...", "Upgrade a merged package"},
        {"{-x --remove} PKG...", "Remove a package from the index and store"},
        {"{-V --verbose}", "Log events more verbosely"},
    };
    const char* name = kv::log::program_name(argv, "kpkg");
    std::printf("%s: Install, update, and remove packages\n", name);
    std::printf("usage: %s [-hv] [-fux PKG] [-V]\n\n", name);
    kv::log::print_padded(kOptions);
    kv::log::print_notice();
}

KV_API void lg_kstore_help(int, char* argv[]) {
    static constexpr Option kOptions[] = {
        {"{-h --help}", "Show this message"},
        {"{-v --version}", "Show the current version"},
        {"{-s --sync} UID", "Sync UID's store with their index"},
        {"{-n --new} UID", "Create new store and index for UID"},
        {"{-b --backup} UID OUTFILE", "Create tar backup of UID's index and store at OUTFILE"},
        {"{-x --delete} UID", "Delete UID's store and index"},
        {"{-V --verbose}", "Log events more verbosely"},
    };
    const char* name = kv::log::program_name(argv, "kstore");
    std::printf("%s: Manage Korvel packages indexes/stores\n", name);
    std::printf("usage: %s [-hv] [-snbx UID] [-V]\n\n", name);
    kv::log::print_padded(kOptions);
    kv::log::print_notice();
}

}  // extern "C"
