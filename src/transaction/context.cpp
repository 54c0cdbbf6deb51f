// The store context: which directories a scope and user name, live and in
// a transaction.
#include "transaction_private.h"

#include "internal/layout.h"

#include <cstdint>
#include <cstring>

namespace kv::txn {

bool valid_scope(const kv_scope_t& scope) noexcept {
    // Read it as an integer: loading an out-of-range enumeration value is
    // undefined in C++.
    uint32_t raw;
    std::memcpy(&raw, &scope, sizeof raw);
    return raw == USR || raw == SYS;
}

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

void fill_context(kv_context_t* ctx, kv_scope_t scope, unsigned int uid, int32_t staged) noexcept {
    ctx->uid = uid;
    ctx->scope = scope;
    ctx->staged = staged;
    ctx->lock_fd = -1;
    (void)format_path(ctx->root, "%s", layout::kRoot);
}

void txn_paths(kv_scope_t scope, unsigned int uid, TxnPaths& p) noexcept {
    derive_base_paths(scope, uid, p.live[kIndex], p.live[kStore], p.live[kLinks]);
    if (scope == USR) {
        (void)format_path(p.stage, "%s/%u", layout::kUsrStage, uid);
        (void)format_path(p.old, "%s/%u", layout::kUsrOld, uid);
        (void)format_path(p.old_parent, "%s", layout::kUsrOld);
    } else {
        (void)format_path(p.stage, "%s", layout::kSysStage);
        (void)format_path(p.old, "%s", layout::kSysOld);
        (void)format_path(p.old_parent, "%s", layout::kSys);
    }
    for (int k = 0; k < kParts; ++k) {
        (void)format_path(p.staged[k], "%s/%s", p.stage, kPartNames[k]);
        (void)format_path(p.old_parts[k], "%s/%s", p.old, kPartNames[k]);
    }
}

}  // namespace kv::txn
