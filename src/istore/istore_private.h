// What the files of the index and store module share.
#pragma once

#include <korvel/istoreutils.h>

#include "internal/fd.h"

#include <sys/types.h>

#include <string_view>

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
// link cannot be made) and relinks a whole store.
int kv_link_pkg(const kv_context_t& ctx, const char* vdir, const char* repo) noexcept;
int relink_store(const kv_context_t& ctx) noexcept;

// Links a version just installed into a live store, then every newer version
// of the package again, so that the newest owns the paths they share.
int link_new_version(const kv_context_t& ctx, const char* pkgdir, const char* vdir,
                     const char* repo) noexcept;

// link.cpp: opens the link root `root` of the context: the host's /usr as it
// is, any other only when it is a directory of the context's user (or
// root's) that nobody else may write, reached without following a link (a
// user's links directory lies in a directory every user may write). With
// `create` a missing one is made. 0 or a negative errno (an untrusted one is
// reported).
int open_link_root(const kv_context_t& ctx, const char* root, bool create, UniqueFd& out) noexcept;

// unlink.cpp: removes the version directory `name` of pkgfd and, below the
// link root of the repository, the links of its files.
void remove_version_and_links(const kv_context_t& ctx, int pkgfd, const char* name,
                              const char* repo) noexcept;

// lookup.cpp
char* find_pkg_repo(const kv_context_t& ctx, const char* name) noexcept;
kv_repo_list_t find_pkg_repos(const kv_context_t& ctx, const char* name) noexcept;

}  // namespace kv::istore
