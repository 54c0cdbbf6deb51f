// The commit's edits of the live links tree: only what the transaction
// changed is looked at, so a commit costs what it changes, not what the store
// holds, and a path no changed version provides never moves its link.
#include "istore_private.h"
#include "linkpath.h"
#include "rank.h"

#include "internal/errors.h"
#include "internal/fd.h"
#include "internal/fs.h"
#include "internal/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kv::istore {

namespace {

// A version is the same on both sides when it has the same name and the
// same stamp file (the stage's copy of an untouched version shares the live
// one's inode); one removed and installed again in the transaction has a new
// stamp. Versions from before stamps are the same by name.
bool same(const Installed& a, const Installed& b) noexcept {
    return a.stamp_ino == b.stamp_ino && a.stamp_dev == b.stamp_dev;
}

// What a link of the live store's version `v` names for the file at P.
std::string target_prefix(const kv_context_t& live, const Installed& v) {
    return std::string(live.store) + "/" + v.key();
}

struct Ranks {
    const kv_context_t* live;
    const StoreVersions* versions;
    const Installed* self;
};

// A link stands where the version being linked has its file `source`: it
// keeps its place when its own version (named by its text,
// <store>/<repo>/<pkg>/<ver>/<path>) is installed, outranks the new one, and
// still has that file, at a path that is linked here too.
bool keeps(const void* arg, std::string_view target, std::string_view source) noexcept {
    const Ranks& r = *static_cast<const Ranks*>(arg);
    StoreTarget t;
    if (!split_store_target(target, r.live->store, t)) return false;
    const std::string_view rest = t.rest;
    const Installed* owner = r.versions->find(t.repo, t.package, t.version);
    if (!owner || owner == r.self || ranks_below(*owner, *r.self)) return false;
    // `rest` is the owner's path; the new file's is what follows its
    // version directory in `source`.
    std::string_view own = source;
    const std::string self = target_prefix(*r.live, *r.self) + "/";
    if (!own.starts_with(self)) return false;
    own.remove_prefix(self.size());
    if (map_rel(rest) != map_rel(own)) return false;
    struct stat st;
    char path[kPathMax];
    return format_path(path, "%.*s", static_cast<int>(target.size()), target.data()) == 0 &&
           ::lstat(path, &st) == 0;
}

}  // namespace

int update_links(const kv_context_t& live, int old_storefd) noexcept {
    try {
        UniqueFd storefd(::open(live.store, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!storefd) return neg_errno();
        if (relink_pending(storefd.get())) return relink_whole(live, storefd.get());
        StoreVersions before, after;
        if (int r = scan_versions(old_storefd, before, Scan::Identities)) return r;
        if (int r = scan_versions(storefd.get(), after)) return r;

        // What the edits need of the previous store is the versions that went
        // or changed; the rest goes now, beside the edits, instead of after
        // them. Should the edits be cut short, running them again on what is
        // left gives the same links: a version found whole is unchanged, one
        // found without its stamp is taken for changed (its links are made
        // again), one not found for added (its links are there already).
        BackgroundRemoval unneeded(old_storefd);
        for (const Installed& v : before.all) {
            const Installed* now = after.find(v.repo, v.pkg, v.ver);
            if (now && same(*now, v)) (void)unneeded.add(v.key());
        }

        // The links of every version that went (or changed) go first; the
        // paths they leave are orphans.
        std::vector<Orphan> orphans;
        for (const Installed& v : before.all) {
            const Installed* now = after.find(v.repo, v.pkg, v.ver);
            if (now && same(*now, v)) continue;
            const std::string prefix = target_prefix(live, v);
            char pkgdir[kPathMax];
            if (int r = format_path(pkgdir, "%s/%s", v.repo.c_str(), v.pkg.c_str())) return r;
            UniqueFd pkgfd(::openat(old_storefd, pkgdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!pkgfd) continue;
            unlink_version(live, pkgfd.get(), v.ver.c_str(), v.repo.c_str(),
                           Unlinking{.remove_files = false, .only_below = prefix, .orphans = &orphans});
        }

        // Then every version that came (or changed), lowest rank first; a
        // link of a higher-ranked provider keeps its place.
        for (const Installed& v : after.all) {
            const Installed* was = before.find(v.repo, v.pkg, v.ver);
            if (was && same(*was, v)) continue;
            char vdir[kPathMax];
            if (int r = format_path(vdir, "%s/%s", live.store, v.key().c_str())) return r;
            const Ranks ranks{&live, &after, &v};
            const form::Keep keep{keeps, &ranks};
            if (int r = kv_link_pkg(live, vdir, v.repo.c_str(), &keep)) return r;
        }
        return give_orphans(live, orphans, after);
    } catch (...) {
        return -ENOMEM;
    }
}

}  // namespace kv::istore
