// kpkg: installs, updates and removes packages in the store of the user who
// runs it. It runs as that user, because the library gives the stage and
// everything installed into it to the process that builds it.
#include "options.h"
#include "queries.h"
#include "status.h"
#include "transaction_driver.h"

#include "internal/layout.h"

#include <korvel/istoreutils.h>
#include <korvel/log.h>

#include <unistd.h>

using namespace kvtool;

namespace {

constexpr ToolInfo kKpkg = {"kpkg", lg_kpkg_help, kPkgSynopsis, kPkgMoreHelp};

int run(int argc, char* argv[]) {
    PkgArgs args;
    if (int rc = parse_pkg_args(kKpkg, argc, argv, args); rc != kProceed) return rc;
    const char* prog = args.prog;

    constexpr unsigned kFirstUid = kv::layout::kFirstUserUid;
    unsigned uid = getuid();
    // The stage and the installed files go to the effective user: with a
    // set-user-ID binary they would not be the caller's.
    if (geteuid() != uid) {
        lg_printf(LG_ERROR, "%s must not run with another effective user than the real one", prog);
        return EXIT_FAILED;
    }
    if (uid == 0) {
        lg_printf(LG_ERROR,
                  "%s works on your own store and does not run as root; use syspkg for the system store",
                  prog);
        return EXIT_FAILED;
    }
    if (uid < kFirstUid) {
        lg_printf(LG_ERROR, "UID %u is below %u and has no store of its own", uid, kFirstUid);
        return EXIT_FAILED;
    }
    if (!kv_usr_istore_exists(INDEX, static_cast<int>(uid)) ||
        !kv_usr_istore_exists(STORE, static_cast<int>(uid))) {
        lg_printf(LG_ERROR, "UID %u has no store; ask the administrator to run 'kstore -n %u'", uid, uid);
        return EXIT_FAILED;
    }
    if (is_query(args.op)) return run_query(prog, USR, uid, args);
    return run_transaction(prog, USR, uid, args);
}

}  // namespace

int main(int argc, char* argv[]) {
    return guarded_main("kpkg", run, argc, argv);
}
