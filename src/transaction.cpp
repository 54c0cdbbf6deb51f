// Transactions: the store context, the per-user and system lock, the
// hard-link stage, its commit with crash recovery, and its abort.

#include <korvel/transaction.h>

#include <korvel/istoreutils.h>
#include <korvel/log.h>

#include "fsutil.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using kv::DirStream;
using kv::kPathMax;
using kv::UniqueFd;

constexpr char kRoot[] = "/korvel";
constexpr char kLockDir[] = "/korvel/usr/lock";

// Every open in this module: never follows a link at the last component and
// never leaks into a program that a front end starts.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A stage tree is refused below this many levels. Every path that fits a
// 4096-byte buffer ("/x" per level at the least) is copied; a deeper tree,
// which only a hostile or broken store has, must not exhaust the stack when
// the descriptor limit is high enough to let the walk go on.
constexpr unsigned kMaxDepth = kPathMax / 2;

// A C caller can store any 32-bit value in a kv_scope_t. Read it as an
// integer: loading an out-of-range enumeration value is undefined in C++.
bool valid_scope(const kv_scope_t& scope) noexcept {
    uint32_t raw;
    std::memcpy(&raw, &scope, sizeof raw);
    return raw == USR || raw == SYS;
}

// The caller has checked the scope. The fixed prefixes and a 32-bit
// decimal always fit, so formatting cannot fail.
void derive_base_paths(kv_scope_t scope, unsigned int uid, char (&index)[kPathMax], char (&store)[kPathMax],
                       char (&links)[kPathMax]) noexcept {
    if (scope == USR) {
        kv::format_path(index, "/korvel/usr/index/%u", uid);
        kv::format_path(store, "/korvel/usr/store/%u", uid);
        kv::format_path(links, "/korvel/usr/links/%u", uid);
    } else {
        kv::format_path(index, "%s", "/korvel/sys/index");
        kv::format_path(store, "%s", "/korvel/sys/store");
        kv::format_path(links, "%s", "/korvel/sys/links");
    }
}

void stage_dir(kv_scope_t scope, unsigned int uid, char (&out)[kPathMax]) noexcept {
    if (scope == USR)
        kv::format_path(out, "/korvel/usr/stage/%u", uid);
    else
        kv::format_path(out, "%s", "/korvel/sys/stage");
}

void fill_context(kv_context_t* ctx, kv_scope_t scope, unsigned int uid, int32_t staged) noexcept {
    ctx->uid = uid;
    ctx->scope = scope;
    ctx->staged = staged;
    ctx->lock_fd = -1;
    kv::format_path(ctx->root, "%s", kRoot);
}

int begin(kv_context_t* ctx) noexcept {
    char path[kPathMax];
    if (ctx->scope == USR)
        kv::format_path(path, "%s/%u.lock", kLockDir, ctx->uid);
    else
        kv::format_path(path, "%s/sys.lock", kLockDir);
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return TXN_LOCK_FAILED;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return TXN_LOCK_FAILED;
    ctx->lock_fd = fd.release();
    return TXN_OK;
}

// 0 when the directory is gone afterwards, also when there was none; a link
// or a file standing in its place is left alone and fails.
int remove_if_present(const char* dir) noexcept {
    {
        UniqueFd fd(::open(dir, kDirFlags));
        if (!fd) return errno == ENOENT ? 0 : -1;
        kv::remove_children(fd.get());
    }
    return ::rmdir(dir) == 0 || errno == ENOENT ? 0 : -1;
}

void abort_stage(kv_context_t* ctx) noexcept {
    char stage[kPathMax];
    stage_dir(ctx->scope, ctx->uid, stage);
    (void)remove_if_present(stage);
    if (ctx->lock_fd >= 0) {
        ::close(ctx->lock_fd);
        ctx->lock_fd = -1;
    }
}

// Scratch space of the snapshot walk, shared by all levels so that a
// recursion frame holds only its two descriptors.
struct Walk {
    char target[kPathMax];
    struct stat st;
};

int copy_entries(DirStream& src, int dst, Walk& w, unsigned depth) noexcept;

// Re-creates the directory `name` of `sfd` in `dfd` and copies what is in it.
// On failure it removes what it made, so that a failed snapshot leaves
// nothing to clear. Every level holds two descriptors (source stream and
// destination), the same as the removal needs, so a walk that stops at the
// descriptor limit can still undo itself; it then fails with -1 (EMFILE).
int copy_subdir(int sfd, int dfd, const char* name, Walk& w, unsigned depth) noexcept {
    if (depth >= kMaxDepth) {
        errno = ELOOP;
        return -1;
    }
    DirStream src = kv::open_dir_at(sfd, name);
    if (!src) return errno == ENOENT ? 0 : -1;
    if (::fstat(src.fd(), &w.st) != 0) return -1;
    if (::mkdirat(dfd, name, w.st.st_mode & 0777) != 0 && errno != EEXIST) return -1;
    UniqueFd dst(::openat(dfd, name, kDirFlags));
    if (dst && copy_entries(src, dst.get(), w, depth + 1) == 0) return 0;
    dst.reset();
    src = DirStream();
    (void)kv::rmdir_recursive_at(dfd, name);
    return -1;
}

int copy_entries(DirStream& src, int dst, Walk& w, unsigned depth) noexcept {
    const int sfd = src.fd();
    for (;;) {
        const dirent* e = src.next();
        if (!e) return errno == 0 ? 0 : -1;  // a read error must not pass as the end
        const char* name = e->d_name;
        if (kv::is_dot_or_dotdot(name)) continue;
        switch (kv::entry_type(sfd, e)) {
        case DT_UNKNOWN:  // gone since it was listed
            break;
        case DT_DIR:
            if (copy_subdir(sfd, dst, name, w, depth) != 0) return -1;
            break;
        case DT_LNK: {
            ssize_t n = ::readlinkat(sfd, name, w.target, sizeof w.target - 1);
            if (n < 0) {
                if (errno == ENOENT) break;
                return -1;
            }
            w.target[n] = '\0';
            if (::symlinkat(w.target, dst, name) != 0 && errno != EEXIST) return -1;
            break;
        }
        default:
            if (::linkat(sfd, name, dst, name, 0) != 0 && errno != EEXIST) return -1;
            break;
        }
    }
}

// Copies the tree below `src` into the existing directory `dst`: directories
// re-created (permission bits only), links re-created with the same text,
// everything else hard-linked. Below the two tops the walk is relative to
// descriptors and never follows a link, so no path is formed and none can be
// cut; only the depth is bounded (kMaxDepth, the descriptor limit). A
// missing `src` is an empty tree.
int hardlink_tree(const char* src, const char* dst) noexcept {
    DirStream sdir = kv::open_dir_following(AT_FDCWD, src);
    if (!sdir) return errno == ENOENT ? 0 : -1;
    UniqueFd dfd(::open(dst, kDirFlags));
    if (!dfd) return -1;
    Walk w;
    return copy_entries(sdir, dfd.get(), w, 0);
}

// The stage directory goes to the user through a descriptor, so a link put
// in its place cannot redirect the change of owner. (uid_t)-1 is no owner:
// fchown would take it as "leave unchanged" and report success.
int give_to(const char* stage, unsigned int uid) noexcept {
    if (static_cast<uid_t>(uid) == static_cast<uid_t>(-1)) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd fd(::open(stage, kDirFlags));
    if (!fd) return -1;
    return ::fchown(fd.get(), static_cast<uid_t>(uid), static_cast<gid_t>(-1));
}

// ---------------------------------------------------------------------------
// Commit and its crash recovery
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

constexpr char kMarker[] = ".commit";

enum Part { kIndex, kStore, kLinks, kParts };
constexpr const char* kPartNames[kParts] = {"index", "store", "links"};

// The flushes after the renames: the parents of the moved user directories;
// for the system, its three directories and "/usr", which the relink fills.
// The combined library's relink never reaches "/usr".
constexpr const char* kUsrFlush[] = {"/korvel/usr/index", "/korvel/usr/store", "/korvel/usr/links"};
#ifdef KORVEL_COMBINED
constexpr const char* kSysFlush[] = {"/korvel/sys/index", "/korvel/sys/store", "/korvel/sys/links"};
#else
constexpr const char* kSysFlush[] = {"/korvel/sys/index", "/korvel/sys/store", "/korvel/sys/links", "/usr"};
#endif

// Every path a commit or a recovery needs, formed from scope and user alone:
// a recovery works on whatever commit was interrupted, not on a context.
struct TxnPaths {
    char stage[kPathMax];
    char staged[kParts][kPathMax];
    char live[kParts][kPathMax];
    char old[kPathMax];
    char old_parent[kPathMax];
    char old_parts[kParts][kPathMax];
};

void txn_paths(kv_scope_t scope, unsigned int uid, TxnPaths& p) noexcept {
    stage_dir(scope, uid, p.stage);
    derive_base_paths(scope, uid, p.live[kIndex], p.live[kStore], p.live[kLinks]);
    if (scope == USR) {
        kv::format_path(p.old, "/korvel/usr/old/%u", uid);
        kv::format_path(p.old_parent, "%s", "/korvel/usr/old");
    } else {
        kv::format_path(p.old, "%s", "/korvel/sys/old");
        kv::format_path(p.old_parent, "%s", "/korvel/sys");
    }
    for (int k = 0; k < kParts; ++k) {
        kv::format_path(p.staged[k], "%s/%s", p.stage, kPartNames[k]);
        kv::format_path(p.old_parts[k], "%s/%s", p.old, kPartNames[k]);
    }
}

bool present(const char* path) noexcept {
    struct stat st;
    return ::lstat(path, &st) == 0;
}

void flush_dir(const char* path) noexcept {
    UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

void flush_live_parents(kv_scope_t scope) noexcept {
    if (scope == USR)
        for (const char* d : kUsrFlush) flush_dir(d);
    else
        for (const char* d : kSysFlush) flush_dir(d);
}

// The other directories the renames changed. They must be on disk before the
// marker goes, or a power cut could leave moved data in an unmarked old
// directory. (In the system scope the moved directories lie in /korvel/sys,
// which the table does not name.)
void settle_renames(kv_scope_t scope, const TxnPaths& p) noexcept {
    if (scope == SYS) flush_dir("/korvel/sys");
    flush_dir(p.stage);
    flush_dir(p.old);
}

// 1 when the old directory holds the marker, 0 when it does not (or there is
// no old directory), -1 when that cannot be told.
int marker_state(const TxnPaths& p) noexcept {
    UniqueFd dir(::open(p.old, kDirFlags));
    if (!dir) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : -1;
    struct stat st;
    if (::fstatat(dir.get(), kMarker, &st, AT_SYMLINK_NOFOLLOW) == 0) return 1;
    return errno == ENOENT ? 0 : -1;
}

// On disk before the first rename, so that no crash can leave moved data in
// an old directory without it.
int place_marker(const TxnPaths& p) noexcept {
    UniqueFd dir(::open(p.old, kDirFlags));
    if (!dir) return -1;
    UniqueFd f(::openat(dir.get(), kMarker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return -1;
    f.reset();
    if (::fsync(dir.get()) != 0) {
        (void)::unlinkat(dir.get(), kMarker, 0);
        return -1;
    }
    flush_dir(p.old_parent);  // the old directory's own entry
    return 0;
}

int drop_marker(const TxnPaths& p) noexcept {
    UniqueFd dir(::open(p.old, kDirFlags));
    if (!dir) return -1;
    if (::unlinkat(dir.get(), kMarker, 0) != 0 && errno != ENOENT) return -1;
    (void)::fsync(dir.get());
    return 0;
}

void relink_live(kv_scope_t scope, unsigned int uid) noexcept {
    kv_context_t live;
    kv_init_live_context(&live, scope, uid);
    if (kv_relink_store(&live) != 0) lg_printf(2, "Post-commit relink incomplete for uid %u", uid);
}

// Brings the live triple back to one whole state after an interrupted
// commit. 0 when no marker is left; -1 when a step failed, with the marker
// kept so that the next lock holder tries again.
int recover_store(kv_scope_t scope, unsigned int uid, const TxnPaths& p) noexcept {
    if (int marked = marker_state(p); marked <= 0) return marked;

    bool committed = true;
    for (int k = 0; k < kParts; ++k)
        committed = committed && present(p.old_parts[k]) && !present(p.staged[k]) && present(p.live[k]);
    if (committed) {
        relink_live(scope, uid);  // the interrupted commit may not have got that far
        if (drop_marker(p) != 0) return -1;
        (void)kv::rmdir_recursive(p.old);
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
                if (!kv::format_path(aside, "%s/%s.displaced", p.old, kPartNames[k])) return -1;
                to = aside;
            } else if (kv::mkdir_parents(p.stage) != 0) {
                return -1;
            }
            if (::rename(p.live[k], to) != 0) return -1;
        }
        if (::rename(p.old_parts[k], p.live[k]) != 0) return -1;
    }
    flush_live_parents(scope);
    settle_renames(scope, p);
    return drop_marker(p);
}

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
    if (::stat(kRoot, &root) != 0 || ::stat(p.stage, &stage) != 0) return TXN_COMMIT_FAILED;
    if (root.st_dev != stage.st_dev) return TXN_CROSS_DEVICE;

    if (recover_store(ctx->scope, ctx->uid, p) != 0) return TXN_COMMIT_FAILED;
    if (remove_if_present(p.old) != 0) return TXN_COMMIT_FAILED;  // unmarked: garbage
    if (kv::mkdir_parents(p.old) != 0 || place_marker(p) != 0) return TXN_COMMIT_FAILED;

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
    if (drop_marker(p) == 0) (void)kv::rmdir_recursive(p.old);
    (void)kv::rmdir_recursive(p.stage);
    ::close(ctx->lock_fd);
    ctx->lock_fd = -1;
    return TXN_OK;
}

int fail_stage(kv_context_t* ctx, int result) noexcept {
    abort_stage(ctx);
    return result;
}

int init_stage(kv_context_t* ctx, kv_scope_t scope, unsigned int uid) noexcept {
    fill_context(ctx, scope, uid, 1);
    char stage[kPathMax];
    stage_dir(scope, uid, stage);
    kv::format_path(ctx->index, "%s/index", stage);
    kv::format_path(ctx->store, "%s/store", stage);
    kv::format_path(ctx->links, "%s/links", stage);

    if (kv::mkdir_parents(kLockDir) != 0) return TXN_STAGE_FAILED;
    if (int r = begin(ctx); r != TXN_OK) return r;
    // Only the lock holder may clear a stage, so this comes after the lock,
    // and an interrupted commit is put right first: its stage may hold the
    // directories to move back.
    {
        TxnPaths p;
        txn_paths(scope, uid, p);
        if (recover_store(scope, uid, p) != 0) return fail_stage(ctx, TXN_STAGE_FAILED);
    }
    if (remove_if_present(stage) != 0) return fail_stage(ctx, TXN_STAGE_FAILED);
    if (kv::mkdir_parents(ctx->index) != 0 || kv::mkdir_parents(ctx->store) != 0 ||
        kv::mkdir_parents(ctx->links) != 0)
        return fail_stage(ctx, TXN_STAGE_FAILED);
    if (give_to(stage, uid) != 0) return fail_stage(ctx, TXN_CHOWN_FAILED);

    char live_index[kPathMax], live_store[kPathMax], live_links[kPathMax];
    derive_base_paths(scope, uid, live_index, live_store, live_links);
    if (hardlink_tree(live_index, ctx->index) != 0 || hardlink_tree(live_store, ctx->store) != 0)
        return fail_stage(ctx, TXN_STAGE_FAILED);
#ifdef KORVEL_COMBINED
    // The combined library's stage starts from the live links tree too.
    if (hardlink_tree(live_links, ctx->links) != 0) return fail_stage(ctx, TXN_STAGE_FAILED);
#endif
    return TXN_OK;
}

}  // namespace

extern "C" {

KV_API int kv_init_live_context(kv_context_t* ctx, kv_scope_t scope, unsigned int uid) {
    if (!ctx || !valid_scope(scope)) return -1;
    fill_context(ctx, scope, uid, 0);
    derive_base_paths(scope, uid, ctx->index, ctx->store, ctx->links);
    return 0;
}

KV_API int kv_begin_transaction(kv_context_t* ctx) {
    if (!ctx || !valid_scope(ctx->scope)) return TXN_INVALID;
    return begin(ctx);
}

KV_API int kv_init_stage_context(kv_context_t* ctx, kv_scope_t scope, unsigned int uid) {
    if (!ctx || !valid_scope(scope)) return TXN_INVALID;
    return init_stage(ctx, scope, uid);
}

KV_API int kv_commit_transaction(kv_context_t* ctx) {
    if (!ctx || !valid_scope(ctx->scope)) return TXN_INVALID;
    return commit(ctx);
}

KV_API int kv_abort_transaction(kv_context_t* ctx) {
    if (!ctx || !valid_scope(ctx->scope)) return TXN_INVALID;
    abort_stage(ctx);
    return TXN_OK;
}

}  // extern "C"
