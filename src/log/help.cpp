// The help screens' shared pieces and the system package tool's screen.
#include "log_private.h"

#include <korvel/log.h>

#include <cstdio>

namespace kv::log {

namespace {

// Kept here alone so that every program that shows a screen words it the
// same.
constexpr char kLicenceNotice[] =
    "Copyright (C) 2026 The Korvel developers.\n"
    "This is free software under the MIT License; there is NO WARRANTY.\n";

void print_tabbed(std::span<const Option> options) noexcept {
    for (const Option& o : options) std::printf("%s\t%s\n", o.text, o.description);
}

}  // namespace

const char* program_name(char* argv[], const char* fallback) noexcept {
    return argv && argv[0] ? argv[0] : fallback;
}

void print_padded(std::span<const Option> options) noexcept {
    for (const Option& o : options) std::printf("%-25s %s\n", o.text, o.description);
}

void print_notice() noexcept {
    std::putchar('\n');
    std::fputs(kLicenceNotice, stdout);
}

void print_syspkg_screen(const char* name, const char* title) noexcept {
    static constexpr Option kOptions[] = {
        {"{-h}", "Show this message"},
        {"{-v}", "Show the current version"},
        {"{-f} PKG...", "Merge a package into the user index"},
        {"{-u} PKG...", "Upgrade a merged package"},
        {"{-x} PKG...", "Remove a merged package"},
    };
    std::printf("%s: %s\n", name, title);
    std::printf("usage: %s [-hv] [-fux PKG]\n\n", name);
    print_tabbed(kOptions);
    print_notice();
}

}  // namespace kv::log

extern "C" {

KV_API void lg_syspkg_help(int, char* argv[]) {
    kv::log::print_syspkg_screen(kv::log::program_name(argv, "syspkg"), "Manage the system package index");
}

}  // extern "C"
