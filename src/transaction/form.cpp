// The module library's form: the commit exchanges the index and the store
// and keeps the live links tree, which it edits for what the transaction
// changed; the stage's links directory stays empty.
#include "form.h"

namespace kv::txn {

int snapshot_links(const TxnPaths&, const TxnDirs&, int) noexcept {
    return 0;
}

std::span<const Part> exchanged_parts() noexcept {
    static constexpr Part kExchanged[] = {kIndex, kStore};
    return kExchanged;
}

}  // namespace kv::txn
