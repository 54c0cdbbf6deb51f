// What the files of the transaction module share: the paths of one store's
// transaction, formed from scope and user alone, and the steps that the
// stage, the commit and the recovery call in each other.
#pragma once

#include <korvel/transaction.h>

#include "internal/path.h"

namespace kv::txn {

// A C caller can store any 32-bit value in a kv_scope_t; only USR and SYS
// name a store.
bool valid_scope(const kv_scope_t& scope) noexcept;

// The live index, store and links of a scope and user. The caller has
// checked the scope; the fixed prefixes and a 32-bit decimal always fit.
void derive_base_paths(kv_scope_t scope, unsigned int uid, char (&index)[kPathMax], char (&store)[kPathMax],
                       char (&links)[kPathMax]) noexcept;

void fill_context(kv_context_t* ctx, kv_scope_t scope, unsigned int uid, int32_t staged) noexcept;

enum Part { kIndex, kStore, kLinks, kParts };
inline constexpr const char* kPartNames[kParts] = {"index", "store", "links"};

// Every path a commit or a recovery needs: a recovery works on whatever
// commit was interrupted, not on a context.
struct TxnPaths {
    char stage[kPathMax];
    char staged[kParts][kPathMax];
    char live[kParts][kPathMax];
    char old[kPathMax];
    char old_parent[kPathMax];
    char old_parts[kParts][kPathMax];
};
void txn_paths(kv_scope_t scope, unsigned int uid, TxnPaths& p) noexcept;

// The operations behind the entry points, each a TXN_* result.
int init_stage(kv_context_t* ctx, kv_scope_t scope, unsigned int uid) noexcept;
int commit(kv_context_t* ctx) noexcept;

// Takes the context's lock (lock.cpp): a TXN_* result.
int take_lock(kv_context_t* ctx) noexcept;

// Removes the stage and releases the lock (stage.cpp).
void abort_stage(kv_context_t* ctx) noexcept;

// 0 when the directory is gone afterwards, also when there was none; a link
// or a file standing in its place is left alone and fails.
int remove_if_present(const char* dir) noexcept;

// Brings the live triple back to one whole state after an interrupted
// commit (recovery.cpp). 0 when no intent marker is left; nonzero when a
// step failed, with the marker kept so that the next lock holder tries again.
int recover_store(kv_scope_t scope, unsigned int uid, const TxnPaths& p) noexcept;

// The steps of the commit protocol that the commit and the recovery share.
int place_marker(const TxnPaths& p) noexcept;
int drop_marker(const TxnPaths& p) noexcept;
void flush_live_parents(kv_scope_t scope) noexcept;
void settle_renames(kv_scope_t scope, const TxnPaths& p) noexcept;
void relink_live(kv_scope_t scope, unsigned int uid) noexcept;

}  // namespace kv::txn
