// The combined library's earlier transactions: the stage starts from the
// live links tree too, all three directories are exchanged, and the commit
// relinks the whole store.
#include "transaction/form.h"
#include "transaction/snapshot.h"

#include <cerrno>

namespace kv::txn {

int snapshot_links(const TxnPaths& p, const TxnDirs& d, int stage_links) noexcept {
    UniqueFd live;
    if (const int r = open_live_part(p, d, kLinks, live)) return r == -ENOENT ? 0 : r;
    return hardlink_tree(std::move(live), stage_links);
}

std::span<const Part> exchanged_parts() noexcept {
    static constexpr Part kExchanged[] = {kIndex, kStore, kLinks};
    return kExchanged;
}

}  // namespace kv::txn
