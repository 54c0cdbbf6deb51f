// The per-user and system transaction lock: a non-blocking exclusive flock
// on a lock file that is never written or removed.
#include "transaction_private.h"

#include "internal/fd.h"
#include "internal/layout.h"

#include <fcntl.h>
#include <sys/file.h>

namespace kv::txn {

int take_lock(kv_context_t* ctx) noexcept {
    char path[kPathMax];
    if (ctx->scope == USR)
        layout::user_lock(path, ctx->uid);
    else
        layout::sys_lock(path);
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, layout::kLockMode));
    if (!fd) return TXN_LOCK_FAILED;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return TXN_LOCK_FAILED;
    ctx->lock_fd = fd.release();
    return TXN_OK;
}

}  // namespace kv::txn
