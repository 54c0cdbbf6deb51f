// The unlinking walk of a removal: a version directory goes, and with each
// of its files the file's link below the link root.
#include "istore_private.h"
#include "linkform.h"
#include "linkpath.h"

#include "internal/beneath.h"
#include "internal/dir.h"
#include "internal/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace kv::istore {

namespace {

// A file's link goes first (when the link tree allows it), then the file, so
// the tree is read once and a removal cut short leaves no link to a removed
// file. Names beginning with "." have no links; they are removed with the
// rest.
class VersionRemover {
    std::string_view store_;
    UniqueFd root_;          // the link root
    char mapped_[kPathMax];  // the link-tree directory of the current one, below the root
    size_t mapped_len_ = 0;
    bool mapped_ok_ = false;

    void strip(DirStream& dir, bool top) noexcept {
        const int fd = dir.fd();
        UniqueFd mapfd;  // opened on the first regular file
        bool map_tried = false;
        while (const dirent* e = dir.next()) {
            const char* name = e->d_name;
            if (is_dot_or_dotdot(name)) continue;
            const unsigned char type = entry_type(fd, e);
            if (type == DT_UNKNOWN) continue;  // gone
            const bool linked = name[0] != '.';
            if (type == DT_DIR) {
                if (!linked) {
                    (void)rm_rf_at(fd, name);
                    continue;
                }
                DirStream sub = open_dir(fd, name);
                if (sub) {
                    const size_t len = mapped_len_;
                    const bool ok = mapped_ok_;
                    if (!maps_onto_root(top, name)) descend(name);
                    strip(sub, false);
                    mapped_len_ = len;
                    mapped_ok_ = ok;
                    mapped_[len] = '\0';
                }
                (void)unlink_in(fd, name, AT_REMOVEDIR);
                continue;
            }
            if (linked && (type == DT_REG || type == DT_LNK) && mapped_ok_) {
                // Reached without following a link: the links of a path that
                // leads through one were never made.
                if (!map_tried) {
                    map_tried = true;
                    (void)open_dir_beneath(root_.get(), std::string_view(mapped_, mapped_len_), 0, mapfd);
                }
                if (mapfd) form::take_link(mapfd.get(), name, store_);
            }
            (void)unlink_in(fd, name, 0);
        }
    }

    // A link path that does not fit leaves the subtree's links alone.
    void descend(const char* name) noexcept {
        if (!mapped_ok_) return;
        const size_t n = std::strlen(name);
        const size_t sep = mapped_len_ > 0 ? 1 : 0;
        if (mapped_len_ + sep + n >= sizeof mapped_) {
            mapped_ok_ = false;
            return;
        }
        if (sep) mapped_[mapped_len_] = '/';
        std::memcpy(mapped_ + mapped_len_ + sep, name, n + 1);
        mapped_len_ += sep + n;
    }

public:
    VersionRemover(const kv_context_t& ctx, const char* root) noexcept : store_(ctx.store) {
        mapped_[0] = '\0';
        mapped_ok_ = open_link_root(ctx, root, false, root_) == 0;
    }

    // A link or a file in a version's place is not walked: its tree lies
    // outside the store.
    void remove(int pkgfd, const char* name) noexcept {
        DirStream dir = open_dir(pkgfd, name);
        if (!dir) return;
        strip(dir, true);
        dir = DirStream();
        (void)unlink_in(pkgfd, name, AT_REMOVEDIR);
    }
};

}  // namespace

void remove_version_and_links(const kv_context_t& ctx, int pkgfd, const char* name,
                              const char* repo) noexcept {
    VersionRemover(ctx, form::link_root(ctx, repo)).remove(pkgfd, name);
}

}  // namespace kv::istore
