// The module library's form: the stage's links tree starts empty (the relink
// after the commit fills it), and a system commit flushes /usr too, which
// that relink fills.
#include "form.h"

#include "internal/layout.h"

namespace kv::txn {

int snapshot_links(const TxnPaths&, const TxnDirs&, int) noexcept {
    return 0;
}

std::span<const char* const> system_flush_dirs() noexcept {
    static constexpr const char* kDirs[] = {layout::kSysIndex, layout::kSysStore, layout::kSysLinks,
                                            layout::kHostUsr};
    return kDirs;
}

}  // namespace kv::txn
