// What may be used of an entry under the shared directories of /korvel,
// where any user can make entries: only what has the expected type, belongs
// to the user it is for (or to root) and is writable by nobody else, opened
// without following a link.
#pragma once

#include "fd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

namespace kv {

enum class EntryKind { Dir, File };

// 0 when st may be used for uid; -ENOTDIR (directories) or -EBADFD (files) for the
// wrong type, -EPERM for a foreign owner, a mode writable by group or others,
// or (files) a second hard link.
int check_trusted(const struct stat& st, EntryKind kind, uid_t uid) noexcept;

// Opens the directory `name` of parentfd without following a link and checks
// it. With `create`, a missing one is made with `mode`. 0, -ENOENT when it is
// missing and not created, or the check's error (-ELOOP for a symbolic
// link).
int open_trusted_dir(int parentfd, const char* name, uid_t uid, bool create, UniqueFd& out,
                     mode_t mode = 0700) noexcept;

// Whether an error of the functions above says the entry may not be used
// (rather than that it could not be reached).
inline bool is_untrusted(int r) noexcept {
    return r == -EPERM || r == -ELOOP || r == -ENOTDIR || r == -EBADFD;
}

// The line at level 2 that names an entry under the user's (or, with
// `system`, the system's) names that may not be used, and how to clear it.
void report_untrusted(const char* path, bool system, unsigned uid) noexcept;

// Opens the regular file `name` of dirfd for reading without following a
// link, and checks it.
int open_trusted_file(int dirfd, const char* name, uid_t uid, UniqueFd& out) noexcept;

}  // namespace kv
