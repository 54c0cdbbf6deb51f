// Restore of a backup archive below <base>/<user>. Every entry is resolved
// from a descriptor of that directory one component at a time, a symbolic
// link in the way (the top directory included) is never followed, and no
// existing file is ever written into: it may have further hard links.
#include "restore.h"

#include <korvel/istoreutils.h>

#include "archive.h"
#include "beneath.h"
#include "errors.h"
#include "fd.h"
#include "fs.h"
#include "path.h"
#include "payload.h"
#include "trust.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace kv {

namespace {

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
    char cached_rel_[kPathMax] = "";
    size_t cached_len_ = 0;
    bool have_cached_ = false;
    DeferredLinks links_;
    DeferredModes modes_;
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
        links_.drop(rel);
        if (is_cached(rel)) return 0;
        mode_t mode;
        if (modes_.make_mode(rel, archive_entry_perm(e) & 0777, mode) != 0) return RESTORE_WRITE_FAILED;
        return open_dirs(rel, mode) == Walk::Blocked ? RESTORE_WRITE_FAILED : 0;
    }

    // Any other entry but a link becomes a regular file with the entry's
    // data; devices are never made.
    int restore_file(archive_entry* e, std::string_view rel) noexcept {
        links_.drop(rel);
        const size_t slash = rel.rfind('/');
        const std::string_view parent = slash == rel.npos ? std::string_view() : rel.substr(0, slash);
        const std::string_view leaf = slash == rel.npos ? rel : rel.substr(slash + 1);
        if (leaf.empty()) return RESTORE_WRITE_FAILED;  // <base>/<user> itself
        if (!is_cached(parent) && open_dirs(parent, 0700) != Walk::Ok) return RESTORE_WRITE_FAILED;
        char name[NAME_MAX + 1];
        if (leaf.size() > NAME_MAX) return RESTORE_WRITE_FAILED;
        std::memcpy(name, leaf.data(), leaf.size());
        name[leaf.size()] = '\0';

        const int dfd = cached_fd();
        mode_t perm = archive_entry_perm(e) & 0777;
        constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        // Most entries are new: made in place, the umask applied.
        UniqueFd fd(::openat(dfd, name, kCreate, perm));
        if (fd) {
            TempEntry guard(dfd, name);
            if (copy_data(fd.get()) != 0 || ::close(fd.release()) != 0) return RESTORE_WRITE_FAILED;
            guard.release();
            return 0;
        }
        if (errno != EEXIST) return RESTORE_WRITE_FAILED;
        // A file already there is replaced by a new one under its name,
        // with its mode kept: only a regular file, and never opened.
        struct stat st;
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return RESTORE_WRITE_FAILED;
        perm = st.st_mode & 0777;
        char tmp[32];
        fd.reset(create_unique(".restore_tmp_", tmp, [&](const char* n) { return ::openat(dfd, n, kCreate, perm); }));
        if (!fd) return RESTORE_WRITE_FAILED;
        TempEntry guard(dfd, tmp);
        if (::fchmod(fd.get(), perm) != 0 || copy_data(fd.get()) != 0) return RESTORE_WRITE_FAILED;
        if (::close(fd.release()) != 0 || ::renameat(dfd, tmp, dfd, name) != 0) return RESTORE_WRITE_FAILED;
        guard.release();
        return 0;
    }

    // The entry's data into fd. A read failure ends it; the next header
    // read decides whether the archive goes on.
    int copy_data(int fd) noexcept {
        for (;;) {
            const la_ssize_t n = archive_read_data(a_, buf_, sizeof buf_);
            if (n <= 0) return 0;
            if (write_all(fd, buf_, static_cast<size_t>(n)) != 0) return RESTORE_WRITE_FAILED;
        }
    }

public:
    Restorer(archive* a, int top, size_t top_len) noexcept : a_(a), top_(top), top_len_(top_len) {}
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;

    // 0 (also for a skipped entry) or RESTORE_WRITE_FAILED.
    int entry(archive_entry* e) noexcept {
        const char* path = archive_entry_pathname(e);
        if (!path) return 0;
        const size_t len = std::strlen(path);
        // The target <base>/<user>/<path> must fit a path buffer: an entry
        // that does not is skipped like one with "..", never cut.
        if (top_len_ + 1 + len >= kPathMax) return 0;
        // Empty and "." components dropped; a leading "/" lands below top_.
        char rel[kPathMax];
        const ssize_t n = normalize_rel(std::string_view(path, len), rel);
        if (n < 0) return 0;
        const std::string_view r(rel, static_cast<size_t>(n));
        switch (archive_entry_filetype(e)) {
        case AE_IFDIR: return restore_dir(e, r);
        case AE_IFLNK: {
            // Made last, and only when it stays inside <base>/<user>.
            const char* target = archive_entry_symlink(e);
            if (!target || r.empty()) return 0;
            return links_.add(r, target) == 0 ? 0 : RESTORE_WRITE_FAILED;
        }
        default: return restore_file(e, r);
        }
    }

    // The links, then the bits of the directories their owner could not
    // fill.
    int finish() noexcept {
        if (links_.create(top_, 0700) != 0 || modes_.apply(top_) != 0) return RESTORE_WRITE_FAILED;
        return 0;
    }
};

int restore_from(archive* a, const char* base, const char* user) noexcept {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return RESTORE_OK;
    // libarchive opens any file; one that is not an archive fails here.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return RESTORE_OPEN_FAILED;

    char top[kPathMax];
    if (format_path(top, "%s/%s", base, user) != 0) return RESTORE_WRITE_FAILED;
    // The base is the caller's to name; below it nothing is followed.
    (void)mkdir_p_at(AT_FDCWD, base);  // the open decides
    UniqueFd basefd(::open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!basefd) return RESTORE_WRITE_FAILED;
    UniqueFd topfd;
    if (open_dir_beneath(basefd.get(), user, 0700, topfd) != 0) return RESTORE_WRITE_FAILED;
    // Only into a directory of the restorer's own (or root's) that nobody
    // else may write: anyone else could read the store or swap its entries.
    struct stat st;
    if (::fstat(topfd.get(), &st) != 0 || check_trusted(st, EntryKind::Dir, ::geteuid()) != 0)
        return RESTORE_WRITE_FAILED;
    Restorer restorer(a, topfd.get(), std::strlen(top));
    do {
        if (int code = restorer.entry(e)) return code;
        r = archive_read_next_header(a, &e);
    } while (r == ARCHIVE_OK || r == ARCHIVE_WARN);
    // The end of the archive or damage: what could be read is restored.
    return restorer.finish();
}

}  // namespace

int restore_backup(const char* archive_path, const char* base, const char* user) noexcept {
    std::unique_ptr<InflatingReader> pipe = InflatingReader::open(archive_path);
    UniqueReader plain;
    if (!pipe) plain = open_package(archive_path);
    archive* const a = pipe ? pipe->get() : plain.get();
    if (!a) return RESTORE_OPEN_FAILED;
    return restore_from(a, base, user);
}

}  // namespace kv
