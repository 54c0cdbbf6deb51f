#include "fsutil.h"

#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace kv {

namespace {

// Holds a few hundred entries; small enough that the buffers of a deep walk
// stay below the allocator's trim threshold instead of being returned to the
// system and fetched again at every level.
constexpr size_t kDirBufferSize = 16 * 1024;

// The kernel's records are what glibc hands out as struct dirent.
static_assert(offsetof(dirent, d_ino) == 0 && offsetof(dirent, d_off) == 8 &&
              offsetof(dirent, d_reclen) == 16 && offsetof(dirent, d_type) == 18 &&
              offsetof(dirent, d_name) == 19);

}  // namespace

DirStream::DirStream(UniqueFd fd) noexcept : fd_(std::move(fd)) {
    if (fd_) buf_ = static_cast<char*>(std::malloc(kDirBufferSize));
}

DirStream& DirStream::operator=(DirStream&& o) noexcept {
    if (this != &o) {
        std::free(buf_);
        fd_ = std::move(o.fd_);
        buf_ = std::exchange(o.buf_, nullptr);
        pos_ = o.pos_;
        len_ = o.len_;
    }
    return *this;
}

DirStream::~DirStream() {
    std::free(buf_);
}

const dirent* DirStream::next() noexcept {
    if (!buf_) {
        errno = EBADF;
        return nullptr;
    }
    if (pos_ >= len_) {
        long n;
        do n = ::syscall(SYS_getdents64, fd_.get(), buf_, kDirBufferSize);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            if (n == 0) errno = 0;
            pos_ = len_ = 0;
            return nullptr;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
    }
    const auto* e = reinterpret_cast<const dirent*>(buf_ + pos_);
    pos_ += e->d_reclen;
    return e;
}

DirStream open_dir_at(int dirfd, const char* name) {
    return DirStream(UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

DirStream open_dir_following(int dirfd, const char* name) {
    return DirStream(UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

DirStream dup_dir(int dirfd) {
    return DirStream(UniqueFd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0)));
}

unsigned char entry_type(int dirfd, const dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st;
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return IFTODT(st.st_mode);
}

bool format_path(char (&buf)[kPathMax], const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, kPathMax, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= kPathMax) {
        buf[0] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

namespace {

// Bottom-up: one mkdir in the common case where only the last component (or
// nothing) is missing, and the same outcome as creating every prefix in turn.
int mkdir_parents_in(char* p, size_t len, mode_t mode) {
    if (::mkdir(p, mode) == 0 || errno == EEXIST) return 0;
    if (errno != ENOENT) return -1;
    size_t cut = len;  // start of the last component
    while (cut > 0 && p[cut - 1] != '/') --cut;
    if (cut == 0) return -1;  // no parent to create
    size_t parent = cut - 1;  // length of the parent, separators dropped
    while (parent > 0 && p[parent - 1] == '/') --parent;
    if (parent == 0) return -1;  // the parent is "/"
    char saved = p[parent];
    p[parent] = '\0';
    int r = mkdir_parents_in(p, parent, mode);
    p[parent] = saved;
    if (r != 0) return -1;
    if (::mkdir(p, mode) == 0 || errno == EEXIST) return 0;
    return -1;
}

}  // namespace

int mkdir_parents(const char* path, mode_t mode) {
    char buf[kPathMax];
    if (!format_path(buf, "%s", path)) return -1;
    size_t len = std::strlen(buf);
    if (len == 0) {
        errno = ENOENT;
        return -1;
    }
    return mkdir_parents_in(buf, len, mode);
}

namespace {

void remove_entries(DirStream& d) {
    const int fd = d.fd();
    while (const dirent* e = d.next()) {
        if (is_dot_or_dotdot(e->d_name)) continue;
        unsigned char t = entry_type(fd, e);
        if (t == DT_UNKNOWN) continue;
        if (t == DT_DIR)
            rmdir_recursive_at(fd, e->d_name);
        else
            ::unlinkat(fd, e->d_name, 0);
    }
}

}  // namespace

void remove_children(int dirfd) {
    DirStream d = dup_dir(dirfd);
    if (d) remove_entries(d);
}

int rmdir_recursive_at(int dirfd, const char* name) {
    {
        DirStream d = open_dir_at(dirfd, name);
        if (!d) return -1;
        remove_entries(d);
    }
    return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : -1;
}

int rmdir_recursive(const char* path) {
    return rmdir_recursive_at(AT_FDCWD, path);
}

}  // namespace kv
