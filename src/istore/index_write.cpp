// Writing index files: the listing of a store's packages, put in place
// complete or not at all, and the "current" link that names it.
#include "istore_private.h"

#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"
#include "internal/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kv::istore {

namespace {

constexpr size_t kVersionMax = 63;

// Bytes of an index file under construction. Grows with realloc so that a
// shortage of memory is a failed append, never an exception.
class Buffer {
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;

public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { std::free(data_); }

    const char* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

    int append(std::string_view s) noexcept {
        if (s.empty()) return 0;
        if (s.size() > cap_ - size_) {
            size_t want = std::max({cap_ * 2, size_ + s.size(), size_t{16384}});
            char* p = static_cast<char*>(std::realloc(data_, want));
            if (!p) return -ENOMEM;
            data_ = p;
            cap_ = want;
        }
        std::memcpy(data_ + size_, s.data(), s.size());
        size_ += s.size();
        return 0;
    }
};

// The index file name for the current minute, local time.
int index_file_name(char (&name)[64]) noexcept {
    time_t now = ::time(nullptr);
    struct tm tm;
    if (!::localtime_r(&now, &tm)) return -EOVERFLOW;
    return ::strftime(name, sizeof name, "index-%m_%d_%Y@%H:%M", &tm) != 0 ? 0 : -ENAMETOOLONG;
}

// Points "current" of the index directory at `target` by renaming a new
// link over it: a reader always finds a "current", and a failure leaves the
// old one.
int replace_current(int dirfd, const char* target, uid_t uid) noexcept {
    char tmp[32];
    if (create_unique(".current_tmp_", tmp, [&](const char* n) { return ::symlinkat(target, dirfd, n); }) < 0)
        return neg_errno();
    TempEntry guard(dirfd, tmp);
    if (int r = give_link_to_user(dirfd, tmp, uid)) return r;
    if (::renameat(dirfd, tmp, dirfd, "current") != 0) return neg_errno();
    guard.release();
    return 0;
}

// A directory that is gone or that nobody may read lists as empty; one that
// cannot be opened or read for want of memory or descriptors, or for an I/O
// error, must fail the rebuild rather than give an index that lacks it.
bool lists_as_empty(int err) noexcept {
    return err == ENOENT || err == EACCES || err == ENOTDIR || err == ELOOP;
}

// The version of a package: its first entry not beginning with "." less as
// many characters as the package name has plus one, or "unknown". 0 or a
// negative errno.
int package_version(int repofd, const char* pkg, char (&buf)[kVersionMax + 1], std::string_view& out) noexcept {
    constexpr std::string_view kUnknown = "unknown";
    out = kUnknown;
    DirStream dir = open_dir(repofd, pkg, Follow::Yes);
    if (!dir) return lists_as_empty(errno) ? 0 : neg_errno();
    while (const dirent* e = dir.next()) {
        if (e->d_name[0] == '.') continue;
        const size_t skip = std::strlen(pkg) + 1;
        const size_t len = std::strlen(e->d_name);
        if (len <= skip) return 0;
        const size_t n = std::min(len - skip, kVersionMax);
        std::memcpy(buf, e->d_name + skip, n);
        buf[n] = '\0';
        out = {buf, n};
        return 0;
    }
    return errno == 0 ? 0 : neg_errno();
}

// Appends one "repo::name::version" line per package directory, in listing
// order. -ENOMEM when memory runs out.
int scan_store(UniqueFd storefd, Buffer& out, size_t& count) noexcept {
    DirStream store(std::move(storefd));
    if (!store) return -ENOMEM;
    const int sfd = store.fd();
    while (const dirent* r = store.next()) {
        if (r->d_name[0] == '.' || !is_dir_following(sfd, r)) continue;
        DirStream repo = open_dir(sfd, r->d_name, Follow::Yes);
        if (!repo) {
            if (lists_as_empty(errno)) continue;
            return neg_errno();
        }
        const int rfd = repo.fd();
        while (const dirent* p = repo.next()) {
            if (p->d_name[0] == '.' || !is_dir_following(rfd, p)) continue;
            char vbuf[kVersionMax + 1];
            std::string_view version;
            if (int e = package_version(rfd, p->d_name, vbuf, version)) return e;
            for (std::string_view part :
                 {std::string_view(r->d_name), std::string_view("::"), std::string_view(p->d_name),
                  std::string_view("::"), version, std::string_view("\n")})
                if (int e = out.append(part)) return e;
            ++count;
        }
        if (errno != 0) return neg_errno();  // a read error must not pass as the end
    }
    return errno == 0 ? 0 : neg_errno();
}

}  // namespace

int rebuild_index(const kv_context_t& ctx) noexcept {
    UniqueFd store(::open(ctx.store, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!store) return neg_errno();
    UniqueFd index(::open(ctx.index, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!index) return neg_errno();
    char name[64];
    if (int r = index_file_name(name)) return r;

    // The whole file is built first: the header needs the count, and the
    // file goes in place complete or not at all.
    Buffer lines;
    size_t count = 0;
    if (int r = scan_store(std::move(store), lines, count)) return r;
    char header[64];
    const int hn =
        std::snprintf(header, sizeof header, "uid = %d\nlisted = %zu\n\n", static_cast<int>(ctx.uid), count);
    if (hn < 0 || static_cast<size_t>(hn) >= sizeof header) return -EOVERFLOW;

    const int ifd = index.get();
    const uid_t owner = ctx.uid;
    // The data is on disk before the name, so that "current" never names an
    // empty file after a power cut. A file of the same minute may be a hard
    // link shared with the live index (in a stage): the rename replaces the
    // name and leaves that inode.
    if (int r = replace_file_at(
            ifd, name, ".index_tmp_",
            {std::string_view(header, static_cast<size_t>(hn)), std::string_view(lines.data(), lines.size())},
            layout::index_file_mode(ctx.scope == SYS), &owner))
        return r;
    if (int r = replace_current(ifd, name, ctx.uid)) return r;
    return ::fsync(ifd) == 0 ? 0 : neg_errno();
}

int write_first_index(int indexfd, unsigned int uid) noexcept {
    char name[64];
    if (int r = index_file_name(name)) return r;
    UniqueFd file(::openat(indexfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return neg_errno();
    char text[48];
    const int n = std::snprintf(text, sizeof text, "uid = %d\nlisted = 0\n\n", static_cast<int>(uid));
    if (n < 0) return -EOVERFLOW;
    if (int r = write_all(file.get(), text, static_cast<size_t>(n))) return r;
    if (int r = give_to_user(file.get(), uid)) return r;
    if (::fsync(file.get()) != 0) return neg_errno();
    if (::close(file.release()) != 0) return neg_errno();
    if (int r = replace_current(indexfd, name, uid)) return r;
    return ::fsync(indexfd) == 0 ? 0 : neg_errno();
}

}  // namespace kv::istore
