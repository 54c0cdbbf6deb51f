#include "setup.h"

#include "internal/dir.h"
#include "internal/fd.h"
#include "internal/fs.h"
#include "internal/layout.h"
#include "internal/trust.h"

#include <korvel/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvtool {

namespace layout = kv::layout;

namespace {

// Creates `name` of dirfd as a new lock file owned by uid: O_EXCL, so that
// nothing someone else made under that name is ever opened.
int create_lock(int dirfd, const char* name, const char* path, uid_t uid, gid_t gid) {
    kv::UniqueFd fd(openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           layout::kLockMode));
    if (!fd) {
        lg_printf(LG_ERROR, "cannot create the lock file %s: %s", path, std::strerror(errno));
        return -1;
    }
    if ((uid != 0 && fchown(fd.get(), uid, gid) != 0) || fchmod(fd.get(), layout::kLockMode) != 0) {
        lg_printf(LG_ERROR, "cannot give the lock file %s to UID %u: %s", path, uid, std::strerror(errno));
        return -1;
    }
    return 0;
}

// Removes the entry `name` of dirfd when it is there and the libraries would
// not use it for uid. 1 when removed, 0 when absent or trusted, -1 (printed)
// on failure.
int clear_entry(int dirfd, const char* name, const char* path, kv::EntryKind kind, uid_t uid) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return 0;
        lg_printf(LG_ERROR, "cannot examine %s: %s", path, std::strerror(errno));
        return -1;
    }
    if (kv::check_trusted(st, kind, uid) == 0) return 0;
    const int r =
        S_ISDIR(st.st_mode) ? kv::rm_rf_at(dirfd, name) : (unlinkat(dirfd, name, 0) == 0 ? 0 : -errno);
    if (r != 0) {
        lg_printf(LG_ERROR, "cannot remove %s, which is not UID %u's own: %s", path, uid, std::strerror(-r));
        return -1;
    }
    lg_printf(LG_WARN, "Removed %s: it was not UID %u's own", path, uid);
    return 1;
}

// The lock file of the user or, for uid 0, the system lock.
int ensure_lock(int lockdir, uid_t uid, gid_t gid) {
    char path[kv::kPathMax];
    if (uid == 0)
        layout::sys_lock(path);
    else
        layout::user_lock(path, uid);
    const char* name = std::strrchr(path, '/') + 1;
    // The user's own lock file, or one root made, is kept as it is.
    const int cleared = clear_entry(lockdir, name, path, kv::EntryKind::File, uid);
    if (cleared < 0) return -1;
    if (cleared == 0) {
        kv::UniqueFd fd(openat(lockdir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (fd && fstat(fd.get(), &st) == 0 && kv::check_trusted(st, kv::EntryKind::File, uid) == 0) {
            if (st.st_uid == uid || fchown(fd.get(), uid, gid) == 0) return 0;
            lg_printf(LG_ERROR, "cannot give the lock file %s to UID %u: %s", path, uid,
                      std::strerror(errno));
            return -1;
        }
        if (fd || errno != ENOENT) {
            lg_printf(LG_ERROR, "%s changed while it was examined; try again", path);
            return -1;
        }
    }
    return create_lock(lockdir, name, path, uid, gid);
}

kv::UniqueFd open_lock_dir() {
    kv::UniqueFd fd(open(layout::kLockDir, kv::kDirOpen));
    if (!fd) lg_printf(LG_ERROR, "cannot open %s: %s", layout::kLockDir, std::strerror(errno));
    return fd;
}

}  // namespace

int ensure_layout() {
    for (const layout::SharedDir& d : layout::kSharedDirs) {
        const bool lock_dir = std::strcmp(d.path, layout::kLockDir) == 0;
        // The lock directory is made closed first: the system lock in it is
        // made before any user can take its name.
        const mode_t first = lock_dir ? 0755 : d.mode;
        const bool made = mkdir(d.path, first) == 0;
        if (!made && errno != EEXIST) {
            lg_printf(LG_ERROR, "cannot create %s: %s", d.path, std::strerror(errno));
            return -1;
        }
        kv::UniqueFd fd(open(d.path, kv::kDirOpen));
        struct stat st;
        // Only a directory of root's is trusted: anything else here was put
        // by someone else and would steer the stores.
        if (!fd || fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
            lg_printf(LG_ERROR, "%s is not a directory owned by root; remove it and try again", d.path);
            return -1;
        }
        if (lock_dir && ensure_lock(fd.get(), 0, 0) != 0) return -1;
        // fchmod, not the mkdir mode: the umask must not take the sticky
        // directories' write bits.
        if ((st.st_mode & 07777) != d.mode && fchmod(fd.get(), d.mode) != 0) {
            lg_printf(LG_ERROR, "cannot set the mode of %s: %s", d.path, std::strerror(errno));
            return -1;
        }
    }
    return 0;
}

int ensure_user_lock(unsigned uid, gid_t gid) {
    kv::UniqueFd lockdir = open_lock_dir();
    return lockdir ? ensure_lock(lockdir.get(), uid, gid) : -1;
}

int ensure_user_dirs(unsigned uid, gid_t gid) {
    for (const char* parent : {layout::kUsrStage, layout::kUsrOld}) {
        char path[kv::kPathMax];
        (void)kv::format_path(path, "%s/%u", parent, uid);
        if (mkdir(path, 0700) != 0 && errno != EEXIST) {
            lg_printf(LG_ERROR, "cannot create %s: %s", path, std::strerror(errno));
            return -1;
        }
        kv::UniqueFd fd(open(path, kv::kDirOpen));
        struct stat st;
        if (!fd || fstat(fd.get(), &st) != 0 || kv::check_trusted(st, kv::EntryKind::Dir, uid) != 0 ||
            fchown(fd.get(), uid, gid) != 0) {
            lg_printf(LG_ERROR, "cannot make %s the directory of UID %u", path, uid);
            return -1;
        }
    }
    return 0;
}

int clear_untrusted(unsigned uid) {
    static constexpr const char* kDirs[] = {layout::kUsrIndex, layout::kUsrStore, layout::kUsrLinks,
                                            layout::kUsrStage, layout::kUsrOld};
    char name[16];
    (void)kv::format_path(name, "%u", uid);
    int removed = 0;
    for (const char* parent : kDirs) {
        kv::UniqueFd dirfd(open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dirfd) continue;  // no layout there yet: nothing planted
        char path[kv::kPathMax];
        (void)kv::format_path(path, "%s/%s", parent, name);
        const int r = clear_entry(dirfd.get(), name, path, kv::EntryKind::Dir, uid);
        if (r < 0) return -1;
        removed += r;
    }
    kv::UniqueFd lockdir(open(layout::kLockDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lockdir) {
        char path[kv::kPathMax];
        layout::user_lock(path, uid);
        const int r = clear_entry(lockdir.get(), std::strrchr(path, '/') + 1, path, kv::EntryKind::File, uid);
        if (r < 0) return -1;
        removed += r;
    }
    return removed;
}

}  // namespace kvtool
