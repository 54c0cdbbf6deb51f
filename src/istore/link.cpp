// Linking: one version directory's files below its link root, and the
// relink of a whole store.
//
// A version directory V is walked depth-first with a bounded stack of
// waiting directories; each entry's path below V, less a leading "usr/", is
// its place below the link root. Regular files get a symbolic link there
// that points at the file in the store.
#include "istore_private.h"
#include "linkform.h"
#include "linkpath.h"

#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kv::istore {

namespace {

constexpr size_t kMaxPendingDirs = 4096;

int walk_version(const kv_context_t& ctx, const char* vdir, const char* root) {
    const size_t vlen = std::strlen(vdir);
    const std::string_view store(ctx.store);
    const bool chown_links = ::geteuid() != ctx.uid;  // a link we make is ours already

    std::vector<std::string> pending;
    std::string current = vdir;
    for (;;) {
        DirStream dir = open_dir(AT_FDCWD, current.c_str(), Follow::Yes);
        // An unreadable or vanished directory is passed over; one that cannot
        // be opened for want of descriptors or memory would leave its files
        // unlinked behind a success.
        if (!dir && errno != ENOENT && errno != EACCES && errno != ENOTDIR && errno != ELOOP)
            return neg_errno();
        if (dir) {
            const int fd = dir.fd();
            std::string_view rel(current);
            rel.remove_prefix(std::min(rel.size(), vlen));
            if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
            char mapped[kPathMax];
            const bool mapped_ok = map_dir(mapped, root, rel) == 0;
            UniqueFd mapfd;  // opened on the first regular file
            bool parent_tried = false;

            while (const dirent* e = dir.next()) {
                if (e->d_name[0] == '.') continue;
                const unsigned char type = entry_type(fd, e);
                if (type == DT_DIR) {
                    if (mapped_ok) {
                        char sub[kPathMax];
                        if (maps_onto_root(rel.empty(), e->d_name))
                            (void)mkdir_p_at(AT_FDCWD, mapped);
                        else if (format_path(sub, "%s/%s", mapped, e->d_name) == 0)
                            (void)mkdir_p_at(AT_FDCWD, sub);
                    }
                    if (pending.size() < kMaxPendingDirs) pending.push_back(current + "/" + e->d_name);
                    continue;
                }
                if (type != DT_REG) continue;
                if (!mapped_ok) return -ENAMETOOLONG;  // no place for this link
                if (!parent_tried) {
                    parent_tried = true;
                    (void)mkdir_p_at(AT_FDCWD, mapped);
                    mapfd.reset(::open(mapped, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                }
                if (!mapfd) return -ENOENT;
                char source[kPathMax];
                if (int r = format_path(source, "%s/%s", current.c_str(), e->d_name)) return r;
                const int placed = form::place_link(mapfd.get(), e->d_name, source, store, mapped);
                if (placed < 0) return placed;
                if (placed == 0 && chown_links) (void)give_link_to_user(mapfd.get(), e->d_name, ctx.uid);
            }
        }
        if (pending.empty()) return 0;
        current = std::move(pending.back());
        pending.pop_back();
    }
}

}  // namespace

int kv_link_pkg(const kv_context_t& ctx, const char* vdir, const char* repo) noexcept {
    try {
        return walk_version(ctx, vdir, form::link_root(ctx, repo));
    } catch (...) {  // std::bad_alloc from the stack of waiting directories
        return -ENOMEM;
    }
}

int relink_store(const kv_context_t& ctx) noexcept {
    if (int r = form::prepare_relink(ctx)) return r;
    UniqueFd store(::open(ctx.store, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!store) return errno == ENOENT ? 0 : neg_errno();
    return for_each_subdir(store.get(), [&](const char* repo) {
        UniqueFd repofd(::openat(store.get(), repo, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!repofd) return 0;
        return for_each_subdir(repofd.get(), [&](const char* pkg) {
            UniqueFd pkgfd(::openat(repofd.get(), pkg, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!pkgfd) return 0;
            return for_each_subdir(pkgfd.get(), [&](const char* ver) {
                char vdir[kPathMax];
                if (int r = format_path(vdir, "%s/%s/%s/%s", ctx.store, repo, pkg, ver)) return r;
                return kv_link_pkg(ctx, vdir, repo);
            });
        });
    });
}

}  // namespace kv::istore
