/* A C11 program that uses the installed Korvel headers and libraries the way
 * an outside caller does, and checks the record layouts callers rely on. */
#include <korvel/buildenv.h>
#include <korvel/common.h>
#include <korvel/dag.h>
#include <korvel/istoreutils.h>
#include <korvel/log.h>
#include <korvel/pkg.h>
#include <korvel/sha256.h>
#include <korvel/transaction.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define KV_PROGRAM "consumer"
#include "../support/kvcheck.h"

int main(void) {
    /* Layouts: field order and types are the interface. */
    CHECK(offsetof(dir_t, mode) == 8 && sizeof(dir_t) == 16);
    CHECK(sizeof(semver_t) == 24 && offsetof(semver_t, tag) == 16);
    CHECK(sizeof(dep_t) == 32 && offsetof(dep_t, dep_ver) == 8);
    /* The 24 bytes from pkg_ver at 8 to pkg_desc at 32 match the size of semver_t checked above,
       so a change to that record moves the later fields here too. */
    CHECK(offsetof(kv_pkg_t, pkg_ver) == 8 && offsetof(kv_pkg_t, pkg_desc) == 32 &&
          offsetof(kv_pkg_t, pkg_repo) == 56 && offsetof(kv_pkg_t, pkg_conflicts) == 72 &&
          sizeof(kv_pkg_t) == 80);
    /* The block runs from 40 to 104, the 64 bytes that SHA-256 processes at a time. */
    CHECK(offsetof(kv_sha256_ctx_t, bit_count) == 32 && offsetof(kv_sha256_ctx_t, block) == 40 &&
          offsetof(kv_sha256_ctx_t, block_len) == 104 && sizeof(kv_sha256_ctx_t) == 112);
    CHECK(sizeof(kv_graph_t) == 16 && offsetof(kv_graph_node_t, edge_count) == 16 &&
          offsetof(kv_graph_node_t, visited) == 24 && offsetof(kv_graph_node_t, on_stack) == 25);

    /* The four 4096-byte paths follow a 4-byte scope, which puts staged at 16388 and lock_fd at
       16396; its 4 bytes end the record at 16400. */
    CHECK(offsetof(kv_context_t, root) == 4 && offsetof(kv_context_t, links) == 4 + 3 * 4096 &&
          offsetof(kv_context_t, staged) == 4 + 4 * 4096 &&
          offsetof(kv_context_t, lock_fd) == 4 + 4 * 4096 + 8 && sizeof(kv_context_t) == 16400);
    CHECK(sizeof(kv_scope_t) == 4 && USR == 0 && SYS == 1);
    CHECK(sizeof(kv_index_t) == 24 && offsetof(kv_index_t, entries) == 8 && sizeof(kv_index_entry_t) == 24 &&
          INDEX == 0 && STORE == 1);

    kv_context_t ctx;
    /* A live context holds no lock. The mark for that is -1, since 0 is a valid descriptor. */
    CHECK(kv_init_live_context(&ctx, USR, 1000) == 0 && ctx.lock_fd == -1 && ctx.staged == 0);
    CHECK(strcmp(ctx.store, "/korvel/usr/store/1000") == 0);

    CHECK(strcmp(p2s(3), "ERR") == 0);
    CHECK(strcmp(kv_root.path, "/korvel") == 0 && kv_root.mode == 0750);

    semver_t v = kv_parse_semver("2.0.1-rc1");
    /* The tag is the text after the '-', without the dash. It is read before kv_free_semver
       releases the record. */
    CHECK(v.maj == 2 && v.min == 0 && v.pat == 1 && strcmp(v.tag, "rc1") == 0);
    kv_free_semver(&v);

    uint8_t d[32];
    /* Two digits for each of the 32 digest bytes, and the closing NUL. */
    char hex[65];
    kv_sha256_ctx_t c;
    kv_sha256_init(&c);
    kv_sha256_update(&c, (const uint8_t*)"abc", 3);
    kv_sha256_final(&c, d);
    kv_sha256_to_hex(d, hex);
    CHECK(strcmp(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") == 0);

    kv_graph_t* g = kv_graph_create();
    int a = 1, b = 2;
    kv_graph_node_t *na = kv_graph_add_node(g, &a), *nb = kv_graph_add_node(g, &b);
    kv_graph_add_edge(g, na, nb);
    size_t n = 0;
    void** order = kv_graph_toposort(g, &n);
    /* An edge from na to nb puts nb first, as a dependency comes before what needs it. The array
       is the caller's to free; its entries are the pointers given to kv_graph_add_node, here to
       locals that nobody may free. */
    CHECK(n == 2 && order[0] == &b && order[1] == &a);
    free(order);
    kv_graph_free(g);

    FILE* f = fopen("consumer.cfg", "w");
    CHECK(f != NULL);
    fputs("KORVEL_CONSUMER = ok\n", f);
    /* Closing flushes the buffered line, which parse_buildenv could otherwise miss when it opens
       the file by name. */
    fclose(f);
    CHECK(parse_buildenv("consumer.cfg") == 0);
    /* getenv is tested first because strcmp must not be given a null pointer. */
    CHECK(getenv("KORVEL_CONSUMER") && strcmp(getenv("KORVEL_CONSUMER"), "ok") == 0);

    lg_printf(3, "consumer: the installed interface works");
    return 0;
}
