// Installation from a package archive. Two streaming passes: the first
// stops at the manifest member, the second writes the payload members into a
// new version directory. Nothing of the archive is held in memory beyond
// libarchive's own buffers.
#include "istore_private.h"

#include "internal/archive.h"
#include "internal/errors.h"
#include "internal/fd.h"
#include "internal/fs.h"
#include "internal/manifest.h"
#include "internal/path.h"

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
class PayloadWriter {
    int vfd_;
    size_t vlen_;
    // The parent directory made for the last regular file; members come in
    // directory order, so most files share it and need no mkdir at all.
    char parent_[kPathMax] = "";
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
            (void)mkdir_p_at(vfd_, rel);  // the open below decides
            remember_parent(rel, cut);
            rel[cut] = saved;
        }
        UniqueFd fd(::openat(vfd_, rel, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
        if (!fd) return INSTALL_WRITE_FAILED;
        if (copy_member_data(a, e, fd.get()) != 0) return INSTALL_WRITE_FAILED;
        return ::close(fd.release()) == 0 ? 0 : INSTALL_WRITE_FAILED;
    }

public:
    PayloadWriter(int vfd, size_t vlen) noexcept : vfd_(vfd), vlen_(vlen) {}

    int run(archive* a, std::string_view prefix) noexcept {
        archive_entry* e = nullptr;
        // A header that cannot be read ends the payload like the end of the
        // archive. Data left unread is skipped by the next header read.
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            const std::string_view path = member_path(e);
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
            if (vlen_ + 1 + rest.size() >= kPathMax) return INSTALL_WRITE_FAILED;
            char rel[kPathMax];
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
    if (!is_component(pkg.pkg_name) || !is_component(pkg.pkg_repo) || !fits_index_line(pkg.pkg_name) ||
        !fits_index_line(pkg.pkg_repo))
        return INSTALL_BAD_MANIFEST;

    char pkgdir[kPathMax];
    char vdir[kPathMax];
    if (format_path(pkgdir, "%s/%s/%s", ctx.store, pkg.pkg_repo, pkg.pkg_name) != 0 ||
        format_path(vdir, "%s/%s-%d.%d.%d", pkgdir, pkg.pkg_name, pkg.pkg_ver.maj, pkg.pkg_ver.min,
                    pkg.pkg_ver.pat) != 0)
        return INSTALL_WRITE_FAILED;
    if (mkdir_p_at(AT_FDCWD, pkgdir) != 0) return INSTALL_WRITE_FAILED;
    if (::mkdir(vdir, 0700) != 0) return errno == EEXIST ? INSTALL_EXISTS : INSTALL_WRITE_FAILED;

    {
        UniqueFd vfd(::open(vdir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!vfd) return INSTALL_WRITE_FAILED;
        UniqueReader a = open_package(archive_path);
        if (!a) return INSTALL_WRITE_FAILED;
        char prefix[kPathMax];
        if (format_path(prefix, "%s-%d.%d.%d/files/", pkg.pkg_name, pkg.pkg_ver.maj, pkg.pkg_ver.min,
                        pkg.pkg_ver.pat) != 0)
            return INSTALL_WRITE_FAILED;
        if (int r = PayloadWriter(vfd.get(), std::strlen(vdir)).run(a.get(), prefix)) return r;
    }

    // The index must have a current file already; its target is not needed.
    char current[kPathMax];
    char target[kPathMax];
    if (format_path(current, "%s/current", ctx.index) != 0 || ::readlink(current, target, sizeof target) < 0)
        return INSTALL_INDEX_FAILED;
    if (rebuild_index(ctx) != 0) return INSTALL_INDEX_FAILED;
    if (!ctx.staged && kv_link_pkg(ctx, vdir, pkg.pkg_repo) != 0) return INSTALL_WRITE_FAILED;
    (void)!::chdir(cwd);
    return INSTALL_OK;
}

}  // namespace kv::istore
