// The hard-link snapshot of a live tree into a stage.
#include "snapshot.h"

#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"
#include "internal/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kv::txn {

namespace {

// A stage tree is refused below this many levels. Every path that fits a
// 4096-byte buffer ("/x" per level at the least) is copied; a deeper tree,
// which only a hostile or broken store has, must not exhaust the stack when
// the descriptor limit is high enough to let the walk go on.
constexpr unsigned kMaxDepth = kPathMax / 2;

// Scratch space of the walk, shared by all levels so that a recursion frame
// holds only its two descriptors.
struct Walk {
    char target[kPathMax];
    struct stat st;
};

int copy_entries(DirStream& src, int dst, Walk& w, unsigned depth) noexcept;

// Re-creates the directory `name` of `sfd` in `dfd` and copies what is in it.
// On failure it removes what it made, so that a failed snapshot leaves
// nothing to clear. Every level holds two descriptors (source stream and
// destination), the same as the removal needs, so a walk that stops at the
// descriptor limit can still undo itself; it then fails with EMFILE.
int copy_subdir(int sfd, int dfd, const char* name, Walk& w, unsigned depth) noexcept {
    if (depth >= kMaxDepth) return -ELOOP;
    DirStream src = open_dir(sfd, name);
    if (!src) return errno == ENOENT ? 0 : neg_errno();
    if (::fstat(src.fd(), &w.st) != 0) return neg_errno();
    // A directory its owner may not write (0555) is filled first and given
    // its bits after, as tar -x does.
    const mode_t perm = w.st.st_mode & 0777;
    const mode_t missing = 0700 & ~perm;
    if (::mkdirat(dfd, name, perm | 0700) != 0 && errno != EEXIST) return neg_errno();
    int r;
    {
        UniqueFd dst(::openat(dfd, name, kDirOpen));
        r = dst ? copy_entries(src, dst.get(), w, depth + 1) : neg_errno();
        // Made with the owner's bits added, less the umask; taking back what
        // was added leaves the source's bits less the umask.
        if (r == 0 && missing) {
            struct stat st;
            r = ::fstat(dst.get(), &st) == 0 && ::fchmod(dst.get(), (st.st_mode & 0777) & ~missing) == 0
                    ? 0
                    : neg_errno();
        }
    }
    if (r == 0) return 0;
    src = DirStream();
    (void)rm_rf_at(dfd, name);
    return r;
}

int copy_entries(DirStream& src, int dst, Walk& w, unsigned depth) noexcept {
    const int sfd = src.fd();
    for (;;) {
        const dirent* e = src.next();
        if (!e) return errno == 0 ? 0 : neg_errno();  // a read error must not pass as the end
        const char* name = e->d_name;
        if (is_dot_or_dotdot(name)) continue;
        switch (entry_type(sfd, e)) {
        case DT_UNKNOWN:  // gone since it was listed
            break;
        case DT_DIR:
            if (int r = copy_subdir(sfd, dst, name, w, depth)) return r;
            break;
        case DT_LNK: {
            const ssize_t n = ::readlinkat(sfd, name, w.target, sizeof w.target - 1);
            if (n < 0) {
                if (errno == ENOENT) break;
                return neg_errno();
            }
            w.target[n] = '\0';
            if (::symlinkat(w.target, dst, name) != 0 && errno != EEXIST) return neg_errno();
            break;
        }
        default:
            if (::linkat(sfd, name, dst, name, 0) != 0 && errno != EEXIST) return neg_errno();
            break;
        }
    }
}

}  // namespace

// The walk is relative to descriptors and never follows a link, so no path is
// formed and none can be cut; only the depth is bounded (kMaxDepth, the
// descriptor limit).
int hardlink_tree(UniqueFd src, int dst) noexcept {
    DirStream sdir(std::move(src));
    if (!sdir) return -ENOMEM;
    Walk w;
    return copy_entries(sdir, dst, w, 0);
}

}  // namespace kv::txn
