// Repository lookup: which repositories of a store hold a package. Reads the
// store tree itself; the index is not consulted.
#include "istore_private.h"

#include "internal/dir.h"
#include "internal/path.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace kv::istore {

namespace {

// Calls f(repo) for every repository of the context's store that holds a
// directory named `name`, in listing order, until f returns false.
template <class F>
void for_each_pkg_repo(const kv_context_t& ctx, const char* name, F f) noexcept {
    // An empty name, "." or ".." would make every repository (or the store
    // itself) a match, and a "/" would look below some package.
    if (!is_component(name) || ::strnlen(ctx.store, sizeof ctx.store) == sizeof ctx.store) return;
    DirStream dir = open_dir(AT_FDCWD, ctx.store, Follow::Yes);
    if (!dir) return;
    while (const dirent* e = dir.next()) {
        if (e->d_name[0] == '.') continue;
        char path[kPathMax];
        // A path that does not fit is no package of this store; cut, it
        // could name another one.
        if (format_path(path, "%s/%s/%s", ctx.store, e->d_name, name) != 0) continue;
        if (!is_directory(path)) continue;
        if (!f(static_cast<const char*>(e->d_name))) return;
    }
}

}  // namespace

char* find_pkg_repo(const kv_context_t& ctx, const char* name) noexcept {
    char* found = nullptr;
    for_each_pkg_repo(ctx, name, [&](const char* repo) {
        found = ::strdup(repo);
        return false;
    });
    return found;
}

kv_repo_list_t find_pkg_repos(const kv_context_t& ctx, const char* name) noexcept {
    kv_repo_list_t list{nullptr, 0};
    for_each_pkg_repo(ctx, name, [&](const char* repo) {
        char* copy = ::strdup(repo);
        if (!copy) return false;
        auto* grown = static_cast<char**>(std::realloc(list.repos, (list.count + 1) * sizeof *list.repos));
        if (!grown) {
            std::free(copy);
            return false;
        }
        list.repos = grown;
        list.repos[list.count++] = copy;
        return true;
    });
    return list;
}

}  // namespace kv::istore
