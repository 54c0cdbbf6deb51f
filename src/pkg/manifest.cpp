// The manifest reader: a libconfig file of PKG_* settings into a package
// record.
#include "pkg_private.h"

#include "internal/fd.h"

#include <fcntl.h>
#include <libconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

class Config {
    config_t cfg_;

public:
    Config() noexcept { config_init(&cfg_); }
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
    ~Config() { config_destroy(&cfg_); }
    config_t* get() noexcept { return &cfg_; }
};

template <typename Entry, char* Entry::*Name, semver_t Entry::*Ver>
void drop_entries(Entry* entries, int n) noexcept {
    for (int i = 0; i < n; ++i) {
        std::free(entries[i].*Name);
        kv_free_semver(&(entries[i].*Ver));
    }
    std::free(entries);
}

// An allocation failure drops the whole array rather than leave a null name
// that would end it early and hide the entries after it from kv_free_pkg.
template <typename Entry, char* Entry::*Name, semver_t Entry::*Ver>
Entry* read_entries(const config_setting_t* list) noexcept {
    int n = config_setting_length(list);
    if (n < 0) n = 0;
    auto* entries = static_cast<Entry*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(Entry)));
    if (!entries) return nullptr;
    for (int i = 0; i < n; ++i) {
        const config_setting_t* elem = config_setting_get_elem(list, static_cast<unsigned>(i));
        if (!elem || !config_setting_is_group(elem)) continue;
        const char* text = nullptr;
        if (config_setting_lookup_string(elem, "PKG_NAME", &text) == CONFIG_TRUE) {
            entries[i].*Name = strdup(text);
            if (!(entries[i].*Name)) {
                drop_entries<Entry, Name, Ver>(entries, n);
                return nullptr;
            }
        }
        if (config_setting_lookup_string(elem, "PKG_VER", &text) == CONFIG_TRUE)
            entries[i].*Ver = kv_parse_semver(text);
    }
    return entries;
}

const config_setting_t* lookup_list(const config_t* cfg, const char* path) noexcept {
    const config_setting_t* s = config_lookup(cfg, path);
    return s && config_setting_is_list(s) ? s : nullptr;
}

// Only a regular file is handed to the parser: a FIFO or a terminal would
// block the reader, and the installer would hang on it.
kv::UniqueFile open_manifest(const char* filename) noexcept {
    if (!filename) return nullptr;
    kv::UniqueFd fd(::open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return nullptr;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    kv::UniqueFile f(::fdopen(fd.get(), "r"));
    if (f) fd.release();
    return f;
}

}  // namespace

extern "C" {

KV_API int kv_kpm2kpkg(const char* filename, kv_pkg_t* pkg) {
    if (!pkg) return 2;
    kv::UniqueFile file = open_manifest(filename);
    if (!file) return 2;
    Config cfg;
    if (config_read(cfg.get(), file.get()) != CONFIG_TRUE) return 2;

    // A copy that fails for want of memory leaves its field null.
    const struct {
        const char* key;
        char** field;
    } texts[] = {
        {"PKG_NAME", &pkg->pkg_name},           {"PKG_DESC", &pkg->pkg_desc},
        {"PKG_MAINT", &pkg->pkg_maint},         {"PKG_COPYRIGHT", &pkg->pkg_copyright},
        {"PKG_REPO", kv::pkg::repo_field(pkg)},
    };
    for (const auto& t : texts) {
        const char* text = nullptr;
        if (t.field && config_lookup_string(cfg.get(), t.key, &text) == CONFIG_TRUE) *t.field = strdup(text);
    }
    const char* ver = nullptr;
    if (config_lookup_string(cfg.get(), "PKG_VER", &ver) == CONFIG_TRUE) pkg->pkg_ver = kv_parse_semver(ver);
    if (const config_setting_t* deps = lookup_list(cfg.get(), "PKG_DEPS"))
        pkg->pkg_dependencies = read_entries<dep_t, &dep_t::dep_name, &dep_t::dep_ver>(deps);
    if (const config_setting_t* confs = lookup_list(cfg.get(), "PKG_CONFS"))
        pkg->pkg_conflicts = read_entries<conf_t, &conf_t::conf_name, &conf_t::conf_ver>(confs);
    return 0;
}

}  // extern "C"
