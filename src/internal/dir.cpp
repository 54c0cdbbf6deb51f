/*
 * Lists directories from batches of raw kernel records and tells what type an entry has. open_dir
 * and dup_dir hand a fresh descriptor to a DirStream, which owns it together with the buffer that
 * next steps through and refills. The type helpers need the descriptor the entry was read from,
 * and call stat only where d_type does not settle the answer.
 */
#include "dir.h"

#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>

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
    // Without a valid descriptor buf_ stays null, so that one pointer tells whether the stream is
    // usable.
    if (fd_) buf_ = static_cast<char*>(std::malloc(kDirBufferSize));
}

DirStream::DirStream(DirStream&& o) noexcept
    : fd_(std::move(o.fd_)), buf_(std::exchange(o.buf_, nullptr)), pos_(o.pos_), len_(o.len_) {}

DirStream& DirStream::operator=(DirStream&& o) noexcept {
    // Moving onto itself would otherwise free buf_ and then keep the freed pointer.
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
            // Zero is the end of the listing; clearing errno tells it apart from a read error.
            if (n == 0) errno = 0;
            pos_ = len_ = 0;
            return nullptr;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
    }
    // The entry lies inside buf_, so a later call that refills the buffer overwrites it.
    const auto* e = reinterpret_cast<const dirent*>(buf_ + pos_);
    // Records of 24 and 32 bytes make len_ 56: pos_ goes 0, 24, 56, and the next call refills.
    pos_ += e->d_reclen;
    return e;
}

DirStream open_dir(int dirfd, const char* name, Follow follow) noexcept {
    const int flags = follow == Follow::Yes ? kDirOpen & ~O_NOFOLLOW : kDirOpen;
    return DirStream(UniqueFd(::openat(dirfd, name, flags)));
}

DirStream dup_dir(int dirfd) noexcept {
    return DirStream(UniqueFd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0)));
}

unsigned char entry_type(int dirfd, const dirent* e) noexcept {
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st;
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return IFTODT(st.st_mode);
}

bool is_dir_following(int dirfd, const dirent* e) noexcept {
    switch (e->d_type) {
    case DT_DIR: return true;
    case DT_LNK:
    case DT_UNKNOWN: {
        struct stat st;
        // Flags of 0 follow the link; a dangling one fails the stat and counts as no directory.
        return ::fstatat(dirfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    default: return false;
    }
}

bool is_directory(const char* path) noexcept {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kv
