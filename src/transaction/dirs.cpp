// The directories a transaction works in, which lie in directories every
// user may write: each is opened without following links and used only when
// it is the user's own (or root's) and writable by nobody else.
#include "transaction_private.h"

#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"
#include "internal/layout.h"
#include "internal/trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kv::txn {

void report_untrusted(const char* path, const TxnPaths& p) noexcept {
    kv::report_untrusted(path, p.scope == SYS, p.uid);
}

namespace {

// The user's stage or old directory: made when missing, and given to the
// user when root made it, so that it stays the user's.
int open_user_dir(const DirName& d, const TxnPaths& p, bool create, int failed, UniqueFd& out,
                  bool report) noexcept {
    const mode_t mode = layout::dir_mode(p.scope == SYS);
    if (create && mkdir_p_at(AT_FDCWD, d.parent, mode) != 0) return failed;
    UniqueFd parent(::open(d.parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return failed;
    UniqueFd fd;
    if (const int r = open_trusted_dir(parent.get(), d.name, p.uid, create, fd, mode)) {
        if (report && is_untrusted(r)) report_untrusted(d.path, p);
        return failed;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return failed;
    if (st.st_uid != p.uid && give_to_user(fd.get(), p.uid) != 0) return TXN_CHOWN_FAILED;
    out = std::move(fd);
    return TXN_OK;
}

}  // namespace

int check_dir_entry(int parentfd, const char* name, const char* path, const TxnPaths& p,
                    struct stat* out) noexcept {
    struct stat st;
    if (::fstatat(parentfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return neg_errno();
    if (const int r = check_trusted(st, EntryKind::Dir, p.uid)) {
        report_untrusted(path, p);
        return r;
    }
    if (out) *out = st;
    return 0;
}

int open_live_part(const TxnPaths& p, const TxnDirs& d, int k, UniqueFd& out) noexcept {
    if (!d.live_parent[k]) return -ENOENT;
    UniqueFd fd;
    if (const int r = open_trusted_dir(d.live_parent[k].get(), p.live[k].name, p.uid, false, fd)) {
        if (is_untrusted(r)) report_untrusted(p.live[k].path, p);
        return r;
    }
    out = std::move(fd);
    return 0;
}

int open_txn_dirs(const TxnPaths& p, bool create, int failed, TxnDirs& d, bool report) noexcept {
    if (int r = open_user_dir(p.stage, p, create, failed, d.stage, report)) return r;
    if (int r = open_user_dir(p.old, p, true, failed, d.old, report)) return r;
    // A missing parent is a missing live directory, which only the commit
    // refuses.
    for (int k = 0; k < kParts; ++k) {
        d.live_parent[k].reset(::open(p.live[k].parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d.live_parent[k] && errno != ENOENT) return failed;
    }
    return TXN_OK;
}

}  // namespace kv::txn
