// Versions maj.min.pat with an optional tag.
#include <korvel/pkg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

KV_API semver_t kv_pkgver(int major, int minor, int patch) {
    return semver_t{major, minor, patch, nullptr};
}

// "1.2.3-rc1" gives 1, 2, 3 and the tag "rc1"; "1.2" leaves pat at 0. Only the first 63 characters
// are read.
KV_API semver_t kv_parse_semver(const char* str) {
    semver_t v{0, 0, 0, nullptr};
    if (!str) return v;
    char buf[64];
    const size_t len = strnlen(str, sizeof buf - 1);
    std::memcpy(buf, str, len);
    buf[len] = '\0';
    if (char* hyphen = std::strchr(buf, '-')) {
        *hyphen = '\0';
        // The tag is a heap copy that the caller releases with kv_free_semver.
        v.tag = strdup(hyphen + 1);
    }
    (void)std::sscanf(buf, "%d.%d.%d", &v.maj, &v.min, &v.pat);
    return v;
}

KV_API void kv_free_semver(semver_t* v) {
    if (v && v->tag) std::free(v->tag);
}

}  // extern "C"
