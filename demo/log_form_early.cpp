// The earlier form of the logging module that log_demo carries: the locale
// is asked only for the success marker, there is no open line and no store
// tool screen, and the package tool's screen is the system package tool's
// under its own title.
#include "log/log_private.h"

#include <korvel/log.h>

namespace kv::log {

bool utf8_for(unsigned kind) noexcept {
    return kind == LG_SUCCESS && supports_utf8();
}

}  // namespace kv::log

extern "C" {

KV_API void lg_kpkg_help(int, char* argv[]) {
    kv::log::print_syspkg_screen(kv::log::program_name(argv, "kpkg"), "Manage the user package index");
}

}  // extern "C"
