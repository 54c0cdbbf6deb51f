/* The whole road through libkorvel alone, from C: create a user store, stage,
 * install a package made with tar at run time, commit, check the link,
 * remove. Exits 0 on success and names the first failed step otherwise. */
#include <korvel/istoreutils.h>
#include <korvel/log.h>
#include <korvel/pkg.h>
#include <korvel/transaction.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define KV_PROGRAM "combined_road"
#include "../support/kvcheck.h"

static const char kLink[] = "/korvel/usr/links/1000/bin/hello";
static const char kTarget[] = "/korvel/usr/store/1000/main/hello/hello-1.2.3/bin/hello";

int main(void) {
    char work[] = "/tmp/combined_road.XXXXXX";
    CHECK(mkdtemp(work) != NULL);
    char cmd[512];
    snprintf(
        cmd, sizeof cmd,
        "cd %s && mkdir -p src/hello-1.2.3/files/bin && "
        "printf 'PKG_NAME = \"hello\";\\nPKG_VER = \"1.2.3\";\\nPKG_REPO = \"main\";\\n' "
        "> src/manifest.kpm.cfg && printf '#!/bin/sh\\necho hello\\n' > src/hello-1.2.3/files/bin/hello && "
        "chmod 755 src/hello-1.2.3/files/bin/hello && tar -czf hello.tar.gz -C src .",
        work);
    CHECK(system(cmd) == 0);
    char archive[256];
    snprintf(archive, sizeof archive, "%s/hello.tar.gz", work);

    /* The parents of the per-user directories come with the system. */
    const char* parents[] = {"/korvel", "/korvel/usr", "/korvel/usr/index", "/korvel/usr/store",
                             "/korvel/usr/links"};
    for (size_t i = 0; i < sizeof parents / sizeof parents[0]; ++i) mkdir(parents[i], 0755);
    CHECK(kv_init_user(1000, false) == 0);
    CHECK(kv_usr_istore_exists(STORE, 1000) == 1);

    kv_context_t stage;
    CHECK(kv_init_stage_context(&stage, USR, 1000) == TXN_OK);
    CHECK(kv_install_pkg(&stage, archive) == INSTALL_OK);
    CHECK(kv_commit_transaction(&stage) == TXN_OK);

    char target[4096];
    ssize_t n = readlink(kLink, target, sizeof target - 1);
    CHECK(n > 0);
    target[n] = '\0';
    CHECK(strcmp(target, kTarget) == 0);
    CHECK(system("/korvel/usr/links/1000/bin/hello | grep -qx hello") == 0);

    kv_context_t live;
    CHECK(kv_init_live_context(&live, USR, 1000) == 0);
    CHECK(kv_remove_pkg(&live, "hello", "main") == REMOVE_OK);
    struct stat st;
    CHECK(lstat(kLink, &st) != 0);

    snprintf(cmd, sizeof cmd, "rm -rf %s", work);
    CHECK(system(cmd) == 0);
    lg_printf(3, "combined road complete");
    return 0;
}
