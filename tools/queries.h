// The queries of kpkg and syspkg: what a store holds, read without a
// transaction, as an ordinary user where the store is readable.
#pragma once

#include "options.h"

#include <korvel/transaction.h>

namespace kvtool {

// Answers the query of args (-l, -i, --files, -o, -c) about the store of
// scope/uid on standard output; the exit status.
int run_query(const char* tool, kv_scope_t scope, unsigned uid, const PkgArgs& args);

}  // namespace kvtool
