// What the files of the index and store module share.
#pragma once

#include <korvel/istoreutils.h>

#include "linkform.h"
#include "rank.h"

#include "internal/fd.h"

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kv::istore {

// index_write.cpp: a new index file for the context's store, and the first,
// empty one of a new user store with its "current" link. 0 or a negative
// errno.
int rebuild_index(const kv_context_t& ctx) noexcept;
int write_first_index(int indexfd, unsigned int uid) noexcept;

// index_read.cpp
int parse_index(kv_index_t& idx, FILE* stream) noexcept;
void free_index(kv_index_t& idx) noexcept;

// stores.cpp: results as kv_init_user and friends document them.
int init_user(unsigned int uid, bool verbose) noexcept;
int init_sys(bool verbose) noexcept;
int user_dir_exists(int index_or_store, unsigned int uid) noexcept;
int sys_dir_exists(int index_or_store) noexcept;
int delete_user(unsigned int uid, bool verbose) noexcept;

// install.cpp, remove.cpp: INSTALL_* and REMOVE_* results.
int install_pkg(kv_context_t& ctx, const char* archive_path) noexcept;
int remove_pkg(const kv_context_t& ctx, const char* name, const char* repo) noexcept;

// link.cpp: links one version directory (0, or a negative errno when a
// link cannot be made); with `keep`, an existing link of the store that
// `keep` keeps is left in place.
int kv_link_pkg(const kv_context_t& ctx, const char* vdir, const char* repo,
                const form::Keep* keep = nullptr) noexcept;

// Relinks a whole store: every version, in rank order, so that the highest
// owns each path (rank.h). A live store's relink marker goes once it is done.
int relink_store(const kv_context_t& ctx) noexcept;
// The same for the store below storefd, its marker left in place.
int relink_whole(const kv_context_t& ctx, int storefd) noexcept;

// Links a version just installed into a live store: it has the newest
// stamp, so its package outranks every other; then every newer version of
// the package again, so that the newest owns the paths they share.
int link_new_version(const kv_context_t& ctx, const char* pkgdir, const char* vdir,
                     const char* repo) noexcept;

// A live install or removal edits the links tree step by step; cut short,
// it leaves links unlike the store, which the next commit's edits (made only
// for what that commit changes) would not mend. For as long as such a change
// runs, the store carries a hidden marker (kRelinkName), which the snapshot
// carries into the next stage; a commit or a relink that finds it relinks the
// whole store and drops it. Nothing for a staged context.
class LiveLinkChange {
    UniqueFd store_;
    bool made_ = false;

public:
    explicit LiveLinkChange(const kv_context_t& ctx) noexcept;
    LiveLinkChange(const LiveLinkChange&) = delete;
    LiveLinkChange& operator=(const LiveLinkChange&) = delete;
    // The change went through: the marker goes, unless an earlier change
    // that was cut short left it.
    void done() noexcept;
};

// Whether the store below storefd carries the marker; dropping it.
bool relink_pending(int storefd) noexcept;
void drop_relink_marker(int storefd) noexcept;

// Opens the link root `root` of the context: the host's /usr as it is, any
// other only when it is a directory of the context's user (or root's) that
// nobody else may write, reached without following a link (a user's links
// directory lies in a directory every user may write). With `create` a
// missing one is made. 0 or a negative errno (an untrusted one is reported).
int open_link_root(const kv_context_t& ctx, const char* root, bool create, UniqueFd& out) noexcept;

// A link path (below its link root) whose link went with a version, which
// another provider may own now.
struct Orphan {
    const char* root;  // form::link_root's
    std::string rel;
};

// Gives each orphan that has no link now to the highest-ranked version of
// `versions` (the store's, rank order) that provides it, if any.
int give_orphans(const kv_context_t& ctx, const std::vector<Orphan>& orphans,
                 const StoreVersions& versions) noexcept;

// unlink.cpp: takes away, below the link root of the repository, the links
// of the files of the version directory `name` of pkgfd.
struct Unlinking {
    bool remove_files = true;  // the version goes too (a removal)
    // When not empty: take only links whose text is <only_below>/<path in
    // the version>; else any of the store's links at the paths.
    std::string_view only_below;
    std::vector<Orphan>* orphans = nullptr;  // where the paths left without a link go
};
void unlink_version(const kv_context_t& ctx, int pkgfd, const char* name, const char* repo,
                    const Unlinking& how) noexcept;

// relink_changes.cpp: after a commit exchanged the store, edits the live
// links tree for what changed between the previous store (below
// old_storefd) and the live one: the links of removed versions go, added
// versions are linked, and paths a removed version owned go to the
// highest-ranked remaining provider. Running it again after a crash finishes
// the edits. A store that carries the relink marker is relinked whole, the
// marker left for the caller to drop once the links are on disk. 0 or a
// negative errno.
int update_links(const kv_context_t& live, int old_storefd) noexcept;

// lookup.cpp
char* find_pkg_repo(const kv_context_t& ctx, const char* name) noexcept;
kv_repo_list_t find_pkg_repos(const kv_context_t& ctx, const char* name) noexcept;

}  // namespace kv::istore
