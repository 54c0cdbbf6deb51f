// Directory streams and the pieces of every fd-relative walk.
#pragma once

#include "fd.h"

#include <dirent.h>
#include <fcntl.h>

#include <cstddef>

namespace kv {

// Opens that never follow a link at the last component and never leak into
// a program a front end starts.
inline constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A directory listing read straight from the kernel (getdents64) into a
// buffer of its own. Walks open a stream per directory, and opendir or
// fdopendir would add a descriptor check (fcntl, fstat) and a 32 KiB
// allocation to each; on big trees that is a fifth of the system calls.
class DirStream {
    UniqueFd fd_;
    char* buf_ = nullptr;
    size_t pos_ = 0;
    size_t len_ = 0;

public:
    DirStream() noexcept = default;
    // Takes ownership of `fd` (closed on failure too); false when `fd` is
    // not valid or no buffer can be had.
    explicit DirStream(UniqueFd fd) noexcept;
    DirStream(DirStream&& o) noexcept;
    DirStream& operator=(DirStream&& o) noexcept;
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream();
    explicit operator bool() const noexcept { return buf_ != nullptr; }
    int fd() const noexcept { return fd_.get(); }
    // The next entry, "." and ".." included, laid out as readdir gives it;
    // nullptr at the end (errno 0) or on a read error (errno set).
    const dirent* next() noexcept;
};

enum class Follow : bool { No = false, Yes = true };

// A stream on the directory `name` below `dirfd` (AT_FDCWD for a path);
// with Follow::No a symbolic link at `name` is not followed.
DirStream open_dir(int dirfd, const char* name, Follow follow = Follow::No) noexcept;

// A stream on a duplicate of `dirfd`, which shares its position: for a
// descriptor nothing was read through.
DirStream dup_dir(int dirfd) noexcept;

inline bool is_dot_or_dotdot(const char* n) noexcept {
    return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// The entry's type, from d_type when the file system gives it and from
// fstatat (not following links) otherwise; DT_UNKNOWN when it is gone.
unsigned char entry_type(int dirfd, const dirent* e) noexcept;

// Whether the entry is a directory, symbolic links followed; only a link or
// an unknown type costs a stat. Repositories and packages are found so.
bool is_dir_following(int dirfd, const dirent* e) noexcept;

// Whether `path` is a directory, symbolic links followed.
bool is_directory(const char* path) noexcept;

// Calls f(name) for every entry of dirfd that is a directory (links
// followed) and whose name does not begin with "."; stops at, and returns,
// the first nonzero result. An unreadable dirfd lists nothing.
template <class F>
int for_each_subdir(int dirfd, F f) {
    DirStream dir = dup_dir(dirfd);
    if (!dir) return 0;
    while (const dirent* e = dir.next()) {
        if (e->d_name[0] == '.' || !is_dir_following(dir.fd(), e)) continue;
        if (int r = f(static_cast<const char*>(e->d_name))) return r;
    }
    return 0;
}

}  // namespace kv
