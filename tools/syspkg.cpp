// syspkg: installs, updates and removes packages in the system store, as
// root. Its first use on an empty machine creates the layout and the store.
#include "tool_common.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

using namespace kvtool;

namespace {

void usage(const char* prog) {
    std::fprintf(stderr, "usage: %s [-hv] [-fux PKG]\n", prog);
}

int run(int argc, char* argv[]) {
    const char* prog = argv[0] ? argv[0] : "syspkg";
    OpArgs args;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "hvfux")) != -1;) {
        switch (c) {
        case 'h': lg_syspkg_help(argc, argv); return 0;
        case 'v': std::printf("syspkg %s\n", KORVEL_TOOL_VERSION); return 0;
        case 'f':
        case 'u':
        case 'x':
            if (!take_op(prog, c, args)) {
                usage(prog);
                return EXIT_USAGE;
            }
            break;
        default:
            lg_printf(ERROR, "%s: unknown option %s", prog, argv[optind - 1]);
            usage(prog);
            return EXIT_USAGE;
        }
    }
    if (!take_packages(prog, argc, argv, args)) {
        usage(prog);
        return EXIT_USAGE;
    }
    if (geteuid() != 0) {
        lg_printf(ERROR, "%s changes the system store and must run as root", prog);
        return EXIT_FAILED;
    }
    if (ensure_layout() != 0) return EXIT_FAILED;
    if (!kv_sys_istore_exists(INDEX) || !kv_sys_istore_exists(STORE) ||
        access("/korvel/sys/links", F_OK) != 0) {
        lg_printf(INFO, "Creating the system store");
        if (kv_init_sys(false) != 0) return EXIT_FAILED;
    }
    return run_transaction(prog, SYS, 0, args.op, args.pkgs, false);
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        lg_printf(ERROR, "syspkg: %s", e.what());
        return EXIT_FAILED;
    }
}
