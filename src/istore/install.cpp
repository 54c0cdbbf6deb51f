// Installation from a package archive. Two streaming passes: the first
// stops at the manifest member, the second writes the payload members into a
// new version directory, digesting each file as it is written, and the
// package's record (pkgrecord.h) goes beside them. Nothing of the archive is
// held in memory beyond libarchive's own buffers.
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
#include "internal/pkgrecord.h"

#include <korvel/sha256.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace kv::istore {

namespace {

// Feeds n zero bytes: the holes of a sparse member read as zeros.
void digest_zeros(kv_sha256_ctx_t& ctx, int64_t n) noexcept {
    static constexpr uint8_t kZeros[4096] = {};
    for (; n > 0; n -= static_cast<int64_t>(sizeof kZeros))
        kv_sha256_update(&ctx, kZeros, static_cast<size_t>(std::min<int64_t>(n, sizeof kZeros)));
}

// Writes the data of the current member to fd, at the offsets the archive
// gives (a sparse member leaves holes), and puts the SHA-256 of the file as
// written in `hex`.
int copy_member_data(archive* a, archive_entry* e, int fd, std::string& hex) noexcept {
    kv_sha256_ctx_t ctx;
    kv_sha256_init(&ctx);
    bool in_order = true;  // blocks that overlap or go back: digested from the file after
    int64_t pos = 0;
    for (;;) {
        const void* buf;
        size_t size;
        la_int64_t off;
        const int r = archive_read_data_block(a, &buf, &size, &off);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return -EIO;
        if (off < pos) in_order = false;
        if (off != pos && ::lseek(fd, off, SEEK_SET) != off) return neg_errno();
        if (int w = write_all(fd, buf, size)) return w;
        if (in_order) {
            digest_zeros(ctx, off - pos);
            kv_sha256_update(&ctx, static_cast<const uint8_t*>(buf), size);
        }
        pos = std::max<int64_t>(pos, off + static_cast<int64_t>(size));
    }
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > pos) {
        if (::ftruncate(fd, archive_entry_size(e)) != 0) return neg_errno();
        if (in_order) digest_zeros(ctx, archive_entry_size(e) - pos);
    }
    if (!in_order) return ::lseek(fd, 0, SEEK_SET) == 0 ? digest_fd(fd, hex) : neg_errno();
    return finish_digest(ctx, hex);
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
    std::map<std::string, std::string> digests_;  // of the regular files, by path

    void forget(const char* rel) noexcept { (void)digests_.erase(rel); }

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
        forget(rel);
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
            if (errno != EEXIST || ::fstatat(vfd_, rel, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return INSTALL_WRITE_FAILED;
            // An earlier member's file there goes: the later member wins.
            if (!S_ISDIR(st.st_mode) && (::unlinkat(vfd_, rel, 0) != 0 || ::mkdirat(vfd_, rel, mode) != 0))
                return INSTALL_WRITE_FAILED;
            forget(rel);
        }
        while (len > 0 && rel[len - 1] == '/') --len;
        remember_parent(rel, len);
        return 0;
    }

    int make_file(archive* a, archive_entry* e, char* rel, size_t len, mode_t perm) noexcept {
        make_parent(rel, len);
        if (int r = clear_place(rel)) return r;
        // Read as well: a member whose blocks come out of order is digested
        // from the file.
        UniqueFd fd(::openat(vfd_, rel, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
        if (!fd) return INSTALL_WRITE_FAILED;
        try {
            std::string& hex = digests_[rel];
            if (copy_member_data(a, e, fd.get(), hex) != 0) return INSTALL_WRITE_FAILED;
        } catch (...) {
            return INSTALL_WRITE_FAILED;
        }
        return ::close(fd.release()) == 0 ? 0 : INSTALL_WRITE_FAILED;
    }

    // A second name of a file of this payload extracted before; a name
    // outside the payload, or of nothing extracted, is passed over. No link
    // is made yet, so every path here is free of them.
    int make_hardlink(std::string_view target, std::string_view prefix, char* rel, size_t len) noexcept {
        if (target.size() <= prefix.size() || !target.starts_with(prefix)) return 0;
        target.remove_prefix(prefix.size());
        while (target.starts_with('/')) target.remove_prefix(1);
        char from[kPathMax];
        if (normalize_rel(target, from) <= 0) return 0;
        struct stat st;
        if (::fstatat(vfd_, from, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
        if (std::strcmp(from, rel) == 0) return 0;
        make_parent(rel, len);
        if (int r = clear_place(rel)) return r;
        if (::linkat(vfd_, from, vfd_, rel, 0) != 0) return INSTALL_WRITE_FAILED;
        try {
            if (const auto it = digests_.find(from); it != digests_.end()) digests_[rel] = it->second;
        } catch (...) {
            return INSTALL_WRITE_FAILED;
        }
        return 0;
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
            // The version's own records are the store's to write.
            if (layout::is_version_record(rest)) return INSTALL_WRITE_FAILED;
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
        for (const std::string& link : links_.made()) forget(link.c_str());
        return modes_.apply(vfd_) == 0 ? 0 : INSTALL_WRITE_FAILED;
    }

    // The digests of the files the payload left, in path order.
    int digests(std::vector<FileDigest>& out) const noexcept {
        try {
            out.clear();
            out.reserve(digests_.size());
            for (const auto& [path, hex] : digests_) out.push_back({path, hex});
            return 0;
        } catch (...) {
            return -ENOMEM;
        }
    }
};

// First pass: the manifest, parsed and as its bytes. 0, INSTALL_OPEN_FAILED
// or INSTALL_BAD_MANIFEST.
int read_package(const char* archive_path, OwnedPkg& rec, std::string& text) noexcept {
    UniqueReader a = open_package(archive_path);
    if (!a) return INSTALL_OPEN_FAILED;
    return read_manifest(a.get(), rec, &text) == 0 ? 0 : INSTALL_BAD_MANIFEST;
}

}  // namespace

int install_pkg(kv_context_t& ctx, const char* archive_path) noexcept {
    char cwd[kPathMax];
    if (!::getcwd(cwd, sizeof cwd)) return INSTALL_OPEN_FAILED;

    OwnedPkg rec;
    PkgRecord record;
    if (int r = read_package(archive_path, rec, record.manifest)) return r;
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
        PayloadWriter payload(vfd.get(), std::strlen(vdir), dir_mode);
        if (int r = payload.run(a.get(), prefix)) return r;
        // Readable by all in the system store, as its files are; the
        // version directory keeps a user's private.
        if (payload.digests(record.files) != 0 || write_record(vfd.get(), record, 0644) != 0)
            return INSTALL_WRITE_FAILED;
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
