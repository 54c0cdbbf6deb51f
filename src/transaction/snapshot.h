#pragma once

namespace kv::txn {

// Copies the tree below `src` into the existing directory `dst`:
// directories re-created (permission bits only), symbolic links re-created
// with the same text, everything else hard-linked. A missing `src` is an
// empty tree. 0 or a negative errno; on failure nothing it made is left.
int hardlink_tree(const char* src, const char* dst) noexcept;

}  // namespace kv::txn
