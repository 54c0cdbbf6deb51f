// Shared pieces of the front-end tools kpkg, syspkg and kstore: the store
// layout under /korvel, the user's lock file, running as a user, reading an
// archive's manifest and one transaction over many packages.
#pragma once

#include <korvel/istoreutils.h>
#include <korvel/log.h>
#include <korvel/pkg.h>
#include <korvel/transaction.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvtool {

enum Kind : unsigned { INFO = 0, WARN = 1, ERROR = 2, SUCCESS = 3 };

// Exit statuses: 0 done, 1 the operation failed, 2 the command line is wrong.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The lowest user id that gets a store of its own.
constexpr unsigned FIRST_USER_UID = 1000;

// Sentences for the libraries' result codes.
const char* txn_reason(int rc);
const char* install_reason(int rc);
const char* remove_reason(int rc);

// Strict unsigned decimal (no sign, no spaces, no overflow).
bool parse_uid(const char* text, unsigned* uid);

// The group a user's work runs under: the passwd entry's primary group, or
// the uid itself when the account has no entry (sets *from_passwd false).
gid_t user_gid(unsigned uid, bool* from_passwd);

// Creates the shared directories under /korvel that are missing: /korvel and
// /korvel/usr 0755; index, store, links, lock, stage and old below
// /korvel/usr 1777 (sticky, like /tmp, so that users run their own
// transactions but cannot touch each other's entries); /korvel/sys 0700.
// An existing directory owned by root gets its mode set; anything else in
// one of these places is refused. Prints what failed; 0 or -1.
int ensure_layout();

// Makes /korvel/usr/lock/<uid>.lock a regular file of mode 0600 owned by the
// user, replacing anything else found there (a file planted by another user
// would keep the user out of their own transactions). 0 or -1 (printed).
int ensure_user_lock(unsigned uid, gid_t gid);

// Runs fn in a child process that has dropped to uid and gid (supplementary
// groups cleared) before it does anything else; returns the child's exit
// status, or EXIT_FAILED when the child could not be made or dropped.
template <class Fn>
int run_as_user(unsigned uid, gid_t gid, Fn fn);
int run_as_user_impl(unsigned uid, gid_t gid, int (*fn)(void*), void* arg);

// What an archive says about its package.
struct ArchiveInfo {
    std::string name;
    std::string repo;
    semver_t ver{};
};
enum ManifestResult { MANIFEST_OK = 0, MANIFEST_NOT_ARCHIVE, MANIFEST_MISSING, MANIFEST_BAD };
// Reads the first member whose path contains "manifest.kpm.cfg" through a
// private temporary copy, which is removed again.
ManifestResult read_archive_manifest(const char* path, ArchiveInfo* info);

// The highest version of repo/name in the context's store; false when none.
bool highest_installed(const kv_context_t* ctx, const std::string& repo, const std::string& name,
                       semver_t* out);
int compare_versions(const semver_t& a, const semver_t& b);

enum class Op { MERGE, UPDATE, REMOVE };

// The command line of kpkg and syspkg: one of -f, -u and -x, then packages.
struct OpArgs {
    Op op = Op::MERGE;
    bool have_op = false;
    std::vector<const char*> pkgs;
};

// Takes the option letter c ('f', 'u' or 'x'); false, with the error
// printed, when a different one was taken before.
bool take_op(const char* prog, int c, OpArgs& args);

// Takes the packages after the options; false, with the error printed, when
// no operation or no package was named.
bool take_packages(const char* prog, int argc, char* argv[], OpArgs& args);

// Stages the store of scope/uid, applies op to every package in turn (one
// progress line each), and commits; the first failure aborts the whole
// transaction so that the live store stays as it was. Returns the exit
// status. tool names the program in messages.
int run_transaction(const char* tool, kv_scope_t scope, unsigned uid, Op op,
                    const std::vector<const char*>& pkgs, bool verbose);

// "another transaction is running for UID %u", or the system's form.
void report_lock_busy(kv_scope_t scope, unsigned uid);

template <class Fn>
int run_as_user(unsigned uid, gid_t gid, Fn fn) {
    // The child must never unwind into the parent's code: an exception ends
    // it with a failure status instead.
    return run_as_user_impl(
        uid, gid,
        [](void* p) {
            try {
                return (*static_cast<Fn*>(p))();
            } catch (...) {
                lg_printf(ERROR, "out of memory");
                return EXIT_FAILED;
            }
        },
        &fn);
}

}  // namespace kvtool
