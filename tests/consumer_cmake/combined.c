/* Linked against the combined library only. */
#include <korvel/log.h>
#include <korvel/pkg.h>
#include <korvel/transaction.h>

#include <stdio.h>
#include <string.h>

#define KV_PROGRAM "combined"
#include "../support/kvcheck.h"

int main(void) {
    /* The text after the dash ends up in v.tag, which is compared before kv_free_semver releases
       the version. */
    semver_t v = kv_parse_semver("2.0.1-rc1");
    CHECK(v.maj == 2 && v.pat == 1 && strcmp(v.tag, "rc1") == 0);
    kv_free_semver(&v);

    kv_context_t ctx;
    CHECK(kv_init_live_context(&ctx, USR, 1000) == 0);
    /* The uid passed above becomes the last component of the path. */
    CHECK(strcmp(ctx.store, "/korvel/usr/store/1000") == 0);

    lg_printf(3, "combined: Korvel::korvel works");
    return 0;
}
