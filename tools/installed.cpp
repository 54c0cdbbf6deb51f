/*
 * Walks a store's directories and builds a sorted list of the package versions in it.
 * for_each_version descends the repository, package and version levels with the help of subdirs
 * and hands each version directory to a callback. scan_installed supplies one that makes an entry
 * per version and has load_record read the record through the descriptor it was given. The follow
 * mode also decides how failures count: a following walk passes over levels that are missing or
 * barred, a strict one stops with the error. The accessors read the parsed manifest and cope with
 * its absence.
 */
#include "installed.h"

#include "messages.h"
#include "package_info.h"

#include "internal/dir.h"
#include "internal/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace kvtool {

namespace {

// Errors that a following walk meets at a link whose target is gone, closed to the caller, no
// directory or part of a loop; subdirs then reports an empty level instead of failing.
bool lists_as_empty(int err) {
    return err == ENOENT || err == EACCES || err == ENOTDIR || err == ELOOP;
}

// The subdirectories of `name` of dirfd whose names do not begin with ".".
int subdirs(int dirfd, const char* name, kv::Follow follow, std::vector<std::string>& out) {
    out.clear();
    kv::DirStream dir = kv::open_dir(dirfd, name, follow);
    if (!dir) return follow == kv::Follow::Yes && lists_as_empty(errno) ? 0 : -errno;
    // The loop ends on null both after the last entry and on a read error, so errno is cleared
    // first and looked at after the loop to tell the two apart.
    errno = 0;
    while (const dirent* e = dir.next()) {
        if (e->d_name[0] == '.') continue;
        const bool is_dir = follow == kv::Follow::Yes ? kv::is_dir_following(dir.fd(), e)
                                                      : kv::entry_type(dir.fd(), e) == DT_DIR;
        if (is_dir) out.emplace_back(e->d_name);
    }
    return errno == 0 ? 0 : -errno;
}

void load_record(InstalledPkg& p, int vfd, bool manifest, bool digests) {
    if (vfd < 0) return;
    const int r = kv::read_record(vfd, p.record, digests);
    if (r == -ENOENT) return;
    if (r == 0 && !manifest) {
        p.has_record = true;
        return;
    }
    auto parsed = std::make_shared<kv::OwnedPkg>();
    // A failed read short-circuits the parse, so a partly read record is never parsed. Both
    // failures drop the whole record and leave has_record false, which keeps the version in the
    // list as one without dependencies.
    if (r != 0 || kv::parse_manifest_text(p.record.manifest, *parsed) != 0) {
        // Standard error: the queries' answers on standard output stay clean.
        std::fprintf(stderr, "warning: the record of %s/%s is damaged; taken as a package without one\n",
                     shown(p.repo).c_str(), shown(p.version_dir).c_str());
        p.record = kv::PkgRecord();
        return;
    }
    p.has_record = true;
    p.manifest = std::move(parsed);
}

}  // namespace

const char* InstalledPkg::desc() const {
    return manifest && manifest->pkg.pkg_desc ? manifest->pkg.pkg_desc : "";
}

const dep_t* InstalledPkg::deps() const {
    return manifest ? manifest->pkg.pkg_dependencies : nullptr;
}

const conf_t* InstalledPkg::confs() const {
    return manifest ? manifest->pkg.pkg_conflicts : nullptr;
}

int for_each_version(int storefd, kv::Follow follow, const char* only, const VersionFn& fn) {
    // Names are listed first and opened later; in a strict walk O_NOFOLLOW makes the open fail if
    // a link has taken the directory's place in between.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow == kv::Follow::Yes ? 0 : O_NOFOLLOW);
    std::vector<std::string> repos, pkgs, versions;
    if (int r = subdirs(storefd, ".", follow, repos)) return r;
    for (const std::string& repo : repos) {
        kv::UniqueFd repofd(::openat(storefd, repo.c_str(), flags));
        if (!repofd) {
            if (follow == kv::Follow::Yes) continue;
            return -errno;
        }
        if (int r = subdirs(repofd.get(), ".", follow, pkgs)) return r;
        for (const std::string& name : pkgs) {
            if (only && name != only) continue;
            if (int r = subdirs(repofd.get(), name.c_str(), follow, versions)) return r;
            if (versions.empty()) continue;
            kv::UniqueFd pkgfd(::openat(repofd.get(), name.c_str(), flags));
            if (!pkgfd) {
                if (follow == kv::Follow::Yes) continue;
                return -errno;
            }
            for (const std::string& ver : versions) {
                // A failed open still reaches fn, as -1, so the version is not lost from the
                // listing. The descriptor is only lent for the call.
                kv::UniqueFd vfd(::openat(pkgfd.get(), ver.c_str(), flags));
                if (int r = fn(repo, name, ver, vfd.get())) return r;
            }
        }
    }
    return 0;
}

int scan_installed(const char* store, std::vector<InstalledPkg>& out, const char* only, bool manifests,
                   bool digests) {
    out.clear();
    kv::UniqueFd storefd(open(store, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!storefd) return errno == ENOENT ? 0 : -errno;
    const int r = for_each_version(
        storefd.get(), kv::Follow::Yes, only,
        [&](const std::string& repo, const std::string& name, const std::string& ver, int vfd) {
            InstalledPkg p;
            p.repo = repo;
            p.name = name;
            p.version_dir = ver;
            // For package jq and directory jq-1.6.0 the prefix is "jq-" and "1.6.0" goes to the
            // parser. A directory without the prefix keeps version 0.0.0 and is listed all the
            // same.
            const std::string prefix = name + "-";
            if (ver.starts_with(prefix))
                (void)parse_version(std::string_view(ver).substr(prefix.size()), p.ver);
            p.vdir = std::string(store) + "/" + repo + "/" + name + "/" + ver;
            load_record(p, vfd, manifests, digests);
            out.push_back(std::move(p));
            return 0;
        });
    if (r != 0) return r;
    // Directory name and repository break ties, so the result does not depend on the order in
    // which the file system lists entries.
    std::sort(out.begin(), out.end(), [](const InstalledPkg& a, const InstalledPkg& b) {
        if (a.name != b.name) return a.name < b.name;
        if (const int v = compare_versions(a.ver, b.ver)) return v < 0;
        return std::tie(a.version_dir, a.repo) < std::tie(b.version_dir, b.repo);
    });
    return 0;
}

}  // namespace kvtool
