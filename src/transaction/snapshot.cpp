// The hard-link snapshot of a live tree into a stage.
#include "snapshot.h"

#include "internal/beneath.h"
#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"
#include "internal/path.h"
#include "internal/pool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kv::txn {

namespace {

// A stage tree is refused below this many levels. Every path that fits a
// 4096-byte buffer ("/x" per level at the least) is copied; a deeper tree,
// which only a hostile or broken store has, must not exhaust the stack when
// the descriptor limit is high enough to let the walk go on.
constexpr unsigned kMaxDepth = kPathMax / 2;

// Directories two levels below the copied root are the tasks of the pool:
// in a store those are the packages (repository/package), where the cost
// is, and there are as many as packages. The index is flat and stays on the
// calling thread.
constexpr unsigned kSplitDepth = 2;

struct Split;

// Scratch space of the walk, shared by all levels so that a recursion frame
// holds only its two descriptors. One per thread.
struct Walk {
    char target[kPathMax];
    struct stat st;
    Split* split = nullptr;  // the coordinating walk of a pooled snapshot
    const TaskPool* pool = nullptr;
    size_t index = 0;  // of the task, for stop_before
};

// A directory above the split whose owner bits were added; it gets its own
// bits back once every task below it is done.
struct Pending {
    std::string rel;
    mode_t missing;
};

int run_task(void* arg, std::string_view rel, size_t index) noexcept;

// The state of a pooled snapshot, kept by the coordinating thread.
struct Split {
    int sroot, droot;
    TaskPool pool;
    char rel[kPathMax] = "";  // the directory being walked, below the roots
    size_t len = 0;
    char failed_top[256] = "";     // where the coordinator failed, at the top level
    std::vector<Pending> pending;  // children before their parents

    Split(unsigned threads, int s, int d) noexcept : sroot(s), droot(d), pool(threads, run_task, this) {}

    // rel with `name` appended; false when it would not fit.
    bool push(const char* name, size_t& mark) noexcept {
        mark = len;
        const size_t n = std::strlen(name);
        if (len + 1 + n >= sizeof rel) return false;
        if (len > 0) rel[len++] = '/';
        std::memcpy(rel + len, name, n + 1);
        len += n;
        return true;
    }
    void pop(size_t mark) noexcept {
        len = mark;
        rel[len] = '\0';
    }
};

bool stopped(const Walk& w) noexcept {
    return w.pool && w.pool->stop_before(w.index);
}

int copy_entries(DirStream& src, int dst, Walk& w, unsigned depth) noexcept;

// Opens the directory `name` of `sfd` and makes it in `dfd` with the owner's
// bits added (a directory its owner may not write, 0555, is filled first and
// given its bits after, as tar -x does). !src and 0 when it is gone.
int open_and_make(int sfd, int dfd, const char* name, Walk& w, DirStream& src, mode_t& missing) noexcept {
    src = open_dir(sfd, name);
    if (!src) return errno == ENOENT ? 0 : neg_errno();
    if (::fstat(src.fd(), &w.st) != 0) return neg_errno();
    const mode_t perm = w.st.st_mode & 0777;
    missing = 0700 & ~perm;
    if (::mkdirat(dfd, name, perm | 0700) != 0 && errno != EEXIST) return neg_errno();
    return 0;
}

// Made with the owner's bits added, less the umask; taking back what was
// added leaves the source's bits less the umask.
int give_bits(int fd, mode_t missing) noexcept {
    struct stat st;
    return ::fstat(fd, &st) == 0 && ::fchmod(fd, (st.st_mode & 0777) & ~missing) == 0 ? 0 : neg_errno();
}

// Re-creates the directory `name` of `sfd` in `dfd` and copies what is in it.
// On failure it removes what it made, so that a failed snapshot leaves
// nothing to clear. Every level holds two descriptors (source stream and
// destination), the same as the removal needs, so a walk that stops at the
// descriptor limit can still undo itself; it then fails with EMFILE.
int copy_subdir(int sfd, int dfd, const char* name, Walk& w, unsigned depth) noexcept {
    if (depth >= kMaxDepth) return -ELOOP;
    DirStream src;
    mode_t missing = 0;
    if (int r = open_and_make(sfd, dfd, name, w, src, missing); r != 0 || !src) return r;
    int r;
    {
        UniqueFd dst(::openat(dfd, name, kDirOpen));
        r = dst ? copy_entries(src, dst.get(), w, depth + 1) : neg_errno();
        if (r == 0 && missing) r = give_bits(dst.get(), missing);
    }
    if (r == 0) return 0;
    src = DirStream();
    (void)rm_rf_at(dfd, name);
    return r;
}

// copy_subdir for a directory above the split, on the coordinating thread.
// Once tasks are queued, those below it may still be filling it: its
// bits and, on failure, its removal wait until they are joined.
int copy_upper(int sfd, int dfd, const char* name, Walk& w, unsigned depth) noexcept {
    Split& s = *w.split;
    size_t mark;
    if (!s.push(name, mark)) return -ENAMETOOLONG;
    DirStream src;
    mode_t missing = 0;
    int r = open_and_make(sfd, dfd, name, w, src, missing);
    if (r == 0 && src) {
        UniqueFd dst(::openat(dfd, name, kDirOpen));
        r = dst ? copy_entries(src, dst.get(), w, depth + 1) : neg_errno();
        if (r == 0 && missing) {
            if (!s.pool.deferred()) {
                r = give_bits(dst.get(), missing);
            } else {
                try {
                    s.pending.push_back({std::string(s.rel, s.len), missing});
                } catch (...) {
                    r = -ENOMEM;
                }
            }
        }
    }
    s.pop(mark);
    if (r == 0) return 0;
    if (!s.pool.deferred()) {
        src = DirStream();
        (void)rm_rf_at(dfd, name);
    } else if (depth == 0 && r != kStopped) {
        std::memcpy(s.failed_top, name, std::strlen(name) + 1);
    }
    return r;
}

// A directory at the split: the coordinator makes it now, so that its
// parent lists it where the single-threaded walk would put it, and a task
// fills it. Below the threshold it is copied here and now.
int copy_at_split(int sfd, int dfd, const char* name, Walk& w, unsigned depth) noexcept {
    Split& s = *w.split;
    if (!s.pool.offer()) return copy_subdir(sfd, dfd, name, w, depth);
    if (::fstatat(sfd, name, &w.st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : neg_errno();
    if (!S_ISDIR(w.st.st_mode)) return -ENOTDIR;
    if (::mkdirat(dfd, name, (w.st.st_mode & 0777) | 0700) != 0 && errno != EEXIST) return neg_errno();
    size_t mark;
    if (!s.push(name, mark)) return -ENAMETOOLONG;
    const int r = s.pool.add(std::string_view(s.rel, s.len));
    s.pop(mark);
    return r == 0 ? 0 : copy_subdir(sfd, dfd, name, w, depth);
}

// A task: the directory rel (at the split) is reached again from the roots.
int run_task(void* arg, std::string_view rel, size_t index) noexcept {
    const Split& s = *static_cast<const Split*>(arg);
    UniqueFd sparent, dparent;
    char name[256];
    if (int r = open_task_parent(s.sroot, rel, sparent, name)) return r;
    if (int r = open_task_parent(s.droot, rel, dparent, name)) return r;
    Walk w;
    w.pool = &s.pool;
    w.index = index;
    return copy_subdir(sparent.get(), dparent.get(), name, w, kSplitDepth - 1);
}

int copy_entries(DirStream& src, int dst, Walk& w, unsigned depth) noexcept {
    const int sfd = src.fd();
    for (;;) {
        if (stopped(w)) return kStopped;
        const dirent* e = src.next();
        if (!e) return errno == 0 ? 0 : neg_errno();  // a read error must not pass as the end
        const char* name = e->d_name;
        if (is_dot_or_dotdot(name)) continue;
        switch (entry_type(sfd, e)) {
        case DT_UNKNOWN:  // gone since it was listed
            break;
        case DT_DIR: {
            const int r = !w.split || depth + 1 > kSplitDepth ? copy_subdir(sfd, dst, name, w, depth)
                          : depth + 1 < kSplitDepth           ? copy_upper(sfd, dst, name, w, depth)
                                                              : copy_at_split(sfd, dst, name, w, depth);
            if (r) return r;
            break;
        }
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

// The pooled snapshot: the coordinating walk, then the tasks joined, then
// the bits of the directories above the split, deepest first.
int pooled_copy(DirStream& sdir, int dst, Walk& w, unsigned threads) noexcept {
    Split s(threads, sdir.fd(), dst);
    w.split = &s;
    w.pool = &s.pool;
    w.index = TaskPool::kCoordinator;
    const int walked = copy_entries(sdir, dst, w, 0);
    if (walked != 0 && walked != kStopped) s.pool.fail(walked);
    int r = s.pool.finish();
    if (!s.pool.deferred()) return r;
    if (r != 0) {
        // What the single-threaded walk unwinds on failure: the top-level
        // directory that failed.
        const std::string_view task = s.pool.failed_task();
        if (!task.empty()) {
            const std::string_view top = task.substr(0, task.find('/'));
            std::memcpy(s.failed_top, top.data(), top.size());
            s.failed_top[top.size()] = '\0';
        }
        if (s.failed_top[0] != '\0') (void)rm_rf_at(dst, s.failed_top);
        return r;
    }
    for (const Pending& p : s.pending) {
        UniqueFd d;
        if ((r = open_dir_beneath(dst, p.rel, 0, d)) != 0 || (r = give_bits(d.get(), p.missing)) != 0)
            return r;
    }
    return 0;
}

}  // namespace

// The walk is relative to descriptors and never follows a link, so no path is
// formed and none can be cut; only the depth is bounded (kMaxDepth, the
// descriptor limit). A pooled task reaches its directory again from the roots
// through open_dir_beneath, which follows no link either.
int hardlink_tree(UniqueFd src, int dst) noexcept {
    DirStream sdir(std::move(src));
    if (!sdir) return -ENOMEM;
    Walk w;
    const unsigned threads = walk_threads();
    if (threads <= 1) return copy_entries(sdir, dst, w, 0);
    return pooled_copy(sdir, dst, w, threads);
}

}  // namespace kv::txn
