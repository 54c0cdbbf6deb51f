// kstore: creates, syncs, backs up, restores and deletes users' stores. It
// runs as root; -n and -x act as root, while -s, -b and -r work in a child
// process that has dropped to the user (user_stores.cpp).
#include "options.h"
#include "privileges.h"
#include "status.h"
#include "user_stores.h"

#include "internal/layout.h"

#include <korvel/log.h>

#include <unistd.h>

using namespace kvtool;

namespace {

constexpr ToolInfo kKstore = {"kstore", lg_kstore_help, "[-hv] [-snbrx UID] [-V]",
                              "\nFurther options:\n"
                              "  -r --restore UID ARCHIVE   Put a backup made by -b back as UID's store\n"};

int run(int argc, char* argv[]) {
    StoreArgs args;
    if (int rc = parse_store_args(kKstore, argc, argv, args); rc != kProceed) return rc;
    const unsigned uid = args.uid;
    constexpr unsigned kFirstUid = kv::layout::kFirstUserUid;
    if (geteuid() != 0) {
        lg_printf(LG_ERROR, "%s manages the stores of all users and must run as root", args.prog);
        return EXIT_FAILED;
    }
    if (uid < kFirstUid) {
        lg_printf(LG_ERROR, "UID %u is below %u: such accounts get no store", uid, kFirstUid);
        return EXIT_FAILED;
    }
    bool in_passwd = true;
    gid_t gid = user_gid(uid, &in_passwd);
    if (!in_passwd && (args.verbose || args.action == 'n'))
        lg_printf(LG_WARN, "UID %u has no passwd entry; using GID %u for its files", uid,
                  static_cast<unsigned>(gid));
    return run_store_action(args, gid);
}

}  // namespace

int main(int argc, char* argv[]) {
    return guarded_main("kstore", run, argc, argv);
}
