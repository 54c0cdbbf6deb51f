// Installation from a package archive. Two streaming passes: the first
// stops at the manifest member, the second writes the payload members into a
// new version directory. Nothing of the archive is held in memory beyond
// libarchive's own buffers.
#include "istore_private.h"
#include "rank.h"

#include "internal/archive.h"
#include "internal/errors.h"
#include "internal/fd.h"
#include "internal/fs.h"
#include "internal/layout.h"
#include "internal/manifest.h"
#include "internal/path.h"
#include "internal/payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace kv::istore {

namespace {

// Writes the data of the current member to fd, at the offsets the archive
// gives (a sparse member leaves holes).
int copy_member_data(archive* a, archive_entry* e, int fd) noexcept {
    int64_t pos = 0;
    for (;;) {
        const void* buf;
        size_t size;
        la_int64_t off;
        const int r = archive_read_data_block(a, &buf, &size, &off);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return -EIO;
        if (off != pos && ::lseek(fd, off, SEEK_SET) != off) return neg_errno();
        if (int w = write_all(fd, buf, size)) return w;
        pos = off + static_cast<int64_t>(size);
    }
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > pos)
        return ::ftruncate(fd, archive_entry_size(e)) == 0 ? 0 : neg_errno();
    return 0;
}

// Second pass: the payload members below `prefix` into the version
// directory vfd, whose path has vlen characters. 0 or INSTALL_WRITE_FAILED.
// As with tar, a later member of the same path wins; an entry already there
// is never opened for writing but removed, and the new one made with
// O_EXCL. Symbolic links are made last (DeferredLinks), and directories
// that their owner could not fill get their bits at the end (DeferredModes).
class PayloadWriter {
    int vfd_;
    size_t vlen_;
    mode_t parent_mode_;  // for the parents a member's path needs
    // The parent directory made for the last regular file; members come in
    // directory order, so most files share it and need no mkdir at all.
    char parent_[kPathMax] = "";
    size_t parent_len_ = 0;
    bool have_parent_ = false;
    DeferredLinks links_;
    DeferredModes modes_;

    void remember_parent(const char* p, size_t len) noexcept {
        std::memcpy(parent_, p, len);
        parent_[len] = '\0';
        parent_len_ = len;
        have_parent_ = true;
    }

    void make_parent(char* rel, size_t len) noexcept {
        size_t cut = len;
        while (cut > 0 && rel[cut - 1] != '/') --cut;
        while (cut > 0 && rel[cut - 1] == '/') --cut;
        if (cut > 0 && !(have_parent_ && parent_len_ == cut && std::memcmp(parent_, rel, cut) == 0)) {
            const char saved = rel[cut];
            rel[cut] = '\0';
            (void)mkdir_p_at(vfd_, rel, parent_mode_);  // the creation below decides
            remember_parent(rel, cut);
            rel[cut] = saved;
        }
    }

    // Clears the place of a non-directory member: an earlier member's file
    // or link goes, an empty directory too.
    int clear_place(const char* rel) noexcept {
        links_.drop(rel);
        if (::unlinkat(vfd_, rel, 0) == 0 || errno == ENOENT) return 0;
        if (errno == EISDIR && ::unlinkat(vfd_, rel, AT_REMOVEDIR) == 0) return 0;
        return INSTALL_WRITE_FAILED;
    }

    int make_dir(const char* rel, size_t len, mode_t perm) noexcept {
        links_.drop(rel);
        mode_t mode;
        if (modes_.make_mode(rel, perm, mode) != 0) return INSTALL_WRITE_FAILED;
        if (::mkdirat(vfd_, rel, mode) != 0) {
            struct stat st;
            if (errno != EEXIST || ::fstatat(vfd_, rel, &st, AT_SYMLINK_NOFOLLOW) != 0) return INSTALL_WRITE_FAILED;
            // An earlier member's file there goes: the later member wins.
            if (!S_ISDIR(st.st_mode) &&
                (::unlinkat(vfd_, rel, 0) != 0 || ::mkdirat(vfd_, rel, mode) != 0))
                return INSTALL_WRITE_FAILED;
        }
        while (len > 0 && rel[len - 1] == '/') --len;
        remember_parent(rel, len);
        return 0;
    }

    int make_file(archive* a, archive_entry* e, char* rel, size_t len, mode_t perm) noexcept {
        make_parent(rel, len);
        if (int r = clear_place(rel)) return r;
        UniqueFd fd(::openat(vfd_, rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
        if (!fd) return INSTALL_WRITE_FAILED;
        if (copy_member_data(a, e, fd.get()) != 0) return INSTALL_WRITE_FAILED;
        return ::close(fd.release()) == 0 ? 0 : INSTALL_WRITE_FAILED;
    }

    // A second name of a file of this payload extracted before; a name
    // outside the payload, or of nothing extracted, is passed over. No link
    // is made yet, so every path here is free of them.
    int make_hardlink(std::string_view target, std::string_view prefix, char* rel, size_t len) noexcept {
        if (target.size() <= prefix.size() || !target.starts_with(prefix)) return 0;
        target.remove_prefix(prefix.size());
        while (target.starts_with('/')) target.remove_prefix(1);
        if (target.empty() || has_dotdot_component(target) || target.size() >= kPathMax) return 0;
        char from[kPathMax];
        std::memcpy(from, target.data(), target.size());
        from[target.size()] = '\0';
        struct stat st;
        if (::fstatat(vfd_, from, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
        if (std::strcmp(from, rel) == 0) return 0;
        make_parent(rel, len);
        if (int r = clear_place(rel)) return r;
        return ::linkat(vfd_, from, vfd_, rel, 0) == 0 ? 0 : INSTALL_WRITE_FAILED;
    }

public:
    PayloadWriter(int vfd, size_t vlen, mode_t parent_mode) noexcept
        : vfd_(vfd), vlen_(vlen), parent_mode_(parent_mode) {}

    int run(archive* a, std::string_view prefix) noexcept {
        archive_entry* e = nullptr;
        // A header that cannot be read ends the payload like the end of the
        // archive. Data left unread is skipped by the next header read.
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            const std::string_view path = member_path(e);
            if (path.size() <= prefix.size() || !path.starts_with(prefix)) continue;
            // "files//etc/./x" is V/etc/x: the rest is always taken below V,
            // each component one level (a link's target is judged by them).
            char rel[kPathMax];
            const ssize_t n = normalize_rel(path.substr(prefix.size()), rel);
            if (n <= 0) {
                // The member's place must fit a path buffer; a cut path
                // would name some other file.
                if (n < 0 && !has_dotdot_component(path.substr(prefix.size()))) return INSTALL_WRITE_FAILED;
                continue;
            }
            const std::string_view rest(rel, static_cast<size_t>(n));
            // The store's own record of the version is the store's to write.
            if (rest == kStampName) continue;
            if (vlen_ + 1 + rest.size() >= kPathMax) return INSTALL_WRITE_FAILED;
            const mode_t type = archive_entry_filetype(e);
            const mode_t perm = archive_entry_perm(e);
            int r = 0;
            // A hard link is reported as a regular file with a link target.
            if (const char* target = archive_entry_hardlink(e)) {
                std::string_view t(target);
                while (t.starts_with("./")) t.remove_prefix(2);
                r = make_hardlink(t, prefix, rel, rest.size());
            } else if (type == AE_IFDIR) {
                r = make_dir(rel, rest.size(), perm);
            } else if (type == AE_IFREG) {
                r = make_file(a, e, rel, rest.size(), perm);
            } else if (type == AE_IFLNK) {
                const char* text = archive_entry_symlink(e);
                if (text && links_.add(rest, text) != 0) r = INSTALL_WRITE_FAILED;
            }
            if (r != 0) return r;
        }
        if (links_.create(vfd_, parent_mode_) != 0) return INSTALL_WRITE_FAILED;
        return modes_.apply(vfd_) == 0 ? 0 : INSTALL_WRITE_FAILED;
    }
};

// First pass: the manifest. 0, INSTALL_OPEN_FAILED or INSTALL_BAD_MANIFEST.
int read_package(const char* archive_path, OwnedPkg& rec) noexcept {
    UniqueReader a = open_package(archive_path);
    if (!a) return INSTALL_OPEN_FAILED;
    return read_manifest(a.get(), rec) == 0 ? 0 : INSTALL_BAD_MANIFEST;
}

}  // namespace

int install_pkg(kv_context_t& ctx, const char* archive_path) noexcept {
    char cwd[kPathMax];
    if (!::getcwd(cwd, sizeof cwd)) return INSTALL_OPEN_FAILED;

    OwnedPkg rec;
    if (int r = read_package(archive_path, rec)) return r;
    const kv_pkg_t& pkg = rec.pkg;
    if (!is_package_name(pkg.pkg_name) || !is_package_name(pkg.pkg_repo)) return INSTALL_BAD_MANIFEST;

    char pkgdir[kPathMax];
    char vdir[kPathMax];
    if (format_path(pkgdir, "%s/%s/%s", ctx.store, pkg.pkg_repo, pkg.pkg_name) != 0 ||
        format_path(vdir, "%s/%s-%d.%d.%d", pkgdir, pkg.pkg_name, pkg.pkg_ver.maj, pkg.pkg_ver.min,
                    pkg.pkg_ver.pat) != 0)
        return INSTALL_WRITE_FAILED;
    // The system store is for every user to read; a user's stays private.
    const mode_t dir_mode = layout::dir_mode(ctx.scope == SYS);
    if (mkdir_p_at(AT_FDCWD, pkgdir, dir_mode) != 0) return INSTALL_WRITE_FAILED;
    LiveLinkChange change(ctx);
    if (::mkdir(vdir, dir_mode) != 0) {
        if (errno != EEXIST) return INSTALL_WRITE_FAILED;
        change.done();
        return INSTALL_EXISTS;
    }

    {
        UniqueFd vfd(::open(vdir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!vfd) return INSTALL_WRITE_FAILED;
        UniqueReader a = open_package(archive_path);
        if (!a) return INSTALL_WRITE_FAILED;
        char prefix[kPathMax];
        if (format_path(prefix, "%s-%d.%d.%d/files/", pkg.pkg_name, pkg.pkg_ver.maj, pkg.pkg_ver.min,
                        pkg.pkg_ver.pat) != 0)
            return INSTALL_WRITE_FAILED;
        if (int r = PayloadWriter(vfd.get(), std::strlen(vdir), dir_mode).run(a.get(), prefix)) return r;
        UniqueFd storefd(::open(ctx.store, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!storefd || stamp_version(storefd.get(), vfd.get()) != 0) return INSTALL_WRITE_FAILED;
    }

    // The index must have a current file already; its target is not needed.
    char current[kPathMax];
    char target[kPathMax];
    if (format_path(current, "%s/current", ctx.index) != 0 || ::readlink(current, target, sizeof target) < 0)
        return INSTALL_INDEX_FAILED;
    if (rebuild_index(ctx) != 0) return INSTALL_INDEX_FAILED;
    if (!ctx.staged && link_new_version(ctx, pkgdir, vdir, pkg.pkg_repo) != 0) return INSTALL_WRITE_FAILED;
    change.done();
    (void)!::chdir(cwd);
    return INSTALL_OK;
}

}  // namespace kv::istore
