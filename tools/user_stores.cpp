#include "user_stores.h"

#include "messages.h"
#include "privileges.h"
#include "setup.h"
#include "status.h"

#include "internal/fd.h"
#include "internal/layout.h"

#include <korvel/istoreutils.h>
#include <korvel/log.h>
#include <korvel/transaction.h>

#include <string>

namespace kvtool {
namespace {

bool user_store_exists(unsigned uid) {
    return kv_usr_istore_exists(INDEX, static_cast<int>(uid)) &&
           kv_usr_istore_exists(STORE, static_cast<int>(uid));
}

// The user's transaction lock, taken on a live context and held until the
// scope ends.
struct UserLock {
    kv_context_t ctx;
    kv::UniqueFd fd;
    explicit UserLock(unsigned uid) {
        kv_init_live_context(&ctx, USR, uid);
        if (kv_begin_transaction(&ctx) == TXN_OK) fd.reset(ctx.lock_fd);
    }
    bool held() const { return static_cast<bool>(fd); }
};

int do_new(unsigned uid, gid_t gid, bool verbose) {
    if (ensure_layout() != 0 || ensure_user_lock(uid, gid) != 0) return EXIT_FAILED;
    int rc = kv_init_user(uid, verbose);
    if (rc != INIT_USER_OK) {
        lg_printf(LG_ERROR, "cannot create the store of UID %u", uid);
        return EXIT_FAILED;
    }
    lg_printf(LG_SUCCESS, "Created the store of UID %u", uid);
    return 0;
}

int do_delete(unsigned uid, gid_t gid, bool verbose) {
    if (!user_store_exists(uid)) {
        lg_printf(LG_ERROR, "UID %u has no store", uid);
        return EXIT_FAILED;
    }
    // A lock file root made here would keep the user out afterwards.
    if (ensure_user_lock(uid, gid) != 0) return EXIT_FAILED;
    UserLock lock(uid);
    if (!lock.held()) {
        report_lock_busy(USR, uid);
        return EXIT_FAILED;
    }
    if (kv_delete_user(uid, verbose) != 0) {
        lg_printf(LG_ERROR, "cannot delete the store of UID %u completely", uid);
        return EXIT_FAILED;
    }
    return 0;
}

// Runs as the user.
int do_sync(unsigned uid, bool verbose) {
    if (!user_store_exists(uid)) {
        lg_printf(LG_ERROR, "UID %u has no store; run 'kstore -n %u' first", uid, uid);
        return EXIT_FAILED;
    }
    UserLock lock(uid);
    if (!lock.held()) {
        report_lock_busy(USR, uid);
        return EXIT_FAILED;
    }
    if (verbose) lg_printf(LG_INFO, "Rebuilding the index of UID %u", uid);
    if (kv_rebuild_index(&lock.ctx) != 0) {
        lg_printf(LG_ERROR, "cannot rebuild the index of UID %u: %s cannot be written", uid, lock.ctx.index);
        return EXIT_FAILED;
    }
    if (verbose) lg_printf(LG_INFO, "Relinking the store of UID %u", uid);
    if (kv_relink_store(&lock.ctx) != 0) {
        lg_printf(LG_ERROR, "cannot relink the store of UID %u: a link in %s cannot be made", uid,
                  lock.ctx.links);
        return EXIT_FAILED;
    }
    lg_printf(LG_SUCCESS, "Synced the store of UID %u with its index", uid);
    return 0;
}

// Runs as the user, so the output file is written with the user's rights.
int do_backup(unsigned uid, const char* outfile, bool verbose) {
    if (!user_store_exists(uid)) {
        lg_printf(LG_ERROR, "UID %u has no store", uid);
        return EXIT_FAILED;
    }
    // Under the lock the archive shows one committed state, not a commit
    // half-way through.
    UserLock lock(uid);
    if (!lock.held()) {
        report_lock_busy(USR, uid);
        return EXIT_FAILED;
    }
    if (verbose) lg_printf(LG_INFO, "Writing the store of UID %u to %s", uid, outfile);
    const std::string user = std::to_string(uid);
    int rc = kv_backup_istore(outfile, kv::layout::kUsr, user.c_str());
    if (rc != BACKUP_OK) {
        lg_printf(LG_ERROR, "cannot back up the store of UID %u to %s: %s", uid, outfile, backup_reason(rc));
        return EXIT_FAILED;
    }
    lg_printf(LG_SUCCESS, "Backed up the store of UID %u to %s", uid, outfile);
    return 0;
}

}  // namespace

int run_store_action(const StoreArgs& args, gid_t gid) {
    const unsigned uid = args.uid;
    const bool verbose = args.verbose;
    switch (args.action) {
    case 'n': return do_new(uid, gid, verbose);
    case 'x': return do_delete(uid, gid, verbose);
    case 's':
        if (!user_store_exists(uid)) break;
        if (ensure_user_lock(uid, gid) != 0) return EXIT_FAILED;
        return run_as_user(uid, gid, [&] { return do_sync(uid, verbose); });
    case 'b':
        if (!user_store_exists(uid)) break;
        if (ensure_user_lock(uid, gid) != 0) return EXIT_FAILED;
        return run_as_user(uid, gid, [&] { return do_backup(uid, args.outfile, verbose); });
    }
    lg_printf(LG_ERROR, "UID %u has no store; run '%s -n %u' first", uid, args.prog, uid);
    return EXIT_FAILED;
}

}  // namespace kvtool
