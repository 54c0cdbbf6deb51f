#include "transaction_driver.h"

#include "archive_open.h"
#include "checks.h"
#include "installed.h"
#include "messages.h"
#include "package_info.h"
#include "status.h"

#include "internal/archive.h"
#include "internal/fd.h"
#include "internal/layout.h"
#include "internal/path.h"
#include "internal/trust.h"

#include <korvel/istoreutils.h>
#include <korvel/log.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// One archive of -f or -u, read before anything is changed.
struct Archive {
    const char* arg = nullptr;
    ArchiveFile file;
    ArchiveInfo info;
    Facts facts;
    Payload payload;
};

// -u: the archive must be newer than the installed version, which goes
// first. Where that version is (its repository); false when it is none
// (printed).
bool find_older(const char* tool, kv_context_t* ctx, const char* pkg, const ArchiveInfo& info,
                std::string& repo_out) {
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
    repo_out = repo.get();
    return true;
}

// kv_remove_pkg takes every installed version; the stage keeps the live
// store safe until the new one is in as well.
bool remove_older(const char* tool, kv_context_t* ctx, const char* pkg, const ArchiveInfo& info,
                  Changes& changes) {
    std::string repo;
    if (!find_older(tool, ctx, pkg, info, repo)) return false;
    semver_t old{};
    (void)highest_installed(*ctx, repo.c_str(), info.name, old);
    note_libraries(*ctx, repo.c_str(), info.name.c_str(), nullptr, changes);
    int rc = kv_remove_pkg(ctx, info.name.c_str(), repo.c_str());
    if (rc != REMOVE_OK) {
        lg_printf(LG_ERROR, "%s: cannot update %s: removing version %s failed: %s", tool, info.name.c_str(),
                  version_text(old).c_str(), remove_reason(rc));
        return false;
    }
    return true;
}

// Opens the archive once, checks it against the digest beside it, and reads
// its manifest and members from that open file. Empty, or why it cannot be
// installed.
std::string read_archive(Archive& a) {
    const char* pkg = a.arg;
    if (int r = open_archive(pkg, a.file))
        return r == -ENOTSUP ? "it is a device, socket or directory, not an archive" : std::strerror(-r);
    // A digest that differs is never a matter for --force.
    const SidecarCheck side = check_sidecar(pkg, a.file);
    if (side.verdict == SidecarCheck::Differs || side.verdict == SidecarCheck::Refused) return side.problem;
    // Reading the manifest first gives a precise reason for a file that is
    // not a package, and the name and version that -u needs.
    kv::OwnedPkg manifest;
    int r = a.file.rewind();
    if (r == 0) {
        kv::UniqueReader reader = kv::open_package_fd(a.file.fd());
        r = reader ? read_archive_info(reader.get(), a.info, manifest) : -ENOEXEC;
    }
    if (r != 0) return manifest_reason(r);
    a.facts = facts_of(manifest.pkg);
    r = a.file.rewind();
    if (r == 0) {
        kv::UniqueReader reader = kv::open_package_fd(a.file.fd());
        r = reader ? read_payload(reader.get(), a.info, a.payload) : -ENOEXEC;
    }
    if (r != 0) return manifest_reason(-ENOEXEC);
    // A payload below another directory than the manifest names would
    // install as an empty package.
    if (!a.payload.foreign_top.empty())
        return "its payload lies below " + shown(a.payload.foreign_top) + "/files/, but its manifest names " +
               a.info.name + " " + version_text(a.info.ver) + " (" + payload_top(a.info) + "/files/)";
    return {};
}

// One package's step inside the transaction; prints its own failure.
bool install_one(const char* tool, kv_context_t* ctx, Op op, const Archive& a, Changes& changes) {
    if (op == Op::UPDATE && !remove_older(tool, ctx, a.arg, a.info, changes)) return false;
    // The open file, not the name: the name may lead elsewhere by now.
    int rc = kv_install_pkg(ctx, a.file.path());
    if (rc != INSTALL_OK) {
        lg_printf(LG_ERROR, "%s: cannot %s %s (%s %s): %s", tool, op_words(op).verb, a.arg,
                  a.info.name.c_str(), version_text(a.info.ver).c_str(), install_reason(rc));
        return false;
    }
    note_libraries(*ctx, a.info.repo.c_str(), a.info.name.c_str(), payload_top(a.info).c_str(), changes);
    return true;
}

// Every archive of a call stays open from its check to its install; a long
// call may need more descriptors than the soft limit gives, and the walks of
// the commit want theirs too.
void make_room_for(size_t archives) {
    constexpr rlim_t kSpare = 256;
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
    const rlim_t want = static_cast<rlim_t>(archives) + kSpare;
    if (want <= lim.rlim_cur) return;
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    (void)setrlimit(RLIMIT_NOFILE, &lim);
}

// The refusals of the checks: errors, or with --force warnings after which
// the call goes on. False when the call must stop.
bool report(const char* tool, const PkgArgs& args, const std::vector<std::string>& refusals) {
    for (const std::string& r : refusals) {
        if (args.force)
            lg_printf(LG_WARN, "%s: %s (--force: going on)", tool, r.c_str());
        else
            lg_printf(LG_ERROR, "%s: %s", tool, r.c_str());
    }
    return refusals.empty() || args.force;
}

std::vector<Facts> facts_of_all(const std::vector<InstalledPkg>& pkgs) {
    std::vector<Facts> out;
    for (const InstalledPkg& p : pkgs) out.push_back(facts_of(p));
    return out;
}

// The installed packages of the store below `store`; false when they
// cannot be read (printed).
bool scan(const char* tool, const char* store, const std::string& name, std::vector<InstalledPkg>& out) {
    if (int r = scan_installed(store, out, nullptr, true, false)) {
        lg_printf(LG_ERROR, "%s: cannot read the packages of %s: %s", tool, name.c_str(), std::strerror(-r));
        return false;
    }
    return true;
}

// -f and -u: the order of the installs, after the checks of dependencies,
// conflicts and link paths against the store as the call leaves it.
bool check_installs(const char* tool, kv_context_t* ctx, const PkgArgs& args,
                    const std::vector<Archive>& archives, std::vector<size_t>& order) {
    const kv_scope_t scope = ctx->scope;
    std::vector<InstalledPkg> own, sys;
    if (!scan(tool, ctx->store, store_name(scope, ctx->uid), own)) return false;
    // A user's package may use what the system store has.
    if (scope == USR && !scan(tool, kv::layout::kSysStore, store_name(SYS, 0), sys)) return false;

    // -u replaces every installed version of the package in its
    // repository. Whoever needed the old one is served by the new one, which
    // is newer: only the new version's own needs are checked.
    std::vector<std::pair<std::string, std::string>> replaced;  // repository, name
    for (size_t i = 0; i < archives.size() && args.op == Op::UPDATE; ++i) {
        std::string repo;
        if (!find_older(tool, ctx, archives[i].arg, archives[i].info, repo)) return false;
        replaced.emplace_back(repo, archives[i].info.name);
    }
    std::vector<Present> present;
    for (const InstalledPkg& p : own)
        if (std::find(replaced.begin(), replaced.end(), std::make_pair(p.repo, p.name)) == replaced.end())
            present.push_back({facts_of(p), ""});
    for (const InstalledPkg& p : sys) present.push_back({facts_of(p), store_name(SYS, 0)});

    std::vector<Facts> call;
    for (const Archive& a : archives) call.push_back(a.facts);
    const char* verb = op_words(args.op).verb;
    Plan plan = plan_installs(verb, call, present);

    kv_context_t live;
    (void)kv_init_live_context(&live, scope, ctx->uid);
    std::vector<Links> links;
    for (size_t i = 0; i < archives.size(); ++i)
        links.push_back(
            {&call[i], lands_in_usr(*ctx, archives[i].info.repo.c_str()) ? kv::layout::kHostUsr : live.links,
             archives[i].payload.links});
    LinkTrees trees(live.store);
    const std::vector<std::string> collisions = collision_refusals(
        verb, links, [&](const std::string& root, const std::string& path) { return trees.at(root, path); });
    plan.refusals.insert(plan.refusals.end(), collisions.begin(), collisions.end());
    if (!report(tool, args, plan.refusals)) return false;
    order = std::move(plan.order);
    return true;
}

// -x: the packages that would be left without what they need; syspkg looks
// into every user's store too, whose packages may need the system's.
bool check_removals(const char* tool, kv_context_t* ctx, const PkgArgs& args) {
    const kv_scope_t scope = ctx->scope;
    std::vector<InstalledPkg> own, sys;
    if (!scan(tool, ctx->store, store_name(scope, ctx->uid), own)) return false;
    if (scope == USR && !scan(tool, kv::layout::kSysStore, store_name(SYS, 0), sys)) return false;
    const std::vector<Facts> store = facts_of_all(own), system = facts_of_all(sys);
    std::vector<Dependents> dependents{{&store, scope == USR ? &system : nullptr, ""}};
    std::vector<UserStore> users;
    if (scope == SYS) {
        std::vector<std::pair<unsigned, int>> unread;
        scan_user_stores(users, unread);
        for (const auto& [uid, err] : unread) {
            const std::string why = kv::is_untrusted(err)
                                        ? "is not the user's own or others may write it"
                                        : std::string("cannot be read: ") + std::strerror(-err);
            lg_printf(LG_WARN, "%s: %s %s; the needs of its packages are not checked", tool,
                      store_name(USR, uid).c_str(), why.c_str());
        }
        for (const UserStore& u : users) dependents.push_back({&u.pkgs, &u.pkgs, store_name(USR, u.uid)});
    }
    const std::vector<std::string> names(args.pkgs.begin(), args.pkgs.end());
    return report(tool, args, removal_refusals(names, store, dependents));
}

}  // namespace

int run_transaction(const char* tool, kv_scope_t scope, unsigned uid, const PkgArgs& args) {
    const Op op = args.op;
    const std::vector<const char*>& pkgs = args.pkgs;
    const bool verbose = args.verbose;
    const std::string store = store_name(scope, uid);
    const auto aborted = [&] {
        lg_printf(LG_ERROR, "%s: transaction aborted; %s is unchanged", tool, store.c_str());
        return EXIT_FAILED;
    };

    // Every archive is read before anything is staged; a failure names the
    // place of the archive in the call.
    std::vector<Archive> archives(op == Op::REMOVE ? 0 : pkgs.size());
    make_room_for(archives.size());
    for (size_t i = 0; i < archives.size(); ++i) {
        archives[i].arg = pkgs[i];
        if (const std::string problem = read_archive(archives[i]); !problem.empty()) {
            lg_printf(LG_INFO, "[%zu/%zu] %s %s", i + 1, pkgs.size(), op_words(op).progress, pkgs[i]);
            lg_printf(LG_ERROR, "%s: cannot %s %s: %s", tool, op_words(op).verb, pkgs[i], problem.c_str());
            return aborted();
        }
    }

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
    std::vector<size_t> order;
    if (ok)
        ok = op == Op::REMOVE ? check_removals(tool, &ctx, args)
                              : check_installs(tool, &ctx, args, archives, order);
    if (op == Op::REMOVE)
        for (size_t i = 0; i < pkgs.size(); ++i) order.push_back(i);
    for (size_t step = 0; ok && step < order.size(); ++step) {
        const size_t i = order[step];
        lg_printf(LG_INFO, "[%zu/%zu] %s %s", step + 1, pkgs.size(), op_words(op).progress, pkgs[i]);
        ok = op == Op::REMOVE ? remove_one(tool, &ctx, pkgs[i], changes)
                              : install_one(tool, &ctx, op, archives[i], changes);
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
        return aborted();
    }
    if (changes.libraries) refresh_loader_cache(tool);
    lg_printf(LG_SUCCESS, "%s: %zu package(s) %s", tool, pkgs.size(), op_words(op).done);
    return 0;
}

}  // namespace kvtool
