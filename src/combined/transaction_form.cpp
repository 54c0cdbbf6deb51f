// The combined library's earlier transactions: the stage starts from the
// live links tree too, and its relink never reaches /usr, so a system
// commit does not flush it.
#include "transaction/form.h"
#include "transaction/snapshot.h"

#include "internal/layout.h"

#include <cerrno>

namespace kv::txn {

int snapshot_links(const TxnPaths& p, const TxnDirs& d, int stage_links) noexcept {
    UniqueFd live;
    if (const int r = open_live_part(p, d, kLinks, live)) return r == -ENOENT ? 0 : r;
    return hardlink_tree(std::move(live), stage_links);
}

std::span<const char* const> system_flush_dirs() noexcept {
    static constexpr const char* kDirs[] = {layout::kSysIndex, layout::kSysStore, layout::kSysLinks};
    return kDirs;
}

}  // namespace kv::txn
