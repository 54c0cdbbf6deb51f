// The commit's intent marker and the recovery of a commit that a crash
// interrupted.
//
// The commit moves each live directory into the old directory and the
// stage's into its place, one rename at a time. A process killed between two
// renames leaves the old directory holding the only copy of live data, so
// the old directory carries an intent marker for as long as that can be so:
//
//   mkdir old; create old/.commit; fsync old and its parent
//   the six renames; flush the parents; relink
//   fsync what the renames changed; unlink old/.commit; fsync old
//   remove old and the stage
//
// Every lock holder recovers before it touches the stage or the old
// directory (recover_store). No marker: the old directory holds garbage of a
// finished or never-started commit and may be cleared. A marker and all six
// renames done: the commit is finished (relink, drop the marker, clear).
// A marker otherwise: the renames are rolled back newest first and the
// marker is dropped only once the live triple is whole again. Every step of
// both roads is a rename or a removal that a later run sees as done, so an
// interrupted recovery simply runs again; and the old directory is never
// cleared while the marker is in it.
#include "form.h"
#include "transaction_private.h"

#include <korvel/istoreutils.h>
#include <korvel/log.h>

#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"
#include "internal/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kv::txn {

namespace {

constexpr char kMarker[] = ".commit";

bool present(const char* path) noexcept {
    struct stat st;
    return ::lstat(path, &st) == 0;
}

void flush_dir(const char* path) noexcept {
    UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

// 1 when the old directory holds the marker, 0 when it does not (or there is
// no old directory), a negative errno when that cannot be told.
int marker_state(const TxnPaths& p) noexcept {
    UniqueFd dir(::open(p.old, kDirOpen));
    if (!dir) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : neg_errno();
    struct stat st;
    if (::fstatat(dir.get(), kMarker, &st, AT_SYMLINK_NOFOLLOW) == 0) return 1;
    return errno == ENOENT ? 0 : neg_errno();
}

}  // namespace

// The flushes after the renames: the parents of the moved user directories;
// for the system, the directories its form names.
void flush_live_parents(kv_scope_t scope) noexcept {
    static constexpr const char* kUsrFlush[] = {layout::kUsrIndex, layout::kUsrStore, layout::kUsrLinks};
    if (scope == USR)
        for (const char* d : kUsrFlush) flush_dir(d);
    else
        for (const char* d : system_flush_dirs()) flush_dir(d);
}

// The other directories the renames changed. They must be on disk before the
// marker goes, or a power cut could leave moved data in an unmarked old
// directory. (In the system scope the moved directories lie in /korvel/sys,
// which the flush table does not name.)
void settle_renames(kv_scope_t scope, const TxnPaths& p) noexcept {
    if (scope == SYS) flush_dir(layout::kSys);
    flush_dir(p.stage);
    flush_dir(p.old);
}

// On disk before the first rename, so that no crash can leave moved data in
// an old directory without it.
int place_marker(const TxnPaths& p) noexcept {
    UniqueFd dir(::open(p.old, kDirOpen));
    if (!dir) return neg_errno();
    UniqueFd f(::openat(dir.get(), kMarker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return neg_errno();
    f.reset();
    if (::fsync(dir.get()) != 0) {
        const int r = neg_errno();
        (void)::unlinkat(dir.get(), kMarker, 0);
        return r;
    }
    flush_dir(p.old_parent);  // the old directory's own entry
    return 0;
}

int drop_marker(const TxnPaths& p) noexcept {
    UniqueFd dir(::open(p.old, kDirOpen));
    if (!dir) return neg_errno();
    if (::unlinkat(dir.get(), kMarker, 0) != 0 && errno != ENOENT) return neg_errno();
    (void)::fsync(dir.get());
    return 0;
}

void relink_live(kv_scope_t scope, unsigned int uid) noexcept {
    kv_context_t live;
    kv_init_live_context(&live, scope, uid);
    if (kv_relink_store(&live) != 0) lg_printf(LG_ERROR, "Post-commit relink incomplete for uid %u", uid);
}

int recover_store(kv_scope_t scope, unsigned int uid, const TxnPaths& p) noexcept {
    if (int marked = marker_state(p); marked <= 0) return marked;

    bool committed = true;
    for (int k = 0; k < kParts; ++k)
        committed = committed && present(p.old_parts[k]) && !present(p.staged[k]) && present(p.live[k]);
    if (committed) {
        relink_live(scope, uid);  // the interrupted commit may not have got that far
        if (int r = drop_marker(p)) return r;
        (void)rm_rf_at(AT_FDCWD, p.old);
        (void)remove_if_present(p.stage);
        return 0;
    }

    // Newest first. A part whose old directory is absent was never moved or
    // is back already.
    for (int k = kParts - 1; k >= 0; --k) {
        if (!present(p.old_parts[k])) continue;
        if (present(p.live[k])) {
            // Normally the stage's directory, which goes back to the stage.
            // Something made at the empty live path meanwhile (the stage's
            // part still being there) goes with the old directory's garbage.
            char aside[kPathMax];
            const char* to = p.staged[k];
            if (present(p.staged[k])) {
                if (int r = format_path(aside, "%s/%s.displaced", p.old, kPartNames[k])) return r;
                to = aside;
            } else if (int r = mkdir_p_at(AT_FDCWD, p.stage)) {
                return r;
            }
            if (::rename(p.live[k], to) != 0) return neg_errno();
        }
        if (::rename(p.old_parts[k], p.live[k]) != 0) return neg_errno();
    }
    flush_live_parents(scope);
    settle_renames(scope, p);
    return drop_marker(p);
}

}  // namespace kv::txn
