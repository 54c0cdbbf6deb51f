// What the files of the transaction module share: the paths of one store's
// transaction, formed from scope and user alone, the directories opened and
// checked for it, and the steps that the stage, the commit and the recovery
// call in each other.
#pragma once

#include <korvel/transaction.h>

#include "internal/fd.h"
#include "internal/path.h"

#include <sys/stat.h>
#include <sys/types.h>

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

// A directory named as an entry of its parent: every directory a
// transaction changes is reached through its parent's descriptor.
struct DirName {
    char path[kPathMax];
    char parent[kPathMax];
    char name[32];
};

// Every path a commit or a recovery needs: a recovery works on whatever
// commit was interrupted, not on a context.
struct TxnPaths {
    kv_scope_t scope;
    unsigned int uid;
    DirName stage;                  // the user's stage directory, the user's for good
    DirName old;                    // holds the commit's intent marker, the user's for good
    DirName live[kParts];           // the live index, store and links
    char staged[kParts][kPathMax];  // the stage's index, store and links
};
void txn_paths(kv_scope_t scope, unsigned int uid, TxnPaths& p) noexcept;

// The directories of a transaction, opened without following links and
// checked to be the user's (or root's) and writable by nobody else.
struct TxnDirs {
    UniqueFd stage;
    UniqueFd old;
    UniqueFd live_parent[kParts];
};

// Opens the stage and the old directory (creating them when `create`) and
// the parents of the live triple. A TXN_* result: `failed` when one cannot
// be opened or made, TXN_CHOWN_FAILED when a new one cannot be given to the
// user. Prints the line that names an untrusted one.
int open_txn_dirs(const TxnPaths& p, bool create, int failed, TxnDirs& d, bool report = true) noexcept;

// Checks the entry `name` of parentfd (the directory `path`) with the trust
// rule; prints the line that names it when it fails. 0, -ENOENT when it is
// missing, or another negative errno.
int check_dir_entry(int parentfd, const char* name, const char* path, const TxnPaths& p,
                    struct stat* st = nullptr) noexcept;

// Opens live part k for reading: 0, -ENOENT when it is missing, or the
// trust check's error (printed).
int open_live_part(const TxnPaths& p, const TxnDirs& d, int k, UniqueFd& out) noexcept;

// The line at level 2 that names an entry the transaction does not trust.
void report_untrusted(const char* path, const TxnPaths& p) noexcept;

// The operations behind the entry points, each a TXN_* result.
int init_stage(kv_context_t* ctx, kv_scope_t scope, unsigned int uid) noexcept;
int commit(kv_context_t* ctx) noexcept;

// Takes the context's lock (lock.cpp): a TXN_* result.
int take_lock(kv_context_t* ctx) noexcept;

// Empties the stage and releases the lock (stage.cpp).
void abort_stage(kv_context_t* ctx) noexcept;

// Brings the live triple back to one whole state after an interrupted
// commit (recovery.cpp). 0 when no intent marker is left; a negative errno
// when a step failed, with the marker kept so that the next lock holder
// tries again.
int recover_store(const TxnPaths& p, const TxnDirs& d) noexcept;

// The steps of the commit protocol that the commit and the recovery share
// (recovery.cpp).
struct Identity {
    dev_t dev;
    ino_t ino;
};
// The exchanges of one commit, in order: each part with the identity of the
// stage's directory, which the live name bears once it is done.
struct Exchanges {
    struct {
        Part part;
        Identity staged;
    } at[kParts];
    int n = 0;
    bool has(Part k) const noexcept {
        for (int i = 0; i < n; ++i)
            if (at[i].part == k) return true;
        return false;
    }
};
int flush_stage(int stagefd) noexcept;
int place_marker(int oldfd, const Exchanges& ex) noexcept;
int drop_marker(int oldfd) noexcept;
int exchange(const TxnPaths& p, const TxnDirs& d, Part part) noexcept;
void flush_exchanged(const TxnPaths& p, const TxnDirs& d) noexcept;
// After the exchanges: brings the live links tree in line with the live
// store and flushes it (0, or the flush's negative errno).
int update_live_links(const TxnPaths& p, const TxnDirs& d, const Exchanges& ex) noexcept;

}  // namespace kv::txn
