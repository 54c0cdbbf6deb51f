// The combined library's earlier transactions: the stage starts from the
// live links tree too, and its relink never reaches /usr, so a system
// commit does not flush it.
#include "transaction/form.h"

#include "internal/layout.h"
#include "transaction/snapshot.h"

namespace kv::txn {

int snapshot_links(const char* live_links, const char* stage_links) noexcept {
    return hardlink_tree(live_links, stage_links);
}

std::span<const char* const> system_flush_dirs() noexcept {
    static constexpr const char* kDirs[] = {layout::kSysIndex, layout::kSysStore, layout::kSysLinks};
    return kDirs;
}

}  // namespace kv::txn
