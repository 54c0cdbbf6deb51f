// Which of several providers owns a link path they share. Every version
// directory carries a hidden install stamp, a store-wide sequence number
// taken when it was installed; a package ranks by its most recent stamp,
// its versions by version. So the package installed most recently wins a
// shared path, and of several versions of one package the newest wins.
// Versions installed before stamps existed rank below every stamped one, by
// version. The same rank orders the full relink, the live road and the
// commit's incremental edits.
#pragma once

#include "internal/layout.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kv::istore {

using layout::kRelinkName;
using layout::kSequenceName;
using layout::kStampName;

// Whether version directory a ranks below b within one package: by version
// (<name>-<maj>.<min>.<pat>, numerically), names that carry no such version
// below every one that does, in name order.
bool ranks_below(std::string_view a, std::string_view b) noexcept;

// Takes the store's next stamp (the sequence file, or one past the highest
// stamp found when there is none) and writes it into the new version
// directory vfd. 0 or a negative errno.
int stamp_version(int storefd, int vfd) noexcept;

// One installed version of a store.
struct Installed {
    std::string repo, pkg, ver;
    uint64_t stamp = 0;      // 0: installed before stamps
    uint64_t pkg_stamp = 0;  // the package's most recent stamp
    dev_t stamp_dev = 0;     // the stamp file's identity: a version removed
    ino_t stamp_ino = 0;     // and installed again has another
    std::string key() const { return repo + "/" + pkg + "/" + ver; }
};

// Whether a ranks below b.
bool ranks_below(const Installed& a, const Installed& b) noexcept;

// Every version of the store below storefd (repository, package, version
// directories whose names do not begin with "."; links followed), lowest
// rank first, and an index by key. With Scan::Identities only the stamps'
// identities are read (no stamp numbers, no rank order): what a comparison
// of two stores needs of the earlier one. A directory that cannot be read
// for another reason than its absence or its permissions fails the scan: a
// version left out would pass for one removed.
enum class Scan { Ranked, Identities };
struct StoreVersions {
    std::vector<Installed> all;
    std::unordered_map<std::string, size_t> by_key;
    const Installed* find(std::string_view repo, std::string_view pkg, std::string_view ver) const;
};
int scan_versions(int storefd, StoreVersions& out, Scan what = Scan::Ranked) noexcept;

}  // namespace kv::istore
