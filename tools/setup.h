// Setting up what the libraries expect to find: the shared directories and
// a user's lock file (kv::layout names them all).
#pragma once

#include <sys/types.h>

namespace kvtool {

// Creates the shared directories of kv::layout::kSharedDirs that are
// missing, in their order. An existing directory owned by root gets its mode
// set; anything else in one of these places is refused. Prints what failed;
// 0 or -1.
int ensure_layout();

// Makes the user's lock file a regular file of kv::layout::kLockMode owned
// by the user, replacing anything else found there (a file planted by
// another user would keep the user out of their own transactions). 0 or -1
// (printed).
int ensure_user_lock(unsigned uid, gid_t gid);

}  // namespace kvtool
