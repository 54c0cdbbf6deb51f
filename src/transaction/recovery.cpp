// The commit's intent marker and the recovery of a commit that a crash
// interrupted.
//
// The commit exchanges the live index and store with the stage's (renameat2
// with RENAME_EXCHANGE), so both names always exist and after an exchange
// the stage holds the previous live directory. Which exchanges happened
// cannot be told from the names, so the marker lists, in order, each part
// exchanged and the identity of the stage's directory (its device, for the
// record, and its inode, which alone is compared: see recover_store):
//
//   flush the stage's data (syncfs); write old/.commit, fsync it, fsync old;
//   exchange index, store; fsync the parents; edit the live links for what
//   changed between the previous store (now in the stage) and the new one;
//   flush the links; unlink old/.commit, fsync old; empty the stage
//
// Every lock holder recovers before it touches the stage (recover_store).
// No marker: nothing to do. A marker and every part it lists bearing its
// recorded identity: the commit is finished, always forward (the link edits
// again, drop the marker, empty the stage); the edits only ever take a link
// that points at what went and make links for what came, so running them
// again completes them. A marker otherwise: the exchanges that happened are
// undone newest first and the marker is dropped only once the live state is
// whole again. Every step of both roads is an exchange or a removal that a
// later run sees as done, so an interrupted recovery simply runs again.
//
// A marker that lists the links too is one of a commit that exchanged the
// links tree as well (the combined library's, and this one's before it kept
// the links): it is finished with a relink of the whole store. An empty
// marker is one that an earlier commit left, which renamed the live
// directories into the old directory; recover_moved puts such a commit right.
#include "form.h"
#include "transaction_private.h"

#include "istore/istore_private.h"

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
#include <cstring>

namespace kv::txn {

namespace {

constexpr char kMarker[] = ".commit";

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

int part_named(const char* name) noexcept {
    for (int k = 0; k < kParts; ++k)
        if (std::strcmp(name, kPartNames[k]) == 0) return k;
    return -1;
}

// 1 and the exchanges when a marker of this protocol is there, 2 for an
// empty marker of the earlier one, 0 when there is none.
int read_marker(const TxnPaths& p, const TxnDirs& d, Exchanges& ex) noexcept {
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
    ex.n = 0;
    for (const char* s = text; *s;) {
        char name[8];
        uintmax_t dev, ino;
        int used = 0;
        if (std::sscanf(s, "%7s %ju %ju\n%n", name, &dev, &ino, &used) != 3 || used == 0) return -EIO;
        const int k = part_named(name);
        if (k < 0 || ex.n == kParts || ex.has(static_cast<Part>(k))) return -EIO;
        ex.at[ex.n++] = {static_cast<Part>(k), {static_cast<dev_t>(dev), static_cast<ino_t>(ino)}};
        s += used;
    }
    return ex.n > 0 ? 1 : -EIO;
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
    } else {
        Exchanges all;  // every part was moved: the links tree too
        for (int k = 0; k < kParts; ++k) all.at[all.n++] = {static_cast<Part>(k), {}};
        if (int r = update_live_links(p, d, all)) return r;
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

int place_marker(int oldfd, const Exchanges& ex) noexcept {
    char text[256];
    int len = 0;
    for (int i = 0; i < ex.n; ++i) {
        const int n = std::snprintf(text + len, sizeof text - static_cast<size_t>(len), "%s %ju %ju\n",
                                    kPartNames[ex.at[i].part], static_cast<uintmax_t>(ex.at[i].staged.dev),
                                    static_cast<uintmax_t>(ex.at[i].staged.ino));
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

int exchange(const TxnPaths& p, const TxnDirs& d, Part k) noexcept {
    if (::renameat2(d.stage.get(), kPartNames[k], d.live_parent[k].get(), p.live[k].name, RENAME_EXCHANGE) !=
        0)
        return neg_errno();
    return 0;
}

// The directories the exchanges changed: the parents of the live
// directories (the system's share one) and the stage.
void flush_exchanged(const TxnPaths& p, const TxnDirs& d) noexcept {
    for (int k = 0; k < kParts; ++k) {
        bool flushed = false;
        for (int j = 0; j < k; ++j) flushed = flushed || std::strcmp(p.live[j].parent, p.live[k].parent) == 0;
        if (!flushed) (void)::fsync(d.live_parent[k].get());
    }
    (void)::fsync(d.stage.get());
}

int update_live_links(const TxnPaths& p, const TxnDirs& d, const Exchanges& ex) noexcept {
    kv_context_t live;
    kv_init_live_context(&live, p.scope, p.uid);
    UniqueFd store;
    int r = open_live_part(p, d, kStore, store);
    if (r == 0 && ex.has(kLinks)) {
        r = istore::relink_whole(live, store.get());
    } else if (r == 0) {
        // The previous store, in the stage since its exchange.
        UniqueFd before;
        r = check_dir_entry(d.stage.get(), kPartNames[kStore], p.staged[kStore], p);
        if (r == 0) {
            before.reset(::openat(d.stage.get(), kPartNames[kStore], kDirOpen));
            if (!before) r = neg_errno();
        }
        if (r == 0) r = istore::update_links(live, before.get());
        // Edits cut short by an error are made whole by a relink of the
        // whole store, which leaves the links as the edits would have.
        if (r != 0) r = istore::relink_whole(live, store.get());
    }
    if (r != 0) lg_printf(LG_ERROR, "Post-commit relink incomplete for uid %u", p.uid);
    // The links must be on disk before the marker goes: after that no
    // recovery edits them.
    int flushed = 0;
    const char* roots[] = {live.links, p.scope == SYS ? layout::kHostUsr : nullptr};
    for (const char* dir : roots) {
        if (!dir) continue;
        UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd && ::syncfs(fd.get()) != 0 && flushed == 0) flushed = neg_errno();
    }
    // A live change cut short before this commit is mended now.
    if (r == 0 && flushed == 0) istore::drop_relink_marker(store.get());
    return flushed;
}

int recover_store(const TxnPaths& p, const TxnDirs& d) noexcept {
    Exchanges ex;
    const int marked = read_marker(p, d, ex);
    if (marked <= 0) return marked;
    if (marked == 2) return recover_moved(p, d);

    // By inode on the stage's file system as it is mounted now: a device
    // number need not survive a reboot (loop, device-mapper and NVMe
    // numbering is not stable), and the commit exchanges only within the
    // stage's file system, where an inode names one directory.
    struct stat stage;
    if (::fstat(d.stage.get(), &stage) != 0) return neg_errno();
    bool swapped[kParts] = {};
    bool committed = true;
    for (int i = 0; i < ex.n; ++i) {
        const Part k = ex.at[i].part;
        struct stat st;
        swapped[i] = ::fstatat(d.live_parent[k].get(), p.live[k].name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     st.st_dev == stage.st_dev && st.st_ino == ex.at[i].staged.ino;
        committed = committed && swapped[i];
    }
    if (committed) {
        flush_exchanged(p, d);
        // The interrupted commit may not have finished its link edits.
        if (int r = update_live_links(p, d, ex)) return r;
        if (int r = drop_marker(d.old.get())) return r;
        remove_children(d.stage.get());
        return 0;
    }
    // Newest first; only what is the user's own is moved back.
    for (int i = ex.n - 1; i >= 0; --i) {
        if (!swapped[i]) continue;
        const Part k = ex.at[i].part;
        if (int r = check_dir_entry(d.live_parent[k].get(), p.live[k].name, p.live[k].path, p)) return r;
        if (int r = check_dir_entry(d.stage.get(), kPartNames[k], p.staged[k], p)) return r;
        if (int r = exchange(p, d, k)) return r;
    }
    flush_exchanged(p, d);
    return drop_marker(d.old.get());
}

}  // namespace kv::txn
