/*
 * Opens a directory below a root descriptor and refuses any symbolic link on the way. The trimmed
 * path first goes to the kernel whole, through openat2. When that call is unavailable, or
 * directories may have to be made, walk_beneath takes the path one component at a time instead.
 * The result reaches out only on success.
 */
#include "beneath.h"

#include "dir.h"
#include "errors.h"
#include "path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv {

namespace {

// -ENOSYS when the kernel (or a seccomp filter) has no openat2 for us.
int openat2_beneath(int rootfd, const char* rel, UniqueFd& out) noexcept {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, rootfd, rel, &how, sizeof how);
    if (fd >= 0) {
        out.reset(static_cast<int>(fd));
        return 0;
    }
    switch (errno) {
    case ENOSYS:
    case EPERM:  // a seccomp filter that refuses what it does not know
    case E2BIG: return -ENOSYS;
    case EXDEV: return -ELOOP;  // out of the root
    default: return neg_errno();
    }
}

// One component at a time, each opened with O_NOFOLLOW.
int walk_beneath(int rootfd, std::string_view rel, mode_t mode, UniqueFd& out) noexcept {
    UniqueFd cur;
    while (!rel.empty()) {
        const size_t slash = rel.find('/');
        const std::string_view part = rel.substr(0, slash);
        // "a//b" gives "a", then an empty part that is skipped, then "b".
        rel = slash == rel.npos ? std::string_view() : rel.substr(slash + 1);
        if (part.empty()) continue;
        if (part == "." || part == "..") return -EINVAL;
        char name[256];
        if (part.size() >= sizeof name) return -ENAMETOOLONG;
        std::memcpy(name, part.data(), part.size());
        name[part.size()] = '\0';
        const int at = cur ? cur.get() : rootfd;
        // EEXIST is no failure: the openat below decides whether what stands there is a directory.
        if (mode != 0 && ::mkdirat(at, name, mode) != 0 && errno != EEXIST) return neg_errno();
        UniqueFd next(::openat(at, name, kDirOpen));
        if (!next) {
            // O_NOFOLLOW with O_DIRECTORY says ENOTDIR for a link too.
            struct stat st;
            if (errno == ENOTDIR && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return -ELOOP;
            return neg_errno();
        }
        // Closes the level above; rootfd is never held in cur, so it stays open for the caller.
        cur = std::move(next);
    }
    // With no component to open, the caller gets a duplicate it can close without closing rootfd.
    if (!cur) {
        cur.reset(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
        if (!cur) return neg_errno();
    }
    out = std::move(cur);
    return 0;
}

}  // namespace

int open_dir_beneath(int rootfd, std::string_view rel, mode_t mode, UniqueFd& out) noexcept {
    while (rel.starts_with('/')) rel.remove_prefix(1);
    while (rel.ends_with('/')) rel.remove_suffix(1);
    if (!rel.empty()) {
        if (has_dotdot_component(rel)) return -EINVAL;
        char path[kPathMax];
        if (rel.size() >= sizeof path) return -ENAMETOOLONG;
        std::memcpy(path, rel.data(), rel.size());
        path[rel.size()] = '\0';
        const int r = openat2_beneath(rootfd, path, out);
        // Success and most errors end here. -ENOENT with a mode goes on to the walk, because
        // openat2 with these flags creates nothing.
        if (r != -ENOSYS && (r != -ENOENT || mode == 0)) return r;
    }
    return walk_beneath(rootfd, rel, mode, out);
}

}  // namespace kv
