#include "store_restore.h"

#include "installed.h"
#include "messages.h"
#include "privileges.h"
#include "status.h"

#include "internal/dir.h"
#include "internal/fd.h"
#include "internal/fs.h"
#include "internal/layout.h"
#include "internal/path.h"
#include "internal/pkgrecord.h"
#include "internal/restore.h"
#include "internal/trust.h"

#include <korvel/istoreutils.h>
#include <korvel/log.h>
#include <korvel/transaction.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kvtool {
namespace {

// The stage's transaction, aborted unless it was committed.
struct StageTxn {
    kv_context_t ctx{};
    bool open = false;
    StageTxn() = default;
    StageTxn(const StageTxn&) = delete;
    StageTxn& operator=(const StageTxn&) = delete;
    ~StageTxn() {
        if (open) kv_abort_transaction(&ctx);
    }
};

const char* restore_reason(int rc) {
    switch (rc) {
    case RESTORE_OPEN_FAILED: return "it is not a backup archive (a gzip-compressed tar file)";
    case RESTORE_WRITE_FAILED: return "a file or directory cannot be written into the stage";
    case kv::kRestoreDamaged: return "the archive is damaged or cut short";
    default: return "unknown restore error";
    }
}

bool is_empty_dir(int fd) {
    kv::DirStream dir = kv::dup_dir(fd);
    if (!dir) return false;
    while (const dirent* e = dir.next())
        if (!kv::is_dot_or_dotdot(e->d_name)) return false;
    return errno == 0;
}

// The stage's index and store hold the snapshot of the live ones; a
// restore starts from nothing.
int empty_stage(unsigned uid, const char* stage) {
    kv::UniqueFd parent(open(kv::layout::kUsrStage, kv::kDirOpen));
    kv::UniqueFd stagefd;
    if (!parent ||
        kv::open_trusted_dir(parent.get(), std::strrchr(stage, '/') + 1, uid, false, stagefd) != 0) {
        lg_printf(LG_ERROR, "cannot restore the store of UID %u: the stage %s cannot be opened", uid, stage);
        return -1;
    }
    for (const char* part : {"index", "store"}) {
        kv::UniqueFd fd;
        if (kv::open_trusted_dir(stagefd.get(), part, uid, false, fd) == 0) kv::remove_children(fd.get());
        if (!fd || !is_empty_dir(fd.get())) {
            lg_printf(LG_ERROR, "cannot restore the store of UID %u: %s/%s cannot be emptied", uid, stage,
                      part);
            return -1;
        }
    }
    return 0;
}

// Checks every file of every version with a record below the store `store`
// against its digest and counts the versions (a restored store has no links
// at these levels). 0, or -1 when one differs or cannot be read (printed).
int verify_store(const char* store, size_t& versions) {
    versions = 0;
    kv::UniqueFd storefd(open(store, kv::kDirOpen));
    constexpr int kPrinted = 1;
    const int r =
        !storefd ? -errno
                 : for_each_version(
                       storefd.get(), kv::Follow::No, nullptr,
                       [&](const std::string& repo, const std::string&, const std::string& ver, int vfd) {
                           const std::string name = shown(repo + "/" + ver);
                           kv::PkgRecord rec;
                           int r = vfd >= 0 ? kv::read_record(vfd, rec) : -errno;
                           ++versions;
                           if (r == -ENOENT) return 0;  // installed before records existed: nothing to check
                           std::vector<kv::FileProblem> problems;
                           if (r == 0) r = kv::check_files(vfd, rec, problems);
                           if (r != 0) {
                               lg_printf(LG_ERROR, "the record of %s cannot be read: %s", name.c_str(),
                                         r == -EBADMSG ? "it is damaged" : std::strerror(-r));
                               return kPrinted;
                           }
                           for (const kv::FileProblem& p : problems)
                               lg_printf(LG_ERROR, "%s: %s is %s", name.c_str(), shown(p.path).c_str(),
                                         p.kind == kv::FileProblem::Missing ? "missing" : "not as recorded");
                           return problems.empty() ? 0 : kPrinted;
                       });
    if (r < 0) lg_printf(LG_ERROR, "cannot read the restored store %s: %s", store, std::strerror(-r));
    return r == 0 ? 0 : -1;
}

// The transaction's steps after the stage was built: the restore, the
// check, the index and the commit. The exit status.
int restore_in_stage(StageTxn& txn, unsigned uid, int fd, const char* archive, bool verbose) {
    char stage[kv::kPathMax];
    const std::string user = std::to_string(uid);
    (void)kv::format_path(stage, "%s/%s", kv::layout::kUsrStage, user.c_str());
    if (empty_stage(uid, stage) != 0) return EXIT_FAILED;

    if (verbose) lg_printf(LG_INFO, "Restoring %s into the stage of UID %u", archive, uid);
    kv::RestoreRefusal why;
    if (const int r = kv::restore_store_fd(fd, stage, user.c_str(), why); r != RESTORE_OK) {
        if (r != kv::kRestoreRefused)
            lg_printf(LG_ERROR, "cannot restore the store of UID %u from %s: %s", uid, archive,
                      restore_reason(r));
        else if (why.member[0] != '\0')
            lg_printf(LG_ERROR, "cannot restore the store of UID %u from %s: its member %s %s", uid, archive,
                      shown(why.member).c_str(), why.why);
        else
            lg_printf(LG_ERROR, "cannot restore the store of UID %u from %s: %s", uid, archive, why.why);
        return EXIT_FAILED;
    }
    if (verbose) lg_printf(LG_INFO, "Checking the restored files against their records");
    size_t versions = 0;
    if (verify_store(txn.ctx.store, versions) != 0) {
        lg_printf(LG_ERROR, "cannot restore the store of UID %u from %s: a package is not as its record says",
                  uid, archive);
        return EXIT_FAILED;
    }
    if (kv_rebuild_index(&txn.ctx) != 0) {
        lg_printf(LG_ERROR, "cannot restore the store of UID %u: %s cannot be written", uid, txn.ctx.index);
        return EXIT_FAILED;
    }
    if (const int r = kv_commit_transaction(&txn.ctx); r != TXN_OK) {
        lg_printf(LG_ERROR, "cannot restore the store of UID %u: %s", uid, txn_reason(r));
        return EXIT_FAILED;
    }
    txn.open = false;
    lg_printf(LG_SUCCESS, "Restored the store of UID %u from %s (%zu package%s)", uid, archive, versions,
              versions == 1 ? "" : "s");
    return 0;
}

// Runs as the user: one transaction, committed only when the whole backup
// was restored and checked.
int do_restore(unsigned uid, int fd, const char* archive, bool verbose) {
    StageTxn txn;
    const int rc = kv_init_stage_context(&txn.ctx, USR, uid);
    if (rc == TXN_LOCK_FAILED) {
        report_lock_busy(USR, uid);
        return EXIT_FAILED;
    }
    if (rc != TXN_OK) {
        lg_printf(LG_ERROR, "cannot restore the store of UID %u: %s", uid, txn_reason(rc));
        return EXIT_FAILED;
    }
    txn.open = true;
    if (restore_in_stage(txn, uid, fd, archive, verbose) == 0) return 0;
    lg_printf(LG_ERROR, "kstore: transaction aborted; %s is unchanged", store_name(USR, uid).c_str());
    return EXIT_FAILED;
}

}  // namespace

int restore_as_user(unsigned uid, gid_t gid, const char* archive, bool verbose) {
    // O_NONBLOCK: a FIFO must not hang the open; it and any device are
    // refused below. Reading a regular file ignores the flag. A link is not
    // followed: one planted at ARCHIVE would have root read a file of its
    // choice.
    kv::UniqueFd fd(open(archive, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) {
        lg_printf(LG_ERROR, "cannot restore from %s: %s", archive,
                  errno == ELOOP ? "it is a symbolic link; name the file itself" : std::strerror(errno));
        return EXIT_FAILED;
    }
    if (!S_ISREG(st.st_mode)) {
        lg_printf(LG_ERROR, "cannot restore from %s: it is not a regular file", archive);
        return EXIT_FAILED;
    }
    // The archive is read twice (its gzip trailer is checked first): only
    // root and the user, who restores it for themselves, may be able to
    // change it in between.
    if (kv::check_trusted(st, kv::EntryKind::File, uid) != 0) {
        lg_printf(LG_ERROR,
                  "cannot restore from %s: it must be root's or UID %u's, with one name, and writable by "
                  "nobody else",
                  archive, uid);
        return EXIT_FAILED;
    }
    const int archive_fd = fd.get();
    return run_as_user(uid, gid, [&] { return do_restore(uid, archive_fd, archive, verbose); });
}

}  // namespace kvtool
