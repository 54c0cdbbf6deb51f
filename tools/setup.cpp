#include "setup.h"

#include "internal/dir.h"
#include "internal/fd.h"
#include "internal/fs.h"
#include "internal/layout.h"
#include "internal/trust.h"

#include <korvel/log.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvtool {

namespace layout = kv::layout;

namespace {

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

// What a new entry made for uid must be to be kept: of the kind, and the
// user's own (a root-owned one could be root's data under a planted name).
bool users_own(int dirfd, const char* name, kv::EntryKind kind, uid_t uid) {
    struct stat st;
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == uid &&
           kv::check_trusted(st, kind, uid) == 0;
}

// Puts the entry made under the temporary name `tmp` of dirfd in place as
// `name`. The name is never free for another user to take meanwhile: when
// something stands there that is not the user's own, the two are exchanged
// and what stood there is removed under the temporary name. 0 or -1
// (printed).
int put_in_place(int dirfd, const char* tmp, const char* name, const char* path, kv::EntryKind kind,
                 uid_t uid) {
    if (renameat2(dirfd, tmp, dirfd, name, RENAME_NOREPLACE) == 0) return 0;
    const bool kept = errno == EEXIST && users_own(dirfd, name, kind, uid);
    if (!kept && (errno != EEXIST || renameat2(dirfd, tmp, dirfd, name, RENAME_EXCHANGE) != 0)) {
        lg_printf(LG_ERROR, "cannot put %s in place: %s", path, std::strerror(errno));
        (void)kv::rm_rf_if_present_at(dirfd, tmp);
        (void)unlinkat(dirfd, tmp, 0);
        return -1;
    }
    if (!kept) lg_printf(LG_WARN, "Removed %s: it was not UID %u's own", path, uid);
    // The user's own one already there, or what was planted, now under tmp.
    struct stat st;
    if (fstatat(dirfd, tmp, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISDIR(st.st_mode) ? kv::rm_rf_at(dirfd, tmp) : (unlinkat(dirfd, tmp, 0) == 0 ? 0 : -errno)) != 0) {
        lg_printf(LG_ERROR, "cannot remove what stood at %s: %s", path, std::strerror(errno));
        return -1;
    }
    return 0;
}

// The lock file of the user or, for uid 0, the system lock: the user's own
// is kept; anything else is replaced by a new file, made with O_EXCL under a
// temporary name and given to the user before it takes the name.
int ensure_lock(int lockdir, uid_t uid, gid_t gid) {
    char path[kv::kPathMax];
    if (uid == 0)
        layout::sys_lock(path);
    else
        layout::user_lock(path, uid);
    const char* name = std::strrchr(path, '/') + 1;
    if (clear_entry(lockdir, name, path, kv::EntryKind::File, uid) < 0) return -1;
    if (users_own(lockdir, name, kv::EntryKind::File, uid)) return 0;
    char tmp[32];
    kv::UniqueFd fd(kv::create_unique(".kstore_lock_", tmp, [&](const char* n) {
        return openat(lockdir, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      layout::kLockMode);
    }));
    if (!fd) {
        lg_printf(LG_ERROR, "cannot create the lock file %s: %s", path, std::strerror(errno));
        return -1;
    }
    if ((uid != 0 && fchown(fd.get(), uid, gid) != 0) || fchmod(fd.get(), layout::kLockMode) != 0) {
        lg_printf(LG_ERROR, "cannot give the lock file %s to UID %u: %s", path, uid, std::strerror(errno));
        (void)unlinkat(lockdir, tmp, 0);
        return -1;
    }
    return put_in_place(lockdir, tmp, name, path, kv::EntryKind::File, uid);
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
        char path[kv::kPathMax], name[16];
        (void)kv::format_path(name, "%u", uid);
        (void)kv::format_path(path, "%s/%s", parent, name);
        kv::UniqueFd dirfd(open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dirfd) {
            lg_printf(LG_ERROR, "cannot open %s: %s", parent, std::strerror(errno));
            return -1;
        }
        if (clear_entry(dirfd.get(), name, path, kv::EntryKind::Dir, uid) < 0) return -1;
        if (users_own(dirfd.get(), name, kv::EntryKind::Dir, uid)) continue;
        // One root made (a transaction run as root for the user) may hold
        // what a recovery needs: it is given to the user, not replaced.
        {
            kv::UniqueFd root_made(openat(dirfd.get(), name, kv::kDirOpen));
            struct stat st;
            if (root_made && fstat(root_made.get(), &st) == 0 && st.st_uid == 0 &&
                kv::check_trusted(st, kv::EntryKind::Dir, uid) == 0) {
                if (fchown(root_made.get(), uid, gid) == 0) continue;
                lg_printf(LG_ERROR, "cannot give %s to UID %u: %s", path, uid, std::strerror(errno));
                return -1;
            }
        }
        char tmp[32];
        if (kv::create_unique(".kstore_dir_", tmp,
                              [&](const char* n) { return mkdirat(dirfd.get(), n, 0700); }) < 0) {
            lg_printf(LG_ERROR, "cannot create %s: %s", path, std::strerror(errno));
            return -1;
        }
        kv::UniqueFd made(openat(dirfd.get(), tmp, kv::kDirOpen));
        if (!made || fchown(made.get(), uid, gid) != 0 || fchmod(made.get(), 0700) != 0) {
            lg_printf(LG_ERROR, "cannot make %s the directory of UID %u", path, uid);
            (void)kv::rm_rf_if_present_at(dirfd.get(), tmp);
            return -1;
        }
        if (put_in_place(dirfd.get(), tmp, name, path, kv::EntryKind::Dir, uid) != 0) return -1;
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
