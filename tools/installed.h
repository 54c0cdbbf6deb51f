// The packages a store holds, as the queries and the checks of a
// transaction see them: every installed version with its record (the
// manifest as the archive had it and the digests of its files).
#pragma once

#include "internal/dir.h"
#include "internal/manifest.h"
#include "internal/pkgrecord.h"

#include <korvel/pkg.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvtool {

struct InstalledPkg {
    std::string repo, name;
    std::string version_dir;  // "<name>-<maj>.<min>.<pat>", as the store names it
    semver_t ver{};           // from the directory's name (no tag)
    std::string vdir;         // its path
    // Packages installed before records existed have none: no dependencies,
    // no conflicts, no digests.
    bool has_record = false;
    kv::PkgRecord record;
    std::shared_ptr<kv::OwnedPkg> manifest;  // the record's manifest parsed; null without one

    // The manifest's fields; empty without a record.
    const char* desc() const;
    const dep_t* deps() const;    // terminated by an entry without a name; may be null
    const conf_t* confs() const;  // the same
};

// Calls fn(repo, package, version_dir, vfd) for every version directory
// of the store open at storefd (the repository, package and version levels,
// names beginning with "." passed over), in listing order; vfd is the
// version directory opened, or -1 with errno set when it cannot be. With
// Follow::No nothing is followed and a level that cannot be listed fails
// the walk; with Follow::Yes links are followed, as the index lists them,
// and a level that cannot be opened counts as empty. With `only`, the
// versions of the package of that name alone. Stops at fn's first nonzero
// result and returns it; otherwise 0 or a negative errno.
using VersionFn = std::function<int(const std::string& repo, const std::string& name,
                                    const std::string& version_dir, int vfd)>;
int for_each_version(int storefd, kv::Follow follow, const char* only, const VersionFn& fn);

// Every version in the store below `store` (repository, package and
// version directories whose names do not begin with "."), ordered by name,
// then version, then repository. A record that cannot be read or parsed is
// reported on standard error (naming the version) and the version counts
// as one without a record. 0, or a negative errno when the store cannot be
// read (a missing store is empty). With `only`, the versions of the package
// of that name alone, so that a question about one package reads one
// package's records. Without `manifests` the records' manifests are not
// parsed (`manifest` stays null): a check of the files needs the digests
// alone, and the parse is most of a scan's cost. Without `digests` the
// records' digest lists are not read (a transaction's checks need the
// manifests alone).
int scan_installed(const char* store, std::vector<InstalledPkg>& out, const char* only = nullptr,
                   bool manifests = true, bool digests = true);

}  // namespace kvtool
