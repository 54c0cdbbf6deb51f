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

// The directories flushed after the exchanges of a system-store commit.
std::span<const char* const> system_flush_dirs() noexcept;

}  // namespace kv::txn
