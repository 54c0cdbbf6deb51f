// What kstore does to a user's store: create (-n) and delete (-x) it as
// root, sync (-s), back it up (-b) and restore it (-r) as the user, so that
// everything they write is the user's.
#pragma once

#include "options.h"

#include <sys/types.h>

namespace kvtool {

// Runs the action of args on the store of args.uid, whose files get the
// group gid. Returns the exit status.
int run_store_action(const StoreArgs& args, gid_t gid);

}  // namespace kvtool
