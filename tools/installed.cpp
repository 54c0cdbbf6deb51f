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

bool lists_as_empty(int err) {
    return err == ENOENT || err == EACCES || err == ENOTDIR || err == ELOOP;
}

// The subdirectories of `name` of dirfd whose names do not begin with ".",
// links followed (as the index lists them).
int subdirs(int dirfd, const char* name, std::vector<std::string>& out) {
    out.clear();
    kv::DirStream dir = kv::open_dir(dirfd, name, kv::Follow::Yes);
    if (!dir) return lists_as_empty(errno) ? 0 : -errno;
    while (const dirent* e = dir.next())
        if (e->d_name[0] != '.' && kv::is_dir_following(dir.fd(), e)) out.emplace_back(e->d_name);
    return errno == 0 ? 0 : -errno;
}

void load_record(InstalledPkg& p, bool manifest, bool digests) {
    kv::UniqueFd vfd(open(p.vdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!vfd) return;
    const int r = kv::read_record(vfd.get(), p.record, digests);
    if (r == -ENOENT) return;
    if (r == 0 && !manifest) {
        p.has_record = true;
        return;
    }
    auto parsed = std::make_shared<kv::OwnedPkg>();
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

int scan_installed(const char* store, std::vector<InstalledPkg>& out, const char* only, bool manifests,
                   bool digests) {
    out.clear();
    kv::UniqueFd storefd(open(store, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!storefd) return errno == ENOENT ? 0 : -errno;
    std::vector<std::string> repos, pkgs, versions;
    if (int r = subdirs(storefd.get(), ".", repos)) return r;
    for (const std::string& repo : repos) {
        kv::UniqueFd repofd(openat(storefd.get(), repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!repofd) continue;
        if (int r = subdirs(repofd.get(), ".", pkgs)) return r;
        for (const std::string& name : pkgs) {
            if (only && name != only) continue;
            if (int r = subdirs(repofd.get(), name.c_str(), versions)) return r;
            for (const std::string& ver : versions) {
                InstalledPkg p;
                p.repo = repo;
                p.name = name;
                p.version_dir = ver;
                const std::string prefix = name + "-";
                if (ver.starts_with(prefix))
                    (void)parse_version(std::string_view(ver).substr(prefix.size()), p.ver);
                p.vdir = std::string(store) + "/" + repo + "/" + name + "/" + ver;
                load_record(p, manifests, digests);
                out.push_back(std::move(p));
            }
        }
    }
    std::sort(out.begin(), out.end(), [](const InstalledPkg& a, const InstalledPkg& b) {
        if (a.name != b.name) return a.name < b.name;
        if (const int v = compare_versions(a.ver, b.ver)) return v < 0;
        return std::tie(a.version_dir, a.repo) < std::tie(b.version_dir, b.repo);
    });
    return 0;
}

}  // namespace kvtool
