// Resolving a path below a root directory without following any symbolic
// link on the way, so that a link planted (or shipped by the host) inside the
// tree cannot carry the walk out of it.
#pragma once

#include "fd.h"

#include <sys/types.h>

#include <string_view>

namespace kv {

// Opens the directory `rel` (relative, no "." or ".." components) below
// rootfd; an empty rel is rootfd itself. With mode != 0 every missing
// component is made with that mode. 0, -ELOOP when a symbolic link stands on
// the way, -ENOTDIR for anything else that is no directory, or another
// negative errno.
// Uses openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, and opens one
// component at a time with O_NOFOLLOW where the kernel has no openat2 or
// refuses it.
int open_dir_beneath(int rootfd, std::string_view rel, mode_t mode, UniqueFd& out) noexcept;

}  // namespace kv
