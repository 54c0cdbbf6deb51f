// Building a stage (under the lock, after any interrupted commit is put
// right) and aborting it.
#include "form.h"
#include "snapshot.h"
#include "transaction_private.h"

#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"
#include "internal/layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kv::txn {

namespace {

int fail_stage(kv_context_t* ctx, int result) noexcept {
    abort_stage(ctx);
    return result;
}

// The stage directory goes to the user through a descriptor, so a link put
// in its place cannot redirect the change of owner.
int give_stage(const char* stage, unsigned int uid) noexcept {
    UniqueFd fd(::open(stage, kDirOpen));
    if (!fd) return neg_errno();
    return give_to_user(fd.get(), static_cast<uid_t>(uid));
}

}  // namespace

int remove_if_present(const char* dir) noexcept {
    return rm_rf_if_present_at(AT_FDCWD, dir);
}

void abort_stage(kv_context_t* ctx) noexcept {
    TxnPaths p;
    txn_paths(ctx->scope, ctx->uid, p);
    (void)remove_if_present(p.stage);
    if (ctx->lock_fd >= 0) {
        ::close(ctx->lock_fd);
        ctx->lock_fd = -1;
    }
}

int init_stage(kv_context_t* ctx, kv_scope_t scope, unsigned int uid) noexcept {
    fill_context(ctx, scope, uid, 1);
    TxnPaths p;
    txn_paths(scope, uid, p);
    (void)format_path(ctx->index, "%s", p.staged[kIndex]);
    (void)format_path(ctx->store, "%s", p.staged[kStore]);
    (void)format_path(ctx->links, "%s", p.staged[kLinks]);

    if (mkdir_p_at(AT_FDCWD, layout::kLockDir) != 0) return TXN_STAGE_FAILED;
    if (int r = take_lock(ctx); r != TXN_OK) return r;
    // Only the lock holder may clear a stage, so this comes after the lock,
    // and an interrupted commit is put right first: its stage may hold the
    // directories to move back.
    if (recover_store(scope, uid, p) != 0) return fail_stage(ctx, TXN_STAGE_FAILED);
    if (remove_if_present(p.stage) != 0) return fail_stage(ctx, TXN_STAGE_FAILED);
    if (mkdir_p_at(AT_FDCWD, ctx->index) != 0 || mkdir_p_at(AT_FDCWD, ctx->store) != 0 ||
        mkdir_p_at(AT_FDCWD, ctx->links) != 0)
        return fail_stage(ctx, TXN_STAGE_FAILED);
    if (give_stage(p.stage, uid) != 0) return fail_stage(ctx, TXN_CHOWN_FAILED);

    if (hardlink_tree(p.live[kIndex], ctx->index) != 0 || hardlink_tree(p.live[kStore], ctx->store) != 0 ||
        snapshot_links(p.live[kLinks], ctx->links) != 0)
        return fail_stage(ctx, TXN_STAGE_FAILED);
    return TXN_OK;
}

}  // namespace kv::txn
