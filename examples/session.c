/* A short session with the Korvel libraries, run by scripts/demo.sh: read a
 * package manifest and show the package, digest the manifest, order the
 * package and its dependencies, and load a build configuration. */
#include <korvel/buildenv.h>
#include <korvel/dag.h>
#include <korvel/log.h>
#include <korvel/pkg.h>
#include <korvel/sha256.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    const char* manifest = argc > 1 ? argv[1] : "examples/bar.kpm.cfg";
    const char* buildcfg = argc > 2 ? argv[2] : "examples/build.cfg";

    kv_pkg_t pkg;
    memset(&pkg, 0, sizeof pkg);
    if (kv_kpm2kpkg(manifest, &pkg) != 0) {
        lg_printf(2, "Cannot read the manifest %s", manifest);
        return 1;
    }
    lg_printf(0, "Manifest %s:", manifest);
    kv_show_pkg_props(&pkg);

    char hex[65];
    if (kv_sha256_file(manifest, hex) == 0) lg_printf(0, "SHA-256 of the manifest: %s", hex);

    /* The package depends on each of its dependencies; the order puts every
     * dependency before what needs it. */
    kv_graph_t* g = kv_graph_create();
    kv_graph_node_t* self = kv_graph_add_node(g, pkg.pkg_name);
    for (dep_t* d = pkg.pkg_dependencies; d && d->dep_name; ++d)
        kv_graph_add_edge(g, self, kv_graph_add_node(g, d->dep_name));
    size_t n = 0;
    void** order = kv_graph_toposort(g, &n);
    lg_printf_no_newline(0, "Install order:");
    for (size_t i = 0; order && i < n; ++i) printf(" %s", (const char*)order[i]);
    printf("\n");
    free(order);
    kv_graph_free(g);

    if (parse_buildenv(buildcfg) == 0) {
        lg_printf(0, "Build configuration %s:", buildcfg);
        const char* keys[] = {"PREFIX", "JOBS", "CFLAGS", "BINDIR"};
        for (size_t i = 0; i < sizeof keys / sizeof *keys; ++i)
            printf("  %s=%s\n", keys[i], getenv(keys[i]) ? getenv(keys[i]) : "");
    }
    kv_free_pkg(&pkg);
    lg_printf(3, "Session complete");
    return 0;
}
