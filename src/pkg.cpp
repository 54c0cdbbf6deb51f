// Package records, versions, the manifest reader and path helpers.

#include <korvel/pkg.h>

#include <fcntl.h>
#include <libconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

struct FileCloser {
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

class UniqueFd {
    int fd_ = -1;

public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    explicit operator bool() const noexcept { return fd_ >= 0; }
};

class Config {
    config_t cfg_;

public:
    Config() noexcept { config_init(&cfg_); }
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
    ~Config() { config_destroy(&cfg_); }
    config_t* get() noexcept { return &cfg_; }
};

// printf of a null %s is undefined; the display shows it as "(null)".
const char* or_null(const char* s) noexcept {
    return s ? s : "(null)";
}

constexpr char* constant(const char* s) noexcept {
    return const_cast<char*>(s);
}

char* join2(const char* a, const char* b) noexcept {
    if (!a || !b) return nullptr;
    size_t n = std::strlen(a) + std::strlen(b) + 2;
    char* out = static_cast<char*>(std::malloc(n));
    if (out) std::snprintf(out, n, "%s/%s", a, b);
    return out;
}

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
                free_entries<Entry, Name, Ver>(entries);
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
UniqueFile open_manifest(const char* filename) noexcept {
    if (!filename) return nullptr;
    UniqueFd fd(::open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return nullptr;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    UniqueFile f(::fdopen(fd.get(), "r"));
    if (f) fd.release();
    return f;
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
KV_API kv_pkg_t empty = {
    constant("null"),
    {-1, -1, -1, nullptr},
    constant("Null package for internal use. Returned upon an error."),
    constant("nobody@korvel.invalid"),
    constant("null"),
#ifndef KORVEL_PKG_NO_REPO
    constant("null"),
#endif
    &null_dep,
    &null_conf,
};

KV_API semver_t kv_pkgver(int major, int minor, int patch) {
    return semver_t{major, minor, patch, nullptr};
}

KV_API semver_t kv_parse_semver(const char* str) {
    semver_t v{0, 0, 0, nullptr};
    if (!str) return v;
    char buf[64];
    size_t len = strnlen(str, sizeof buf - 1);
    std::memcpy(buf, str, len);
    buf[len] = '\0';
    if (char* hyphen = std::strchr(buf, '-')) {
        *hyphen = '\0';
        v.tag = strdup(hyphen + 1);
    }
    (void)std::sscanf(buf, "%d.%d.%d", &v.maj, &v.min, &v.pat);
    return v;
}

KV_API void kv_free_semver(semver_t* v) {
    if (v && v->tag) std::free(v->tag);
}

#ifdef KORVEL_PKG_NO_REPO
KV_API kv_pkg_t* kv_spawn_pkg(char* name, semver_t* ver, char* desc, char* maint, char* copy, dep_t* dep,
                              conf_t* conf) {
#else
KV_API kv_pkg_t* kv_spawn_pkg(char* name, semver_t* ver, char* desc, char* maint, char* copy, char* repo,
                              dep_t* dep, conf_t* conf) {
#endif
    auto* pkg = static_cast<kv_pkg_t*>(std::malloc(sizeof(kv_pkg_t)));
    if (!pkg) return nullptr;
    pkg->pkg_name = name;
    pkg->pkg_ver = ver ? *ver : semver_t{0, 0, 0, nullptr};
    pkg->pkg_desc = desc;
    pkg->pkg_maint = maint;
    pkg->pkg_copyright = copy;
#ifndef KORVEL_PKG_NO_REPO
    pkg->pkg_repo = repo;
#endif
    pkg->pkg_dependencies = dep;
    pkg->pkg_conflicts = conf;
    return pkg;
}

KV_API void kv_free_pkg(kv_pkg_t* pkg) {
    if (!pkg) return;
    std::free(pkg->pkg_name);
    std::free(pkg->pkg_desc);
    std::free(pkg->pkg_maint);
    std::free(pkg->pkg_copyright);
#ifndef KORVEL_PKG_NO_REPO
    std::free(pkg->pkg_repo);
#endif
    kv_free_semver(&pkg->pkg_ver);
    free_entries<dep_t, &dep_t::dep_name, &dep_t::dep_ver>(pkg->pkg_dependencies);
    free_entries<conf_t, &conf_t::conf_name, &conf_t::conf_ver>(pkg->pkg_conflicts);
}

KV_API int kv_kpm2kpkg(const char* filename, kv_pkg_t* pkg) {
    if (!pkg) return 2;
    UniqueFile file = open_manifest(filename);
    if (!file) return 2;
    Config cfg;
    if (config_read(cfg.get(), file.get()) != CONFIG_TRUE) return 2;

    // A copy that fails for want of memory leaves its field null.
    const struct {
        const char* key;
        char** field;
    } texts[] = {
        {"PKG_NAME", &pkg->pkg_name},   {"PKG_DESC", &pkg->pkg_desc},
        {"PKG_MAINT", &pkg->pkg_maint}, {"PKG_COPYRIGHT", &pkg->pkg_copyright},
#ifndef KORVEL_PKG_NO_REPO
        {"PKG_REPO", &pkg->pkg_repo},
#endif
    };
    for (const auto& t : texts) {
        const char* text = nullptr;
        if (config_lookup_string(cfg.get(), t.key, &text) == CONFIG_TRUE) *t.field = strdup(text);
    }
    const char* ver = nullptr;
    if (config_lookup_string(cfg.get(), "PKG_VER", &ver) == CONFIG_TRUE) pkg->pkg_ver = kv_parse_semver(ver);
    if (const config_setting_t* deps = lookup_list(cfg.get(), "PKG_DEPS"))
        pkg->pkg_dependencies = read_entries<dep_t, &dep_t::dep_name, &dep_t::dep_ver>(deps);
    if (const config_setting_t* confs = lookup_list(cfg.get(), "PKG_CONFS"))
        pkg->pkg_conflicts = read_entries<conf_t, &conf_t::conf_name, &conf_t::conf_ver>(confs);
    return 0;
}

KV_API char* join_with_cwd(const char* path) {
    if (!path) return nullptr;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) {
        std::perror("getcwd");
        return nullptr;
    }
    return join2(cwd, path);
}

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
    size_t n = std::strlen(base->path) + std::strlen(pkg->pkg_name) + std::strlen(ver) + 3;
    char* out = static_cast<char*>(std::malloc(n));
    if (out) std::snprintf(out, n, "%s/%s-%s", base->path, pkg->pkg_name, ver);
    return out;
}

KV_API dir_t kv_return_dir(const dir_t* a, const dir_t* b, mode_t mode) {
    return dir_t{kv_cat_dir(a, b), mode};
}

KV_API dir_t kv_return_dir_and_ver(const dir_t* base, kv_pkg_t* pkg, mode_t mode) {
    return dir_t{kv_cat_dir_and_ver(base, pkg), mode};
}

KV_API void kv_free_path(char* path) {
    std::free(path);
}

KV_API void kv_free_dir(dir_t* dir) {
    if (!dir || !dir->path) return;
    std::free(dir->path);
    dir->path = nullptr;
}

KV_API int kv_prepare_pkgdir(kv_pkg_t* pkg, bool is_syspkg) {
    auto version_dir = [pkg](const dir_t& base) -> HeapText {
        if (!pkg) return nullptr;
        const dir_t name{pkg->pkg_name, 0};
        HeapText pkg_dir(kv_cat_dir(&base, &name));
        if (!pkg_dir) return nullptr;
        const dir_t parent{pkg_dir.get(), 0};
        return HeapText(kv_cat_dir_and_ver(&parent, pkg));
    };
    HeapText store = version_dir(is_syspkg ? kv_sys_store : kv_usr_store);
    HeapText index = version_dir(is_syspkg ? kv_sys_index : kv_usr_index);
    std::printf("%s\n%s\n", or_null(index.get()), or_null(store.get()));
    return 0;
}

KV_API void kv_show_pkg_props(const kv_pkg_t* pkg) {
    if (!pkg) {
        std::puts("(null pkg)");
        return;
    }
    std::printf("Package: %s\n", or_null(pkg->pkg_name));
    std::printf("Version: %d.%d.%d\n", pkg->pkg_ver.maj, pkg->pkg_ver.min, pkg->pkg_ver.pat);
    std::printf("Description: %s\n", or_null(pkg->pkg_desc));
    std::printf("Maintainer: %s\n", or_null(pkg->pkg_maint));
    std::printf("Copyright: %s\n", or_null(pkg->pkg_copyright));
    // Only the first entry: the null package points at lone records that
    // have no terminator to stop a walk.
    if (const dep_t* d = pkg->pkg_dependencies) {
        std::puts("Dependencies:");
        std::printf("\t~ %s (%d.%d.%d)\n", or_null(d->dep_name), d->dep_ver.maj, d->dep_ver.min,
                    d->dep_ver.pat);
    } else {
        std::puts("Dependencies: (none)");
    }
    if (const conf_t* c = pkg->pkg_conflicts) {
        std::puts("Conflicting packages:");
        std::printf("\t~ %s (%d.%d.%d)\n", or_null(c->conf_name), c->conf_ver.maj, c->conf_ver.min,
                    c->conf_ver.pat);
    } else {
        std::puts("Conflicting packages: (none)");
    }
}

}  // extern "C"
