// The C entry points of the transaction library: argument checks only.
#include "transaction_private.h"

#include <korvel/transaction.h>

using namespace kv::txn;

extern "C" {

// Failure is -1 here, not a TXN_ code. The context gets staged 0 and no lock, so
// kv_commit_transaction refuses it with TXN_INVALID.
KV_API int kv_init_live_context(kv_context_t* ctx, kv_scope_t scope, unsigned int uid) {
    if (!ctx || !valid_scope(scope)) return -1;
    fill_context(ctx, scope, uid, 0);
    derive_base_paths(scope, uid, ctx->index, ctx->store, ctx->links);
    return 0;
}

KV_API int kv_begin_transaction(kv_context_t* ctx) {
    if (!ctx || !valid_scope(ctx->scope)) return TXN_INVALID;
    return take_lock(ctx);
}

KV_API int kv_init_stage_context(kv_context_t* ctx, kv_scope_t scope, unsigned int uid) {
    if (!ctx || !valid_scope(scope)) return TXN_INVALID;
    return init_stage(ctx, scope, uid);
}

KV_API int kv_commit_transaction(kv_context_t* ctx) {
    // The scope is checked again because the caller can change the struct between calls.
    if (!ctx || !valid_scope(ctx->scope)) return TXN_INVALID;
    return commit(ctx);
}

KV_API int kv_abort_transaction(kv_context_t* ctx) {
    if (!ctx || !valid_scope(ctx->scope)) return TXN_INVALID;
    abort_stage(ctx);
    // Only a null context or a bad scope is reported, not what became of the stage.
    return TXN_OK;
}

}  // extern "C"
