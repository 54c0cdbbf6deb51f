// Path helpers: joining directory records, package version directories.
#include "pkg_private.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The 2 extra bytes are the slash and the terminator: "/a" and "b" need 2 + 1 + 2 = 5 for "/a/b".
// The caller frees the result.
char* join2(const char* a, const char* b) noexcept {
    if (!a || !b) return nullptr;
    const size_t n = std::strlen(a) + std::strlen(b) + 2;
    char* out = static_cast<char*>(std::malloc(n));
    if (out) std::snprintf(out, n, "%s/%s", a, b);
    return out;
}

}  // namespace

extern "C" {

KV_API char* join_with_cwd(const char* path) {
    if (!path) return nullptr;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) {
        std::perror("getcwd");
        return nullptr;
    }
    return join2(cwd, path);
}

// Creates just the last path component, so parents must be made first. An existing path counts as
// success, which makes repeated calls harmless.
KV_API int kv_mkdir(dir_t* dir) {
    if (!dir || !dir->path) {
        errno = EINVAL;
    } else if (::mkdir(dir->path, dir->mode) == 0 || errno == EEXIST) {
        return 0;
    }
    std::perror("libkorvel: mkdir");
    return -1;
}

KV_API char* kv_cat_dir(const dir_t* a, const dir_t* b) {
    if (!a || !b) return nullptr;
    return join2(a->path, b->path);
}

KV_API char* kv_cat_dir_and_ver(const dir_t* base, const kv_pkg_t* pkg) {
    if (!base || !base->path || !pkg || !pkg->pkg_name) return nullptr;
    char ver[32];
    if (std::snprintf(ver, sizeof ver, "%d.%d.%d", pkg->pkg_ver.maj, pkg->pkg_ver.min, pkg->pkg_ver.pat) < 0)
        return nullptr;
    // The 3 extra bytes are slash, hyphen and terminator: "/s", "foo" and "1.2.0" take 2 + 3 + 5 +
    // 3 = 13.
    const size_t n = std::strlen(base->path) + std::strlen(pkg->pkg_name) + std::strlen(ver) + 3;
    char* out = static_cast<char*>(std::malloc(n));
    if (out) std::snprintf(out, n, "%s/%s-%s", base->path, pkg->pkg_name, ver);
    return out;
}

// Failure shows only as a null path in the returned record. Otherwise the path is heap memory for
// kv_free_dir.
KV_API dir_t kv_return_dir(const dir_t* a, const dir_t* b, mode_t mode) {
    return dir_t{kv_cat_dir(a, b), mode};
}

KV_API dir_t kv_return_dir_and_ver(const dir_t* base, kv_pkg_t* pkg, mode_t mode) {
    return dir_t{kv_cat_dir_and_ver(base, pkg), mode};
}

KV_API void kv_free_path(char* path) {
    std::free(path);
}

// Frees the path but not the record, and nulls it so that a second call does nothing.
KV_API void kv_free_dir(dir_t* dir) {
    if (!dir || !dir->path) return;
    std::free(dir->path);
    dir->path = nullptr;
}

}  // extern "C"
