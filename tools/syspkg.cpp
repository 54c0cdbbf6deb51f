// syspkg: installs, updates and removes packages in the system store, as
// root. Its first use on an empty machine creates the layout and the store.
#include "options.h"
#include "queries.h"
#include "setup.h"
#include "status.h"
#include "transaction_driver.h"

#include "internal/layout.h"

#include <korvel/istoreutils.h>
#include <korvel/log.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace kvtool;

namespace {

constexpr ToolInfo kSyspkg = {"syspkg", lg_syspkg_help, kPkgSynopsis, kPkgMoreHelp};

int run(int argc, char* argv[]) {
    PkgArgs args;
    if (int rc = parse_pkg_args(kSyspkg, argc, argv, args); rc != kProceed) return rc;
    const char* prog = args.prog;
    // A query only reads the system store, which is every user's to read.
    if (is_query(args.op)) return run_query(prog, SYS, 0, args);
    if (geteuid() != 0) {
        lg_printf(LG_ERROR, "%s changes the system store and must run as root", prog);
        return EXIT_FAILED;
    }
    // The system store is for every user: root's own umask must not take
    // the read bits of what syspkg makes.
    umask(022);
    if (ensure_layout() != 0) return EXIT_FAILED;
    if (!kv_sys_istore_exists(INDEX) || !kv_sys_istore_exists(STORE) ||
        access(kv::layout::kSysLinks, F_OK) != 0) {
        lg_printf(LG_INFO, "Creating the system store");
        if (kv_init_sys(args.verbose) != INIT_SYS_OK) return EXIT_FAILED;
    }
    return run_transaction(prog, SYS, 0, args);
}

}  // namespace

int main(int argc, char* argv[]) {
    return guarded_main("syspkg", run, argc, argv);
}
