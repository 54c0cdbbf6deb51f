/*
 * Builds live stores for the transaction tests and reads back what their index lists. The package
 * makers open a user's live context, write package trees straight into its store, then rebuild the
 * index and, only if that worked, relink. Both readers parse the `current` file through one
 * helper; one returns a set, the other keeps order and duplicates.
 */
#include "kvstore.h"

#include "kvtest.h"

#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>

namespace kvtest {
namespace {

using IndexEntry = std::array<std::string, 3>;  // repo, name, version

// The entries of the "current" index of index_dir, in its order, and the
// result of the parse; false when there is no index to open.
bool read_index(const std::string& index_dir, std::vector<IndexEntry>& entries, int& parsed) {
    FILE* f = std::fopen((index_dir + "/current").c_str(), "r");
    if (!f) return false;
    kv_index_t idx;
    parsed = kv_parse_index(&idx, f);
    std::fclose(f);
    for (size_t i = 0; i < idx.count; ++i)
        entries.push_back({idx.entries[i].repo, idx.entries[i].name, idx.entries[i].version});
    // The strings were copied into entries above, so nothing returned points into idx.
    kv_free_index(&idx);
    return true;
}

std::string added_name(int i) {
    char name[16];
    // Padding makes names sort in numeric order up to p999: 7 gives "p007".
    std::snprintf(name, sizeof name, "p%03d", i);
    return name;
}

}  // namespace

std::set<std::string> indexed_packages(const std::string& index_dir) {
    std::vector<IndexEntry> entries;
    int parsed = 0;
    // The placeholder has no slash, so it cannot equal a real entry, and a missing index differs
    // from an empty one.
    if (!read_index(index_dir, entries, parsed)) return {"<no index>"};
    std::set<std::string> out;
    for (const IndexEntry& e : entries) out.insert(e[0] + "/" + e[1] + "/" + e[2]);
    return out;
}

std::vector<std::string> indexed(const kv_context_t& ctx, bool with_versions) {
    std::vector<IndexEntry> entries;
    int parsed = 0;
    if (!read_index(ctx.index, entries, parsed)) return {};
    EXPECT_EQ(parsed, 0);
    std::vector<std::string> out;
    for (const IndexEntry& e : entries)
        out.push_back(e[0] + "::" + e[1] + (with_versions ? "::" + e[2] : ""));
    return out;
}

bool make_user_store(unsigned uid, kv_context_t* live) {
    // Parents come before children, as mkdir makes one level. An existing directory counts as
    // failure too, so this needs an empty /korvel.
    for (const char* d :
         {"/korvel/usr", "/korvel/usr/index", "/korvel/usr/store", "/korvel/usr/links", "/korvel/sys"})
        if (::mkdir(d, 0755) != 0) return false;
    return kv_init_user(uid, false) == 0 && kv_init_live_context(live, USR, uid) == 0;
}

bool make_ab_store(unsigned uid) {
    kv_context_t live;
    if (kv_init_live_context(&live, USR, uid) != 0) return false;
    // put() makes only the parents of the files it writes, which lie in the store; the index and
    // link directories need their own calls.
    mkdirs(live.index);
    mkdirs(live.links);
    put(vdir(live.store, "a") + "/bin/a", "a");
    put(vdir(live.store, "b") + "/bin/b", "b");
    return kv_rebuild_index(&live) == 0 && kv_relink_store(&live) == 0;
}

bool add_packages(unsigned uid, int count) {
    kv_context_t live;
    if (kv_init_live_context(&live, USR, uid) != 0) return false;
    for (int i = 0; i < count; ++i) {
        const std::string name = added_name(i);
        put(vdir(live.store, name) + "/bin/" + name, name);
    }
    return kv_rebuild_index(&live) == 0 && kv_relink_store(&live) == 0;
}

std::set<std::string> added_packages(int count) {
    std::set<std::string> out;
    for (int i = 0; i < count; ++i) out.insert("main/" + added_name(i) + "/1.0.0");
    return out;
}

bool lock_is_free(kv_scope_t scope, unsigned uid) {
    // The attempt runs in a child, so this process takes no lock itself. Exit status 0 means
    // taken, 1 refused, 2 no context.
    const int r = run_in_child([=] {
        kv_context_t c;
        if (kv_init_live_context(&c, scope, uid) != 0) return 2;
        return kv_begin_transaction(&c) == TXN_OK ? 0 : 1;
    });
    EXPECT_NE(r, 2) << "no live context for uid " << uid;
    return r == 0;
}

}  // namespace kvtest
