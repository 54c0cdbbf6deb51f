// Creating, testing for and deleting user and system stores.
#include "istore_private.h"

#include <korvel/log.h>

#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"
#include "internal/layout.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace kv::istore {

namespace {

// Derives each user's three paths from the uid in one place, so that creation, the existence test
// and deletion address the same directories. Creating a user store makes all three directories
// first, then hands them to the uid, and last writes the first index through a descriptor kept
// from that handover. The system store has fixed paths and no handover. Nothing is remembered
// between calls, and a failure partway returns at once, leaving in place what was already made.
struct UserPaths {
    char index[kPathMax];
    char store[kPathMax];
    char links[kPathMax];
};

// User ids are written unsigned, as the store context names them, so that
// every module agrees on the directories of an id above INT_MAX.
void user_paths(unsigned int uid, UserPaths& p) noexcept {
    layout::user_index(p.index, uid);
    layout::user_store(p.store, uid);
    layout::user_links(p.links, uid);
}

// The user directory tables of kv_init_user; the links directory reports
// with the store's messages.
int make_user_dir(const char* path, const char* what) noexcept {
    if (::mkdir(path, layout::kDirMode) == 0) return 0;
    const char* reason;
    switch (errno) {
    case ENOENT: reason = "parent directory does not exist"; break;
    case EACCES: reason = "permission denied"; break;
    // An existing directory is a failure here, whereas init_sys accepts one.
    case EEXIST: reason = "directory already exists"; break;
    case ENOSPC: reason = "no space left on device"; break;
    case EROFS: reason = "read only filesystem"; break;
    // A cause outside the table gets its own return code and goes to standard output instead of
    // the log.
    default: std::puts("libkorvel: mkdir error in function kv_init_user"); return INIT_USER_MKDIR_ERROR;
    }
    lg_printf(LG_ERROR, "Cannot create %s: %s", what, reason);
    return INIT_USER_FAILED;
}

// Gives a new user directory to uid through a descriptor, so that a link
// put in its place is never followed.
UniqueFd chown_dir(const char* path, uid_t uid) noexcept {
    UniqueFd fd(::open(path, kDirOpen));
    // A failed handover also closes the descriptor, so callers need one test for both open and
    // ownership errors.
    if (fd && give_to_user(fd.get(), uid) != 0) fd.reset();
    return fd;
}

}  // namespace

int init_user(unsigned int uid, bool verbose) noexcept {
    if (verbose) lg_printf(LG_INFO, "Checking if UID is within acceptable bounds...");
    if (uid < layout::kFirstUserUid) {
        // Logged only when verbose; a quiet caller learns of the refusal from the return code
        // alone.
        if (verbose) lg_printf(LG_ERROR, "Attempted to create index and store for UID < 1000. Quitting...");
        return INIT_USER_BELOW_1000;
    }
    if (verbose) lg_printf(LG_INFO, "Constructing paths for index and store...");
    UserPaths p;
    user_paths(uid, p);
    if (verbose) lg_printf(LG_INFO, "Paths constructed:\n%s\n%s", p.index, p.store);

    if (verbose) lg_printf(LG_INFO, "Attempting to create index directory at %s", p.index);
    // Made first, so a uid that already has an index directory stops here, before any ownership or
    // index file is touched.
    if (int r = make_user_dir(p.index, "index")) return r;
    if (verbose) lg_printf(LG_INFO, "Attempting to create store directory at %s", p.store);
    if (int r = make_user_dir(p.store, "store")) return r;
    if (verbose) lg_printf(LG_INFO, "Attempting to create links directory at %s", p.links);
    if (int r = make_user_dir(p.links, "store")) return r;

    if (verbose) lg_printf(LG_INFO, "Changing ownership of index and store to UID %u", uid);
    if (!chown_dir(p.store, uid)) return INIT_USER_FAILED;
    // Only this descriptor is kept, for the first index file below; those of store and links close
    // as soon as they are tested.
    UniqueFd index = chown_dir(p.index, uid);
    if (!index) return INIT_USER_FAILED;
    if (!chown_dir(p.links, uid)) return INIT_USER_FAILED;

    if (write_first_index(index.get(), uid) != 0) {
        lg_printf(LG_ERROR, "Cannot create initial index file");
        return INIT_USER_FAILED;
    }
    return INIT_USER_OK;
}

int init_sys(bool verbose) noexcept {
    static constexpr const char* kDirs[] = {layout::kSysIndex, layout::kSysStore, layout::kSysLinks};
    for (const char* path : kDirs) {
        if (verbose) lg_printf(LG_INFO, "Creating %s", path);
        // Accepting EEXIST makes the call repeatable: with index and store present and links
        // missing, the first two pass and only the third is created.
        if (::mkdir(path, layout::kSysDirMode) == 0 || errno == EEXIST) continue;
        switch (errno) {
        case EACCES: lg_printf(LG_ERROR, "Cannot create %s: permission denied", path); return INIT_SYS_FAILED;
        case ENOSPC:
            lg_printf(LG_ERROR, "Cannot create %s: no space left on device", path);
            return INIT_SYS_FAILED;
        case EROFS:
            lg_printf(LG_ERROR, "Cannot create %s: read-only filesystem", path);
            return INIT_SYS_FAILED;
        // A missing parent (ENOENT) ends here too, with a code distinct from the named causes.
        default: lg_printf(LG_ERROR, "Cannot create %s: mkdir failed", path); return INIT_SYS_MKDIR_ERROR;
        }
    }
    return INIT_SYS_OK;
}

// Returns 0 for a bad selector as well as for an absent directory; only the printed message tells
// them apart.
int user_dir_exists(int index_or_store, unsigned int uid) noexcept {
    if (index_or_store != INDEX && index_or_store != STORE) {
        std::puts(
            "libkorvel: argument index_or_store of function kv_usr_istore_exists must be INDEX or STORE");
        return 0;
    }
    UserPaths p;
    user_paths(uid, p);
    return is_directory(index_or_store == INDEX ? p.index : p.store) ? 1 : 0;
}

int sys_dir_exists(int index_or_store) noexcept {
    if (index_or_store != INDEX && index_or_store != STORE) {
        std::puts(
            "libkorvel: argument index_or_store of function kv_sys_istore_exists must be INDEX or STORE");
        return 0;
    }
    return is_directory(index_or_store == INDEX ? layout::kSysIndex : layout::kSysStore) ? 1 : 0;
}

int delete_user(unsigned int uid, bool verbose) noexcept {
    UserPaths p;
    user_paths(uid, p);
    if (verbose) lg_printf(LG_INFO, "Removing Korvel directories for UID %u...", uid);
    // The entries point into p, which must outlive this array.
    const struct {
        const char* path;
        const char* what;
    } dirs[] = {{p.index, "index"}, {p.store, "store"}, {p.links, "links"}};
    for (const auto& d : dirs) {
        // The first failure ends the loop: if the store cannot be removed, the index is already
        // gone and the links are not attempted.
        if (rm_rf_at(AT_FDCWD, d.path) != 0) {
            lg_printf(LG_ERROR, "Failed to remove %s for UID %u", d.what, uid);
            return 1;
        }
    }
    lg_printf(LG_SUCCESS, "Successfully removed Korvel directories for UID %u.", uid);
    return 0;
}

}  // namespace kv::istore
