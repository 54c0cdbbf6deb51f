// The module library's link tree: a link root per repository ("base" of
// the system store goes to /usr), only the store's own links are replaced or
// removed, and a relink prunes the links whose files are gone.
#include "linkform.h"

#include "istore_private.h"

#include <korvel/log.h>

#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"
#include "internal/layout.h"
#include "internal/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv::istore::form {

namespace {

// The ownership test: `name` of dirfd is a symbolic link into the store
// (its target, NUL-terminated, is left in `target`).
bool owned_link(int dirfd, const char* name, std::string_view store, char (&target)[kPathMax]) noexcept {
    const ssize_t n = ::readlinkat(dirfd, name, target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return is_store_target(std::string_view(target, static_cast<size_t>(n)), store);
}

// Removes, below the open directory dirfd, the links into `store` whose
// targets are gone.
void prune_stale_links_at(int dirfd, std::string_view store) noexcept {
    DirStream dir = dup_dir(dirfd);
    if (!dir) return;
    const int fd = dir.fd();
    while (const dirent* e = dir.next()) {
        if (e->d_name[0] == '.') continue;
        const unsigned char type = entry_type(fd, e);
        if (type == DT_LNK) {
            // Stale when the store's entry is gone, examined without
            // following it: a package's own link that dangles (a development
            // link to a library that lives elsewhere) is still its file.
            char target[kPathMax];
            if (!owned_link(fd, e->d_name, store, target)) continue;
            struct stat st;
            if (::lstat(target, &st) != 0 && errno == ENOENT) ::unlinkat(fd, e->d_name, 0);
        } else if (type == DT_DIR) {
            UniqueFd sub(::openat(fd, e->d_name, kDirOpen));
            if (sub) prune_stale_links_at(sub.get(), store);
        }
    }
}

void prune_stale_links(const kv_context_t& ctx, const char* dir) noexcept {
    UniqueFd fd;
    if (open_link_root(ctx, dir, false, fd) == 0) prune_stale_links_at(fd.get(), ctx.store);
}

}  // namespace

const char* link_root(const kv_context_t& ctx, const char* repo) noexcept {
    return ctx.scope == SYS && std::strcmp(repo, layout::kBaseRepo) == 0 ? layout::kHostUsr : ctx.links;
}

int refuse_path(const char* shown) noexcept {
    lg_printf(LG_WARN, "Refusing to overwrite non-korvel path: %s", shown);
    return 1;
}

int place_link(int mapfd, const char* name, const char* source, std::string_view store, const char* mapped,
               const Keep* keep) noexcept {
    if (::symlinkat(source, mapfd, name) == 0) return 0;
    if (errno != EEXIST) return neg_errno();
    char target[kPathMax];
    if (!owned_link(mapfd, name, store, target)) {
        char shown[kPathMax];
        if (format_path(shown, "%s/%s", mapped, name) != 0) (void)format_path(shown, "%s", mapped);
        return refuse_path(shown);
    }
    if (std::strcmp(target, source) == 0) return 0;  // already this file's
    if (keep && keep->keeps(keep->arg, target, source)) return 2;
    if (::unlinkat(mapfd, name, 0) != 0 || ::symlinkat(source, mapfd, name) != 0) return neg_errno();
    return 0;
}

bool take_link(int mapfd, const char* name, std::string_view store, std::string_view only) noexcept {
    char target[kPathMax];
    if (!owned_link(mapfd, name, store, target)) return false;
    if (!only.empty() && only != target) return false;
    return ::unlinkat(mapfd, name, 0) == 0;
}

int prepare_relink(const kv_context_t& ctx) noexcept {
    UniqueFd links;
    if (int r = open_link_root(ctx, ctx.links, true, links)) return r;
    prune_stale_links_at(links.get(), ctx.store);
    if (ctx.scope == SYS) prune_stale_links(ctx, layout::kHostUsr);
    return 0;
}

}  // namespace kv::istore::form
