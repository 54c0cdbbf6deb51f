// The commit: the six renames that put a stage in place of the live triple,
// undone newest first if one fails (the protocol is in recovery.cpp).
#include "transaction_private.h"

#include "internal/fs.h"
#include "internal/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kv::txn {

int commit(kv_context_t* ctx) noexcept {
    if (ctx->lock_fd < 0 || ctx->staged != 1) return TXN_INVALID;
    TxnPaths p;
    txn_paths(ctx->scope, ctx->uid, p);
    // The recovery finds an interrupted commit's stage where the scope puts
    // it; a context naming other directories is not one that
    // kv_init_stage_context made.
    const char* const fields[kParts] = {ctx->index, ctx->store, ctx->links};
    for (int k = 0; k < kParts; ++k)
        if (std::strncmp(fields[k], p.staged[k], kPathMax) != 0) return TXN_INVALID;

    struct stat root, stage;
    if (::stat(layout::kRoot, &root) != 0 || ::stat(p.stage, &stage) != 0) return TXN_COMMIT_FAILED;
    if (root.st_dev != stage.st_dev) return TXN_CROSS_DEVICE;

    if (recover_store(ctx->scope, ctx->uid, p) != 0) return TXN_COMMIT_FAILED;
    if (remove_if_present(p.old) != 0) return TXN_COMMIT_FAILED;  // unmarked: garbage
    if (mkdir_p_at(AT_FDCWD, p.old) != 0 || place_marker(p) != 0) return TXN_COMMIT_FAILED;

    const char* const from[] = {p.live[kIndex],   p.staged[kIndex], p.live[kStore],
                                p.staged[kStore], p.live[kLinks],   p.staged[kLinks]};
    const char* const to[] = {p.old_parts[kIndex], p.live[kIndex],      p.old_parts[kStore],
                              p.live[kStore],      p.old_parts[kLinks], p.live[kLinks]};
    for (int i = 0; i < 6; ++i) {
        if (::rename(from[i], to[i]) == 0) continue;
        bool undone = true;
        while (i-- > 0) undone = ::rename(to[i], from[i]) == 0 && undone;
        if (undone) {
            flush_live_parents(ctx->scope);
            settle_renames(ctx->scope, p);
            (void)drop_marker(p);
        }  // else the marker stays and the next lock holder finishes the undo
        return TXN_COMMIT_FAILED;
    }

    flush_live_parents(ctx->scope);
    relink_live(ctx->scope, ctx->uid);
    settle_renames(ctx->scope, p);
    if (drop_marker(p) == 0) (void)rm_rf_at(AT_FDCWD, p.old);
    (void)rm_rf_at(AT_FDCWD, p.stage);
    ::close(ctx->lock_fd);
    ctx->lock_fd = -1;
    return TXN_OK;
}

}  // namespace kv::txn
