// One transaction over many packages, as kpkg and syspkg run it.
#pragma once

#include "options.h"

#include <korvel/transaction.h>

namespace kvtool {

// Stages the store of scope/uid, applies args.op (-f, -u, -x) to every
// package of args in turn (one progress line each), and commits; the first
// failure aborts the whole transaction so that the live store stays as it
// was. Returns the exit status. tool names the program in messages.
int run_transaction(const char* tool, kv_scope_t scope, unsigned uid, const PkgArgs& args);

}  // namespace kvtool
