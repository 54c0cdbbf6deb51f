#pragma once

#include "internal/fd.h"

namespace kv::txn {

// Copies the tree below the open directory `src` into the directory `dst`:
// directories re-created (permission bits only), symbolic links re-created
// with the same text, everything else hard-linked. 0 or a negative errno; on
// failure nothing it made is left.
int hardlink_tree(UniqueFd src, int dst) noexcept;

}  // namespace kv::txn
