// kpkg: installs, updates and removes packages in the store of the user who
// runs it. It runs as that user, because the library gives the stage and
// everything installed into it to the process that builds it.
#include "tool_common.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

using namespace kvtool;

namespace {

void usage(const char* prog) {
    std::fprintf(stderr, "usage: %s [-hv] [-fux PKG] [-V]\n", prog);
}

int run(int argc, char* argv[]) {
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"merge", no_argument, nullptr, 'f'},
        {"update", no_argument, nullptr, 'u'},
        {"remove", no_argument, nullptr, 'x'},
        {"verbose", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    const char* prog = argv[0] ? argv[0] : "kpkg";
    bool verbose = false;
    OpArgs args;
    opterr = 0;
    // -f, -u and -x take the packages that follow as plain arguments, so
    // that one call can name many of them.
    for (int c; (c = getopt_long(argc, argv, "hvfuxV", longopts, nullptr)) != -1;) {
        switch (c) {
        case 'h': lg_kpkg_help(argc, argv); return 0;
        case 'v': std::printf("kpkg %s\n", KORVEL_TOOL_VERSION); return 0;
        case 'V': verbose = true; break;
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

    unsigned uid = getuid();
    // The stage and the installed files go to the effective user: with a
    // set-user-ID binary they would not be the caller's.
    if (geteuid() != uid) {
        lg_printf(ERROR, "%s must not run with another effective user than the real one", prog);
        return EXIT_FAILED;
    }
    if (uid == 0) {
        lg_printf(ERROR,
                  "%s works on your own store and does not run as root; use syspkg for the system store",
                  prog);
        return EXIT_FAILED;
    }
    if (uid < FIRST_USER_UID) {
        lg_printf(ERROR, "UID %u is below %u and has no store of its own", uid, FIRST_USER_UID);
        return EXIT_FAILED;
    }
    if (!kv_usr_istore_exists(INDEX, static_cast<int>(uid)) ||
        !kv_usr_istore_exists(STORE, static_cast<int>(uid))) {
        lg_printf(ERROR, "UID %u has no store; ask the administrator to run 'kstore -n %u'", uid, uid);
        return EXIT_FAILED;
    }
    return run_transaction(prog, USR, uid, args.op, args.pkgs, verbose);
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        lg_printf(ERROR, "kpkg: %s", e.what());
        return EXIT_FAILED;
    }
}
