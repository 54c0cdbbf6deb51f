#include "user_stores.h"

#include "messages.h"
#include "privileges.h"
#include "setup.h"
#include "status.h"
#include "store_restore.h"

#include "internal/backup.h"
#include "internal/fd.h"
#include "internal/fs.h"
#include "internal/layout.h"

#include <korvel/istoreutils.h>
#include <korvel/log.h>
#include <korvel/transaction.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    if (ensure_layout() != 0 || clear_untrusted(uid) < 0) return EXIT_FAILED;
    // What stands there now is the user's own: the store itself.
    if (user_store_exists(uid)) {
        lg_printf(LG_ERROR, "cannot create the store of UID %u: it exists already", uid);
        return EXIT_FAILED;
    }
    if (ensure_user_lock(uid, gid) != 0) return EXIT_FAILED;
    int rc = kv_init_user(uid, verbose);
    if (rc != INIT_USER_OK || ensure_user_dirs(uid, gid) != 0) {
        lg_printf(LG_ERROR, "cannot create the store of UID %u", uid);
        return EXIT_FAILED;
    }
    lg_printf(LG_SUCCESS, "Created the store of UID %u", uid);
    return 0;
}

int do_delete(unsigned uid, gid_t gid, bool verbose) {
    const int cleared = clear_untrusted(uid);
    if (cleared < 0) return EXIT_FAILED;
    if (!user_store_exists(uid)) {
        if (cleared > 0) return 0;  // what stood under the user's names was not a store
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

// Runs as the user, into the file root made for it.
int do_backup(unsigned uid, int fd, const char* outfile, bool verbose) {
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
    int rc = kv::write_backup_fd(fd, kv::layout::kUsr, user.c_str());
    if (rc != BACKUP_OK) {
        lg_printf(LG_ERROR, "cannot back up the store of UID %u to %s: %s", uid, outfile, backup_reason(rc));
        return EXIT_FAILED;
    }
    return 0;
}

// Root makes the archive under a new name beside OUTFILE (O_EXCL, mode
// 0600), the child that drops to the user writes into it, and root renames
// it over OUTFILE once it is whole: a link planted at OUTFILE is replaced,
// never followed, and a failed backup leaves OUTFILE as it was.
int backup_as_user(unsigned uid, gid_t gid, const char* outfile, bool verbose) {
    const char* slash = std::strrchr(outfile, '/');
    const std::string dir = !slash ? "." : slash == outfile ? "/" : std::string(outfile, slash);
    const char* base = slash ? slash + 1 : outfile;
    if (!kv::is_component(base)) {
        lg_printf(LG_ERROR, "cannot back up to %s: it does not name a file", outfile);
        return EXIT_FAILED;
    }
    kv::UniqueFd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) {
        lg_printf(LG_ERROR, "cannot back up to %s: %s: %s", outfile, dir.c_str(), std::strerror(errno));
        return EXIT_FAILED;
    }
    char tmp[32];
    kv::UniqueFd out(kv::create_unique(".kstore_backup_", tmp, [&](const char* n) {
        return openat(dirfd.get(), n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!out) {
        lg_printf(LG_ERROR, "cannot back up to %s: %s", outfile, std::strerror(errno));
        return EXIT_FAILED;
    }
    kv::TempEntry guard(dirfd.get(), tmp);
    const int fd = out.get();
    if (int rc = run_as_user(uid, gid, [&] { return do_backup(uid, fd, outfile, verbose); })) return rc;
    if (fsync(fd) != 0 || renameat(dirfd.get(), tmp, dirfd.get(), base) != 0) {
        lg_printf(LG_ERROR, "cannot put the backup in place as %s: %s", outfile, std::strerror(errno));
        return EXIT_FAILED;
    }
    guard.release();
    (void)fsync(dirfd.get());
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
        // What others planted under the user's names goes first: the
        // user's transactions refuse it.
        if (clear_untrusted(uid) < 0) return EXIT_FAILED;
        if (!user_store_exists(uid)) break;
        if (ensure_user_lock(uid, gid) != 0 || ensure_user_dirs(uid, gid) != 0) return EXIT_FAILED;
        return run_as_user(uid, gid, [&] { return do_sync(uid, verbose); });
    case 'b':
        if (!user_store_exists(uid)) break;
        if (ensure_user_lock(uid, gid) != 0) return EXIT_FAILED;
        return backup_as_user(uid, gid, args.outfile, verbose);
    case 'r':
        if (clear_untrusted(uid) < 0) return EXIT_FAILED;
        if (!user_store_exists(uid)) break;
        if (ensure_user_lock(uid, gid) != 0 || ensure_user_dirs(uid, gid) != 0) return EXIT_FAILED;
        return restore_as_user(uid, gid, args.outfile, verbose);
    }
    lg_printf(LG_ERROR, "UID %u has no store; run '%s -n %u' first", uid, args.prog, uid);
    return EXIT_FAILED;
}

}  // namespace kvtool
