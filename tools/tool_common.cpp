/*
 * Carries out package operations as staged transactions and prepares what they rest on: the shared
 * directories, a user's lock file and a child process with the user's identity. run_transaction
 * opens a stage, hands the packages one by one to apply_one, and commits only when each step
 * succeeded; otherwise it aborts. For a merge or update, apply_one reads the archive's manifest
 * before it lets the library change the stage. ensure_layout has to come before ensure_user_lock,
 * whose file lies in one of the directories it makes. The reason functions turn library result
 * codes into the text that ends an error message.
 */
#include "tool_common.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace kvtool {
namespace {

// Sole owner of a descriptor, with -1 meaning none. Copying is deleted because two owners would
// close the same number twice, and the second close could hit an unrelated file opened in between.
class UniqueFd {
    int fd_ = -1;

public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const noexcept { return fd_ >= 0; }
};

// unique_ptr does not call its deleter on a null pointer, so a failed opendir never reaches
// closedir.
struct DirCloser {
    void operator()(DIR* d) const noexcept { closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct ReaderFree {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using UniqueReader = std::unique_ptr<archive, ReaderFree>;

// Removes a temporary file on every path out of the scope that made it.
struct TempFile {
    // Must stay declared before fd: members are initialised in declaration order, and mkstemp
    // rewrites the X's of this array in place.
    char path[64] = "/tmp/kvtool_manifest_XXXXXX";
    UniqueFd fd{mkstemp(path)};
    ~TempFile() {
        // Unlinks only when mkstemp succeeded, since otherwise path names no file made here. The
        // descriptor is still open at this point; fd's own destructor closes it afterwards.
        if (fd) ::unlink(path);
    }
};

std::string version_text(const semver_t& v) {
    return std::to_string(v.maj) + "." + std::to_string(v.min) + "." + std::to_string(v.pat);
}

// Parses "maj.min.pat" exactly; false for anything else.
bool parse_version(std::string_view text, semver_t* out) {
    // Collected here first, so that *out is written only after the whole text has been accepted.
    int parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        if (text.empty() || text.front() < '0' || text.front() > '9') return false;
        long value = 0;
        while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
            value = value * 10 + (text.front() - '0');
            // Checked after each digit, so an accepted part is at most 1000000000 and the cast to
            // int below loses nothing. Leading zeros pass: "1.02.0" gives 1, 2, 0.
            if (value > 1000000000) return false;
            text.remove_prefix(1);
        }
        parts[i] = static_cast<int>(value);
        if (i < 2) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) return false;
    *out = semver_t{parts[0], parts[1], parts[2], nullptr};
    return true;
}

// One shared directory of the layout: its path, mode, and whether users may
// write into it.
struct LayoutDir {
    const char* path;
    mode_t mode;
};
// Parents stand before their children, because ensure_layout makes the entries in this order with
// plain mkdir. The sticky bit in 01777 lets every user create entries in a directory while keeping
// them from removing or renaming those of others.
constexpr LayoutDir kLayout[] = {
    {"/korvel", 0755},
    {"/korvel/usr", 0755},
    {"/korvel/usr/index", 01777},
    {"/korvel/usr/store", 01777},
    {"/korvel/usr/links", 01777},
    {"/korvel/usr/lock", 01777},
    {"/korvel/usr/stage", 01777},
    {"/korvel/usr/old", 01777},
    {"/korvel/sys", 0700},
};

// Progress wording, printed before a package's step; op_done supplies the matching word for the
// closing summary. A value outside the enumeration gives an empty string, not a null pointer, so
// it can still be printed with %s.
const char* op_verb(Op op) {
    switch (op) {
    case Op::MERGE: return "Merging";
    case Op::UPDATE: return "Updating";
    case Op::REMOVE: return "Removing";
    }
    return "";
}

const char* op_done(Op op) {
    switch (op) {
    case Op::MERGE: return "merged";
    case Op::UPDATE: return "updated";
    case Op::REMOVE: return "removed";
    }
    return "";
}

const char* manifest_reason(ManifestResult r) {
    switch (r) {
    case MANIFEST_NOT_ARCHIVE:
        return "it is not a package archive (a gzip-compressed tar file) or cannot be read";
    case MANIFEST_MISSING: return "the archive holds no manifest.kpm.cfg";
    case MANIFEST_BAD: return "the archive's manifest cannot be read";
    case MANIFEST_OK: break;
    }
    return "no error";
}

std::string store_name(kv_scope_t scope, unsigned uid) {
    if (scope == SYS) return "the system store";
    return "the store of UID " + std::to_string(uid);
}

// stat follows links, so a "current" that links to a regular file counts as an index, while a
// dangling link counts as none and makes run_transaction rebuild it.
bool has_current_index(const kv_context_t& ctx) {
    std::string current = std::string(ctx.index) + "/current";
    struct stat st;
    return stat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One package's step inside the transaction; prints its own failure.
bool apply_one(const char* tool, kv_context_t* ctx, Op op, const char* pkg) {
    if (op == Op::REMOVE) {
        // The repository name is returned as a heap string that the caller must release with free,
        // hence the deleter. Null means that the name was not found.
        std::unique_ptr<char, decltype(&std::free)> repo(kv_find_pkg_repo(ctx, pkg), &std::free);
        if (!repo) {
            lg_printf(ERROR, "%s: cannot remove %s: no package of that name is installed", tool, pkg);
            return false;
        }
        int rc = kv_remove_pkg(ctx, pkg, repo.get());
        if (rc != REMOVE_OK) {
            lg_printf(ERROR, "%s: cannot remove %s: %s", tool, pkg, remove_reason(rc));
            return false;
        }
        return true;
    }

    // Reading the manifest first gives a precise reason for a file that is
    // not a package, and the name and version that -u needs.
    if (access(pkg, R_OK) != 0) {
        lg_printf(ERROR, "%s: cannot %s %s: %s", tool, op == Op::MERGE ? "merge" : "update", pkg,
                  std::strerror(errno));
        return false;
    }
    ArchiveInfo info;
    ManifestResult mr = read_archive_manifest(pkg, &info);
    if (mr != MANIFEST_OK) {
        lg_printf(ERROR, "%s: cannot %s %s: %s", tool, op == Op::MERGE ? "merge" : "update", pkg,
                  manifest_reason(mr));
        return false;
    }
    if (op == Op::UPDATE) {
        // The lookup goes by the name in the manifest, not by the archive's file name. It reads
        // the stage, so it also sees what earlier packages of the same transaction changed.
        std::unique_ptr<char, decltype(&std::free)> repo(kv_find_pkg_repo(ctx, info.name.c_str()),
                                                         &std::free);
        semver_t old{};
        if (!repo || !highest_installed(ctx, repo.get(), info.name, &old)) {
            lg_printf(ERROR, "%s: cannot update %s: %s is not installed (use -f to merge it)", tool, pkg,
                      info.name.c_str());
            return false;
        }
        // Equal versions are refused too. With 1.9.3 installed, 1.9.3 and 1.8.0 stop here and
        // 1.10.0 goes on. This has to be decided before the removal below, after which there is no
        // installed version left to compare with.
        if (compare_versions(info.ver, old) <= 0) {
            lg_printf(ERROR, "%s: cannot update %s: version %s is not newer than the installed %s", tool,
                      info.name.c_str(), version_text(info.ver).c_str(), version_text(old).c_str());
            return false;
        }
        // kv_remove_pkg takes every installed version; the stage keeps the
        // live store safe until the new one is in as well.
        int rc = kv_remove_pkg(ctx, info.name.c_str(), repo.get());
        if (rc != REMOVE_OK) {
            lg_printf(ERROR, "%s: cannot update %s: removing version %s failed: %s", tool, info.name.c_str(),
                      version_text(old).c_str(), remove_reason(rc));
            return false;
        }
    }
    // Reached by a merge directly and by an update once the old versions are gone from the stage.
    // A failure here can therefore leave the stage without the package, so the caller must abort
    // and not commit.
    int rc = kv_install_pkg(ctx, pkg);
    if (rc != INSTALL_OK) {
        lg_printf(ERROR, "%s: cannot %s %s (%s %s): %s", tool, op == Op::MERGE ? "merge" : "update", pkg,
                  info.name.c_str(), version_text(info.ver).c_str(), install_reason(rc));
        return false;
    }
    return true;
}

}  // namespace

// Gives text for the end of an error message. The strings are literals, so callers neither free
// them nor worry about their lifetime; a code not listed gets a general text instead of null.
const char* txn_reason(int rc) {
    switch (rc) {
    case TXN_OK: return "no error";
    case TXN_LOCK_FAILED: return "the store's lock cannot be taken";
    case TXN_STAGE_FAILED: return "the stage (a working copy of the store) cannot be built";
    case TXN_CHOWN_FAILED: return "the stage cannot be given to its user";
    case TXN_COMMIT_FAILED: return "the stage cannot be put in place of the live store";
    case TXN_INVALID: return "the transaction is not in a state that allows this step";
    case TXN_CROSS_DEVICE: return "the stage lies on another file system than /korvel";
    }
    return "unknown transaction error";
}

const char* install_reason(int rc) {
    switch (rc) {
    case INSTALL_OK: return "no error";
    case INSTALL_OPEN_FAILED: return "the archive cannot be opened";
    case INSTALL_BAD_MANIFEST: return "the archive has no usable package manifest";
    case INSTALL_WRITE_FAILED: return "a file of the package cannot be written into the store";
    case INSTALL_INDEX_FAILED: return "the store's index cannot be updated";
    case INSTALL_EXISTS: return "this version is installed already";
    }
    return "unknown installation error";
}

const char* remove_reason(int rc) {
    switch (rc) {
    case REMOVE_OK: return "no error";
    case REMOVE_NOT_FOUND: return "no such package is installed";
    case REMOVE_FAILED: return "the package's files cannot be removed";
    case REMOVE_INDEX_FAILED: return "the store's index cannot be updated";
    }
    return "unknown removal error";
}

bool parse_uid(const char* text, unsigned* uid) {
    if (!text || !*text) return false;
    unsigned long long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        // Checked after each digit, so value is at most 4294967295 before the next multiplication
        // and cannot overflow 64 bits. "4294967296" is refused at its last digit. Signs and blanks
        // fail the digit test above, and *uid is left alone on failure.
        if (value > 0xFFFFFFFFull) return false;
    }
    *uid = static_cast<unsigned>(value);
    return true;
}

// Without a passwd entry, the GID is taken to be the same number as the UID: 1500 gives 1500. A
// failed lookup ends the same way. from_passwd tells the two cases apart and may be null when the
// caller does not care.
gid_t user_gid(unsigned uid, bool* from_passwd) {
    errno = 0;
    if (const passwd* pw = getpwuid(uid)) {
        if (from_passwd) *from_passwd = true;
        return pw->pw_gid;
    }
    if (from_passwd) *from_passwd = false;
    return static_cast<gid_t>(uid);
}

// Can be repeated: a directory that exists already goes through the same checks as a new one. The
// mode is compared afterwards because mkdir applies the umask; under 022, a directory asked for as
// 01777 comes out as 01755 and is then corrected. The first failure ends the run and leaves the
// earlier directories in place.
int ensure_layout() {
    for (const LayoutDir& d : kLayout) {
        if (mkdir(d.path, d.mode) != 0 && errno != EEXIST) {
            lg_printf(ERROR, "cannot create %s: %s", d.path, std::strerror(errno));
            return -1;
        }
        struct stat st;
        // lstat, not stat: a symbolic link is seen as a link and fails the directory test below,
        // even when it leads to a directory of root's.
        if (lstat(d.path, &st) != 0) {
            lg_printf(ERROR, "cannot examine %s: %s", d.path, std::strerror(errno));
            return -1;
        }
        // Only a directory of root's is trusted: anything else here was put
        // by someone else and would steer the stores.
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
            lg_printf(ERROR, "%s is not a directory owned by root; remove it and try again", d.path);
            return -1;
        }
        // chmod, not the mkdir mode: the umask must not take the sticky
        // directories' write bits.
        if ((st.st_mode & 07777) != d.mode && chmod(d.path, d.mode) != 0) {
            lg_printf(ERROR, "cannot set the mode of %s: %s", d.path, std::strerror(errno));
            return -1;
        }
    }
    return 0;
}

int ensure_user_lock(unsigned uid, gid_t gid) {
    std::string path = "/korvel/usr/lock/" + std::to_string(uid) + ".lock";
    struct stat st;
    // A usable lock file is regular, owned by the user and has a single name. The link count
    // matters because a second hard link would make the lock share its inode with some other file.
    // Anything else is unlinked, and the open below then makes a new file.
    if (lstat(path.c_str(), &st) == 0 && !(S_ISREG(st.st_mode) && st.st_uid == uid && st.st_nlink == 1)) {
        if (unlink(path.c_str()) != 0) {
            lg_printf(ERROR, "cannot replace the foreign lock file %s: %s", path.c_str(),
                      std::strerror(errno));
            return -1;
        }
    }
    // There is no O_EXCL, so the user's own lock file is opened again and not replaced. O_NOFOLLOW
    // refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from waiting on
    // a FIFO without a reader.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        lg_printf(ERROR, "cannot create the lock file %s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    // Made by us just now (root's), or the user's own; another owner means
    // someone planted it between the check and the open.
    if (st.st_uid != uid && (st.st_uid != 0 || fchown(fd.get(), uid, gid) != 0)) {
        lg_printf(ERROR, "cannot give the lock file %s to UID %u", path.c_str(), uid);
        return -1;
    }
    // Applies to a reused file as well, whose mode may have been changed since it was made; for a
    // new one it undoes what the umask took away.
    if (fchmod(fd.get(), 0600) != 0) {
        lg_printf(ERROR, "cannot set the mode of %s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

int run_as_user_impl(unsigned uid, gid_t gid, int (*fn)(void*), void* arg) {
    // Text still buffered at the fork would exist in both processes and be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        lg_printf(ERROR, "cannot start a process for UID %u: %s", uid, std::strerror(errno));
        return EXIT_FAILED;
    }
    if (pid == 0) {
        // Groups first, then the group, then the user: after setuid the
        // process could no longer change the others.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || getuid() != uid ||
            geteuid() != uid || getegid() != gid) {
            lg_printf(ERROR, "cannot drop to UID %u and GID %u: %s", uid, static_cast<unsigned>(gid),
                      std::strerror(errno));
            std::fflush(stdout);
            _exit(EXIT_FAILED);
        }
        // _exit skips the parent's exit handlers and also the flushing of stdio, so the buffers
        // are flushed by hand. The result travels as an exit status, which keeps only its low 8
        // bits: fn should return 0 to 255, as 256 would arrive as 0.
        int rc = fn(arg);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(rc);
    }
    int status = 0;
    // A signal handled by the parent can interrupt the wait, which is then resumed. A child killed
    // by a signal has no exit status and counts as EXIT_FAILED.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return EXIT_FAILED;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FAILED;
}

// Walks the members until one has the manifest's name, copies it to a temporary file, since the
// library parses a path, and fills info from the result. info is written only when MANIFEST_OK is
// returned.
ManifestResult read_archive_manifest(const char* path, ArchiveInfo* info) {
    UniqueReader ar(archive_read_new());
    if (!ar) return MANIFEST_NOT_ARCHIVE;
    archive_read_support_filter_gzip(ar.get());
    archive_read_support_format_tar(ar.get());
    if (archive_read_open_filename(ar.get(), path, 10240) != ARCHIVE_OK) return MANIFEST_NOT_ARCHIVE;
    bool first = true;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(ar.get(), &entry);
        if (r == ARCHIVE_EOF) return MANIFEST_MISSING;
        // A warning still delivers a usable header, so only worse results stop the walk. If the
        // very first header cannot be read, the file is taken for no archive at all; a failure
        // after that is reported as a missing manifest.
        if (r < ARCHIVE_WARN) return first ? MANIFEST_NOT_ARCHIVE : MANIFEST_MISSING;
        first = false;
        const char* name = archive_entry_pathname(entry);
        // A substring test, so that "./manifest.kpm.cfg" is found as well. The first member that
        // matches decides the result, and later ones are not looked at.
        if (!name || !std::strstr(name, "manifest.kpm.cfg")) continue;

        TempFile tmp;
        if (!tmp.fd) return MANIFEST_BAD;
        char buf[8192];
        for (la_ssize_t n; (n = archive_read_data(ar.get(), buf, sizeof buf)) != 0;) {
            if (n < 0) return MANIFEST_BAD;
            // write may take less than it was given: if it accepts 4096 of 8192 bytes, off becomes
            // 4096 and the next pass writes the rest.
            for (la_ssize_t off = 0; off < n;) {
                ssize_t w = write(tmp.fd.get(), buf + off, static_cast<size_t>(n - off));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return MANIFEST_BAD;
                }
                off += w;
            }
        }
        kv_pkg_t pkg{};
        if (kv_kpm2kpkg(tmp.path, &pkg) != 0) return MANIFEST_BAD;
        // The name is required and the repository is optional, becoming an empty string. The
        // strings are copied before kv_free_pkg releases pkg, and the version's last member is set
        // to null so that info keeps no pointer into it.
        bool usable = pkg.pkg_name && *pkg.pkg_name;
        if (usable) {
            info->name = pkg.pkg_name;
            info->repo = pkg.pkg_repo ? pkg.pkg_repo : "";
            info->ver = semver_t{pkg.pkg_ver.maj, pkg.pkg_ver.min, pkg.pkg_ver.pat, nullptr};
        }
        kv_free_pkg(&pkg);
        return usable ? MANIFEST_OK : MANIFEST_BAD;
    }
}

int compare_versions(const semver_t& a, const semver_t& b) {
    if (a.maj != b.maj) return a.maj < b.maj ? -1 : 1;
    if (a.min != b.min) return a.min < b.min ? -1 : 1;
    if (a.pat != b.pat) return a.pat < b.pat ? -1 : 1;
    return 0;
}

bool highest_installed(const kv_context_t* ctx, const std::string& repo, const std::string& name,
                       semver_t* out) {
    std::string dir = std::string(ctx->store) + "/" + repo + "/" + name;
    UniqueDir d(opendir(dir.c_str()));
    if (!d) return false;
    bool found = false;
    std::string prefix = name + "-";
    for (dirent* de; (de = readdir(d.get()));) {
        std::string_view entry(de->d_name);
        if (entry.substr(0, prefix.size()) != prefix) continue;
        semver_t v;
        // Skips entries that only share the prefix: for the name "foo", "foo-bar-1.0.0" leaves
        // "bar-1.0.0", which is no version.
        if (!parse_version(entry.substr(prefix.size()), &v)) continue;
        // found is tested first because *out holds nothing to compare with until the first match.
        // When the function returns false, *out is untouched.
        if (!found || compare_versions(v, *out) > 0) *out = v;
        found = true;
    }
    return found;
}

void report_lock_busy(kv_scope_t scope, unsigned uid) {
    if (scope == SYS)
        lg_printf(ERROR, "another transaction is running on the system store");
    else
        lg_printf(ERROR, "another transaction is running for UID %u", uid);
}

int run_transaction(const char* tool, kv_scope_t scope, unsigned uid, Op op,
                    const std::vector<const char*>& pkgs, bool verbose) {
    kv_context_t ctx;
    int rc = kv_init_stage_context(&ctx, scope, uid);
    // Both failure branches return without an abort, since no transaction was begun. From here on,
    // each way out must commit or abort.
    if (rc == TXN_LOCK_FAILED) {
        report_lock_busy(scope, uid);
        return EXIT_FAILED;
    }
    if (rc != TXN_OK) {
        lg_printf(ERROR, "%s: cannot begin a transaction on %s: %s", tool, store_name(scope, uid).c_str(),
                  txn_reason(rc));
        return EXIT_FAILED;
    }
    if (verbose) lg_printf(INFO, "Staged %s in %s", store_name(scope, uid).c_str(), ctx.index);

    bool ok = true;
    // A store made without a first index (the system store's first use)
    // gets one in the stage, so it arrives with the commit.
    if (!has_current_index(ctx) && kv_rebuild_index(&ctx) != 0) {
        lg_printf(ERROR, "%s: cannot write the first index of %s", tool, store_name(scope, uid).c_str());
        ok = false;
    }
    // Stops at the first failure, as the remaining packages could not be committed anyway.
    for (size_t i = 0; ok && i < pkgs.size(); ++i) {
        lg_printf(INFO, "[%zu/%zu] %s %s", i + 1, pkgs.size(), op_verb(op), pkgs[i]);
        ok = apply_one(tool, &ctx, op, pkgs[i]);
    }
    if (ok) {
        rc = kv_commit_transaction(&ctx);
        if (rc != TXN_OK) {
            lg_printf(ERROR, "%s: cannot commit the transaction on %s: %s", tool,
                      store_name(scope, uid).c_str(), txn_reason(rc));
            ok = false;
        }
    }
    // Also reached after a failed commit, so the abort covers that case as well as a failed
    // package or index.
    if (!ok) {
        kv_abort_transaction(&ctx);
        lg_printf(ERROR, "%s: transaction aborted; %s is unchanged", tool, store_name(scope, uid).c_str());
        return EXIT_FAILED;
    }
    lg_printf(SUCCESS, "%s: %zu package(s) %s", tool, pkgs.size(), op_done(op));
    return 0;
}

// Repeating the same option is accepted; a different one is refused and leaves args as it was. Any
// character other than 'f' and 'u' selects removal, so callers must pass only the three operation
// options.
bool take_op(const char* prog, int c, OpArgs& args) {
    const Op next = c == 'f' ? Op::MERGE : c == 'u' ? Op::UPDATE : Op::REMOVE;
    if (args.have_op && next != args.op) {
        lg_printf(ERROR, "%s: choose one of -f, -u and -x", prog);
        return false;
    }
    args.op = next;
    args.have_op = true;
    return true;
}

bool take_packages(const char* prog, int argc, char* argv[], OpArgs& args) {
    // Call only after getopt has consumed the options, when optind is the index of the first
    // operand. For "tool -f a b", argc is 4 and optind is 2, which gives the packages a and b.
    args.pkgs.assign(argv + optind, argv + argc);
    if (args.have_op && !args.pkgs.empty()) return true;
    lg_printf(ERROR, "%s: %s", prog, args.have_op ? "no package named" : "nothing to do");
    return false;
}

}  // namespace kvtool
