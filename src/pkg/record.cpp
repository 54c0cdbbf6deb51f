// Package records: the well-known store directories, the null dependency
// and conflict, and the release of what the manifest reader filled in.
#include "pkg_private.h"

#include <cstdlib>

using kv::pkg::constant;

namespace {

// dep_t and conf_t share one shape under different field names.
template <typename Entry, char* Entry::*Name, semver_t Entry::*Ver>
void free_entries(Entry* entries) noexcept {
    if (!entries) return;
    for (Entry* e = entries; e->*Name; ++e) {
        std::free(e->*Name);
        kv_free_semver(&(e->*Ver));
    }
    std::free(entries);
}

}  // namespace

extern "C" {

extern KV_API const dir_t kv_root = {constant("/korvel"), 0750};
extern KV_API const dir_t kv_usr = {constant("/korvel/usr"), 0700};
extern KV_API const dir_t kv_usr_index = {constant("/korvel/usr/index"), 0700};
extern KV_API const dir_t kv_usr_store = {constant("/korvel/usr/store"), 0700};
extern KV_API const dir_t kv_sys = {constant("/korvel/sys"), 0700};
extern KV_API const dir_t kv_sys_index = {constant("/korvel/sys/index"), 0700};
extern KV_API const dir_t kv_sys_store = {constant("/korvel/sys/store"), 0700};

KV_API dep_t null_dep = {constant("null"), {-1, -1, -1, nullptr}};
KV_API conf_t null_conf = {constant("null"), {-1, -1, -1, nullptr}};

KV_API void kv_free_pkg(kv_pkg_t* pkg) {
    if (!pkg) return;
    std::free(pkg->pkg_name);
    std::free(pkg->pkg_desc);
    std::free(pkg->pkg_maint);
    std::free(pkg->pkg_copyright);
    if (char** repo = kv::pkg::repo_field(pkg)) std::free(*repo);
    kv_free_semver(&pkg->pkg_ver);
    free_entries<dep_t, &dep_t::dep_name, &dep_t::dep_ver>(pkg->pkg_dependencies);
    free_entries<conf_t, &conf_t::conf_name, &conf_t::conf_ver>(pkg->pkg_conflicts);
}

}  // extern "C"
