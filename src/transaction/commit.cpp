// The commit: each live directory exchanged with its stage counterpart in
// one atomic step, undone newest first if one fails (the protocol is in
// recovery.cpp). No live name is ever free for another user to take.
#include "form.h"
#include "transaction_private.h"

#include <korvel/log.h>

#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"
#include "internal/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv::txn {

namespace {

// The exchanges this library's commit makes, with the identities of the
// stage's directories, which the intent marker records: after an exchange
// the live name has the stage's identity.
// Every live directory must be the user's, the links too, which the commit
// edits when it does not exchange them (and makes when they are missing).
int plan_exchanges(const TxnPaths& p, const TxnDirs& d, Exchanges& ex) noexcept {
    for (const Part k : exchanged_parts()) {
        struct stat st;
        if (int r = check_dir_entry(d.stage.get(), kPartNames[k], p.staged[k], p, &st)) return r;
        ex.at[ex.n++] = {k, {st.st_dev, st.st_ino}};
    }
    for (int k = 0; k < kParts; ++k) {
        const int r = check_dir_entry(d.live_parent[k].get(), p.live[k].name, p.live[k].path, p);
        if (r != 0 && !(r == -ENOENT && !ex.has(static_cast<Part>(k)))) return r;
    }
    return 0;
}

}  // namespace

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
    if (::stat(layout::kRoot, &root) != 0 || ::stat(p.stage.path, &stage) != 0) return TXN_COMMIT_FAILED;
    if (root.st_dev != stage.st_dev) return TXN_CROSS_DEVICE;

    TxnDirs d;
    if (open_txn_dirs(p, false, TXN_COMMIT_FAILED, d) != TXN_OK) return TXN_COMMIT_FAILED;
    if (recover_store(p, d) != 0) return TXN_COMMIT_FAILED;
    // No marker: whatever else the old directory holds is garbage of a
    // finished or never-started commit.
    remove_children(d.old.get());
    Exchanges ex;
    if (plan_exchanges(p, d, ex) != 0) return TXN_COMMIT_FAILED;

    // The stage's data must be on disk before any of it becomes live.
    if (flush_stage(d.stage.get()) != 0) return TXN_COMMIT_FAILED;
    if (place_marker(d.old.get(), ex) != 0) return TXN_COMMIT_FAILED;
    for (int i = 0; i < ex.n; ++i) {
        const int r = exchange(p, d, ex.at[i].part);
        if (r == 0) continue;
        if (r == -EINVAL)
            lg_printf(LG_ERROR, "The file system of %s cannot exchange two directories atomically",
                      layout::kRoot);
        bool undone = true;
        while (i-- > 0) undone = exchange(p, d, ex.at[i].part) == 0 && undone;
        if (undone) {
            flush_exchanged(p, d);
            (void)drop_marker(d.old.get());
        }  // else the marker stays and the next lock holder finishes the undo
        return TXN_COMMIT_FAILED;
    }

    flush_exchanged(p, d);
    // The previous live state, now in the stage, goes only once the new one
    // and its links are on disk; until the marker is gone a crash rolls the
    // commit forward, and the link edits need the previous store.
    if (update_live_links(p, d, ex) == 0 && drop_marker(d.old.get()) == 0) remove_children(d.stage.get());
    ::close(ctx->lock_fd);
    ctx->lock_fd = -1;
    return TXN_OK;
}

}  // namespace kv::txn
