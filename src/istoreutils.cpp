// Index files of a store; the creation, existence tests and deletion of user
// and system stores; the link tree; package installation and removal.
#include <korvel/istoreutils.h>
#include <korvel/log.h>
#include <korvel/pkg.h>

#include "fsutil.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <utility>

namespace {

using kv::DirStream;
using kv::UniqueFd;

constexpr gid_t kKeepGroup = static_cast<gid_t>(-1);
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

    bool append(std::string_view s) noexcept {
        if (s.empty()) return true;
        if (s.size() > cap_ - size_) {
            size_t want = std::max({cap_ * 2, size_ + s.size(), size_t{16384}});
            char* p = static_cast<char*>(std::realloc(data_, want));
            if (!p) return false;
            data_ = p;
            cap_ = want;
        }
        std::memcpy(data_ + size_, s.data(), s.size());
        size_ += s.size();
        return true;
    }
};

bool write_all(int fd, const char* p, size_t n) noexcept {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The index file name for the current minute, local time.
bool index_file_name(char (&name)[64]) noexcept {
    time_t now = ::time(nullptr);
    struct tm tm;
    if (!::localtime_r(&now, &tm)) return false;
    return ::strftime(name, sizeof name, "index-%m_%d_%Y@%H:%M", &tm) != 0;
}

// Makes "<prefix>XXXXXX" unique in a directory: `make` creates the entry of
// the given name exclusively and returns a negative value with errno set on
// failure. Returns what `make` returned for the name it took.
template <class Make>
int create_unique(const char* prefix, char (&name)[32], Make make) noexcept {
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
        int n = std::snprintf(name, sizeof name, "%s", prefix);
        if (n < 0 || static_cast<size_t>(n) + sizeof rnd >= sizeof name) {
            errno = ENAMETOOLONG;
            return -1;
        }
        for (size_t i = 0; i < sizeof rnd; ++i) name[n + i] = kChars[rnd[i] % (sizeof kChars - 1)];
        name[n + sizeof rnd] = '\0';
        int r = make(static_cast<const char*>(name));
        if (r >= 0 || errno != EEXIST) return r;
    }
    errno = EEXIST;
    return -1;
}

// Removes a temporary entry of a directory unless it was put in place.
class TempEntry {
    int dirfd_;
    const char* name_;

public:
    TempEntry(int dirfd, const char* name) noexcept : dirfd_(dirfd), name_(name) {}
    TempEntry(const TempEntry&) = delete;
    TempEntry& operator=(const TempEntry&) = delete;
    ~TempEntry() {
        if (name_) ::unlinkat(dirfd_, name_, 0);
    }
    void release() noexcept { name_ = nullptr; }
};

// (uid_t)-1 asks fchown to leave the owner as it is: that id can own
// nothing, and giving a file to it must fail rather than keep root's.
bool can_own(uid_t uid) noexcept {
    if (uid != static_cast<uid_t>(-1)) return true;
    errno = EINVAL;
    return false;
}

bool give_fd(int fd, uid_t uid) noexcept {
    return can_own(uid) && ::fchown(fd, uid, kKeepGroup) == 0;
}

// Gives the symbolic link `name` of dirfd to uid. It is reached through an
// O_PATH descriptor and checked to be a link, so that a name swapped in a
// directory the user owns can never hand some other file to the user.
bool chown_link(int dirfd, const char* name, uid_t uid) noexcept {
    UniqueFd fd(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISLNK(st.st_mode) || !can_own(uid)) return false;
    return ::fchownat(fd.get(), "", uid, kKeepGroup, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0;
}

// Points "current" of the index directory at `target` by renaming a new
// link over it: a reader always finds a "current", and a failure leaves the
// old one.
bool replace_current(int dirfd, const char* target, uid_t uid) noexcept {
    char tmp[32];
    if (create_unique(".current_tmp_", tmp, [&](const char* n) { return ::symlinkat(target, dirfd, n); }) < 0)
        return false;
    TempEntry guard(dirfd, tmp);
    if (!chown_link(dirfd, tmp, uid)) return false;
    if (::renameat(dirfd, tmp, dirfd, "current") != 0) return false;
    guard.release();
    return true;
}

// Repositories and packages are directories, reached through symbolic links
// too; only a link or an unknown type costs a stat.
bool is_dir_following(int dirfd, const dirent* e) noexcept {
    switch (e->d_type) {
    case DT_DIR: return true;
    case DT_LNK:
    case DT_UNKNOWN: {
        struct stat st;
        return ::fstatat(dirfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    default: return false;
    }
}

// The version of a package: its first entry not beginning with "." less as
// many characters as the package name has plus one, or "unknown".
std::string_view package_version(int repofd, const char* pkg, char (&buf)[kVersionMax + 1]) noexcept {
    constexpr std::string_view kUnknown = "unknown";
    DirStream dir = kv::open_dir_following(repofd, pkg);
    if (!dir) return kUnknown;
    while (const dirent* e = dir.next()) {
        if (e->d_name[0] == '.') continue;
        size_t skip = std::strlen(pkg) + 1;
        size_t len = std::strlen(e->d_name);
        if (len <= skip) return kUnknown;
        size_t n = std::min(len - skip, kVersionMax);
        std::memcpy(buf, e->d_name + skip, n);
        buf[n] = '\0';
        return {buf, n};
    }
    return kUnknown;
}

// Appends one "repo::name::version" line per package directory, in listing
// order. False only when memory runs out.
bool scan_store(UniqueFd storefd, Buffer& out, size_t& count) noexcept {
    DirStream store(std::move(storefd));
    if (!store) return false;
    const int sfd = store.fd();
    while (const dirent* r = store.next()) {
        if (r->d_name[0] == '.' || !is_dir_following(sfd, r)) continue;
        DirStream repo = kv::open_dir_following(sfd, r->d_name);
        if (!repo) continue;
        const int rfd = repo.fd();
        while (const dirent* p = repo.next()) {
            if (p->d_name[0] == '.' || !is_dir_following(rfd, p)) continue;
            char vbuf[kVersionMax + 1];
            std::string_view version = package_version(rfd, p->d_name, vbuf);
            if (!out.append(r->d_name) || !out.append("::") || !out.append(p->d_name) || !out.append("::") ||
                !out.append(version) || !out.append("\n"))
                return false;
            ++count;
        }
    }
    return true;
}

int rebuild_index(const kv_context_t& ctx) noexcept {
    UniqueFd store(::open(ctx.store, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!store) return -1;
    UniqueFd index(::open(ctx.index, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!index) return -1;
    char name[64];
    if (!index_file_name(name)) return -1;

    // The whole file is built first: the header needs the count, and the
    // file goes in place complete or not at all.
    Buffer lines;
    size_t count = 0;
    if (!scan_store(std::move(store), lines, count)) return -1;
    char header[64];
    int hn =
        std::snprintf(header, sizeof header, "uid = %d\nlisted = %zu\n\n", static_cast<int>(ctx.uid), count);
    if (hn < 0 || static_cast<size_t>(hn) >= sizeof header) return -1;

    const int ifd = index.get();
    char tmp[32];
    UniqueFd out(create_unique(".index_tmp_", tmp, [&](const char* n) {
        return ::openat(ifd, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!out) return -1;
    TempEntry guard(ifd, tmp);
    if (!write_all(out.get(), header, static_cast<size_t>(hn)) ||
        !write_all(out.get(), lines.data(), lines.size()))
        return -1;
    // Owner and mode are set before the rename, so the name never shows the
    // file in another state; the umask must not narrow the mode either.
    if (::fchmod(out.get(), 0600) != 0 || !give_fd(out.get(), ctx.uid)) return -1;
    if (::close(out.release()) != 0) return -1;
    // A file of the same minute may be a hard link shared with the live
    // index (in a stage): the rename replaces the name and leaves that inode.
    if (::renameat(ifd, tmp, ifd, name) != 0) return -1;
    guard.release();
    return replace_current(ifd, name, ctx.uid) ? 0 : -1;
}

std::string_view trim(std::string_view s) noexcept {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

int32_t read_number(std::string_view value) noexcept {
    // The value ends at the end of the (trimmed) line, so strtol can read it
    // from the line buffer in place: a NUL or a non-digit follows it.
    return static_cast<int32_t>(std::strtol(value.data(), nullptr, 10));
}

// Appends one entry; false when memory runs out (the record is unchanged).
bool append_entry(kv_index_t& idx, std::string_view repo, std::string_view name,
                  std::string_view version) noexcept {
    // The capacity is the count rounded up to a power of two.
    if ((idx.count & (idx.count - 1)) == 0) {
        size_t want = idx.count ? idx.count * 2 : 1;
        void* p = ::reallocarray(idx.entries, want, sizeof(kv_index_entry_t));
        if (!p) return false;
        idx.entries = static_cast<kv_index_entry_t*>(p);
    }
    char* r = ::strndup(repo.data(), repo.size());
    char* n = r ? ::strndup(name.data(), name.size()) : nullptr;
    char* v = n ? ::strndup(version.data(), version.size()) : nullptr;
    if (!v) {
        std::free(r);
        std::free(n);
        return false;
    }
    idx.entries[idx.count++] = {r, n, v};
    return true;
}

// The parts of s before and after a separator of length n at pos; never
// throws, unlike substr.
std::string_view before(std::string_view s, size_t pos) noexcept {
    return {s.data(), pos};
}
std::string_view after(std::string_view s, size_t pos, size_t n) noexcept {
    return {s.data() + pos + n, s.size() - pos - n};
}

// One line of an index file, without its line feed. False when memory runs
// out.
bool parse_line(kv_index_t& idx, std::string_view line) noexcept {
    line = trim(line);
    if (line.empty() || line.front() == '#') return true;
    if (size_t eq = line.find('='); eq != line.npos) {
        std::string_view key = trim(before(line, eq));
        std::string_view value = trim(after(line, eq, 1));
        if (key == "uid")
            idx.uid = read_number(value);
        else if (key == "listed")
            idx.listed = read_number(value);
        return true;
    }
    size_t sep = line.find("::");
    if (sep == line.npos) return true;
    std::string_view repo = before(line, sep);
    std::string_view name = after(line, sep, 2);
    std::string_view version = "unknown";
    if (size_t sep2 = name.find("::"); sep2 != name.npos) {
        version = trim(after(name, sep2, 2));
        name = before(name, sep2);
    }
    return append_entry(idx, trim(repo), trim(name), version);
}

// The user directory tables of kv_init_user; the links directory reports
// with the store's messages.
int make_user_dir(const char* path, const char* what) noexcept {
    if (::mkdir(path, 0700) == 0) return 0;
    const char* reason;
    switch (errno) {
    case ENOENT: reason = "parent directory does not exist"; break;
    case EACCES: reason = "permission denied"; break;
    case EEXIST: reason = "directory already exists"; break;
    case ENOSPC: reason = "no space left on device"; break;
    case EROFS: reason = "read only filesystem"; break;
    default: std::puts("libkorvel: mkdir error in function kv_init_user"); return -1;
    }
    lg_printf(2, "Cannot create %s: %s", what, reason);
    return 1;
}

// Gives a new user directory to uid through a descriptor, so that a link
// put in its place is never followed.
UniqueFd chown_dir(const char* path, uid_t uid) noexcept {
    UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd && !give_fd(fd.get(), uid)) fd.reset();
    return fd;
}

// The first, empty index file of a new user store and its "current" link.
bool write_first_index(int indexfd, unsigned int uid) noexcept {
    char name[64];
    if (!index_file_name(name)) return false;
    UniqueFd file(::openat(indexfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return false;
    char text[48];
    int n = std::snprintf(text, sizeof text, "uid = %d\nlisted = 0\n\n", static_cast<int>(uid));
    if (n < 0 || !write_all(file.get(), text, static_cast<size_t>(n))) return false;
    if (!give_fd(file.get(), uid)) return false;
    if (::close(file.release()) != 0) return false;
    return replace_current(indexfd, name, uid);
}

struct UserPaths {
    char index[kv::kPathMax];
    char store[kv::kPathMax];
    char links[kv::kPathMax];
};

// User ids are written unsigned, as the store context names them, so that
// every module agrees on the directories of an id above INT_MAX.
void user_paths(unsigned int uid, UserPaths& p) noexcept {
    kv::format_path(p.index, "/korvel/usr/index/%u", uid);
    kv::format_path(p.store, "/korvel/usr/store/%u", uid);
    kv::format_path(p.links, "/korvel/usr/links/%u", uid);
}

int is_directory(const char* path) noexcept {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

}  // namespace

// ---- Link tree ----------------------------------------------------------
//
// A version directory V is walked depth-first with a bounded stack of waiting
// directories; each entry's path below V, less a leading "usr/", is its place
// below the link root. Regular files get a symbolic link there that points at
// the file in the store.

namespace {

constexpr size_t kMaxPendingDirs = 4096;

// The combined library carries the earlier link tree: one link root for
// every package, no ownership test, and a links directory that every relink
// rebuilds from nothing, so nothing is ever pruned.
#ifndef KORVEL_COMBINED
const char* link_root(const kv_context_t* ctx, const char* repo) {
    return (ctx->scope == SYS && std::strcmp(repo, "base") == 0) ? "/usr" : ctx->links;
}

// A link is the store's own when its target lies inside the store directory:
// the store path followed by "/", so that store 1000 does not claim links into
// store 10000.
bool target_in_store(std::string_view target, std::string_view store) {
    return target.size() > store.size() && target.substr(0, store.size()) == store &&
           target[store.size()] == '/';
}
#endif

// The link-tree directory for the relative path `rel` of a directory of V.
// The version directory's own "usr" lands on the link root itself.
bool map_dir(char (&out)[kv::kPathMax], const char* root, std::string_view rel) {
    if (rel == "usr")
        rel = {};
    else if (rel.substr(0, 4) == "usr/")
        rel.remove_prefix(4);
    if (rel.empty()) return kv::format_path(out, "%s", root);
    return kv::format_path(out, "%s/%.*s", root, static_cast<int>(rel.size()), rel.data());
}

// Creates the links of one version directory below the link root `root`.
// Returns 0 when the walk completed, -1 when a link could not be created.
int walk_version(const kv_context_t* ctx, const char* vdir, const char* root) {
    const size_t vlen = std::strlen(vdir);
#ifndef KORVEL_COMBINED
    const std::string_view store(ctx->store);
#endif
    const bool chown_links = geteuid() != ctx->uid;  // a link we make is ours already

    std::vector<std::string> pending;
    std::string current;
    try {
        current = vdir;
    } catch (...) {
        return -1;
    }
    for (;;) {
        DirStream dir = kv::open_dir_following(AT_FDCWD, current.c_str());
        // An unreadable or vanished directory is passed over; one that cannot
        // be opened for want of descriptors or memory would leave its files
        // unlinked behind a success.
        if (!dir && errno != ENOENT && errno != EACCES && errno != ENOTDIR && errno != ELOOP) return -1;
        if (dir) {
            const int fd = dir.fd();
            std::string_view rel(current);
            rel.remove_prefix(std::min(rel.size(), vlen));
            if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
            char mapped[kv::kPathMax];
            const bool mapped_ok = map_dir(mapped, root, rel);
            kv::UniqueFd mapfd;  // opened on the first regular file
            bool parent_tried = false;

            while (const dirent* e = dir.next()) {
                if (e->d_name[0] == '.') continue;
                const unsigned char type = kv::entry_type(fd, e);
                if (type == DT_DIR) {
                    if (mapped_ok) {
                        char sub[kv::kPathMax];
                        // "usr" at the top maps onto the root, which exists.
                        if (rel.empty() && std::strcmp(e->d_name, "usr") == 0)
                            kv::mkdir_parents(mapped);
                        else if (kv::format_path(sub, "%s/%s", mapped, e->d_name))
                            kv::mkdir_parents(sub);
                    }
                    if (pending.size() < kMaxPendingDirs) {
                        try {
                            pending.push_back(current + "/" + e->d_name);
                        } catch (...) {
                            return -1;
                        }
                    }
                    continue;
                }
                if (type != DT_REG) continue;
                if (!mapped_ok) return -1;  // no place for this link
                if (!parent_tried) {
                    parent_tried = true;
                    kv::mkdir_parents(mapped);
                    mapfd.reset(::open(mapped, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                }
                char source[kv::kPathMax];
                if (!mapfd || !kv::format_path(source, "%s/%s", current.c_str(), e->d_name)) return -1;
#ifdef KORVEL_COMBINED
                // Whatever stands there goes unexamined; a directory cannot
                // be unlinked, and the link then fails.
                ::unlinkat(mapfd.get(), e->d_name, 0);
                if (::symlinkat(source, mapfd.get(), e->d_name) != 0) return -1;
#else
                if (::symlinkat(source, mapfd.get(), e->d_name) != 0) {
                    if (errno != EEXIST) return -1;
                    char target[kv::kPathMax];
                    ssize_t n = ::readlinkat(mapfd.get(), e->d_name, target, sizeof target - 1);
                    if (n < 0 || !target_in_store(std::string_view(target, static_cast<size_t>(n)), store)) {
                        char shown[kv::kPathMax];
                        if (!kv::format_path(shown, "%s/%s", mapped, e->d_name))
                            kv::format_path(shown, "%s", mapped);
                        lg_printf(1, "Refusing to overwrite non-korvel path: %s", shown);
                        continue;
                    }
                    if (::unlinkat(mapfd.get(), e->d_name, 0) != 0 ||
                        ::symlinkat(source, mapfd.get(), e->d_name) != 0)
                        return -1;
                }
#endif
                if (chown_links)
                    ::fchownat(mapfd.get(), e->d_name, ctx->uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
            }
        }
        if (pending.empty()) return 0;
        current = std::move(pending.back());
        pending.pop_back();
    }
}

}  // namespace

namespace {

#ifndef KORVEL_COMBINED
// Removes, below the open directory dirfd, the links into `store` whose
// targets are gone.
void prune_stale_links_at(int dirfd, std::string_view store) {
    DirStream dir = kv::dup_dir(dirfd);
    if (!dir) return;
    const int fd = dir.fd();
    while (const dirent* e = dir.next()) {
        if (e->d_name[0] == '.') continue;
        const unsigned char type = kv::entry_type(fd, e);
        if (type == DT_LNK) {
            char target[kv::kPathMax];
            ssize_t n = ::readlinkat(fd, e->d_name, target, sizeof target - 1);
            if (n < 0 || !target_in_store(std::string_view(target, static_cast<size_t>(n)), store)) continue;
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, 0) != 0 && errno == ENOENT) ::unlinkat(fd, e->d_name, 0);
        } else if (type == DT_DIR) {
            UniqueFd sub(::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) prune_stale_links_at(sub.get(), store);
        }
    }
}

void prune_stale_links(const char* dir, const char* store) {
    UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) prune_stale_links_at(fd.get(), store);
}

int kv_link_pkg(const kv_context_t* ctx, const char* vdir, const char* repo) {
    return walk_version(ctx, vdir, link_root(ctx, repo));
}
#else
int kv_link_pkg(const kv_context_t* ctx, const char* vdir) {
    return walk_version(ctx, vdir, ctx->links);
}
#endif

// Calls f(name, fd-of-parent) for every entry of dirfd that is a directory,
// symbolic links followed, and whose name does not begin with ".".
template <class F>
int for_each_subdir(int dirfd, F f) {
    DirStream dir = kv::dup_dir(dirfd);
    if (!dir) return 0;
    const int fd = dir.fd();
    while (const dirent* e = dir.next()) {
        if (e->d_name[0] == '.') continue;
        if (e->d_type != DT_DIR) {
            if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
        }
        if (f(e->d_name) != 0) return -1;
    }
    return 0;
}

int relink_store(const kv_context_t* ctx) {
#ifdef KORVEL_COMBINED
    // Rebuilt from nothing. A link in the links directory's place is not
    // followed: what it points at is not ours to empty.
    {
        UniqueFd links(::open(ctx->links, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (links) {
            kv::remove_children(links.get());
            links.reset();
            if (::rmdir(ctx->links) != 0 && errno != ENOENT) return -1;
        } else if (errno != ENOENT) {
            return -1;
        }
    }
    if (kv::mkdir_parents(ctx->links) != 0) return -1;
#else
    if (kv::mkdir_parents(ctx->links) != 0) return -1;
    prune_stale_links(ctx->links, ctx->store);
    if (ctx->scope == SYS) prune_stale_links("/usr", ctx->store);
#endif

    UniqueFd store(::open(ctx->store, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!store) return errno == ENOENT ? 0 : -1;
    return for_each_subdir(store.get(), [&](const char* repo) {
        UniqueFd repofd(::openat(store.get(), repo, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!repofd) return 0;
        return for_each_subdir(repofd.get(), [&](const char* pkg) {
            UniqueFd pkgfd(::openat(repofd.get(), pkg, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!pkgfd) return 0;
            return for_each_subdir(pkgfd.get(), [&](const char* ver) {
                char vdir[kv::kPathMax];
                if (!kv::format_path(vdir, "%s/%s/%s/%s", ctx->store, repo, pkg, ver)) return -1;
#ifdef KORVEL_COMBINED
                return kv_link_pkg(ctx, vdir);
#else
                return kv_link_pkg(ctx, vdir, repo);
#endif
            });
        });
    });
}

}  // namespace

// ---- Installation from an archive ----------------------------------------
//
// Two streaming passes over the archive: the first stops at the manifest
// member, the second writes the payload members into a new version
// directory. Nothing of the archive is held in memory beyond libarchive's
// own buffers.

namespace {

constexpr int kArchiveBlock = 10240;
constexpr size_t kCopyChunk = 8192;
constexpr char kManifestMember[] = "manifest.kpm.cfg";
// A manifest is a few hundred bytes. The bound keeps an archive from filling
// /tmp with a giant "manifest" before its first byte is parsed.
constexpr int64_t kManifestMax = int64_t{1} << 20;

struct ArchiveFree {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using UniqueArchive = std::unique_ptr<archive, ArchiveFree>;

// A reader on the archive at `path`, gzip filter and tar format, or null.
UniqueArchive open_package(const char* path) noexcept {
    UniqueArchive a(archive_read_new());
    if (!a) return nullptr;
    // ARCHIVE_WARN: gzip through an external program, still usable.
    if (archive_read_support_filter_gzip(a.get()) < ARCHIVE_WARN ||
        archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
        archive_read_open_filename(a.get(), path, kArchiveBlock) != ARCHIVE_OK)
        return nullptr;
    return a;
}

// A reader on the archive at `path` whose gzip stream is inflated on a second
// thread while the caller unpacks entries, as tar -z does with gzip beside it:
// a restore then costs about the larger of inflating and writing instead of
// their sum. The inflated bytes pass through a ring of a few fixed buffers,
// so memory stays bounded whatever the archive's size. What the archive
// holds is read exactly as open_package reads it (same filter, same format).
class InflatingReader {
    static constexpr size_t kChunk = 128 * 1024;
    static constexpr int kSlots = 4;

    UniqueArchive raw_;  // the file, gzip filter, raw format: inflated bytes
    UniqueArchive tar_;  // reads the tar format from the ring
    char* bufs_[kSlots] = {};
    size_t lens_[kSlots] = {};
    std::mutex m_;
    std::condition_variable cv_;
    int head_ = 0;   // the oldest filled slot (held by tar_ while it reads it)
    int count_ = 0;  // filled slots, the held one included
    bool held_ = false;
    bool done_ = false, failed_ = false, stop_ = false;
    std::thread inflater_;

    void inflate() noexcept {
        archive_entry* e = nullptr;
        bool ok = archive_read_next_header(raw_.get(), &e) == ARCHIVE_OK;
        for (bool end = !ok; !end;) {
            int slot;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return stop_ || count_ < kSlots; });
                if (stop_) return;
                slot = (head_ + count_) % kSlots;
            }
            size_t len = 0;
            while (len < kChunk) {
                const la_ssize_t n = archive_read_data(raw_.get(), bufs_[slot] + len, kChunk - len);
                if (n <= 0) {
                    ok = n == 0;
                    end = true;
                    break;
                }
                len += static_cast<size_t>(n);
            }
            std::lock_guard lock(m_);
            if (len > 0) {
                lens_[slot] = len;
                ++count_;
            }
            cv_.notify_all();
        }
        std::lock_guard lock(m_);
        done_ = true;
        failed_ = !ok;
        cv_.notify_all();
    }

    // libarchive's read callback: hands out the next filled slot, giving the
    // one it held back to the inflater.
    la_ssize_t next(const void** out) noexcept {
        std::unique_lock lock(m_);
        if (held_) {
            head_ = (head_ + 1) % kSlots;
            --count_;
            held_ = false;
            cv_.notify_all();
        }
        cv_.wait(lock, [&] { return count_ > 0 || done_; });
        if (count_ == 0) {
            if (!failed_) return 0;
            archive_set_error(tar_.get(), EIO, "damaged gzip stream");
            return -1;
        }
        held_ = true;
        *out = bufs_[head_];
        return static_cast<la_ssize_t>(lens_[head_]);
    }

    static la_ssize_t read_cb(archive*, void* self, const void** out) {
        return static_cast<InflatingReader*>(self)->next(out);
    }

    InflatingReader() noexcept = default;

public:
    InflatingReader(const InflatingReader&) = delete;
    InflatingReader& operator=(const InflatingReader&) = delete;
    ~InflatingReader() {
        if (inflater_.joinable()) {
            {
                std::lock_guard lock(m_);
                stop_ = true;
            }
            cv_.notify_all();
            inflater_.join();
        }
        tar_.reset();
        raw_.reset();
        for (char* b : bufs_) std::free(b);
    }

    // Null when the archive cannot be opened or no thread can be had; the
    // caller then reads with open_package.
    static std::unique_ptr<InflatingReader> open(const char* path) noexcept {
        std::unique_ptr<InflatingReader> r(new (std::nothrow) InflatingReader);
        if (!r) return nullptr;
        for (char*& b : r->bufs_)
            if (!(b = static_cast<char*>(std::malloc(kChunk)))) return nullptr;
        r->raw_.reset(archive_read_new());
        r->tar_.reset(archive_read_new());
        if (!r->raw_ || !r->tar_ || archive_read_support_filter_gzip(r->raw_.get()) < ARCHIVE_WARN ||
            archive_read_support_format_raw(r->raw_.get()) != ARCHIVE_OK ||
            archive_read_support_format_tar(r->tar_.get()) != ARCHIVE_OK ||
            archive_read_open_filename(r->raw_.get(), path, kArchiveBlock) != ARCHIVE_OK)
            return nullptr;
        try {
            r->inflater_ = std::thread([p = r.get()] { p->inflate(); });
        } catch (...) {
            return nullptr;
        }
        if (archive_read_open(r->tar_.get(), r.get(), nullptr, read_cb, nullptr) != ARCHIVE_OK)
            return nullptr;
        return r;
    }

    archive* get() const noexcept { return tar_.get(); }
};

// The member's path without leading "./": `tar -C dir .` names every member
// "./...".
std::string_view member_path(archive_entry* e) noexcept {
    const char* p = archive_entry_pathname(e);
    if (!p) return {};
    std::string_view s(p);
    while (s.starts_with("./")) s.remove_prefix(2);
    return s;
}

bool usable_component(const char* s) noexcept {
    return s && *s && std::strcmp(s, ".") != 0 && std::strcmp(s, "..") != 0 && !std::strchr(s, '/');
}

bool has_dotdot_component(std::string_view rel) noexcept {
    while (!rel.empty()) {
        size_t slash = rel.find('/');
        std::string_view part = rel.substr(0, slash);
        if (part == "..") return true;
        if (slash == rel.npos) break;
        rel.remove_prefix(slash + 1);
    }
    return false;
}

// The temporary copy of the manifest; removed with the object.
class TempManifest {
    char path_[sizeof "/tmp/kpkg_manifest_XXXXXX"] = "/tmp/kpkg_manifest_XXXXXX";
    UniqueFd fd_;
    bool created_ = false;

public:
    TempManifest() = default;
    TempManifest(const TempManifest&) = delete;
    TempManifest& operator=(const TempManifest&) = delete;
    ~TempManifest() {
        if (created_) ::unlink(path_);
    }
    bool create() noexcept {
        fd_.reset(::mkostemp(path_, O_CLOEXEC));
        created_ = static_cast<bool>(fd_);
        return created_;
    }
    int fd() const noexcept { return fd_.get(); }
    bool close() noexcept { return ::close(fd_.release()) == 0; }
    const char* path() const noexcept { return path_; }
};

// Copies the manifest member's data to fd. The copy is refused when the data
// holds "@include" in any letter case: that directive would make the
// manifest reader open some other file of this machine, named by the archive.
// It is refused as well past kManifestMax bytes, and when a data read fails: a
// manifest cut short may name another package.
bool copy_manifest(archive* a, archive_entry* e, int fd) noexcept {
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > kManifestMax) return false;
    constexpr std::string_view kInclude = "@include";
    size_t matched = 0;
    int64_t total = 0;
    char buf[kCopyChunk];
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) return false;
        total += n;
        if (total > kManifestMax) return false;
        for (la_ssize_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(buf[i])));
            if (c == kInclude[matched]) {
                if (++matched == kInclude.size()) return false;
            } else {
                matched = c == '@' ? 1 : 0;
            }
        }
        if (!write_all(fd, buf, static_cast<size_t>(n))) return false;
    }
}

// The package record read from an archive, released with the object.
struct PkgRecord {
    kv_pkg_t pkg{};
    bool filled = false;
    PkgRecord() = default;
    PkgRecord(const PkgRecord&) = delete;
    PkgRecord& operator=(const PkgRecord&) = delete;
    ~PkgRecord() {
        if (filled) kv_free_pkg(&pkg);
    }
};

// First pass: reads the first member whose path holds "manifest.kpm.cfg"
// into rec. 0, INSTALL_OPEN_FAILED or INSTALL_BAD_MANIFEST.
int read_manifest(const char* archive_path, PkgRecord& rec) noexcept {
    UniqueArchive a = open_package(archive_path);
    if (!a) return INSTALL_OPEN_FAILED;
    archive_entry* e = nullptr;
    for (;;) {
        if (archive_read_next_header(a.get(), &e) != ARCHIVE_OK) return INSTALL_BAD_MANIFEST;
        if (member_path(e).find(kManifestMember) != std::string_view::npos) break;
    }
    TempManifest tmp;
    if (!tmp.create() || !copy_manifest(a.get(), e, tmp.fd()) || !tmp.close()) return INSTALL_BAD_MANIFEST;
    if (kv_kpm2kpkg(tmp.path(), &rec.pkg) != 0) return INSTALL_BAD_MANIFEST;
    rec.filled = true;
    return 0;
}

// Creates the directory `p` (len characters) below dirfd with its missing
// parents, mode 0700; an existing entry counts as present.
int mkdirs_at(int dirfd, char* p, size_t len) noexcept {
    if (::mkdirat(dirfd, p, 0700) == 0 || errno == EEXIST) return 0;
    if (errno != ENOENT) return -1;
    size_t cut = len;
    while (cut > 0 && p[cut - 1] != '/') --cut;
    size_t parent = cut;
    while (parent > 0 && p[parent - 1] == '/') --parent;
    if (parent == 0) return -1;
    const char saved = p[parent];
    p[parent] = '\0';
    const int r = mkdirs_at(dirfd, p, parent);
    p[parent] = saved;
    if (r != 0) return -1;
    return ::mkdirat(dirfd, p, 0700) == 0 || errno == EEXIST ? 0 : -1;
}

// Writes the data of the current member to fd, at the offsets the archive
// gives (a sparse member leaves holes). False when a read or a write fails.
bool copy_member_data(archive* a, archive_entry* e, int fd) noexcept {
    int64_t pos = 0;
    for (;;) {
        const void* buf;
        size_t size;
        la_int64_t off;
        const int r = archive_read_data_block(a, &buf, &size, &off);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return false;
        if (off != pos && ::lseek(fd, off, SEEK_SET) != off) return false;
        if (!write_all(fd, static_cast<const char*>(buf), size)) return false;
        pos = off + static_cast<int64_t>(size);
    }
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > pos)
        return ::ftruncate(fd, archive_entry_size(e)) == 0;
    return true;
}

// Second pass: the payload members below `prefix` into the version
// directory vfd, whose path has vlen characters. 0 or INSTALL_WRITE_FAILED.
class PayloadWriter {
    int vfd_;
    size_t vlen_;
    // The parent directory made for the last regular file; members come in
    // directory order, so most files share it and need no mkdir at all.
    char parent_[kv::kPathMax] = "";
    size_t parent_len_ = 0;
    bool have_parent_ = false;

    void remember_parent(const char* p, size_t len) noexcept {
        std::memcpy(parent_, p, len);
        parent_[len] = '\0';
        parent_len_ = len;
        have_parent_ = true;
    }

    int make_dir(const char* rel, size_t len, mode_t perm) noexcept {
        if (::mkdirat(vfd_, rel, perm) != 0) {
            struct stat st;
            if (errno != EEXIST || ::fstatat(vfd_, rel, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode))
                return INSTALL_WRITE_FAILED;
        }
        while (len > 0 && rel[len - 1] == '/') --len;
        remember_parent(rel, len);
        return 0;
    }

    int make_file(archive* a, archive_entry* e, char* rel, size_t len, mode_t perm) noexcept {
        size_t cut = len;
        while (cut > 0 && rel[cut - 1] != '/') --cut;
        while (cut > 0 && rel[cut - 1] == '/') --cut;
        if (cut > 0 && !(have_parent_ && parent_len_ == cut && std::memcmp(parent_, rel, cut) == 0)) {
            const char saved = rel[cut];
            rel[cut] = '\0';
            mkdirs_at(vfd_, rel, cut);  // the open below decides
            remember_parent(rel, cut);
            rel[cut] = saved;
        }
        UniqueFd fd(::openat(vfd_, rel, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
        if (!fd) return INSTALL_WRITE_FAILED;
        if (!copy_member_data(a, e, fd.get())) return INSTALL_WRITE_FAILED;
        return ::close(fd.release()) == 0 ? 0 : INSTALL_WRITE_FAILED;
    }

public:
    PayloadWriter(int vfd, size_t vlen) noexcept : vfd_(vfd), vlen_(vlen) {}

    int run(archive* a, std::string_view prefix) noexcept {
        archive_entry* e = nullptr;
        // A header that cannot be read ends the payload like the end of the
        // archive. Data left unread is skipped by the next header read.
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            std::string_view path = member_path(e);
            if (path.size() <= prefix.size() || !path.starts_with(prefix)) continue;
            std::string_view rest = path.substr(prefix.size());
            // "files//etc/x" is V/etc/x: the rest is always taken below V.
            while (rest.starts_with('/')) rest.remove_prefix(1);
            if (rest.empty() || has_dotdot_component(rest)) continue;
            // A hard link is reported as a regular file with a link target.
            const mode_t type = archive_entry_filetype(e);
            if (archive_entry_hardlink(e) || (type != AE_IFDIR && type != AE_IFREG)) continue;
            // The member's place must fit a path buffer; a cut path would
            // name some other file.
            if (vlen_ + 1 + rest.size() >= kv::kPathMax) return INSTALL_WRITE_FAILED;
            char rel[kv::kPathMax];
            std::memcpy(rel, rest.data(), rest.size());
            rel[rest.size()] = '\0';
            const mode_t perm = archive_entry_perm(e);
            const int r =
                type == AE_IFDIR ? make_dir(rel, rest.size(), perm) : make_file(a, e, rel, rest.size(), perm);
            if (r != 0) return r;
        }
        return 0;
    }
};

int install_pkg(kv_context_t& ctx, const char* archive_path) noexcept {
    char cwd[kv::kPathMax];
    if (!::getcwd(cwd, sizeof cwd)) return INSTALL_OPEN_FAILED;

    PkgRecord rec;
    if (int r = read_manifest(archive_path, rec)) return r;
    const kv_pkg_t& pkg = rec.pkg;
    if (!usable_component(pkg.pkg_name) || !usable_component(pkg.pkg_repo)) return INSTALL_BAD_MANIFEST;

    char pkgdir[kv::kPathMax];
    char vdir[kv::kPathMax];
    if (!kv::format_path(pkgdir, "%s/%s/%s", ctx.store, pkg.pkg_repo, pkg.pkg_name) ||
        !kv::format_path(vdir, "%s/%s-%d.%d.%d", pkgdir, pkg.pkg_name, pkg.pkg_ver.maj, pkg.pkg_ver.min,
                         pkg.pkg_ver.pat))
        return INSTALL_WRITE_FAILED;
    if (kv::mkdir_parents(pkgdir) != 0) return INSTALL_WRITE_FAILED;
    if (::mkdir(vdir, 0700) != 0) return errno == EEXIST ? INSTALL_EXISTS : INSTALL_WRITE_FAILED;

    {
        UniqueFd vfd(::open(vdir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!vfd) return INSTALL_WRITE_FAILED;
        UniqueArchive a = open_package(archive_path);
        if (!a) return INSTALL_WRITE_FAILED;
        char prefix[kv::kPathMax];
        if (!kv::format_path(prefix, "%s-%d.%d.%d/files/", pkg.pkg_name, pkg.pkg_ver.maj, pkg.pkg_ver.min,
                             pkg.pkg_ver.pat))
            return INSTALL_WRITE_FAILED;
        if (int r = PayloadWriter(vfd.get(), std::strlen(vdir)).run(a.get(), prefix)) return r;
    }

    // The index must have a current file already; its target is not needed.
    char current[kv::kPathMax];
    char target[kv::kPathMax];
    if (!kv::format_path(current, "%s/current", ctx.index) || ::readlink(current, target, sizeof target) < 0)
        return INSTALL_INDEX_FAILED;
    if (kv_rebuild_index(&ctx) != 0) return INSTALL_INDEX_FAILED;
#ifdef KORVEL_COMBINED
    if (!ctx.staged && kv_link_pkg(&ctx, vdir) != 0) return INSTALL_WRITE_FAILED;
#else
    if (!ctx.staged && kv_link_pkg(&ctx, vdir, pkg.pkg_repo) != 0) return INSTALL_WRITE_FAILED;
#endif
    (void)!::chdir(cwd);
    return INSTALL_OK;
}

}  // namespace

// ---- Package removal -------------------------------------------------------
//
// Nothing outside the store is ever removed: symbolic links met in the
// package's place or inside it are removed as links, never followed.

namespace {

// Removes the version directory `name` of pkgfd and, below the link root,
// the links of its files, in one walk: a file's link goes first (when it
// passes the ownership test), then the file, so the tree is read once and a
// removal cut short leaves no link to a removed file. Names beginning with
// "." have no links; they are removed with the rest.
class VersionRemover {
#ifndef KORVEL_COMBINED
    std::string_view store_;
    char target_[kv::kPathMax];  // scratch: a frame per level must stay small
#endif
    char mapped_[kv::kPathMax];  // the link-tree directory of the current one
    size_t mapped_len_ = 0;
    bool mapped_ok_ = false;

    // The directory entries of `dir`; `top` for the version directory
    // itself, whose "usr" maps onto the link root.
    void strip(DirStream& dir, bool top) noexcept {
        const int fd = dir.fd();
        kv::UniqueFd mapfd;  // opened on the first regular file
        bool map_tried = false;
        while (const dirent* e = dir.next()) {
            const char* name = e->d_name;
            if (kv::is_dot_or_dotdot(name)) continue;
            const unsigned char type = kv::entry_type(fd, e);
            if (type == DT_UNKNOWN) continue;  // gone
            const bool linked = name[0] != '.';
            if (type == DT_DIR) {
                if (!linked) {
                    kv::rmdir_recursive_at(fd, name);
                    continue;
                }
                DirStream sub = kv::open_dir_at(fd, name);
                if (sub) {
                    const size_t len = mapped_len_;
                    const bool ok = mapped_ok_;
                    if (!(top && std::strcmp(name, "usr") == 0)) descend(name);
                    strip(sub, false);
                    mapped_len_ = len;
                    mapped_ok_ = ok;
                    mapped_[len] = '\0';
                }
                ::unlinkat(fd, name, AT_REMOVEDIR);
                continue;
            }
            if (linked && type == DT_REG && mapped_ok_) {
                if (!map_tried) {
                    map_tried = true;
                    mapfd.reset(::open(mapped_, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                }
                if (mapfd) {
#ifdef KORVEL_COMBINED
                    ::unlinkat(mapfd.get(), name, 0);
#else
                    const ssize_t n = ::readlinkat(mapfd.get(), name, target_, sizeof target_ - 1);
                    if (n >= 0 && target_in_store(std::string_view(target_, static_cast<size_t>(n)), store_))
                        ::unlinkat(mapfd.get(), name, 0);
#endif
                }
            }
            ::unlinkat(fd, name, 0);
        }
    }

    // A link path that does not fit leaves the subtree's links alone.
    void descend(const char* name) noexcept {
        if (!mapped_ok_) return;
        const size_t n = std::strlen(name);
        if (mapped_len_ + 1 + n >= sizeof mapped_) {
            mapped_ok_ = false;
            return;
        }
        mapped_[mapped_len_] = '/';
        std::memcpy(mapped_ + mapped_len_ + 1, name, n + 1);
        mapped_len_ += 1 + n;
    }

public:
    VersionRemover(const kv_context_t& ctx, const char* root) noexcept {
#ifndef KORVEL_COMBINED
        store_ = ctx.store;
#else
        (void)ctx;
#endif
        mapped_ok_ = kv::format_path(mapped_, "%s", root);
        mapped_len_ = mapped_ok_ ? std::strlen(mapped_) : 0;
    }

    // A link or a file in a version's place is not walked: its tree lies
    // outside the store.
    void remove(int pkgfd, const char* name) noexcept {
        DirStream dir = kv::open_dir_at(pkgfd, name);
        if (!dir) return;
        strip(dir, true);
        dir = DirStream();
        ::unlinkat(pkgfd, name, AT_REMOVEDIR);
    }
};

// Removes the package directory pkgdir with every version in it.
int remove_pkg_dir(const kv_context_t& ctx, const char* pkgdir, const char* repo) {
    char first[256];
    {
        DirStream dir = kv::open_dir_at(AT_FDCWD, pkgdir);
        if (!dir) return REMOVE_NOT_FOUND;
        first[0] = '\0';
        while (const dirent* e = dir.next()) {
            if (e->d_name[0] == '.') continue;
            std::snprintf(first, sizeof first, "%s", e->d_name);
            break;
        }
        if (!first[0]) return REMOVE_NOT_FOUND;
            // Only that version's links go; the others stay until a relink
            // prunes them.
#ifdef KORVEL_COMBINED
        (void)repo;  // one link root for every repository
        if (!ctx.staged) VersionRemover(ctx, ctx.links).remove(dir.fd(), first);
#else
        if (!ctx.staged) VersionRemover(ctx, link_root(&ctx, repo)).remove(dir.fd(), first);
#endif
    }

    {
        DirStream dir = kv::open_dir_at(AT_FDCWD, pkgdir);
        if (!dir) return REMOVE_FAILED;
        const int fd = dir.fd();
        while (const dirent* e = dir.next()) {
            if (kv::is_dot_or_dotdot(e->d_name)) continue;
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode))
                kv::rmdir_recursive_at(fd, e->d_name);
            else
                ::unlinkat(fd, e->d_name, 0);
        }
    }
    return ::rmdir(pkgdir) == 0 ? REMOVE_OK : REMOVE_FAILED;
}

int remove_pkg(const kv_context_t& ctx, const char* name, const char* repo) {
    if (!usable_component(name) || !usable_component(repo)) return REMOVE_NOT_FOUND;
    char pkgdir[kv::kPathMax];
    if (!kv::format_path(pkgdir, "%s/%s/%s", ctx.store, repo, name)) return REMOVE_NOT_FOUND;
    struct stat st;
    if (::stat(pkgdir, &st) != 0 || !S_ISDIR(st.st_mode)) return REMOVE_NOT_FOUND;
    if (::lstat(pkgdir, &st) != 0) return REMOVE_NOT_FOUND;
    if (S_ISLNK(st.st_mode)) {
        // The index lists a package reached through a link; removing it
        // removes the link and leaves what it points at.
        if (::unlink(pkgdir) != 0) return REMOVE_FAILED;
    } else if (int r = remove_pkg_dir(ctx, pkgdir, repo)) {
        return r;
    }
    return kv_rebuild_index(&ctx) == 0 ? REMOVE_OK : REMOVE_INDEX_FAILED;
}

}  // namespace

// ---- Repository lookup -----------------------------------------------------
//
// Reads the store tree itself; the index is not consulted.

namespace {

// Calls f(repo) for every repository of the context's store that holds a
// directory named `name`, in listing order, until f returns false.
template <class F>
void for_each_pkg_repo(const kv_context_t& ctx, const char* name, F f) noexcept {
    // An empty name, "." or ".." would make every repository (or the store
    // itself) a match, and a "/" would look below some package.
    if (!usable_component(name) || ::strnlen(ctx.store, sizeof ctx.store) == sizeof ctx.store) return;
    DirStream dir = kv::open_dir_following(AT_FDCWD, ctx.store);
    if (!dir) return;
    while (const dirent* e = dir.next()) {
        if (e->d_name[0] == '.') continue;
        char path[kv::kPathMax];
        struct stat st;
        // A path that does not fit is no package of this store; cut, it
        // could name another one.
        if (!kv::format_path(path, "%s/%s/%s", ctx.store, e->d_name, name)) continue;
        if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!f(static_cast<const char*>(e->d_name))) return;
    }
}

char* find_pkg_repo(const kv_context_t& ctx, const char* name) noexcept {
    char* found = nullptr;
    for_each_pkg_repo(ctx, name, [&](const char* repo) {
        found = ::strdup(repo);
        return false;
    });
    return found;
}

kv_repo_list_t find_pkg_repos(const kv_context_t& ctx, const char* name) noexcept {
    kv_repo_list_t list{nullptr, 0};
    for_each_pkg_repo(ctx, name, [&](const char* repo) {
        char* copy = ::strdup(repo);
        if (!copy) return false;
        auto* grown = static_cast<char**>(std::realloc(list.repos, (list.count + 1) * sizeof *list.repos));
        if (!grown) {
            std::free(copy);
            return false;
        }
        list.repos = grown;
        list.repos[list.count++] = copy;
        return true;
    });
    return list;
}

}  // namespace

// ---- Backup and restore ----------------------------------------------------
//
// A backup holds directories and regular files with their permission bits
// and nothing else (no owners, no times), so that it restores alike for any
// user on any machine. A restore writes only below <base>/<user>: every entry
// is resolved from a descriptor of that directory one component at a time,
// and a symbolic link in the way is never followed.

namespace {

constexpr size_t kSourcePathMax = 1024;
constexpr size_t kTopNameMax = 512;

struct WriterFree {
    void operator()(archive* a) const noexcept { archive_write_free(a); }
};
using UniqueWriter = std::unique_ptr<archive, WriterFree>;

struct EntryFree {
    void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};
using UniqueEntry = std::unique_ptr<archive_entry, EntryFree>;

// Writes one tree into an open archive. The source is walked by
// descriptors; only the length of its path is followed alongside the entry
// name, so that what a path buffer could not hold fails the tree instead of
// being archived under a cut name.
class TreeWriter {
    archive* a_;
    archive_entry* entry_;
    char name_[kv::kPathMax];
    size_t name_len_ = 0;
    size_t path_len_ = 0;
    char buf_[kCopyChunk];

    int write_header(mode_t type, const struct stat& st) noexcept {
        archive_entry_clear(entry_);
        archive_entry_copy_pathname(entry_, name_);
        archive_entry_set_filetype(entry_, type);
        archive_entry_set_perm(entry_, st.st_mode & 0777);
        if (type == AE_IFREG) archive_entry_set_size(entry_, st.st_size);
        return archive_write_header(a_, entry_) == ARCHIVE_OK ? 0 : -1;
    }

    int add_file(int fd, const struct stat& st) noexcept {
        if (write_header(AE_IFREG, st) != 0) return -1;
        for (;;) {
            const ssize_t n = ::read(fd, buf_, sizeof buf_);
            if (n == 0) return 0;
            if (n < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (archive_write_data(a_, buf_, static_cast<size_t>(n)) < 0) return -1;
        }
    }

    int add_dir(UniqueFd fd, const struct stat& st) noexcept {
        if (write_header(AE_IFDIR, st) != 0) return -1;
        DirStream dir(std::move(fd));
        if (!dir) return -1;
        const int dfd = dir.fd();
        for (;;) {
            const dirent* e = dir.next();
            if (!e) return errno == 0 ? 0 : -1;  // a listing cut short is no whole tree
            if (kv::is_dot_or_dotdot(e->d_name)) continue;
            if (add_child(dfd, e->d_name, e->d_type) != 0) return -1;
        }
    }

    int add_child(int dirfd, const char* child, unsigned char type) noexcept {
        const size_t n = std::strlen(child);
        if (name_len_ + 1 + n >= kv::kPathMax || path_len_ + 1 + n >= kv::kPathMax) return -1;
        const size_t name_len = name_len_;
        const size_t path_len = path_len_;
        name_[name_len_] = '/';
        std::memcpy(name_ + name_len_ + 1, child, n + 1);
        name_len_ += 1 + n;
        path_len_ += 1 + n;
        const int r = add_at(dirfd, child, type);
        name_len_ = name_len;
        path_len_ = path_len;
        name_[name_len_] = '\0';
        return r;
    }

public:
    TreeWriter(archive* a, archive_entry* entry) noexcept : a_(a), entry_(entry) {}
    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;

    void start(const char* path, const char* name) noexcept {
        path_len_ = std::strlen(path);
        name_len_ = std::strlen(name);
        std::memcpy(name_, name, name_len_ + 1);
    }

    // The entry `name` of dirfd under the current entry name; type is the
    // listing's d_type (DT_UNKNOWN to look it up).
    int add_at(int dirfd, const char* name, unsigned char type) noexcept {
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
            type = IFTODT(st.st_mode);
        }
        if (type != DT_DIR && type != DT_REG) return 0;
        // O_NONBLOCK: a file swapped for a FIFO since the listing must not
        // hang the backup; the fstat below then leaves it out.
        UniqueFd fd(::openat(
            dirfd, name, (type == DT_DIR ? O_DIRECTORY : O_NONBLOCK) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return errno == ELOOP ? 0 : -1;  // a symbolic link by now
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return -1;
        if (S_ISDIR(st.st_mode)) return add_dir(std::move(fd), st);
        if (S_ISREG(st.st_mode)) return add_file(fd.get(), st);
        return 0;
    }
};

// Writes the file or directory tree at `path` into the archive under the
// entry name `name`. 0, or -1 when a file cannot be read or written.
int add_to_archive(archive* a, const char* path, const char* name) noexcept {
    UniqueEntry entry(archive_entry_new());
    if (!entry || std::strlen(path) >= kv::kPathMax || std::strlen(name) >= kv::kPathMax) return -1;
    TreeWriter writer(a, entry.get());
    writer.start(path, name);
    return writer.add_at(AT_FDCWD, path, DT_UNKNOWN);
}

template <size_t N>
[[gnu::format(printf, 2, 3)]] bool format_fixed(char (&buf)[N], const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, N, fmt, ap);
    va_end(ap);
    return n >= 0 && static_cast<size_t>(n) < N;
}

int backup_istore(const char* archive_path, const char* base, const char* user) noexcept {
    UniqueWriter a(archive_write_new());
    if (!a) return 1;
    // ARCHIVE_WARN: gzip through an external program, still usable.
    if (archive_write_add_filter_gzip(a.get()) < ARCHIVE_WARN ||
        archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_open_filename(a.get(), archive_path) != ARCHIVE_OK)
        return 2;
    static constexpr struct {
        const char* dir;
        int failed;
    } kTrees[] = {{"index", 3}, {"store", 4}, {"links", 5}};
    for (const auto& t : kTrees) {
        // A cut path or name would archive some other tree, or this one
        // under a wrong name.
        char path[kSourcePathMax];
        char name[kTopNameMax];
        if (!format_fixed(path, "%s/%s/%s", base, t.dir, user) || !format_fixed(name, "%s/%s", user, t.dir) ||
            add_to_archive(a.get(), path, name) != 0) {
            archive_write_close(a.get());
            return t.failed;
        }
    }
    return archive_write_close(a.get()) == ARCHIVE_OK ? 0 : 6;
}

// How resolving a directory below <base>/<user> ended.
enum class Walk {
    Ok,
    Blocked,  // a symbolic link or a non-directory stands in the way
    Failed    // anything else (permissions, space, a component too long)
};

// Extracts entries below the directory top_ (<base>/<user>, top_len_
// characters). Entries come in directory order, so the directory of the
// last entry is kept open: most files need no walk at all.
class Restorer {
    archive* a_;
    int top_;
    size_t top_len_;
    UniqueFd cached_;
    char cached_rel_[kv::kPathMax] = "";
    size_t cached_len_ = 0;
    bool have_cached_ = false;
    char buf_[kCopyChunk];

    int cached_fd() const noexcept { return cached_ ? cached_.get() : top_; }

    void remember(std::string_view rel, UniqueFd fd) noexcept {
        if (!rel.empty()) std::memcpy(cached_rel_, rel.data(), rel.size());  // data() may be null
        cached_len_ = rel.size();
        cached_ = std::move(fd);
        have_cached_ = true;
    }

    bool is_cached(std::string_view rel) const noexcept {
        return have_cached_ && std::string_view(cached_rel_, cached_len_) == rel;
    }

    // Opens the directory rel (normalised: no empty, "." or ".." component)
    // below top_, making each missing component with `mode`, and caches it.
    Walk open_dirs(std::string_view rel, mode_t mode) noexcept {
        UniqueFd cur;
        size_t pos = 0;
        while (pos < rel.size()) {
            size_t slash = rel.find('/', pos);
            if (slash == rel.npos) slash = rel.size();
            char comp[NAME_MAX + 1];
            if (slash - pos > NAME_MAX) return Walk::Failed;
            std::memcpy(comp, rel.data() + pos, slash - pos);
            comp[slash - pos] = '\0';
            const int at = cur ? cur.get() : top_;
            constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            int fd = ::openat(at, comp, kFlags);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(at, comp, mode) != 0 && errno != EEXIST) return Walk::Failed;
                fd = ::openat(at, comp, kFlags);
            }
            if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? Walk::Blocked : Walk::Failed;
            cur.reset(fd);
            pos = slash + 1;
        }
        remember(rel, std::move(cur));
        return Walk::Ok;
    }

    // A directory entry: a failure to make it is not an error of the
    // restore, a link in its way is.
    int restore_dir(archive_entry* e, std::string_view rel) noexcept {
        if (is_cached(rel)) return 0;
        return open_dirs(rel, archive_entry_perm(e) & 0777) == Walk::Blocked ? 2 : 0;
    }

    // Any other entry becomes a regular file with the entry's data; links
    // and devices are never made.
    int restore_file(archive_entry* e, std::string_view rel) noexcept {
        const size_t slash = rel.rfind('/');
        const std::string_view parent = slash == rel.npos ? std::string_view() : rel.substr(0, slash);
        const std::string_view leaf = slash == rel.npos ? rel : rel.substr(slash + 1);
        if (leaf.empty()) return 2;  // <base>/<user> itself
        if (!is_cached(parent) && open_dirs(parent, 0700) != Walk::Ok) return 2;
        char name[NAME_MAX + 1];
        if (leaf.size() > NAME_MAX) return 2;
        std::memcpy(name, leaf.data(), leaf.size());
        name[leaf.size()] = '\0';

        const int dfd = cached_fd();
        const mode_t perm = archive_entry_perm(e) & 0777;
        UniqueFd fd(::openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
        if (!fd) {
            if (errno != EEXIST) return 2;
            // Only a regular file is overwritten (its mode kept): a link, a
            // FIFO or a device standing there is never opened.
            struct stat st;
            if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 2;
            fd.reset(::openat(dfd, name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 2;
        }
        for (;;) {
            // A read failure ends this entry's data; the next header read
            // decides whether the archive goes on.
            const la_ssize_t n = archive_read_data(a_, buf_, sizeof buf_);
            if (n <= 0) break;
            if (!write_all(fd.get(), buf_, static_cast<size_t>(n))) return 2;
        }
        return ::close(fd.release()) == 0 ? 0 : 2;
    }

public:
    Restorer(archive* a, int top, size_t top_len) noexcept : a_(a), top_(top), top_len_(top_len) {}
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;

    // 0 (also for a skipped entry) or 2.
    int entry(archive_entry* e) noexcept {
        const char* path = archive_entry_pathname(e);
        if (!path) return 0;
        const size_t len = std::strlen(path);
        // The target <base>/<user>/<path> must fit a path buffer: an entry
        // that does not is skipped like one with "..", never cut.
        if (top_len_ + 1 + len >= kv::kPathMax) return 0;
        if (has_dotdot_component(path)) return 0;
        // Empty and "." components dropped; a leading "/" lands below top_.
        char rel[kv::kPathMax];
        size_t n = 0;
        for (std::string_view rest(path, len); !rest.empty();) {
            const size_t slash = rest.find('/');
            const std::string_view part = rest.substr(0, slash);
            if (!part.empty() && part != ".") {
                if (n > 0) rel[n++] = '/';
                std::memcpy(rel + n, part.data(), part.size());
                n += part.size();
            }
            if (slash == rest.npos) break;
            rest.remove_prefix(slash + 1);
        }
        const std::string_view r(rel, n);
        return archive_entry_filetype(e) == AE_IFDIR ? restore_dir(e, r) : restore_file(e, r);
    }
};

int restore_istore(const char* archive_path, const char* base, const char* user) noexcept {
    std::unique_ptr<InflatingReader> pipe = InflatingReader::open(archive_path);
    UniqueArchive plain;
    if (!pipe) plain = open_package(archive_path);
    archive* const a = pipe ? pipe->get() : plain.get();
    if (!a) return 1;
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return 0;
    // libarchive opens any file; one that is not an archive fails here.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return 1;

    char top[kv::kPathMax];
    if (!kv::format_path(top, "%s/%s", base, user)) return 2;
    (void)kv::mkdir_parents(top);  // the open decides
    UniqueFd topfd(::open(top, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!topfd) return 2;
    Restorer restorer(a, topfd.get(), std::strlen(top));
    do {
        if (int code = restorer.entry(e)) return code;
        r = archive_read_next_header(a, &e);
    } while (r == ARCHIVE_OK || r == ARCHIVE_WARN);
    // The end of the archive or damage: what could be read is restored.
    return 0;
}

}  // namespace

extern "C" {

int kv_rebuild_index(const kv_context_t* ctx) {
    return ctx ? rebuild_index(*ctx) : -1;
}

int kv_parse_index(kv_index_t* idx, FILE* stream) {
    if (!idx) return -1;
    *idx = {-1, -1, nullptr, 0};
    if (!stream) return -1;
    char* line = nullptr;
    size_t cap = 0;
    int result = 0;
    for (;;) {
        errno = 0;
        ssize_t n = ::getline(&line, &cap, stream);
        if (n < 0) {
            if (errno == ENOMEM && !std::feof(stream)) result = -1;
            break;
        }
        // Up to the first NUL, as the line is text.
        if (!parse_line(*idx, std::string_view(line, std::strlen(line)))) {
            result = -1;
            break;
        }
    }
    std::free(line);
    return result;
}

void kv_free_index(kv_index_t* idx) {
    if (!idx) return;
    for (size_t i = 0; i < idx->count; ++i) {
        std::free(idx->entries[i].repo);
        std::free(idx->entries[i].name);
        std::free(idx->entries[i].version);
    }
    std::free(idx->entries);
    idx->entries = nullptr;
    idx->count = 0;
}

int kv_init_user(unsigned int uid, bool verbose) {
    if (verbose) lg_printf(0, "Checking if UID is within acceptable bounds...");
    if (uid < 1000) {
        if (verbose) lg_printf(2, "Attempted to create index and store for UID < 1000. Quitting...");
        return 2;
    }
    if (verbose) lg_printf(0, "Constructing paths for index and store...");
    UserPaths p;
    user_paths(uid, p);
    if (verbose) lg_printf(0, "Paths constructed:\n%s\n%s", p.index, p.store);

    if (verbose) lg_printf(0, "Attempting to create index directory at %s", p.index);
    if (int r = make_user_dir(p.index, "index")) return r;
    if (verbose) lg_printf(0, "Attempting to create store directory at %s", p.store);
    if (int r = make_user_dir(p.store, "store")) return r;
    if (verbose) lg_printf(0, "Attempting to create links directory at %s", p.links);
    if (int r = make_user_dir(p.links, "store")) return r;

    if (verbose) lg_printf(0, "Changing ownership of index and store to UID %u", uid);
    if (!chown_dir(p.store, uid)) return 1;
    UniqueFd index = chown_dir(p.index, uid);
    if (!index) return 1;
    if (!chown_dir(p.links, uid)) return 1;

    if (!write_first_index(index.get(), uid)) {
        lg_printf(2, "Cannot create initial index file");
        return 1;
    }
    return 0;
}

int kv_init_sys(bool verbose) {
    static constexpr const char* kDirs[] = {"/korvel/sys/index", "/korvel/sys/store", "/korvel/sys/links"};
    for (const char* path : kDirs) {
        if (verbose) lg_printf(0, "Creating %s", path);
        if (::mkdir(path, 0700) == 0 || errno == EEXIST) continue;
        switch (errno) {
        case EACCES: lg_printf(2, "Cannot create %s: permission denied", path); return 1;
        case ENOSPC: lg_printf(2, "Cannot create %s: no space left on device", path); return 1;
        case EROFS: lg_printf(2, "Cannot create %s: read-only filesystem", path); return 1;
        default: lg_printf(2, "Cannot create %s: mkdir failed", path); return -1;
        }
    }
    return 0;
}

int kv_usr_istore_exists(int index_or_store, int uid) {
    if (index_or_store != INDEX && index_or_store != STORE) {
        std::puts(
            "libkorvel: argument index_or_store of function kv_usr_istore_exists must be INDEX or STORE");
        return 0;
    }
    UserPaths p;
    user_paths(static_cast<unsigned int>(uid), p);
    return is_directory(index_or_store == INDEX ? p.index : p.store);
}

int kv_sys_istore_exists(int index_or_store) {
    if (index_or_store != INDEX && index_or_store != STORE) {
        std::puts(
            "libkorvel: argument index_or_store of function kv_sys_istore_exists must be INDEX or STORE");
        return 0;
    }
    return is_directory(index_or_store == INDEX ? "/korvel/sys/index" : "/korvel/sys/store");
}

int kv_delete_user(unsigned int uid, bool verbose) {
    UserPaths p;
    user_paths(uid, p);
    if (verbose) lg_printf(0, "Removing Korvel directories for UID %u...", uid);
    const struct {
        const char* path;
        const char* what;
    } dirs[] = {{p.index, "index"}, {p.store, "store"}, {p.links, "links"}};
    for (const auto& d : dirs) {
        if (kv::rmdir_recursive(d.path) != 0) {
            lg_printf(2, "Failed to remove %s for UID %u", d.what, uid);
            return 1;
        }
    }
    lg_printf(3, "Successfully removed Korvel directories for UID %u.", uid);
    return 0;
}

int kv_install_pkg(kv_context_t* ctx, const char* archive_path) {
    if (!ctx || !archive_path) return INSTALL_OPEN_FAILED;
    return install_pkg(*ctx, archive_path);
}

int kv_remove_pkg(kv_context_t* ctx, const char* name, const char* repo) {
    if (!ctx) return REMOVE_NOT_FOUND;
    try {
        return remove_pkg(*ctx, name, repo);
    } catch (...) {
        return REMOVE_FAILED;
    }
}

int kv_relink_store(kv_context_t* ctx) {
    if (!ctx) return -1;
    try {
        return relink_store(ctx);
    } catch (...) {
        return -1;
    }
}

char* kv_find_pkg_repo(kv_context_t* ctx, const char* name) {
    return ctx ? find_pkg_repo(*ctx, name) : nullptr;
}

kv_repo_list_t kv_find_pkg_repos(kv_context_t* ctx, const char* name) {
    return ctx ? find_pkg_repos(*ctx, name) : kv_repo_list_t{nullptr, 0};
}

void kv_free_repo_list(kv_repo_list_t* list) {
    if (!list) return;
    for (size_t i = 0; i < list->count; ++i) std::free(list->repos[i]);
    std::free(list->repos);
    list->repos = nullptr;
    list->count = 0;
}

int kv_backup_istore(const char* archive_path, const char* base, const char* user) {
    // A null output name would make libarchive write to standard output.
    if (!archive_path || !base || !user) return 2;
    return backup_istore(archive_path, base, user);
}

int kv_restore_istore(const char* archive_path, const char* base, const char* user) {
    if (!archive_path || !base || !user) return 1;
    return restore_istore(archive_path, base, user);
}

}  // extern "C"
