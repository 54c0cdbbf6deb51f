/* Uses one entry point of every module library and the build configuration
 * reader, linked through the imported targets alone. */
#include <korvel/buildenv.h>
#include <korvel/dag.h>
#include <korvel/istoreutils.h>
#include <korvel/log.h>
#include <korvel/pkg.h>
#include <korvel/sha256.h>
#include <korvel/transaction.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define KV_PROGRAM "modules"
#include "../support/kvcheck.h"

int main(void) {
    uint8_t d[32];
    /* Two hex digits for each of the 32 digest bytes, plus the terminating NUL. */
    char hex[65];
    kv_sha256_ctx_t c;
    kv_sha256_init(&c);
    kv_sha256_update(&c, (const uint8_t*)"abc", 3);
    kv_sha256_final(&c, d);
    kv_sha256_to_hex(d, hex);
    /* The well-known SHA-256 digest of the three bytes abc. */
    CHECK(strcmp(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") == 0);

    kv_graph_t* g = kv_graph_create();
    CHECK(g != NULL);
    kv_graph_free(g);

    semver_t v = kv_parse_semver("1.2.3");
    CHECK(v.maj == 1 && v.min == 2 && v.pat == 3);
    kv_free_semver(&v);

    kv_context_t ctx;
    CHECK(kv_init_live_context(&ctx, SYS, 0) == 0 && ctx.lock_fd == -1);

    FILE* f = fopen("modules.cfg", "w");
    CHECK(f != NULL);
    fputs("KORVEL_MODULES = found\n", f);
    /* Closing flushes the buffered line, so it is in the file before parse_buildenv opens it by
       name. */
    fclose(f);
    CHECK(parse_buildenv("modules.cfg") == 0);
    /* The parsed setting arrives through the process environment, stripped of the spaces around
       the equals sign. */
    CHECK(getenv("KORVEL_MODULES") && strcmp(getenv("KORVEL_MODULES"), "found") == 0);

    lg_printf(3, "modules: find_package(Korvel) works");
    return 0;
}
