// Transactions: the store context, the per-user and system lock, the
// hard-link stage and its abort.

#include <korvel/transaction.h>

#include "fsutil.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

using kv::kPathMax;
using kv::UniqueDir;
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
void derive_base_paths(kv_scope_t scope, unsigned int uid, char (&index)[kPathMax],
                       char (&store)[kPathMax], char (&links)[kPathMax]) noexcept {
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

// 0 when the stage is gone afterwards, also when there was none; a link or
// a file standing in its place is left alone and fails.
int remove_stage(const char* stage) noexcept {
    {
        UniqueFd fd(::open(stage, kDirFlags));
        if (!fd) return errno == ENOENT ? 0 : -1;
        kv::remove_children(fd.get());
    }
    return ::rmdir(stage) == 0 || errno == ENOENT ? 0 : -1;
}

void abort_stage(kv_context_t* ctx) noexcept {
    char stage[kPathMax];
    stage_dir(ctx->scope, ctx->uid, stage);
    (void)remove_stage(stage);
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

int copy_entries(DIR* src, int dst, Walk& w, unsigned depth) noexcept;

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
    if (::fstatat(sfd, name, &w.st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    UniqueDir src = kv::open_dir_at(sfd, name);
    if (!src) return errno == ENOENT ? 0 : -1;
    if (::mkdirat(dfd, name, w.st.st_mode & 0777) != 0 && errno != EEXIST) return -1;
    UniqueFd dst(::openat(dfd, name, kDirFlags));
    if (dst && copy_entries(src.get(), dst.get(), w, depth + 1) == 0) return 0;
    dst.reset();
    src.reset();
    (void)kv::rmdir_recursive_at(dfd, name);
    return -1;
}

int copy_entries(DIR* src, int dst, Walk& w, unsigned depth) noexcept {
    const int sfd = ::dirfd(src);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(src);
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
    UniqueDir sdir = kv::fd_to_dir(UniqueFd(::open(src, O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!sdir) return errno == ENOENT ? 0 : -1;
    UniqueFd dfd(::open(dst, kDirFlags));
    if (!dfd) return -1;
    Walk w;
    return copy_entries(sdir.get(), dfd.get(), w, 0);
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
    // Only the lock holder may clear a stage, so this comes after the lock.
    if (remove_stage(stage) != 0) return fail_stage(ctx, TXN_STAGE_FAILED);
    if (kv::mkdir_parents(ctx->index) != 0 || kv::mkdir_parents(ctx->store) != 0 ||
        kv::mkdir_parents(ctx->links) != 0)
        return fail_stage(ctx, TXN_STAGE_FAILED);
    if (give_to(stage, uid) != 0) return fail_stage(ctx, TXN_CHOWN_FAILED);

    char live_index[kPathMax], live_store[kPathMax], live_links[kPathMax];
    derive_base_paths(scope, uid, live_index, live_store, live_links);
    if (hardlink_tree(live_index, ctx->index) != 0 || hardlink_tree(live_store, ctx->store) != 0)
        return fail_stage(ctx, TXN_STAGE_FAILED);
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

KV_API int kv_abort_transaction(kv_context_t* ctx) {
    if (!ctx || !valid_scope(ctx->scope)) return TXN_INVALID;
    abort_stage(ctx);
    return TXN_OK;
}

}  // extern "C"
