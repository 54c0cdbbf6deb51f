#include "transaction_driver.h"

#include "messages.h"
#include "package_info.h"
#include "status.h"

#include "internal/fd.h"
#include "internal/layout.h"
#include "internal/path.h"

#include <korvel/istoreutils.h>
#include <korvel/log.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvtool {
namespace {

// Whether the transaction added or removed a shared library below /usr,
// which the system's loader cache must learn of.
struct Changes {
    bool libraries = false;
};

// In the system scope the packages of the base repository are linked into
// /usr.
bool lands_in_usr(const kv_context_t& ctx, const char* repo) {
    return ctx.scope == SYS && std::strcmp(repo, kv::layout::kBaseRepo) == 0;
}

void note_libraries(const kv_context_t& ctx, const char* repo, const char* name, const char* version_dir,
                    Changes& changes) {
    if (changes.libraries || !lands_in_usr(ctx, repo)) return;
    char dir[kv::kPathMax];
    if (kv::format_path(dir, "%s/%s/%s%s%s", ctx.store, repo, name, version_dir ? "/" : "",
                        version_dir ? version_dir : "") == 0)
        changes.libraries = holds_shared_library(dir);
}

// ldconfig -X: the cache only. Left to make links, ldconfig would add soname
// links of its own in /usr, which the store does not own and which stay
// behind when the package goes.
void refresh_loader_cache(const char* tool) {
    static const char* const kLdconfig[] = {"/usr/sbin/ldconfig", "/sbin/ldconfig"};
    for (const char* path : kLdconfig) {
        if (access(path, X_OK) != 0) continue;
        char* const argv[] = {const_cast<char*>(path), const_cast<char*>("-X"), nullptr};
        char* const envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
        pid_t pid;
        int status = 0;
        if (posix_spawn(&pid, path, nullptr, nullptr, argv, envp) == 0 && waitpid(pid, &status, 0) == pid &&
            WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return;
        break;
    }
    lg_printf(LG_WARN, "%s: the shared library cache could not be refreshed (ldconfig -X)", tool);
}

bool has_current_index(const kv_context_t& ctx) {
    char current[kv::kPathMax];
    if (kv::format_path(current, "%s/current", ctx.index) != 0) return false;
    struct stat st;
    return stat(current, &st) == 0 && S_ISREG(st.st_mode);
}

bool remove_one(const char* tool, kv_context_t* ctx, const char* pkg, Changes& changes) {
    kv::HeapPtr<char> repo(kv_find_pkg_repo(ctx, pkg));
    if (!repo) {
        lg_printf(LG_ERROR, "%s: cannot remove %s: no package of that name is installed", tool, pkg);
        return false;
    }
    note_libraries(*ctx, repo.get(), pkg, nullptr, changes);
    int rc = kv_remove_pkg(ctx, pkg, repo.get());
    if (rc != REMOVE_OK) {
        lg_printf(LG_ERROR, "%s: cannot remove %s: %s", tool, pkg, remove_reason(rc));
        return false;
    }
    return true;
}

// -u: the archive must be newer than the installed version, which goes
// first. kv_remove_pkg takes every installed version; the stage keeps the
// live store safe until the new one is in as well.
bool remove_older(const char* tool, kv_context_t* ctx, const char* pkg, const ArchiveInfo& info,
                  Changes& changes) {
    kv::HeapPtr<char> repo(kv_find_pkg_repo(ctx, info.name.c_str()));
    semver_t old{};
    if (!repo || !highest_installed(*ctx, repo.get(), info.name, old)) {
        lg_printf(LG_ERROR, "%s: cannot update %s: %s is not installed (use -f to merge it)", tool, pkg,
                  info.name.c_str());
        return false;
    }
    if (compare_versions(info.ver, old) <= 0) {
        lg_printf(LG_ERROR, "%s: cannot update %s: version %s is not newer than the installed %s", tool,
                  info.name.c_str(), version_text(info.ver).c_str(), version_text(old).c_str());
        return false;
    }
    note_libraries(*ctx, repo.get(), info.name.c_str(), nullptr, changes);
    int rc = kv_remove_pkg(ctx, info.name.c_str(), repo.get());
    if (rc != REMOVE_OK) {
        lg_printf(LG_ERROR, "%s: cannot update %s: removing version %s failed: %s", tool, info.name.c_str(),
                  version_text(old).c_str(), remove_reason(rc));
        return false;
    }
    return true;
}

// One package's step inside the transaction; prints its own failure.
bool apply_one(const char* tool, kv_context_t* ctx, Op op, const char* pkg, Changes& changes) {
    if (op == Op::REMOVE) return remove_one(tool, ctx, pkg, changes);

    // Reading the manifest first gives a precise reason for a file that is
    // not a package, and the name and version that -u needs.
    const char* verb = op_words(op).verb;
    if (access(pkg, R_OK) != 0) {
        lg_printf(LG_ERROR, "%s: cannot %s %s: %s", tool, verb, pkg, std::strerror(errno));
        return false;
    }
    ArchiveInfo info;
    if (int r = read_archive_info(pkg, info)) {
        lg_printf(LG_ERROR, "%s: cannot %s %s: %s", tool, verb, pkg, manifest_reason(r));
        return false;
    }
    // A payload below another directory than the manifest names would
    // install as an empty package.
    const std::string top = payload_top(info);
    if (const std::string other = foreign_payload_top(pkg, info); !other.empty()) {
        lg_printf(
            LG_ERROR,
            "%s: cannot %s %s: its payload lies below %s/files/, but its manifest names %s %s (%s/files/)",
            tool, verb, pkg, shown(other).c_str(), info.name.c_str(), version_text(info.ver).c_str(),
            top.c_str());
        return false;
    }
    if (op == Op::UPDATE && !remove_older(tool, ctx, pkg, info, changes)) return false;
    int rc = kv_install_pkg(ctx, pkg);
    if (rc != INSTALL_OK) {
        lg_printf(LG_ERROR, "%s: cannot %s %s (%s %s): %s", tool, verb, pkg, info.name.c_str(),
                  version_text(info.ver).c_str(), install_reason(rc));
        return false;
    }
    note_libraries(*ctx, info.repo.c_str(), info.name.c_str(), top.c_str(), changes);
    return true;
}

}  // namespace

int run_transaction(const char* tool, kv_scope_t scope, unsigned uid, const PkgArgs& args) {
    const Op op = args.op;
    const std::vector<const char*>& pkgs = args.pkgs;
    const bool verbose = args.verbose;
    const std::string store = store_name(scope, uid);
    kv_context_t ctx;
    int rc = kv_init_stage_context(&ctx, scope, uid);
    if (rc == TXN_LOCK_FAILED) {
        report_lock_busy(scope, uid);
        return EXIT_FAILED;
    }
    if (rc != TXN_OK) {
        lg_printf(LG_ERROR, "%s: cannot begin a transaction on %s: %s", tool, store.c_str(), txn_reason(rc));
        return EXIT_FAILED;
    }
    if (verbose) lg_printf(LG_INFO, "Staged %s in %s", store.c_str(), ctx.index);

    bool ok = true;
    Changes changes;
    // A store made without a first index (the system store's first use)
    // gets one in the stage, so it arrives with the commit.
    if (!has_current_index(ctx) && kv_rebuild_index(&ctx) != 0) {
        lg_printf(LG_ERROR, "%s: cannot write the first index of %s", tool, store.c_str());
        ok = false;
    }
    for (size_t i = 0; ok && i < pkgs.size(); ++i) {
        lg_printf(LG_INFO, "[%zu/%zu] %s %s", i + 1, pkgs.size(), op_words(op).progress, pkgs[i]);
        ok = apply_one(tool, &ctx, op, pkgs[i], changes);
    }
    if (ok) {
        rc = kv_commit_transaction(&ctx);
        if (rc != TXN_OK) {
            lg_printf(LG_ERROR, "%s: cannot commit the transaction on %s: %s", tool, store.c_str(),
                      txn_reason(rc));
            ok = false;
        }
    }
    if (!ok) {
        kv_abort_transaction(&ctx);
        lg_printf(LG_ERROR, "%s: transaction aborted; %s is unchanged", tool, store.c_str());
        return EXIT_FAILED;
    }
    if (changes.libraries) refresh_loader_cache(tool);
    lg_printf(LG_SUCCESS, "%s: %zu package(s) %s", tool, pkgs.size(), op_words(op).done);
    return 0;
}

}  // namespace kvtool
