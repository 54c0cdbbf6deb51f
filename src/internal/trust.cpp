/*
 * Decides whether a file or directory may be used for a given user, and opens it if so. Both
 * openers run check_trusted on the stat data of the opened descriptor, so the verdict holds for
 * the object the caller gets even if the name is swapped meanwhile. `out` is replaced only on
 * success.
 */
#include "trust.h"

#include "dir.h"

#include <korvel/log.h>
#include "errors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kv {

void report_untrusted(const char* path, bool system, unsigned uid) noexcept {
    if (!system)
        lg_printf(LG_ERROR,
                  "%s is not UID %u's own (a directory of UID %u or root, writable by nobody else); "
                  "'kstore -s %u' clears it",
                  path, uid, uid, uid);
    else
        lg_printf(LG_ERROR,
                  "%s is not root's own (a directory of root's, writable by nobody else); remove it", path);
}

int check_trusted(const struct stat& st, EntryKind kind, uid_t uid) noexcept {
    if (kind == EntryKind::Dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return kind == EntryKind::Dir ? -ENOTDIR : -EBADFD;
    if (st.st_uid != uid && st.st_uid != 0) return -EPERM;
    // 022 is write for group and others: 0755 & 022 is 0 and passes, 0775 & 022 is 020 and fails.
    if ((st.st_mode & 022) != 0) return -EPERM;
    // A hard link planted under a trusted name would let the owner's
    // actions reach another file.
    if (kind == EntryKind::File && st.st_nlink != 1) return -EPERM;
    return 0;
}

int open_trusted_dir(int parentfd, const char* name, uid_t uid, bool create, UniqueFd& out, mode_t mode) noexcept {
    // An entry that already exists, of whatever type, gets past this step unchanged and is judged
    // below; `mode` does not apply to it.
    if (create && ::mkdirat(parentfd, name, mode) != 0 && errno != EEXIST) return neg_errno();
    // Looked at before it is opened: a private directory of someone else's
    // would fail the open (EACCES) as if it could not be reached.
    struct stat planted;
    if (::fstatat(parentfd, name, &planted, AT_SYMLINK_NOFOLLOW) != 0) return neg_errno();
    // The stat did not follow a link, so check_trusted gives -ENOTDIR for one; it becomes -ELOOP
    // here.
    if (int r = check_trusted(planted, EntryKind::Dir, uid)) return S_ISLNK(planted.st_mode) ? -ELOOP : r;
    UniqueFd fd(::openat(parentfd, name, kDirOpen));
    if (!fd) return neg_errno();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return neg_errno();
    if (int r = check_trusted(st, EntryKind::Dir, uid)) return r;
    out = std::move(fd);
    return 0;
}

int open_trusted_file(int dirfd, const char* name, uid_t uid, UniqueFd& out) noexcept {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; check_trusted
    // then turns it down with -EBADFD.
    UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return neg_errno();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return neg_errno();
    if (int r = check_trusted(st, EntryKind::File, uid)) return r;
    out = std::move(fd);
    return 0;
}

}  // namespace kv
