// The unlinking walk: the links of a version directory's files taken away
// below the link root, with the version directory itself (a removal) or
// without it (the commit's edits, which walk the previous store).
#include "istore_private.h"
#include "linkform.h"
#include "linkpath.h"

#include "internal/beneath.h"
#include "internal/dir.h"
#include "internal/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace kv::istore {

namespace {

// A file's link goes first (when the link tree allows it), then the file, so
// the tree is read once and a removal cut short leaves no link to a removed
// file. Names beginning with "." have no links; they are removed with the
// rest.
class VersionUnlinker {
    std::string_view store_;
    const Unlinking& how_;
    const char* root_path_;
    UniqueFd root_;          // the link root
    char mapped_[kPathMax];  // the link-tree directory of the current one, below the root
    size_t mapped_len_ = 0;
    bool mapped_ok_ = false;
    char source_[kPathMax];  // with how_.only_below: the current directory as a link names it
    size_t source_len_ = 0;

    static bool push(char (&buf)[kPathMax], size_t& len, const char* name) noexcept {
        const size_t n = std::strlen(name);
        const size_t sep = len > 0 ? 1 : 0;
        if (len + sep + n >= kPathMax) return false;
        if (sep) buf[len] = '/';
        std::memcpy(buf + len + sep, name, n + 1);
        len += sep + n;
        return true;
    }

    void take(int mapfd, const char* name) noexcept {
        std::string_view only;
        char expected[kPathMax];
        if (!how_.only_below.empty()) {
            size_t len = source_len_;
            std::memcpy(expected, source_, len + 1);
            if (!push(expected, len, name)) return;
            only = std::string_view(expected, len);
        }
        const bool taken = mapfd >= 0 && form::take_link(mapfd, name, store_, only);
        if (!how_.orphans) return;
        // A path whose link went, or was already gone, may belong to
        // another provider now.
        struct stat st;
        if (taken || (mapfd >= 0 && ::fstatat(mapfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)) {
            char rel[kPathMax];
            size_t len = mapped_len_;
            std::memcpy(rel, mapped_, len + 1);
            if (push(rel, len, name)) how_.orphans->push_back(Orphan{root_path_, std::string(rel, len)});
        }
    }

    void strip(DirStream& dir, bool top) noexcept {
        const int fd = dir.fd();
        UniqueFd mapfd;  // opened on the first file
        bool map_tried = false;
        while (const dirent* e = dir.next()) {
            const char* name = e->d_name;
            if (is_dot_or_dotdot(name)) continue;
            const unsigned char type = entry_type(fd, e);
            if (type == DT_UNKNOWN) continue;  // gone
            const bool linked = name[0] != '.';
            if (type == DT_DIR) {
                if (!linked) {
                    if (how_.remove_files) (void)rm_rf_at(fd, name);
                    continue;
                }
                DirStream sub = open_dir(fd, name);
                if (sub) {
                    const size_t len = mapped_len_, slen = source_len_;
                    const bool ok = mapped_ok_;
                    if (!maps_onto_root(top, name) && mapped_ok_) mapped_ok_ = push(mapped_, mapped_len_, name);
                    if (!how_.only_below.empty()) mapped_ok_ = mapped_ok_ && push(source_, source_len_, name);
                    strip(sub, false);
                    mapped_len_ = len;
                    source_len_ = slen;
                    mapped_ok_ = ok;
                    mapped_[len] = '\0';
                    source_[slen] = '\0';
                }
                if (how_.remove_files) (void)unlink_in(fd, name, AT_REMOVEDIR);
                continue;
            }
            if (linked && (type == DT_REG || type == DT_LNK) && mapped_ok_) {
                // Reached without following a link: the links of a path that
                // leads through one were never made.
                if (!map_tried) {
                    map_tried = true;
                    (void)open_dir_beneath(root_.get(), std::string_view(mapped_, mapped_len_), 0, mapfd);
                }
                take(mapfd ? mapfd.get() : -1, name);
            }
            if (how_.remove_files) (void)unlink_in(fd, name, 0);
        }
    }

public:
    VersionUnlinker(const kv_context_t& ctx, const char* root, const Unlinking& how) noexcept
        : store_(ctx.store), how_(how), root_path_(root) {
        mapped_[0] = '\0';
        mapped_ok_ = open_link_root(ctx, root, false, root_) == 0;
        source_len_ = how.only_below.size();
        if (source_len_ >= kPathMax) mapped_ok_ = false, source_len_ = 0;
        // An empty view may have no data at all, which memcpy must not get.
        if (source_len_ > 0) std::memcpy(source_, how.only_below.data(), source_len_);
        source_[source_len_] = '\0';
    }

    // A link or a file in a version's place is not walked: its tree lies
    // outside the store.
    void run(int pkgfd, const char* name) noexcept {
        DirStream dir = open_dir(pkgfd, name);
        if (!dir) return;
        strip(dir, true);
        dir = DirStream();
        if (how_.remove_files) (void)unlink_in(pkgfd, name, AT_REMOVEDIR);
    }
};

}  // namespace

void unlink_version(const kv_context_t& ctx, int pkgfd, const char* name, const char* repo,
                    const Unlinking& how) noexcept {
    VersionUnlinker(ctx, form::link_root(ctx, repo), how).run(pkgfd, name);
}

}  // namespace kv::istore
