// Restore of a backup archive below <base>/<user>. Every entry is resolved
// from a descriptor of that directory one component at a time, and a
// symbolic link in the way is never followed.
#include "istore_private.h"

#include "internal/archive.h"
#include "internal/fd.h"
#include "internal/fs.h"
#include "internal/path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace kv::istore {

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
        return open_dirs(rel, archive_entry_perm(e) & 0777) == Walk::Blocked ? RESTORE_WRITE_FAILED : 0;
    }

    // Any other entry becomes a regular file with the entry's data; links
    // and devices are never made.
    int restore_file(archive_entry* e, std::string_view rel) noexcept {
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
        const mode_t perm = archive_entry_perm(e) & 0777;
        UniqueFd fd(::openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
        if (!fd) {
            if (errno != EEXIST) return RESTORE_WRITE_FAILED;
            // Only a regular file is overwritten (its mode kept): a link, a
            // FIFO or a device standing there is never opened.
            struct stat st;
            if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                return RESTORE_WRITE_FAILED;
            fd.reset(::openat(dfd, name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return RESTORE_WRITE_FAILED;
        }
        for (;;) {
            // A read failure ends this entry's data; the next header read
            // decides whether the archive goes on.
            const la_ssize_t n = archive_read_data(a_, buf_, sizeof buf_);
            if (n <= 0) break;
            if (write_all(fd.get(), buf_, static_cast<size_t>(n)) != 0) return RESTORE_WRITE_FAILED;
        }
        return ::close(fd.release()) == 0 ? 0 : RESTORE_WRITE_FAILED;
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
        if (has_dotdot_component(path)) return 0;
        // Empty and "." components dropped; a leading "/" lands below top_.
        char rel[kPathMax];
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

}  // namespace

int restore_istore(const char* archive_path, const char* base, const char* user) noexcept {
    std::unique_ptr<InflatingReader> pipe = InflatingReader::open(archive_path);
    UniqueReader plain;
    if (!pipe) plain = open_package(archive_path);
    archive* const a = pipe ? pipe->get() : plain.get();
    if (!a) return RESTORE_OPEN_FAILED;
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return RESTORE_OK;
    // libarchive opens any file; one that is not an archive fails here.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return RESTORE_OPEN_FAILED;

    char top[kPathMax];
    if (format_path(top, "%s/%s", base, user) != 0) return RESTORE_WRITE_FAILED;
    (void)mkdir_p_at(AT_FDCWD, top);  // the open decides
    UniqueFd topfd(::open(top, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!topfd) return RESTORE_WRITE_FAILED;
    Restorer restorer(a, topfd.get(), std::strlen(top));
    do {
        if (int code = restorer.entry(e)) return code;
        r = archive_read_next_header(a, &e);
    } while (r == ARCHIVE_OK || r == ARCHIVE_WARN);
    // The end of the archive or damage: what could be read is restored.
    return RESTORE_OK;
}

}  // namespace kv::istore
