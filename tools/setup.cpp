#include "setup.h"

#include "internal/fd.h"
#include "internal/layout.h"

#include <korvel/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvtool {

namespace layout = kv::layout;

int ensure_layout() {
    for (const layout::SharedDir& d : layout::kSharedDirs) {
        if (mkdir(d.path, d.mode) != 0 && errno != EEXIST) {
            lg_printf(LG_ERROR, "cannot create %s: %s", d.path, std::strerror(errno));
            return -1;
        }
        struct stat st;
        if (lstat(d.path, &st) != 0) {
            lg_printf(LG_ERROR, "cannot examine %s: %s", d.path, std::strerror(errno));
            return -1;
        }
        // Only a directory of root's is trusted: anything else here was put
        // by someone else and would steer the stores.
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
            lg_printf(LG_ERROR, "%s is not a directory owned by root; remove it and try again", d.path);
            return -1;
        }
        // chmod, not the mkdir mode: the umask must not take the sticky
        // directories' write bits.
        if ((st.st_mode & 07777) != d.mode && chmod(d.path, d.mode) != 0) {
            lg_printf(LG_ERROR, "cannot set the mode of %s: %s", d.path, std::strerror(errno));
            return -1;
        }
    }
    return 0;
}

int ensure_user_lock(unsigned uid, gid_t gid) {
    char path[kv::kPathMax];
    layout::user_lock(path, uid);
    struct stat st;
    if (lstat(path, &st) == 0 && !(S_ISREG(st.st_mode) && st.st_uid == uid && st.st_nlink == 1)) {
        if (unlink(path) != 0) {
            lg_printf(LG_ERROR, "cannot replace the foreign lock file %s: %s", path, std::strerror(errno));
            return -1;
        }
    }
    kv::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, layout::kLockMode));
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        lg_printf(LG_ERROR, "cannot create the lock file %s: %s", path, std::strerror(errno));
        return -1;
    }
    // Made by us just now (root's), or the user's own; another owner means
    // someone planted it between the check and the open.
    if (st.st_uid != uid && (st.st_uid != 0 || fchown(fd.get(), uid, gid) != 0)) {
        lg_printf(LG_ERROR, "cannot give the lock file %s to UID %u", path, uid);
        return -1;
    }
    if (fchmod(fd.get(), layout::kLockMode) != 0) {
        lg_printf(LG_ERROR, "cannot set the mode of %s: %s", path, std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace kvtool
