// The queries read the live store as it stands, without its lock: each
// answer comes from one scan of the installed versions and their records.
// Nothing is reached through a link the store did not make (the version
// directories are taken as the index takes them; below them, and below a
// link root, no link is followed), and every text that comes from the store
// is shown through shown(). Answers go to standard output, one record a
// line with tab-separated fields; every message goes to standard error.
#include "queries.h"

#include "installed.h"
#include "messages.h"
#include "package_info.h"
#include "status.h"

#include "internal/beneath.h"
#include "internal/dir.h"
#include "internal/fd.h"
#include "internal/layout.h"
#include "internal/path.h"
#include "internal/pkgrecord.h"
#include "internal/trust.h"
#include "istore/linkpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kvtool {

namespace {

// The store a query reads and where its links go.
struct Store {
    const char* prog;
    kv_scope_t scope;
    unsigned uid;       // the store's user: 0 for the system store
    std::string path;   // the store directory
    std::string links;  // its links directory

    // The system store links the packages of "base" below /usr.
    std::string link_root(std::string_view repo) const {
        return scope == SYS && repo == kv::layout::kBaseRepo ? kv::layout::kHostUsr : links;
    }
};

Store store_of(const char* prog, kv_scope_t scope, unsigned uid) {
    Store s{prog, scope, scope == SYS ? 0 : uid, kv::layout::kSysStore, kv::layout::kSysLinks};
    if (scope == USR) {
        char buf[kv::kPathMax];
        kv::layout::user_store(buf, uid);
        s.path = buf;
        kv::layout::user_links(buf, uid);
        s.links = buf;
    }
    return s;
}

void say(const Store& s, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", s.prog, text.c_str());
}

std::string error_text(int err) {
    return std::strerror(err < 0 ? -err : err);
}

// The answer to a directory of the store's that is not its user's.
int untrusted(const Store& s, const std::string& path) {
    say(s, shown(path) + " is not " +
               (s.scope == SYS ? std::string("root's") : "UID " + std::to_string(s.uid) + "'s") +
               " own (a directory of " + (s.scope == SYS ? "root's" : "its user's or root's") +
               ", writable by nobody else); nothing is read from it");
    return EXIT_FAILED;
}

// A store directory is used only when it is its user's (or root's) and
// writable by nobody else: anything else under its name answers for no one.
// 0, or -ENOENT for a store that is not there.
int check_store(const Store& s) {
    const size_t slash = s.path.rfind('/');
    const std::string parent = s.path.substr(0, slash);
    kv::UniqueFd parentfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentfd) return -errno;
    kv::UniqueFd fd;
    return kv::open_trusted_dir(parentfd.get(), s.path.c_str() + slash + 1, s.uid, false, fd);
}

// The installed versions (of the package `only`, or of all), or the
// exit status of a store that cannot be read.
int load(const Store& s, std::vector<InstalledPkg>& pkgs, const char* only = nullptr, bool manifests = true) {
    pkgs.clear();
    int r = check_store(s);
    if (r == -ENOENT) return 0;  // an empty system store, before its first package
    if (kv::is_untrusted(r)) return untrusted(s, s.path);
    if (r == 0) r = scan_installed(s.path.c_str(), pkgs, only, manifests);
    if (r != 0) {
        say(s, store_name(s.scope, s.uid) + " (" + shown(s.path) + ") cannot be read: " + error_text(r));
        return EXIT_FAILED;
    }
    return 0;
}

// The version as the store names it: the version directory less "<name>-".
std::string store_version(const InstalledPkg& p) {
    std::string_view v(p.version_dir);
    if (v.size() > p.name.size() + 1 && v.starts_with(p.name) && v[p.name.size()] == '-')
        v.remove_prefix(p.name.size() + 1);
    return std::string(v);
}

std::string semver_text(const semver_t& v) {
    std::string t = version_text(v);
    if (v.tag && *v.tag) t += "-" + std::string(v.tag);
    return t;
}

// "foo 1.0.0 (main)", as messages name a version.
std::string named(const InstalledPkg& p) {
    return shown(p.name) + " " + shown(store_version(p)) + " (" + shown(p.repo) + ")";
}

// The link walk passes over every name that begins with ".": a file below
// one has no link path.
bool is_linked(std::string_view rel) {
    for (size_t at = 0; at < rel.size();) {
        if (rel[at] == '.') return false;
        const size_t slash = rel.find('/', at);
        if (slash == rel.npos) break;
        at = slash + 1;
    }
    return true;
}

// Where the link of the file `rel` of a version of `repo` is (or would be).
std::string link_path(const Store& s, std::string_view repo, std::string_view rel) {
    const size_t slash = rel.rfind('/');
    const std::string_view dir =
        kv::istore::map_rel(slash == rel.npos ? std::string_view() : rel.substr(0, slash));
    std::string out = s.link_root(repo);
    if (!dir.empty()) (out += '/') += dir;
    (out += '/') += rel.substr(slash == rel.npos ? 0 : slash + 1);
    return out;
}

// The answer, written whole at the end: a failed write is a failure.
int emit(const Store& s, const std::string& out, int status) {
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        say(s, "the answer cannot be written: " + error_text(errno));
        return EXIT_FAILED;
    }
    return status;
}

int unknown(const Store& s, const char* name) {
    say(s, "no package named " + shown(name) + " is installed in " + store_name(s.scope, s.uid));
    return EXIT_FAILED;
}

void line(std::string& out, std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (const std::string_view f : fields) {
        if (!first) out += '\t';
        out += shown(f);
        first = false;
    }
    out += '\n';
}

// ---- -l ------------------------------------------------------------------

int list(const Store& s) {
    std::vector<InstalledPkg> pkgs;
    if (int r = load(s, pkgs)) return r;
    std::string out;
    for (const InstalledPkg& p : pkgs) line(out, {p.repo, p.name, store_version(p), p.desc()});
    return emit(s, out, 0);
}

// ---- -i ------------------------------------------------------------------

int info(const Store& s, const char* name) {
    std::vector<InstalledPkg> pkgs;
    if (int r = load(s, pkgs, name)) return r;
    if (pkgs.empty()) return unknown(s, name);
    std::string out;
    const auto field = [&out](std::string_view key, const char* value) {
        line(out, {key, value ? value : ""});
    };
    for (const InstalledPkg& p : pkgs) {
        if (!out.empty()) out += '\n';  // a blank line between versions
        if (!p.has_record) {
            line(out, {"name", p.name});
            line(out, {"version", store_version(p)});
            line(out, {"repository", p.repo});
            say(s, named(p) +
                       " has no record (it was installed before records were kept): "
                       "only its names are known");
            continue;
        }
        const kv_pkg_t& m = p.manifest->pkg;
        field("name", m.pkg_name);
        line(out, {"version", semver_text(m.pkg_ver)});
        field("description", m.pkg_desc);
        field("maintainer", m.pkg_maint);
        field("copyright", m.pkg_copyright);
        field("repository", m.pkg_repo);
        for (const dep_t* d = p.deps(); d && d->dep_name; ++d)
            line(out, {"depends", std::string(d->dep_name) + " " + semver_text(d->dep_ver)});
        for (const conf_t* c = p.confs(); c && c->conf_name; ++c)
            line(out, {"conflicts", std::string(c->conf_name) + " " + semver_text(c->conf_ver)});
    }
    return emit(s, out, 0);
}

// ---- --files ----------------------------------------------------------------

// The entries below the version directory that the link walk links, by
// path: its symbolic links, and with `regular` its regular files too. As
// the walk does, hidden names are passed over and no link is followed. 0,
// or the error of a directory that cannot be read.
int linked_entries(const std::string& vdir, bool regular, std::vector<std::string>& out) {
    kv::UniqueFd vfd(::open(vdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!vfd) return -errno;
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
        const std::string rel = std::move(pending.back());
        pending.pop_back();
        kv::UniqueFd fd;
        if (int r = kv::open_dir_beneath(vfd.get(), rel, 0, fd)) return r;
        kv::DirStream dir(std::move(fd));
        if (!dir) return -errno;
        errno = 0;
        while (const dirent* e = dir.next()) {
            if (e->d_name[0] == '.') continue;
            const unsigned char type = kv::entry_type(dir.fd(), e);
            const std::string path = rel.empty() ? e->d_name : rel + "/" + e->d_name;
            if (type == DT_DIR)
                pending.push_back(path);
            else if (type == DT_LNK || (regular && type == DT_REG))
                out.push_back(path);
        }
        if (errno != 0) return -errno;
    }
    return 0;
}

int files(const Store& s, const char* name) {
    std::vector<InstalledPkg> pkgs;
    if (int r = load(s, pkgs, name)) return r;
    if (pkgs.empty()) return unknown(s, name);
    int status = 0;
    std::vector<std::string> paths;
    for (const InstalledPkg& p : pkgs) {
        std::vector<std::string> rels;
        if (int r = linked_entries(p.vdir, !p.has_record, rels)) {
            say(s, "the files of " + named(p) + " cannot all be read: " + error_text(r));
            status = EXIT_FAILED;
        }
        for (const kv::FileDigest& f : p.record.files) rels.push_back(f.path);
        for (const std::string& rel : rels)
            if (is_linked(rel)) paths.push_back(link_path(s, p.repo, rel));
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::string out;
    for (const std::string& p : paths) line(out, {p});
    return emit(s, out, status);
}

// ---- -o ------------------------------------------------------------------

// The parts of a link's text below the store: <repo>/<name>/<version
// directory>/<file>.
// A store's own link text, naming a file of a version directory whose name
// is its package's.
bool split_target(const Store& s, std::string_view target, kv::StoreTarget& out) {
    if (!kv::split_store_target(target, s.path, out)) return false;
    for (const std::string_view part : {out.repo, out.package, out.version})
        if (part.starts_with('.')) return false;
    return out.version.size() > out.package.size() + 1 && out.version.starts_with(out.package) &&
           out.version[out.package.size()] == '-';
}

// The file `rel` is still there below the version directory, reached
// without following a link.
bool has_entry(const std::string& vdir, std::string_view rel) {
    kv::UniqueFd vfd(::open(vdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!vfd) return false;
    const size_t slash = rel.rfind('/');
    kv::UniqueFd dir;
    if (kv::open_dir_beneath(vfd.get(), slash == rel.npos ? std::string_view() : rel.substr(0, slash), 0,
                             dir) != 0)
        return false;
    const std::string name(rel.substr(slash == rel.npos ? 0 : slash + 1));
    struct stat st;
    return ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

int owner(const Store& s, const char* given) {
    const std::string_view path(given);
    const auto not_ours = [&](const std::string& why) {
        say(s, shown(path) + " is not a link of any installed package" + why);
        return EXIT_FAILED;
    };
    // The link root the path lies below, and the path below it.
    std::string root = s.links;
    std::string_view below = path;
    if (path.starts_with('/')) {
        const auto under = [&path](std::string_view r) {
            return path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/';
        };
        if (s.scope == SYS && under(kv::layout::kHostUsr))
            root = kv::layout::kHostUsr;
        else if (!under(s.links))
            return not_ours(s.scope == SYS ? " (links are below " + s.links + " and /usr)"
                                           : " (links are below " + s.links + ")");
        below.remove_prefix(root.size() + 1);
    }
    char rel[kv::kPathMax];
    const ssize_t n = kv::normalize_rel(below, rel);
    if (n <= 0) return not_ours("");
    const std::string_view relv(rel, static_cast<size_t>(n));

    // The store never puts a link behind another link: the path is reached
    // from its root without following one.
    kv::UniqueFd rootfd;
    int r = 0;
    if (root == s.links) {
        const size_t slash = root.rfind('/');
        kv::UniqueFd parentfd(::open(root.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        r = parentfd ? kv::open_trusted_dir(parentfd.get(), root.c_str() + slash + 1, s.uid, false, rootfd)
                     : -errno;
    } else {
        rootfd.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        r = rootfd ? 0 : -errno;
    }
    if (r == -ENOENT) return not_ours("");
    if (kv::is_untrusted(r)) return untrusted(s, root);
    if (r != 0) {
        say(s, shown(root) + " cannot be read: " + error_text(r));
        return EXIT_FAILED;
    }
    const size_t slash = relv.rfind('/');
    kv::UniqueFd dir;
    r = kv::open_dir_beneath(rootfd.get(), slash == relv.npos ? std::string_view() : relv.substr(0, slash), 0,
                             dir);
    if (r == -ENOENT || r == -ENOTDIR || r == -ELOOP) return not_ours("");
    if (r != 0) {
        say(s, shown(path) + " cannot be reached: " + error_text(r));
        return EXIT_FAILED;
    }
    const std::string name(relv.substr(slash == relv.npos ? 0 : slash + 1));
    char target[kv::kPathMax];
    const ssize_t len = ::readlinkat(dir.get(), name.c_str(), target, sizeof target);
    // A text that fills the buffer may have been cut: no such link is the store's.
    if (len < 0 || static_cast<size_t>(len) >= sizeof target) return not_ours("");
    kv::StoreTarget f;
    if (!split_target(s, std::string_view(target, static_cast<size_t>(len)), f) || !is_linked(f.rest) ||
        link_path(s, f.repo, f.rest) != root + "/" + std::string(relv))
        return not_ours("");

    std::vector<InstalledPkg> pkgs;
    const std::string pkg(f.package);
    if (int rc = load(s, pkgs, pkg.c_str())) return rc;
    for (const InstalledPkg& p : pkgs) {
        if (p.repo != f.repo || p.version_dir != f.version) continue;
        if (!has_entry(p.vdir, f.rest)) break;
        std::string out;
        line(out, {p.name, store_version(p), p.repo});
        return emit(s, out, 0);
    }
    return not_ours(" (its file is gone from the store)");
}

// ---- -c ------------------------------------------------------------------

int check(const Store& s, const char* name) {
    std::vector<InstalledPkg> pkgs;
    if (int r = load(s, pkgs, name, false)) return r;
    if (name && pkgs.empty()) return unknown(s, name);
    int status = 0;
    std::string out;
    for (const InstalledPkg& p : pkgs) {
        if (!p.has_record) {
            say(s, "warning: " + named(p) +
                       " has no record (it was installed before records were kept): "
                       "its files are not checked");
            continue;
        }
        std::vector<kv::FileProblem> problems;
        kv::UniqueFd vfd(::open(p.vdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const int r = vfd ? kv::check_files(vfd.get(), p.record, problems) : -errno;
        if (r != 0) {
            say(s, "the files of " + named(p) + " cannot be checked: " + error_text(r));
            status = EXIT_FAILED;
        }
        std::sort(problems.begin(), problems.end(),
                  [](const kv::FileProblem& a, const kv::FileProblem& b) { return a.path < b.path; });
        const std::string version = store_version(p);
        for (const kv::FileProblem& f : problems) {
            line(out,
                 {p.name, version, f.kind == kv::FileProblem::Modified ? "modified" : "missing", f.path});
            status = EXIT_FAILED;
        }
    }
    return emit(s, out, status);
}

}  // namespace

int run_query(const char* tool, kv_scope_t scope, unsigned uid, const PkgArgs& args) {
    const Store s = store_of(tool, scope, uid);
    const char* arg = args.pkgs.empty() ? nullptr : args.pkgs.front();
    switch (args.op) {
    case Op::LIST: return list(s);
    case Op::INFO: return info(s, arg);
    case Op::FILES: return files(s, arg);
    case Op::OWNS: return owner(s, arg);
    case Op::CHECK: return check(s, arg);
    default: break;
    }
    say(s, "no such query");
    return EXIT_USAGE;
}

}  // namespace kvtool
