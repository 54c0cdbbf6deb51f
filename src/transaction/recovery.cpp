// The commit's intent marker and the recovery of a commit that a crash
// interrupted.
//
// The commit exchanges each live directory with its stage counterpart
// (renameat2 with RENAME_EXCHANGE), so both names always exist and after an
// exchange the stage holds the previous live directory. Which exchanges
// happened cannot be told from the names, so the marker records the
// identities (device and inode) of the stage's three directories:
//
//   flush the stage's data (syncfs); write old/.commit with the identities,
//   fsync it, fsync old; exchange index, store, links; fsync the parents;
//   relink; flush the links; unlink old/.commit, fsync old; empty the stage
//
// Every lock holder recovers before it touches the stage (recover_store).
// No marker: nothing to do. A marker and every live directory bearing the
// identity recorded for it: the commit is finished (relink, drop the marker,
// empty the stage). A marker otherwise: the exchanges that happened are
// undone newest first and the marker is dropped only once the live triple is
// whole again. Every step of both roads is an exchange or a removal that a
// later run sees as done, so an interrupted recovery simply runs again.
//
// An empty marker is one that the earlier commit left, which renamed the
// live directories into the old directory; recover_moved puts such a commit
// right.
#include "form.h"
#include "transaction_private.h"

#include <korvel/istoreutils.h>
#include <korvel/log.h>

#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"
#include "internal/layout.h"
#include "internal/trust.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace kv::txn {

namespace {

constexpr char kMarker[] = ".commit";

void flush_dir(const char* path) noexcept {
    UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

// syncfs reports the file system's writeback errors from Linux 5.8 on;
// before that it may return 0 over lost data.
bool syncfs_reports_errors() noexcept {
    struct utsname u;
    if (::uname(&u) != 0) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(u.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
}

// Every file and directory below dirfd, then dirfd itself.
int fsync_tree(int dirfd) noexcept {
    DirStream dir = dup_dir(dirfd);
    if (!dir) return -ENOMEM;
    while (const dirent* e = dir.next()) {
        if (is_dot_or_dotdot(e->d_name)) continue;
        const unsigned char type = entry_type(dir.fd(), e);
        if (type != DT_DIR && type != DT_REG) continue;
        UniqueFd fd(
            ::openat(dir.fd(), e->d_name,
                     (type == DT_DIR ? O_DIRECTORY : O_NONBLOCK) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return neg_errno();
        if (int r = type == DT_DIR ? fsync_tree(fd.get()) : (::fsync(fd.get()) == 0 ? 0 : neg_errno()))
            return r;
    }
    if (errno != 0) return neg_errno();
    return ::fsync(dirfd) == 0 ? 0 : neg_errno();
}

bool present(int dirfd, const char* name) noexcept {
    struct stat st;
    return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// 1 and the identities when a marker of this protocol is there, 2 for an
// empty marker of the earlier one, 0 when there is none.
int read_marker(const TxnPaths& p, const TxnDirs& d, Identity (&ids)[kParts]) noexcept {
    UniqueFd fd;
    if (const int r = open_trusted_file(d.old.get(), kMarker, p.uid, fd)) {
        if (r == -ENOENT) return 0;
        if (r == -EPERM || r == -EBADFD || r == -ELOOP) report_untrusted(p.old.path, p);
        return r;
    }
    char text[256];
    ssize_t n;
    do n = ::read(fd.get(), text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    if (n < 0) return neg_errno();
    if (n == 0) return 2;
    text[n] = '\0';
    const char* s = text;
    for (int k = 0; k < kParts; ++k) {
        char name[8];
        uintmax_t dev, ino;
        int used = 0;
        if (std::sscanf(s, "%7s %ju %ju\n%n", name, &dev, &ino, &used) != 3 || used == 0) return -EIO;
        ids[k] = {static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
        s += used;
    }
    return 1;
}

// The earlier commit moved each live directory into the old directory and
// the stage's into its place. All six moves done: finished. Otherwise the
// moves are undone newest first.
int recover_moved(const TxnPaths& p, const TxnDirs& d) noexcept {
    const int old = d.old.get(), stage = d.stage.get();
    bool committed = true;
    for (int k = 0; k < kParts; ++k)
        committed = committed && present(old, kPartNames[k]) && !present(stage, kPartNames[k]) &&
                    present(d.live_parent[k].get(), p.live[k].name);
    if (!committed) {
        for (int k = kParts - 1; k >= 0; --k) {
            if (!present(old, kPartNames[k])) continue;
            const int live = d.live_parent[k].get();
            if (int r = check_dir_entry(old, kPartNames[k], p.old.path, p)) return r;
            if (present(live, p.live[k].name)) {
                if (int r = check_dir_entry(live, p.live[k].name, p.live[k].path, p)) return r;
                // Normally the stage's directory, which goes back to the
                // stage; something else made there meanwhile goes with the
                // old directory's garbage.
                char aside[32];
                const bool staged = present(stage, kPartNames[k]);
                if (int r = format_path(aside, "%s.displaced", kPartNames[k])) return r;
                if (::renameat(live, p.live[k].name, staged ? old : stage, staged ? aside : kPartNames[k]) !=
                    0)
                    return neg_errno();
            }
            if (::renameat(old, kPartNames[k], live, p.live[k].name) != 0) return neg_errno();
        }
        flush_exchanged(p, d);
    } else if (int r = relink_live(p)) {
        return r;
    }
    if (int r = drop_marker(old)) return r;
    remove_children(old);
    return 0;
}

}  // namespace

int flush_stage(int stagefd) noexcept {
    if (syncfs_reports_errors()) return ::syncfs(stagefd) == 0 ? 0 : neg_errno();
    return fsync_tree(stagefd);
}

int place_marker(int oldfd, const Identity (&staged)[kParts]) noexcept {
    char text[256];
    int len = 0;
    for (int k = 0; k < kParts; ++k) {
        const int n =
            std::snprintf(text + len, sizeof text - static_cast<size_t>(len), "%s %ju %ju\n", kPartNames[k],
                          static_cast<uintmax_t>(staged[k].dev), static_cast<uintmax_t>(staged[k].ino));
        if (n < 0 || static_cast<size_t>(n) >= sizeof text - static_cast<size_t>(len)) return -EOVERFLOW;
        len += n;
    }
    if (int r = replace_file_at(oldfd, kMarker, ".commit_tmp_",
                                {std::string_view(text, static_cast<size_t>(len))}, 0600, nullptr))
        return r;
    // The marker must be on disk before the first exchange.
    return ::fsync(oldfd) == 0 ? 0 : neg_errno();
}

int drop_marker(int oldfd) noexcept {
    if (::unlinkat(oldfd, kMarker, 0) != 0 && errno != ENOENT) return neg_errno();
    return ::fsync(oldfd) == 0 ? 0 : neg_errno();
}

int exchange(const TxnPaths& p, const TxnDirs& d, int k) noexcept {
    if (::renameat2(d.stage.get(), kPartNames[k], d.live_parent[k].get(), p.live[k].name, RENAME_EXCHANGE) !=
        0)
        return neg_errno();
    return 0;
}

// The directories the exchanges changed: the parents of the live triple
// (for the system, what its form names, then /korvel/sys, the one parent of
// all three) and the stage.
void flush_exchanged(const TxnPaths& p, const TxnDirs& d) noexcept {
    if (p.scope == USR) {
        for (const UniqueFd& parent : d.live_parent) (void)::fsync(parent.get());
    } else {
        for (const char* dir : system_flush_dirs()) flush_dir(dir);
        (void)::fsync(d.live_parent[kIndex].get());
    }
    (void)::fsync(d.stage.get());
}

int relink_live(const TxnPaths& p) noexcept {
    kv_context_t live;
    kv_init_live_context(&live, p.scope, p.uid);
    if (kv_relink_store(&live) != 0) lg_printf(LG_ERROR, "Post-commit relink incomplete for uid %u", p.uid);
    // The links must be on disk before the marker goes: after that no
    // recovery relinks them.
    int r = 0;
    const char* flushed[] = {live.links, p.scope == SYS ? layout::kHostUsr : nullptr};
    for (const char* dir : flushed) {
        if (!dir) continue;
        UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd && ::syncfs(fd.get()) != 0 && r == 0) r = neg_errno();
    }
    return r;
}

int recover_store(const TxnPaths& p, const TxnDirs& d) noexcept {
    Identity ids[kParts];
    const int marked = read_marker(p, d, ids);
    if (marked <= 0) return marked;
    if (marked == 2) return recover_moved(p, d);

    bool swapped[kParts];
    bool committed = true;
    for (int k = 0; k < kParts; ++k) {
        struct stat st;
        swapped[k] = ::fstatat(d.live_parent[k].get(), p.live[k].name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     st.st_dev == ids[k].dev && st.st_ino == ids[k].ino;
        committed = committed && swapped[k];
    }
    if (committed) {
        flush_exchanged(p, d);
        if (int r = relink_live(p)) return r;  // the interrupted commit may not have got that far
        if (int r = drop_marker(d.old.get())) return r;
        remove_children(d.stage.get());
        return 0;
    }
    // Newest first; only what is the user's own is moved back.
    for (int k = kParts - 1; k >= 0; --k) {
        if (!swapped[k]) continue;
        if (int r = check_dir_entry(d.live_parent[k].get(), p.live[k].name, p.live[k].path, p)) return r;
        if (int r = check_dir_entry(d.stage.get(), kPartNames[k], p.staged[k], p)) return r;
        if (int r = exchange(p, d, k)) return r;
    }
    flush_exchanged(p, d);
    return drop_marker(d.old.get());
}

}  // namespace kv::txn
