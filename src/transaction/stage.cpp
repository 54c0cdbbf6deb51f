// Building a stage (under the lock, after any interrupted commit is put
// right) and aborting it. The stage directory is the user's for good: a
// transaction and an abort empty it, never remove it, so that its name is
// never free for another user to take.
#include "form.h"
#include "snapshot.h"
#include "transaction_private.h"

#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"
#include "internal/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kv::txn {

namespace {

int fail_stage(kv_context_t* ctx, int result) noexcept {
    abort_stage(ctx);
    return result;
}

// The stage's index, store and links, made afresh in the emptied stage.
int make_parts(int stagefd, mode_t mode, UniqueFd (&parts)[kParts]) noexcept {
    for (int k = 0; k < kParts; ++k) {
        if (::mkdirat(stagefd, kPartNames[k], mode) != 0) return neg_errno();
        parts[k].reset(::openat(stagefd, kPartNames[k], kDirOpen));
        if (!parts[k]) return neg_errno();
    }
    return 0;
}

}  // namespace

void abort_stage(kv_context_t* ctx) noexcept {
    TxnPaths p;
    txn_paths(ctx->scope, ctx->uid, p);
    // Only a stage that is the user's is emptied; anything else stays for
    // kstore to clear (the step that found it has said so).
    TxnDirs d;
    if (open_txn_dirs(p, false, TXN_STAGE_FAILED, d, false) == TXN_OK) remove_children(d.stage.get());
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
    // Only the lock holder may touch the stage, so this comes after the
    // lock, and an interrupted commit is put right first: its stage may hold
    // the directories to exchange back.
    TxnDirs d;
    if (int r = open_txn_dirs(p, true, TXN_STAGE_FAILED, d); r != TXN_OK) return fail_stage(ctx, r);
    if (recover_store(p, d) != 0) return fail_stage(ctx, TXN_STAGE_FAILED);
    remove_children(d.stage.get());
    UniqueFd parts[kParts];
    if (make_parts(d.stage.get(), layout::dir_mode(scope == SYS), parts) != 0) return fail_stage(ctx, TXN_STAGE_FAILED);

    for (int k : {kIndex, kStore}) {
        UniqueFd live;
        const int r = open_live_part(p, d, k, live);
        if (r == -ENOENT) continue;  // a missing live directory is an empty tree
        if (r != 0 || hardlink_tree(std::move(live), parts[k].get()) != 0)
            return fail_stage(ctx, TXN_STAGE_FAILED);
    }
    if (snapshot_links(p, d, parts[kLinks].get()) != 0) return fail_stage(ctx, TXN_STAGE_FAILED);
    return TXN_OK;
}

}  // namespace kv::txn
