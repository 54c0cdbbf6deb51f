// kv_kpm2kpkg on an arbitrary manifest file.
#include "fuzz_common.h"

#include <korvel/pkg.h>

#include <libconfig.h>

#include <cstdlib>

namespace {

// A list element without a name is a null name inside the array, which
// kv_free_pkg takes for its end; the entries behind it are the caller's to
// release. The list lengths come from reading the file again.
template <typename Entry, char* Entry::*Name, semver_t Entry::*Ver>
void release_behind_null(Entry* entries, const config_t* cfg, const char* key) {
    const config_setting_t* list = config_lookup(cfg, key);
    if (!entries || !list || !config_setting_is_list(list)) return;
    const int n = config_setting_length(list);
    int i = 0;
    while (i < n && entries[i].*Name) ++i;
    for (; i < n; ++i) {
        std::free(entries[i].*Name);
        entries[i].*Name = nullptr;
        kv_free_semver(&(entries[i].*Ver));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kvfuzz::write_input("manifest.kpm.cfg", data, size);
    kv_pkg_t pkg{};
    if (kv_kpm2kpkg(path.c_str(), &pkg) != 0) return 0;
    config_t cfg;
    config_init(&cfg);
    if (config_read_file(&cfg, path.c_str()) == CONFIG_TRUE) {
        release_behind_null<dep_t, &dep_t::dep_name, &dep_t::dep_ver>(pkg.pkg_dependencies, &cfg, "PKG_DEPS");
        release_behind_null<conf_t, &conf_t::conf_name, &conf_t::conf_ver>(pkg.pkg_conflicts, &cfg,
                                                                           "PKG_CONFS");
    }
    config_destroy(&cfg);
    kv_free_pkg(&pkg);
    return 0;
}
