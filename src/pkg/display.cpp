// Showing a package record and its store places.
#include "pkg_private.h"

#include "internal/fd.h"

#include <cstdio>

using kv::pkg::or_null;

extern "C" {

// Prints the index directory first and the store directory second and returns 0 in every case;
// nothing is created on disk. For a user package "foo" at 1.2.0 the lines are
// /korvel/usr/index/foo/foo-1.2.0 and /korvel/usr/store/foo/foo-1.2.0. A null package or name
// makes both print as "(null)".
KV_API int kv_prepare_pkgdir(kv_pkg_t* pkg, bool is_syspkg) {
    auto version_dir = [pkg](const dir_t& base) -> kv::HeapPtr<char> {
        if (!pkg) return nullptr;
        // This record and parent below only lend a path pointer to the join helpers, so neither
        // may be passed to kv_free_dir. The joins ignore the mode, hence 0.
        const dir_t name{pkg->pkg_name, 0};
        kv::HeapPtr<char> pkg_dir(kv_cat_dir(&base, &name));
        if (!pkg_dir) return nullptr;
        const dir_t parent{pkg_dir.get(), 0};
        return kv::HeapPtr<char>(kv_cat_dir_and_ver(&parent, pkg));
    };
    kv::HeapPtr<char> store = version_dir(is_syspkg ? kv_sys_store : kv_usr_store);
    kv::HeapPtr<char> index = version_dir(is_syspkg ? kv_sys_index : kv_usr_index);
    std::printf("%s\n%s\n", or_null(index.get()), or_null(store.get()));
    return 0;
}

KV_API void kv_show_pkg_props(const kv_pkg_t* pkg) {
    if (!pkg) {
        std::puts("(null pkg)");
        return;
    }
    std::printf("Package: %s\n", or_null(pkg->pkg_name));
    // The tag is left out, so a version parsed from "1.2.3-beta" shows as 1.2.3.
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
