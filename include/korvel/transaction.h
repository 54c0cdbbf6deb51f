/* Korvel transactions: the store context, the per-user and system lock, the
 * hard-link stage, commit and abort. */
#ifndef KORVEL_TRANSACTION_H
#define KORVEL_TRANSACTION_H

#include <korvel/common.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Which store a context names. No other value is valid. */
typedef enum {
    USR = 0, /* a user's store, in directories named by the user id */
    SYS = 1  /* the system store */
} kv_scope_t;

/* One store triple, live or staged. Owned by the caller; holds no heap
 * memory. Paths are NUL-terminated, at most 4095 characters. */
typedef struct {
    uint32_t uid;
    char root[4096];
    char index[4096];
    char store[4096];
    char links[4096];
    int32_t staged; /* 1 for a stage context, 0 for a live one */
    kv_scope_t scope;
    int32_t lock_fd; /* the lock file's descriptor while the lock is held, else -1 */
} kv_context_t;

/* Results of the transaction operations. 5 and 6 are not used. */
enum {
    TXN_OK = 0,
    TXN_LOCK_FAILED = 1,
    TXN_STAGE_FAILED = 2,
    TXN_CHOWN_FAILED = 3,
    TXN_COMMIT_FAILED = 4,
    TXN_INVALID = 7,
    TXN_CROSS_DEVICE = 8
};

/* Fills ctx as a live context: 0, or -1 for a null context or a scope other
 * than USR and SYS (then ctx is not changed). */
KV_API int kv_init_live_context(kv_context_t* ctx, kv_scope_t scope, unsigned int uid);

/* Every operation below refuses a null context and a scope other than USR
 * and SYS with TXN_INVALID before it touches a path or the context. */

/* Takes the context's lock, exclusive and without waiting: TXN_OK, or
 * TXN_LOCK_FAILED when the lock file cannot be opened (the lock directory is
 * not created here) or another descriptor holds the lock. The descriptor is
 * close-on-exec, so a program the caller starts never holds the lock. */
KV_API int kv_begin_transaction(kv_context_t* ctx);

/* Fills ctx as a stage context, takes the lock and builds the stage: a
 * hard-link snapshot of the live index and store, and an empty links
 * directory. On TXN_OK the context holds the lock. On TXN_LOCK_FAILED the
 * lock is someone else's and their stage is untouched; on TXN_STAGE_FAILED
 * or TXN_CHOWN_FAILED the lock is not held and whatever this call built of
 * the stage is removed.
 * Under the lock and before the stale stage goes, a commit that a crash
 * interrupted is completed (all its exchanges were done: its link edits are
 * finished) or rolled back; TXN_STAGE_FAILED when that cannot be done.
 * The user id 4294967295 cannot own the stage: TXN_CHOWN_FAILED. */
KV_API int kv_init_stage_context(kv_context_t* ctx, kv_scope_t scope, unsigned int uid);

/* Puts the stage in place of the live index and store, brings the live
 * links tree in line with what the transaction changed and releases the
 * lock: TXN_OK. Only the links of versions that went or came are touched: a
 * removed version's links go (a path it owned passes to the highest-ranked
 * remaining provider), an added version is linked; a link path that no
 * changed version provides keeps its link. A link step that stays incomplete
 * is reported on standard output and does not fail the commit.
 * TXN_INVALID, with nothing changed: not a stage context holding its lock,
 * or one whose index, store and links are not its stage's directories.
 * TXN_CROSS_DEVICE, with nothing changed: the stage is on another file
 * system than /korvel. TXN_COMMIT_FAILED: /korvel or the stage cannot be
 * examined, an interrupted earlier commit cannot be recovered, the old
 * directory cannot be cleared or prepared, or a rename fails (the renames
 * done are undone). After any failure the lock is still held and the stage
 * is in place; end the transaction with kv_abort_transaction.
 * A crash at any point leaves a state that the next kv_init_stage_context
 * or kv_commit_transaction of the same store recovers. */
KV_API int kv_commit_transaction(kv_context_t* ctx);

/* Removes the stage of the context's scope and user, whatever staged and
 * lock_fd say (it is for the lock holder), and releases the lock if held. */
KV_API int kv_abort_transaction(kv_context_t* ctx);

#ifdef __cplusplus
}
#endif

#endif
