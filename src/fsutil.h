// File-system helpers shared by the transaction and the index/store modules.
// Compiled into each library that needs them; nothing here is exported.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <utility>

namespace kv {

// Every path the libraries form lives in a buffer of this size.
inline constexpr size_t kPathMax = 4096;

class UniqueFd {
    int fd_ = -1;

public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() noexcept { return std::exchange(fd_, -1); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
};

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
    DirStream(DirStream&& o) noexcept
        : fd_(std::move(o.fd_)), buf_(std::exchange(o.buf_, nullptr)), pos_(o.pos_), len_(o.len_) {}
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

// Opens a stream on the directory `name` below `dirfd` without following a
// symbolic link at `name`.
DirStream open_dir_at(int dirfd, const char* name);

// The same, following a link at `name`.
DirStream open_dir_following(int dirfd, const char* name);

// A stream on a duplicate of `dirfd`, which shares its position: for a
// descriptor nothing was read through.
DirStream dup_dir(int dirfd);

inline bool is_dot_or_dotdot(const char* n) {
    return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// The entry's type, from d_type when the file system gives it and from
// fstatat (not following links) otherwise; DT_UNKNOWN when it is gone.
unsigned char entry_type(int dirfd, const dirent* e);

// Formats into a kPathMax buffer. Returns false, leaving no usable path, when
// the result would not fit: a cut path names some other file.
[[gnu::format(printf, 2, 3)]] bool format_path(char (&buf)[kPathMax], const char* fmt, ...);

// Creates `path` and every missing parent with `mode`. An existing entry of
// any type counts as present. A path that does not fit kPathMax fails with
// ENAMETOOLONG.
int mkdir_parents(const char* path, mode_t mode = 0700);

// Removes every entry below the open directory `dirfd` without following
// symbolic links. Failures of single entries are ignored.
void remove_children(int dirfd);

// Removes the directory `path` and everything in it. A symbolic link at
// `path` is not followed (and not removed). Returns 0 when `path` itself is
// gone, -1 otherwise.
int rmdir_recursive(const char* path);

// The same for the entry `name` of the open directory `dirfd`.
int rmdir_recursive_at(int dirfd, const char* name);

}  // namespace kv
