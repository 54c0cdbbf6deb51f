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
#include "rank.h"

#include "internal/beneath.h"
#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"
#include "internal/layout.h"
#include "internal/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kv::istore {

namespace {

constexpr size_t kMaxPendingDirs = 4096;

// Every link-tree directory is reached from the link root without following
// a symbolic link: a link on the way (the host's /usr has some) would put the
// package's links somewhere else entirely.
int walk_version(const kv_context_t& ctx, const char* vdir, const char* root) {
    const size_t vlen = std::strlen(vdir);
    const std::string_view store(ctx.store);
    const bool chown_links = ::geteuid() != ctx.uid;  // a link we make is ours already
    const mode_t dir_mode = layout::dir_mode(ctx.scope == SYS);
    UniqueFd rootfd;
    if (int r = open_link_root(ctx, root, true, rootfd)) return r;

    std::vector<std::string> pending;
    std::string current = vdir;
    for (;;) {
        // The version directory is named by its path; what lies below it is
        // never entered through a link.
        DirStream dir =
            open_dir(AT_FDCWD, current.c_str(), current.size() == vlen ? Follow::Yes : Follow::No);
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
            const int mapped_ok = map_dir(mapped, root, rel);
            UniqueFd mapfd;
            const int opened =
                mapped_ok != 0 ? mapped_ok : open_dir_beneath(rootfd.get(), map_rel(rel), dir_mode, mapfd);

            while (const dirent* e = dir.next()) {
                if (e->d_name[0] == '.') continue;
                const unsigned char type = entry_type(fd, e);
                if (type == DT_DIR) {
                    if (mapfd && !maps_onto_root(rel.empty(), e->d_name))
                        (void)::mkdirat(mapfd.get(), e->d_name, dir_mode);
                    if (pending.size() < kMaxPendingDirs) pending.push_back(current + "/" + e->d_name);
                    continue;
                }
                // A symbolic link of the package is linked like a file (its
                // link resolves through it); it is never walked into.
                if (type != DT_REG && type != DT_LNK) continue;
                if (opened == -ELOOP) {
                    char shown[kPathMax];
                    if (format_path(shown, "%s/%s", mapped, e->d_name) != 0)
                        (void)format_path(shown, "%s", mapped);
                    if (int r = form::refuse_path(shown); r < 0) return r;
                    continue;
                }
                if (opened != 0) return opened;  // no place for this link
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

int open_link_root(const kv_context_t& ctx, const char* root, bool create, UniqueFd& out) noexcept {
    if (std::strcmp(root, layout::kHostUsr) == 0) {
        out.reset(::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return out ? 0 : neg_errno();
    }
    const char* slash = std::strrchr(root, '/');
    char parent[kPathMax];
    if (!slash || slash == root || slash[1] == '\0') return -EINVAL;
    if (int r = format_path(parent, "%.*s", static_cast<int>(slash - root), root)) return r;
    const mode_t mode = layout::dir_mode(ctx.scope == SYS);
    if (create) (void)mkdir_p_at(AT_FDCWD, parent, mode);  // the open decides
    UniqueFd parentfd(::open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentfd) return neg_errno();
    const int r = open_trusted_dir(parentfd.get(), slash + 1, ctx.uid, create, out, mode);
    if (is_untrusted(r)) report_untrusted(root, ctx.scope == SYS, ctx.uid);
    return r;
}

int kv_link_pkg(const kv_context_t& ctx, const char* vdir, const char* repo) noexcept {
    try {
        return walk_version(ctx, vdir, form::link_root(ctx, repo));
    } catch (...) {  // std::bad_alloc from the stack of waiting directories
        return -ENOMEM;
    }
}

namespace {

// Links the versions of one package directory in rank order, from the first
// that does not rank below `from` (all of them when it is empty).
int link_versions(const kv_context_t& ctx, const char* pkgdir, std::string_view from,
                  const char* repo) noexcept {
    UniqueFd pkgfd(::open(pkgdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Only a directory that is not there or not readable has nothing to
    // link; one that cannot be opened for want of descriptors or memory
    // would leave the new version unlinked behind a success.
    if (!pkgfd) return errno == ENOENT || errno == EACCES || errno == ENOTDIR ? 0 : neg_errno();
    std::vector<std::string> versions;
    if (int r = ranked_versions(pkgfd.get(), versions)) return r;
    for (const std::string& ver : versions) {
        if (!from.empty() && ranks_below(ver, from)) continue;
        char vdir[kPathMax];
        if (int r = format_path(vdir, "%s/%s", pkgdir, ver.c_str())) return r;
        if (int r = kv_link_pkg(ctx, vdir, repo)) return r;
    }
    return 0;
}

}  // namespace

int link_new_version(const kv_context_t& ctx, const char* pkgdir, const char* vdir,
                     const char* repo) noexcept {
    const char* slash = std::strrchr(vdir, '/');
    return link_versions(ctx, pkgdir, slash ? slash + 1 : vdir, repo);
}

int relink_store(const kv_context_t& ctx) noexcept {
    if (int r = form::prepare_relink(ctx)) return r;
    UniqueFd store(::open(ctx.store, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!store) return errno == ENOENT ? 0 : neg_errno();
    return for_each_subdir(store.get(), [&](const char* repo) {
        UniqueFd repofd(::openat(store.get(), repo, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!repofd) return 0;
        return for_each_subdir(repofd.get(), [&](const char* pkg) {
            char pkgdir[kPathMax];
            if (int r = format_path(pkgdir, "%s/%s/%s", ctx.store, repo, pkg)) return r;
            return link_versions(ctx, pkgdir, {}, repo);
        });
    });
}

}  // namespace kv::istore
