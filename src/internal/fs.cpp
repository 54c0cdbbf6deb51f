#include "fs.h"

#include "dir.h"
#include "errors.h"
#include "path.h"
#include "pool.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv {

namespace {

// Bottom-up: one mkdir in the common case where only the last component (or
// nothing) is missing, and the same outcome as creating every prefix in turn.
int mkdir_p_in(int dirfd, char* p, size_t len, mode_t mode) noexcept {
    if (::mkdirat(dirfd, p, mode) == 0 || errno == EEXIST) return 0;
    if (errno != ENOENT) return neg_errno();
    size_t cut = len;  // start of the last component
    while (cut > 0 && p[cut - 1] != '/') --cut;
    size_t parent = cut;  // length of the parent, separators dropped
    while (parent > 0 && p[parent - 1] == '/') --parent;
    if (parent == 0) return -ENOENT;  // no parent to create, or it is "/"
    const char saved = p[parent];
    p[parent] = '\0';
    const int r = mkdir_p_in(dirfd, p, parent, mode);
    p[parent] = saved;
    if (r != 0) return r;
    return ::mkdirat(dirfd, p, mode) == 0 || errno == EEXIST ? 0 : neg_errno();
}

// The clearing splits one level deeper than the snapshot: it empties the
// stage and the old directory, whose store is one level down
// (store/repository/package).
constexpr unsigned kClearSplitDepth = 3;

void remove_entries(DirStream& d) noexcept;

// The state of a pooled clearing, kept by the coordinating thread.
struct Clearing {
    int root;
    TaskPool pool;
    char rel[kPathMax] = "";  // the directory being walked, below root
    size_t len = 0;

    static int run(void* arg, std::string_view rel, size_t) noexcept {
        UniqueFd parent;
        char name[256];
        if (open_task_parent(static_cast<const Clearing*>(arg)->root, rel, parent, name) == 0)
            (void)rm_rf_at(parent.get(), name);
        return 0;
    }

    Clearing(unsigned threads, int dirfd) noexcept : root(dirfd), pool(threads, run, this) {}

    // Queues the directory `name` of the one being walked; false when it is
    // to be removed here and now.
    bool queue(const char* name) noexcept {
        if (!pool.offer()) return false;
        const size_t n = std::strlen(name);
        if (len + 1 + n >= sizeof rel) return false;
        char path[kPathMax];
        std::memcpy(path, rel, len);
        size_t at = len;
        if (at > 0) path[at++] = '/';
        std::memcpy(path + at, name, n);
        return pool.add(std::string_view(path, at + n)) == 0;
    }

    // The levels above the split, on the coordinating thread. A directory
    // there is removed at once while nothing was queued, else by the pass
    // that follows the join.
    void walk(DirStream& d, unsigned depth) noexcept {
        const int fd = d.fd();
        while (const dirent* e = d.next()) {
            if (is_dot_or_dotdot(e->d_name)) continue;
            const unsigned char t = entry_type(fd, e);
            if (t == DT_UNKNOWN) continue;
            if (t != DT_DIR) {
                (void)unlink_in(fd, e->d_name, 0);
            } else if (depth + 1 == kClearSplitDepth) {
                if (!queue(e->d_name)) (void)rm_rf_at(fd, e->d_name);
            } else {
                const size_t n = std::strlen(e->d_name);
                if (len + 1 + n >= sizeof rel) {
                    (void)rm_rf_at(fd, e->d_name);
                    continue;
                }
                const size_t mark = len;
                if (len > 0) rel[len++] = '/';
                std::memcpy(rel + len, e->d_name, n + 1);
                len += n;
                {
                    DirStream sub = open_dir(fd, e->d_name);
                    if (sub) walk(sub, depth + 1);
                }
                len = mark;
                rel[len] = '\0';
                if (!pool.deferred()) (void)unlink_in(fd, e->d_name, AT_REMOVEDIR);
            }
        }
    }
};

void remove_entries(DirStream& d) noexcept {
    const int fd = d.fd();
    while (const dirent* e = d.next()) {
        if (is_dot_or_dotdot(e->d_name)) continue;
        const unsigned char t = entry_type(fd, e);
        if (t == DT_UNKNOWN) continue;
        if (t == DT_DIR)
            (void)rm_rf_at(fd, e->d_name);
        else
            (void)unlink_in(fd, e->d_name, 0);
    }
}

}  // namespace

int mkdir_p_at(int dirfd, const char* path, mode_t mode) noexcept {
    char buf[kPathMax];
    if (int r = format_path(buf, "%s", path)) return r;
    const size_t len = std::strlen(buf);
    if (len == 0) return -ENOENT;
    return mkdir_p_in(dirfd, buf, len, mode);
}

void remove_children(int dirfd) noexcept {
    DirStream d = dup_dir(dirfd);
    if (!d) return;
    const unsigned threads = walk_threads();
    if (threads <= 1) return remove_entries(d);
    Clearing c(threads, dirfd);
    c.walk(d, 0);
    (void)c.pool.finish();
    if (!c.pool.deferred()) return;
    // The directories above the split, emptied by the tasks; the listing
    // starts again from the top.
    d = DirStream();
    if (::lseek(dirfd, 0, SEEK_SET) != 0) return;
    DirStream again = dup_dir(dirfd);
    if (again) remove_entries(again);
}

int BackgroundRemoval::run(void* arg, std::string_view rel, size_t) noexcept {
    UniqueFd parent;
    char name[256];
    if (open_task_parent(static_cast<const BackgroundRemoval*>(arg)->root_, rel, parent, name) == 0)
        (void)rm_rf_at(parent.get(), name);
    return 0;
}

int BackgroundRemoval::add(std::string_view rel) noexcept {
    if (pool_.offer() && pool_.add(rel) == 0) return 0;
    try {
        later_.emplace_back(rel);
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

void BackgroundRemoval::finish() noexcept {
    if (done_) return;
    done_ = true;
    (void)pool_.finish();
    for (const std::string& rel : later_) (void)run(this, rel, 0);
}

int unlink_in(int dirfd, const char* name, int flags) noexcept {
    if (::unlinkat(dirfd, name, flags) == 0) return 0;
    // A directory its owner may not write (0555 is common in packages)
    // is opened up first: it is being emptied anyway.
    struct stat st;
    if (errno != EACCES || ::fstat(dirfd, &st) != 0 || st.st_uid != ::geteuid() ||
        ::fchmod(dirfd, (st.st_mode & 07777) | 0700) != 0)
        return -EACCES;
    return ::unlinkat(dirfd, name, flags) == 0 ? 0 : neg_errno();
}

int rm_rf_at(int dirfd, const char* name) noexcept {
    {
        DirStream d = open_dir(dirfd, name);
        if (!d) return neg_errno();
        remove_entries(d);
    }
    return unlink_in(dirfd, name, AT_REMOVEDIR);
}

int rm_rf_if_present_at(int dirfd, const char* name) noexcept {
    const int r = rm_rf_at(dirfd, name);
    return r == -ENOENT ? 0 : r;
}

int write_all(int fd, const void* data, size_t n) noexcept {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return neg_errno();
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

int create_unique(const char* prefix, char (&name)[32], MakeEntry make, void* arg) noexcept {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char rnd[6];
        if (::getrandom(rnd, sizeof rnd, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof rnd)) {
            struct timespec ts;
            ::clock_gettime(CLOCK_MONOTONIC, &ts);
            unsigned long v = static_cast<unsigned long>(ts.tv_nsec) ^
                              (static_cast<unsigned long>(::getpid()) << 20) ^
                              static_cast<unsigned long>(attempt) * 2654435761UL;
            for (unsigned char& c : rnd) {
                c = static_cast<unsigned char>(v);
                v = v >> 8 | v << 56;
            }
        }
        const int n = std::snprintf(name, sizeof name, "%s", prefix);
        if (n < 0 || static_cast<size_t>(n) + sizeof rnd >= sizeof name) {
            errno = ENAMETOOLONG;
            return -1;
        }
        for (size_t i = 0; i < sizeof rnd; ++i) name[n + i] = kChars[rnd[i] % (sizeof kChars - 1)];
        name[n + sizeof rnd] = '\0';
        const int r = make(arg, name);
        if (r >= 0 || errno != EEXIST) return r;
    }
    errno = EEXIST;
    return -1;
}

int replace_file_at(int dirfd, const char* name, const char* prefix,
                    std::initializer_list<std::string_view> parts, mode_t mode, const uid_t* owner) noexcept {
    char tmp[32];
    UniqueFd out(create_unique(prefix, tmp, [&](const char* n) {
        return ::openat(dirfd, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!out) return neg_errno();
    TempEntry guard(dirfd, tmp);
    for (std::string_view part : parts)
        if (int r = write_all(out.get(), part.data(), part.size())) return r;
    // Owner and mode before the rename, so the name never shows the file in
    // another state.
    if (::fchmod(out.get(), mode) != 0) return neg_errno();
    if (owner)
        if (int r = give_to_user(out.get(), *owner)) return r;
    if (::fsync(out.get()) != 0) return neg_errno();
    if (::close(out.release()) != 0) return neg_errno();
    if (::renameat(dirfd, tmp, dirfd, name) != 0) return neg_errno();
    guard.release();
    return 0;
}

TempEntry::~TempEntry() {
    if (name_) ::unlinkat(dirfd_, name_, 0);
}

int give_to_user(int fd, uid_t uid) noexcept {
    if (uid == static_cast<uid_t>(-1)) return -EINVAL;
    return ::fchown(fd, uid, static_cast<gid_t>(-1)) == 0 ? 0 : neg_errno();
}

int give_link_to_user(int dirfd, const char* name, uid_t uid) noexcept {
    if (uid == static_cast<uid_t>(-1)) return -EINVAL;
    UniqueFd fd(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return neg_errno();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return neg_errno();
    if (!S_ISLNK(st.st_mode)) return -ELOOP;
    return ::fchownat(fd.get(), "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0
               ? 0
               : neg_errno();
}

}  // namespace kv
