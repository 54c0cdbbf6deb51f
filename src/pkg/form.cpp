// The library's form of the package record: it names its repository.
#include "pkg_private.h"

#include <cstdlib>

using kv::pkg::constant;

namespace kv::pkg {

// Lets kv_kpm2kpkg and kv_free_pkg reach the field without naming it. The pointer is not checked
// here; both callers reject a null record first.
char** repo_field(kv_pkg_t* pkg) noexcept {
    return &pkg->pkg_repo;
}

}  // namespace kv::pkg

extern "C" {

// Its texts are literals and its entries static records, so it must not reach kv_free_pkg.
KV_API kv_pkg_t empty = {
    constant("null"),
    {-1, -1, -1, nullptr},
    constant("Null package for internal use. Returned upon an error."),
    constant("nobody@korvel.invalid"),
    constant("null"),
    constant("null"),
    &null_dep,
    &null_conf,
};

// Stores the pointers without copying what they point to; a tag in *ver is then shared with the
// caller's version.
KV_API kv_pkg_t* kv_spawn_pkg(char* name, semver_t* ver, char* desc, char* maint, char* copy, char* repo,
                              dep_t* dep, conf_t* conf) {
    auto* pkg = static_cast<kv_pkg_t*>(std::malloc(sizeof(kv_pkg_t)));
    if (!pkg) return nullptr;
    *pkg = kv_pkg_t{name, ver ? *ver : semver_t{0, 0, 0, nullptr}, desc, maint, copy, repo, dep, conf};
    return pkg;
}

}  // extern "C"
