#pragma once

#include "internal/fd.h"

namespace kv::txn {

// Copies the tree below the open directory `src` into the directory `dst`:
// directories re-created (permission bits only), symbolic links re-created
// with the same text, everything else hard-linked; the entries of each
// directory are made in the order the source lists them. 0 or a negative
// errno; on failure
// the top-level directory that failed is removed with what was made in it,
// and what was made before it is left for the caller to clear. A large tree
// is spread over a few threads (internal/pool.h) with the same outcome.
int hardlink_tree(UniqueFd src, int dst) noexcept;

}  // namespace kv::txn
