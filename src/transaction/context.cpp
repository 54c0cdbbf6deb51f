// The store context: which directories a scope and user name, live and in
// a transaction.
#include "transaction_private.h"

#include "internal/layout.h"

#include <cstdint>
#include <cstring>

namespace kv::txn {

// Taken by reference because passing by value would already load the enumeration.
bool valid_scope(const kv_scope_t& scope) noexcept {
    // Read it as an integer: loading an out-of-range enumeration value is
    // undefined in C++.
    uint32_t raw;
    std::memcpy(&raw, &scope, sizeof raw);
    return raw == USR || raw == SYS;
}

// Any scope but USR yields the system paths, which ignore uid, so callers run valid_scope first.
void derive_base_paths(kv_scope_t scope, unsigned int uid, char (&index)[kPathMax], char (&store)[kPathMax],
                       char (&links)[kPathMax]) noexcept {
    if (scope == USR) {
        layout::user_index(index, uid);
        layout::user_store(store, uid);
        layout::user_links(links, uid);
    } else {
        (void)format_path(index, "%s", layout::kSysIndex);
        (void)format_path(store, "%s", layout::kSysStore);
        (void)format_path(links, "%s", layout::kSysLinks);
    }
}

// Leaves index, store and links to the caller. A lock descriptor already in ctx is overwritten,
// not closed.
void fill_context(kv_context_t* ctx, kv_scope_t scope, unsigned int uid, int32_t staged) noexcept {
    ctx->uid = uid;
    ctx->scope = scope;
    ctx->staged = staged;
    // Zero is a valid descriptor, so -1 marks that no lock is held; commit refuses a negative one.
    ctx->lock_fd = -1;
    (void)format_path(ctx->root, "%s", layout::kRoot);
}

namespace {

// Parent and name are kept beside the joined path so that an entry can be checked relative to its
// opened parent, as plan_exchanges does.
void name_dir(DirName& d, const char* parent, const char* name) noexcept {
    (void)format_path(d.parent, "%s", parent);
    (void)format_path(d.name, "%s", name);
    (void)format_path(d.path, "%s/%s", parent, name);
}

}  // namespace

void txn_paths(kv_scope_t scope, unsigned int uid, TxnPaths& p) noexcept {
    p.scope = scope;
    p.uid = uid;
    static constexpr const char* kUsrParents[kParts] = {layout::kUsrIndex, layout::kUsrStore,
                                                        layout::kUsrLinks};
    if (scope == USR) {
        // A 32-bit uid has at most ten digits (4294967295), so it fits with its terminator.
        char id[16];
        (void)format_path(id, "%u", uid);
        name_dir(p.stage, layout::kUsrStage, id);
        name_dir(p.old, layout::kUsrOld, id);
        // User parts differ by parent and share the name, so uid 1000 is "1000" under each; system
        // parts share the parent and differ by name.
        for (int k = 0; k < kParts; ++k) name_dir(p.live[k], kUsrParents[k], id);
    } else {
        name_dir(p.stage, layout::kSys, "stage");
        name_dir(p.old, layout::kSys, "old");
        for (int k = 0; k < kParts; ++k) name_dir(p.live[k], layout::kSys, kPartNames[k]);
    }
    // commit refuses a context whose index, store and links differ from these.
    for (int k = 0; k < kParts; ++k) (void)format_path(p.staged[k], "%s/%s", p.stage.path, kPartNames[k]);
}

}  // namespace kv::txn
