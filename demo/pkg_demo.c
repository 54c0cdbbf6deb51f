/* Builds, shows, reads and places package records with the earlier package
 * module (records without a repository) compiled into this program. */
#include <korvel/pkg.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The records stay alive to the end of the program; kept at file scope they
 * remain reachable, so leak checkers do not report them. */
static kv_pkg_t* foo;
static kv_pkg_t bar;

int main(void) {
    static char name[] = "foo", desc[] = "example pkg";
    static char maint[] = "foo-maint@korvel.invalid", licence[] = "MIT";
    static char dep_name[] = "empty", conf_name[] = "empty";

    semver_t ver = kv_pkgver(1, 1, 1);
    dep_t dep = {dep_name, ver};
    conf_t conf = {conf_name, ver};

    foo = kv_spawn_pkg(name, &ver, desc, maint, licence, &dep, &conf);
    kv_show_pkg_props(foo);
    kv_show_pkg_props(&empty);

    memset(&bar, 0, sizeof bar);
    char* path = join_with_cwd("bar.kpm.cfg");
    if (!path) return 1;
    if (kv_kpm2kpkg(path, &bar) != 0) {
        kv_free_path(path);
        return 99;
    }
    kv_show_pkg_props(&bar);
    kv_free_path(path);

    if (kv_prepare_pkgdir(foo, false) != 0) return 1;
    puts("Package prepared");
    return 0;
}
