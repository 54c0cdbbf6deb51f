// The per-user and system transaction lock: a non-blocking exclusive flock
// on a lock file that is never written or removed. The lock directory is
// shared by all users, so the file is used only when it is a plain file of
// the user's (or root's) that nobody else may write, and only when it is
// still the file of that name once the lock is held.
#include "transaction_private.h"

#include <korvel/log.h>

#include "internal/layout.h"
#include "internal/trust.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace kv::txn {

namespace {

// A lock file replaced while we waited for it (kstore clearing a foreign
// one) is opened again; a name that keeps changing is someone's game.
constexpr int kLockAttempts = 8;

}  // namespace

int take_lock(kv_context_t* ctx) noexcept {
    char path[kPathMax];
    if (ctx->scope == USR)
        layout::user_lock(path, ctx->uid);
    else
        layout::sys_lock(path);
    // The system lock is root's alone.
    const uid_t owner = ctx->scope == USR ? ctx->uid : 0;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // O_NONBLOCK: a FIFO planted under the name must not hang us.
        UniqueFd fd(
            ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, layout::kLockMode));
        if (!fd) return TXN_LOCK_FAILED;
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return TXN_LOCK_FAILED;
        if (check_trusted(st, EntryKind::File, owner) != 0) {
            if (ctx->scope == USR)
                lg_printf(LG_ERROR, "%s is not a lock file of UID %u's own; 'kstore -s %u' clears it", path,
                          ctx->uid, ctx->uid);
            else
                lg_printf(LG_ERROR, "%s is not a lock file of root's; remove it", path);
            return TXN_LOCK_FAILED;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return TXN_LOCK_FAILED;
        struct stat now;
        if (::lstat(path, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
        ctx->lock_fd = fd.release();
        return TXN_OK;
    }
    return TXN_LOCK_FAILED;
}

}  // namespace kv::txn
