// The two steps in which the combined library's earlier transactions differ
// from the module library's. CMake builds each library with one of
// form.cpp (this module) and combined/transaction_form.cpp.
#pragma once

#include "transaction_private.h"

#include <span>

namespace kv::txn {

// Called after the snapshot of the live index and store: copies the live
// links tree into the stage's links directory `stage_links`, or nothing.
// 0 or a negative errno.
int snapshot_links(const TxnPaths& p, const TxnDirs& d, int stage_links) noexcept;

// The live directories a commit exchanges with the stage's, in order. When
// the links are among them the commit relinks the whole store; otherwise it
// edits the live links for what changed.
std::span<const Part> exchanged_parts() noexcept;

}  // namespace kv::txn
