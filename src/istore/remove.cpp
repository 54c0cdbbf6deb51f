// Removal of a package with every installed version. Nothing outside the
// store is ever removed: symbolic links met in the package's place or inside
// it are removed as links, never followed.
#include "istore_private.h"

#include "internal/dir.h"
#include "internal/fs.h"
#include "internal/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace kv::istore {

namespace {

// Removes the package directory pkgdir with every version in it.
int remove_pkg_dir(const kv_context_t& ctx, const char* pkgdir, const char* repo,
                   std::vector<Orphan>& orphans) noexcept {
    {
        DirStream dir = open_dir(AT_FDCWD, pkgdir);
        if (!dir) return REMOVE_NOT_FOUND;
        const dirent* e;
        while ((e = dir.next()) && e->d_name[0] == '.') {
        }
        if (!e) return REMOVE_NOT_FOUND;  // no version: nothing is touched
    }
    DirStream dir = open_dir(AT_FDCWD, pkgdir);
    if (!dir) return REMOVE_FAILED;
    const int fd = dir.fd();
    while (const dirent* e = dir.next()) {
        if (is_dot_or_dotdot(e->d_name)) continue;
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // In a live store the links of every version go with it: none may
        // be left pointing at a removed file.
        if (!ctx.staged && e->d_name[0] != '.' && S_ISDIR(st.st_mode))
            unlink_version(ctx, fd, e->d_name, repo, Unlinking{.remove_files = true, .only_below = {}, .orphans = &orphans});
        else if (S_ISDIR(st.st_mode))
            (void)rm_rf_at(fd, e->d_name);
        else
            ::unlinkat(fd, e->d_name, 0);
    }
    dir = DirStream();
    return ::rmdir(pkgdir) == 0 ? REMOVE_OK : REMOVE_FAILED;
}

}  // namespace

int remove_pkg(const kv_context_t& ctx, const char* name, const char* repo) noexcept {
    if (!is_component(name) || !is_component(repo)) return REMOVE_NOT_FOUND;
    char pkgdir[kPathMax];
    if (format_path(pkgdir, "%s/%s/%s", ctx.store, repo, name) != 0) return REMOVE_NOT_FOUND;
    struct stat st;
    if (::stat(pkgdir, &st) != 0 || !S_ISDIR(st.st_mode)) return REMOVE_NOT_FOUND;
    if (::lstat(pkgdir, &st) != 0) return REMOVE_NOT_FOUND;
    if (S_ISLNK(st.st_mode)) {
        // The index lists a package reached through a link; removing it
        // removes the link and leaves what it points at.
        if (::unlink(pkgdir) != 0) return REMOVE_FAILED;
    } else {
        LiveLinkChange change(ctx);
        std::vector<Orphan> orphans;
        if (int r = remove_pkg_dir(ctx, pkgdir, repo, orphans)) {
            if (r == REMOVE_NOT_FOUND) change.done();  // nothing was touched
            return r;
        }
        // The paths it owned go to the highest-ranked remaining provider, as
        // a relink would give them.
        UniqueFd storefd(::open(ctx.store, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        StoreVersions versions;
        if (storefd && scan_versions(storefd.get(), versions) == 0 && give_orphans(ctx, orphans, versions) == 0)
            change.done();
    }
    return rebuild_index(ctx) == 0 ? REMOVE_OK : REMOVE_INDEX_FAILED;
}

}  // namespace kv::istore
