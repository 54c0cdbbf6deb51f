// Setting up what the libraries expect to find: the shared directories, the
// system lock, a user's lock file and the user's stage and old directories
// (kv::layout names them all), and clearing what others planted under a
// user's names.
#pragma once

#include <sys/types.h>

namespace kvtool {

// Creates the shared directories of kv::layout::kSharedDirs that are
// missing, in their order, and the system lock file before any user may
// write into the lock directory. An existing directory owned by root gets
// its mode set; anything else in one of these places is refused, and a
// system lock file that is not root's is replaced. Prints what failed; 0 or
// -1.
int ensure_layout();

// Makes the user's lock file a regular file of kv::layout::kLockMode owned
// by the user, created with O_EXCL when it is missing or was not the user's
// (a file planted by another user would keep the user out of their own
// transactions). 0 or -1 (printed).
int ensure_user_lock(unsigned uid, gid_t gid);

// Makes the user's stage and old directories (mode 0700, the user's), which
// stay the user's for good so that no one else can take their names.
// 0 or -1 (printed).
int ensure_user_dirs(unsigned uid, gid_t gid);

// Removes, as root and without following links, every entry named after
// uid in the shared directories that the libraries would not trust (not of
// the expected type, not the user's or root's, or writable by others), and
// says which. The number removed, or -1 (printed) when one cannot be.
int clear_untrusted(unsigned uid);

}  // namespace kvtool
