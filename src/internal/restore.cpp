// Restore of a backup archive below <base>/<user>, or strictly as a store
// below a directory. Every entry is resolved from a descriptor of that
// directory one component at a time, a symbolic link in the way (the top
// directory included) is never followed, and no existing file is ever
// written into: it may have further hard links.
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

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

namespace kv {

namespace {

// The trees of a user's backup, below "<user>/", as write_backup names them.
constexpr std::string_view kTrees[] = {"index", "store", "links"};

// A strict restore holds the symbolic links and the directories to close
// until the end; what they take is bounded so that an archive of millions
// of them cannot take the memory of the machine. A link costs its path
// three times (the list, its index, the set of all when they are made),
// its target and about kDeferredEntry of bookkeeping; a store of 250,000
// links with paths of 80 characters fits.
constexpr size_t kMaxDeferredBytes = size_t{128} << 20;
constexpr size_t kDeferredEntry = 256;

// A member below another member that is no directory.
constexpr int kBlocked = -1;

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
    bool damaged_ = false;  // an entry's data could not be read whole
    // Strict: the user whose backup this is, and what the refusal names.
    const char* user_ = nullptr;
    RestoreRefusal* why_ = nullptr;
    std::string_view member_;  // the name of the member being restored
    bool seen_[std::size(kTrees)] = {};
    size_t deferred_bytes_ = 0;
    char buf_[kCopyChunk];

    bool strict() const noexcept { return user_ != nullptr; }

    // A store is its user's alone: whatever the backup says (or the umask
    // of the root that restores it allows), nothing in it is made writable
    // by group or others, who could then plant in it.
    mode_t perm_of(archive_entry* e) const noexcept {
        const mode_t perm = archive_entry_perm(e) & 0777;
        return strict() ? perm & ~mode_t{S_IWGRP | S_IWOTH} : perm;
    }

    // The current member breaks the rule `why` (none: the archive does).
    int refuse(const char* why) noexcept {
        const size_t n = std::min(member_.size(), sizeof why_->member - 1);
        if (n > 0) std::memcpy(why_->member, member_.data(), n);
        why_->member[n] = '\0';
        why_->why = why;
        return kRestoreRefused;
    }

    bool defer(size_t bytes) noexcept {
        deferred_bytes_ += bytes;
        return deferred_bytes_ <= kMaxDeferredBytes;
    }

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
        const mode_t perm = perm_of(e);
        if (modes_.make_mode(rel, perm, mode) != 0) return RESTORE_WRITE_FAILED;
        if (strict() && mode != perm && !defer(rel.size() + kDeferredEntry))
            return refuse("is one directory too many to restore");
        switch (open_dirs(rel, mode)) {
        case Walk::Blocked: return strict() ? kBlocked : RESTORE_WRITE_FAILED;
        case Walk::Failed: return strict() ? RESTORE_WRITE_FAILED : 0;
        case Walk::Ok: return 0;
        }
        return 0;
    }

    // Any other entry but a link becomes a regular file with the entry's
    // data; devices are never made.
    int restore_file(archive_entry* e, std::string_view rel) noexcept {
        links_.drop(rel);
        const size_t slash = rel.rfind('/');
        const std::string_view parent = slash == rel.npos ? std::string_view() : rel.substr(0, slash);
        const std::string_view leaf = slash == rel.npos ? rel : rel.substr(slash + 1);
        if (leaf.empty()) return RESTORE_WRITE_FAILED;  // <base>/<user> itself
        if (!is_cached(parent)) {
            const Walk w = open_dirs(parent, 0700);
            if (w == Walk::Blocked && strict()) return kBlocked;
            if (w != Walk::Ok) return RESTORE_WRITE_FAILED;
        }
        char name[NAME_MAX + 1];
        if (leaf.size() > NAME_MAX) return RESTORE_WRITE_FAILED;
        std::memcpy(name, leaf.data(), leaf.size());
        name[leaf.size()] = '\0';

        const int dfd = cached_fd();
        mode_t perm = perm_of(e);
        constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        // Most entries are new: made in place, the umask applied.
        UniqueFd fd(::openat(dfd, name, kCreate, perm));
        if (fd) {
            TempEntry guard(dfd, name);
            if (int r = copy_data(fd.get())) return r;
            if (::close(fd.release()) != 0) return RESTORE_WRITE_FAILED;
            guard.release();
            return 0;
        }
        if (errno != EEXIST) return RESTORE_WRITE_FAILED;
        if (strict()) return refuse("appears twice");
        // A file already there is replaced by a new one under its name,
        // with its mode kept: only a regular file, and never opened.
        struct stat st;
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return RESTORE_WRITE_FAILED;
        perm = st.st_mode & 0777;
        char tmp[32];
        fd.reset(create_unique(".restore_tmp_", tmp,
                               [&](const char* n) { return ::openat(dfd, n, kCreate, perm); }));
        if (!fd) return RESTORE_WRITE_FAILED;
        TempEntry guard(dfd, tmp);
        if (::fchmod(fd.get(), perm) != 0) return RESTORE_WRITE_FAILED;
        if (int r = copy_data(fd.get())) return r;
        if (::close(fd.release()) != 0 || ::renameat(dfd, tmp, dfd, name) != 0) return RESTORE_WRITE_FAILED;
        guard.release();
        return 0;
    }

    // The entry's data into fd. A read failure ends it (the next header
    // read decides whether the archive goes on), and in the strict form
    // fails the restore.
    int copy_data(int fd) noexcept {
        for (;;) {
            const la_ssize_t n = archive_read_data(a_, buf_, sizeof buf_);
            if (n < 0) damaged_ = true;
            if (n < 0 && strict()) return kRestoreDamaged;
            if (n <= 0) return 0;
            if (write_all(fd, buf_, static_cast<size_t>(n)) != 0) return RESTORE_WRITE_FAILED;
        }
    }

    // What no backup of user_ holds is refused; the rest goes below top_
    // without the "<user>/" in front.
    int strict_entry(archive_entry* e) noexcept {
        const char* name = archive_entry_pathname(e);
        member_ = name ? std::string_view(name) : std::string_view();
        if (!name) return refuse("a member has no name");
        const std::string_view path(name);
        const mode_t type = archive_entry_filetype(e);
        std::string_view p = path;
        if (type == AE_IFDIR && p.ends_with('/')) p.remove_suffix(1);
        if (p.starts_with('/')) return refuse("is an absolute path");
        if (has_dotdot_component(p)) return refuse("has a \"..\" component");
        if (!is_plain_rel(p)) return refuse("has an empty or \".\" component");
        const size_t slash = p.find('/');
        if (slash == p.npos || p.substr(0, slash) != user_)
            return refuse("lies outside the user's index, store and links");
        const std::string_view rel = p.substr(slash + 1);
        const std::string_view tree = rel.substr(0, rel.find('/'));
        size_t k = 0;
        while (k < std::size(kTrees) && kTrees[k] != tree) ++k;
        if (k == std::size(kTrees)) return refuse("lies outside the user's index, store and links");
        if (top_len_ + 1 + rel.size() >= kPathMax) return refuse("is too long for a path");
        if (archive_entry_hardlink(e)) return refuse("is a hard link");
        if (archive_entry_mode(e) & 07000) return refuse("has a set-user-ID, set-group-ID or sticky bit");
        if (rel == tree) {
            if (type != AE_IFDIR) return refuse("stands for a tree but is no directory");
            seen_[k] = true;
        }
        if (links_.has(rel)) return refuse("appears twice");
        if (below_link(rel)) return refuse("lies below a symbolic link");
        int r = 0;
        switch (type) {
        case AE_IFDIR: r = restore_dir(e, rel); break;
        case AE_IFREG: r = restore_file(e, rel); break;
        case AE_IFLNK: r = strict_link(e, rel); break;
        default: return refuse("is a device, FIFO or socket");
        }
        if (r != kBlocked) return r;
        // Blocked by the member's own place or by one on its way.
        char place[kPathMax];
        struct stat st;
        const bool taken = format_path(place, "%.*s", static_cast<int>(rel.size()), rel.data()) == 0 &&
                           ::fstatat(top_, place, &st, AT_SYMLINK_NOFOLLOW) == 0;
        return refuse(taken ? "appears twice" : "lies below a member that is no directory");
    }

    // Whether a directory on rel's way is one of the links still to be
    // made: a backup never holds what lies below one.
    bool below_link(std::string_view rel) const noexcept {
        if (links_.empty()) return false;
        for (size_t slash = rel.find('/'); slash != rel.npos; slash = rel.find('/', slash + 1))
            if (links_.has(rel.substr(0, slash))) return true;
        return false;
    }

    // A package's own link: in a version directory
    // (store/<repo>/<package>/<version>/...), leading nowhere outside it.
    int strict_link(archive_entry* e, std::string_view rel) noexcept {
        std::string_view inside = rel;
        for (int level = 0; level < 4; ++level) {
            const size_t slash = inside.find('/');
            const std::string_view part = inside.substr(0, slash);
            if (slash == inside.npos || part.starts_with('.') || (level == 0 && part != "store"))
                return refuse("is a symbolic link outside a package");
            inside.remove_prefix(slash + 1);
        }
        const char* target = archive_entry_symlink(e);
        if (!target || !link_stays_inside(inside, target, {}))
            return refuse("is a symbolic link that leads out of its package");
        char place[kPathMax];
        struct stat st;
        if (format_path(place, "%.*s", static_cast<int>(rel.size()), rel.data()) != 0)
            return refuse("is too long for a path");
        // No link is made before the end, so nothing on the way is one.
        if (::fstatat(top_, place, &st, AT_SYMLINK_NOFOLLOW) == 0) return refuse("appears twice");
        if (!defer(3 * rel.size() + std::strlen(target) + kDeferredEntry))
            return refuse("is one symbolic link too many to restore");
        return links_.add(rel, target) == 0 ? 0 : RESTORE_WRITE_FAILED;
    }

public:
    Restorer(archive* a, int top, size_t top_len) noexcept : a_(a), top_(top), top_len_(top_len) {}
    // Strict: the backup of `user`, refusals described in `why`.
    Restorer(archive* a, int top, size_t top_len, const char* user, RestoreRefusal& why) noexcept
        : a_(a), top_(top), top_len_(top_len), user_(user), why_(&why) {}
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;

    // 0 (also for a skipped entry) or RESTORE_WRITE_FAILED; strict, also
    // kRestoreRefused or kRestoreDamaged.
    int entry(archive_entry* e) noexcept {
        if (strict()) return strict_entry(e);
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

    bool damaged() const noexcept { return damaged_; }

    // The links, then the bits of the directories their owner could not
    // fill.
    int finish() noexcept {
        const size_t deferred = links_.size();
        if (links_.create(top_, 0700) != 0 || modes_.apply(top_) != 0) return RESTORE_WRITE_FAILED;
        // Each link stays in its package on its own; one that the tree
        // passed over leads through another link.
        member_ = {};
        if (strict() && links_.made().size() != deferred)
            return refuse("one of its symbolic links leads through another");
        return 0;
    }

    // Strict: whether the archive held all three trees.
    bool whole() const noexcept {
        return std::all_of(std::begin(seen_), std::end(seen_), [](bool s) { return s; });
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

// Reads the archive at fd from its start: inflated on a second thread, or
// on this one when no thread can be had.
template <class Restore>
int read_from_fd(int fd, Restore restore) noexcept {
    // The inflating thread reads ahead: from the start, as one reader would.
    if (::lseek(fd, 0, SEEK_SET) != 0 && errno != ESPIPE) return RESTORE_OPEN_FAILED;
    std::unique_ptr<InflatingReader> pipe = InflatingReader::open_fd(fd);
    UniqueReader plain;
    if (!pipe) {
        if (::lseek(fd, 0, SEEK_SET) != 0 && errno != ESPIPE) return RESTORE_OPEN_FAILED;
        plain = open_package_fd(fd);
    }
    archive* const a = pipe ? pipe->get() : plain.get();
    if (!a) return RESTORE_OPEN_FAILED;
    return restore(a);
}

// The CRC-32 of gzip, eight bytes a step (slicing by eight: table k
// advances a byte k places further), so that the check costs a fraction of
// the inflating.
class Crc32 {
    static constexpr auto kTables = [] {
        std::array<std::array<uint32_t, 256>, 8> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (size_t k = 1; k < 8; ++k)
            for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        return t;
    }();
    uint32_t c_ = 0xFFFFFFFFu;

public:
    void update(const unsigned char* p, size_t n) noexcept {
        const auto& t = kTables;
        for (; n >= 8; p += 8, n -= 8) {
            const uint32_t lo =
                c_ ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
            c_ = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
                 t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        }
        for (; n > 0; ++p, --n) c_ = t[0][(c_ ^ *p) & 0xFF] ^ (c_ >> 8);
    }
    uint32_t value() const noexcept { return c_ ^ 0xFFFFFFFFu; }
};

// libarchive's gzip reader does not compare what it inflates with the
// CRC-32 and length of the stream's trailer, so a flipped bit in a file
// that no digest covers (an index, a stamp) would be restored as read. A
// backup is one gzip member; its trailer is the file's last eight bytes.
// RESTORE_OK, RESTORE_OPEN_FAILED (no gzip stream) or kRestoreDamaged.
int check_gzip_trailer(int fd) noexcept {
    struct stat st;
    unsigned char magic[2], trailer[8];
    if (::fstat(fd, &st) != 0 || ::pread(fd, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
        return RESTORE_OPEN_FAILED;
    // A gzip stream from here on: what cannot be read of it is damage.
    if (st.st_size < 18 || ::pread(fd, trailer, 8, st.st_size - 8) != 8) return kRestoreDamaged;
    UniqueReader raw(archive_read_new());
    if (!raw || archive_read_support_filter_gzip(raw.get()) < ARCHIVE_WARN ||
        archive_read_support_format_raw(raw.get()) != ARCHIVE_OK)
        return RESTORE_OPEN_FAILED;
    archive_entry* e = nullptr;
    if (::lseek(fd, 0, SEEK_SET) != 0 || archive_read_open_fd(raw.get(), fd, kArchiveBlock) != ARCHIVE_OK ||
        archive_read_next_header(raw.get(), &e) != ARCHIVE_OK)
        return kRestoreDamaged;
    Crc32 crc;
    uint64_t size = 0;
    unsigned char buf[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(raw.get(), buf, sizeof buf);
        if (n < 0) return kRestoreDamaged;
        if (n == 0) break;
        crc.update(buf, static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    uint32_t want_crc = 0, want_size = 0;
    for (int i = 3; i >= 0; --i) {
        want_crc = want_crc << 8 | trailer[i];
        want_size = want_size << 8 | trailer[4 + i];
    }
    return crc.value() == want_crc && static_cast<uint32_t>(size) == want_size ? RESTORE_OK : kRestoreDamaged;
}

int restore_store(archive* a, const char* dir, const char* user, RestoreRefusal& why) noexcept {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    // libarchive opens any file; one that is not an archive fails here.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN && r != ARCHIVE_EOF) return RESTORE_OPEN_FAILED;
    const size_t len = std::strlen(dir);
    if (len >= kPathMax) return RESTORE_WRITE_FAILED;
    UniqueFd topfd(::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!topfd || ::fstat(topfd.get(), &st) != 0 || check_trusted(st, EntryKind::Dir, ::geteuid()) != 0)
        return RESTORE_WRITE_FAILED;
    Restorer restorer(a, topfd.get(), len, user, why);
    for (; r == ARCHIVE_OK || r == ARCHIVE_WARN; r = archive_read_next_header(a, &e))
        if (int code = restorer.entry(e)) return code;
    if (r != ARCHIVE_EOF || restorer.damaged()) return kRestoreDamaged;
    if (int code = restorer.finish()) return code;
    if (!restorer.whole()) {
        why.why = "it lacks the user's index, store or links: it is no backup of the user";
        return kRestoreRefused;
    }
    return RESTORE_OK;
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

int restore_store_fd(int fd, const char* dir, const char* user, RestoreRefusal& why) noexcept {
    why = RestoreRefusal();
    // Checked whole before anything is written.
    if (const int r = check_gzip_trailer(fd); r != RESTORE_OK) return r;
    return read_from_fd(fd, [&](archive* a) { return restore_store(a, dir, user, why); });
}

}  // namespace kv
