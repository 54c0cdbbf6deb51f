/* The road of one installation through a transaction, run by
 * scripts/demo.sh inside the test sandbox (it changes /korvel): create a user
 * store, stage it, install a package archive into the stage, commit, show the
 * index and the links, then remove the package in a second transaction. */
#include <korvel/istoreutils.h>
#include <korvel/log.h>
#include <korvel/transaction.h>

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Runs two transactions in a row for one uid, installing and then removing a package, and prints
   the index and links after each commit. The store and transaction calls report through step, and
   a nonzero result ends the run with status 1, aborting the stage if one was already set up. The
   live context is filled in once and serves both printouts, while the stage context is initialised
   again for the second transaction. */
static void show_index(const kv_context_t* live) {
    char path[4200];
    snprintf(path, sizeof path, "%s/current", live->index);
    FILE* f = fopen(path, "r");
    if (!f) return;
    kv_index_t idx;
    kv_parse_index(&idx, f);
    fclose(f);
    lg_printf(0, "Index of uid %d: %d package(s)", idx.uid, idx.listed);
    for (size_t i = 0; i < idx.count; ++i)
        printf("  %s::%s::%s\n", idx.entries[i].repo, idx.entries[i].name, idx.entries[i].version);
    kv_free_index(&idx);
}

static void show_links(const char* dir, int depth) {
    DIR* d = opendir(dir);
    if (!d) return;
    struct dirent* e;
    while ((e = readdir(d))) {
        /* Skipping dot names keeps "." and ".." out of the recursion, and leaves hidden entries
           unlisted. */
        if (e->d_name[0] == '.') continue;
        char path[PATH_MAX], target[PATH_MAX];
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        /* readlink adds no terminator, so one byte stays free for it; it fails on anything but a
           symlink, which sorts links from the rest. */
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n >= 0) {
            target[n] = '\0';
            printf("  %s -> %s\n", path, target);
        } else if (depth < 16) {
            /* A regular file also gets here and ends at the failed opendir; starting from 0, the
               deepest call has depth 16. */
            show_links(path, depth + 1);
        }
    }
    closedir(d);
}

/* Hands the result back unchanged, so a call can be reported and tested in one condition. */
static int step(const char* what, int result) {
    if (result != 0)
        lg_printf(2, "%s failed with %d", what, result);
    else
        lg_printf(3, "%s", what);
    return result;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PACKAGE.tar.gz\n", argv[0]);
        return 2;
    }
    const unsigned uid = 1000;
    char archive[PATH_MAX];
    if (!realpath(argv[1], archive)) {
        perror(argv[1]);
        return 1;
    }
    /* Results are ignored, so directories that already exist do no harm; parents come first
       because mkdir creates one level. */
    mkdir("/korvel/usr", 0755);
    mkdir("/korvel/usr/index", 0755);
    mkdir("/korvel/usr/store", 0755);
    mkdir("/korvel/usr/links", 0755);
    if (step("Created the store of uid 1000", kv_init_user(uid, false))) return 1;

    kv_context_t stage, live;
    kv_init_live_context(&live, USR, uid);
    if (step("Staged the store", kv_init_stage_context(&stage, USR, uid))) return 1;
    if (step("Installed the package into the stage", kv_install_pkg(&stage, archive))) {
        kv_abort_transaction(&stage);
        return 1;
    }
    if (step("Committed the transaction", kv_commit_transaction(&stage))) {
        kv_abort_transaction(&stage);
        return 1;
    }
    show_index(&live);
    lg_printf(0, "Links of uid %u:", uid);
    show_links(live.links, 0);
    char tool[4200];
    snprintf(tool, sizeof tool, "%s/bin/foo", live.links);
    lg_printf(0, "Running %s:", tool);
    /* Buffered text must go out before the child process writes to the same output. */
    fflush(stdout);
    if (system(tool) != 0) lg_printf(1, "%s did not run", tool);

    if (step("Staged the store", kv_init_stage_context(&stage, USR, uid))) return 1;
    int removed = kv_remove_pkg(&stage, "foo", "main");
    /* The || skips the commit when the removal failed, and either failure reaches the same abort. */
    if (step("Removed foo in the stage", removed) ||
        step("Committed the transaction", kv_commit_transaction(&stage))) {
        kv_abort_transaction(&stage);
        return 1;
    }
    show_index(&live);
    lg_printf(0, "Links of uid %u after the removal:", uid);
    show_links(live.links, 0);
    return 0;
}
