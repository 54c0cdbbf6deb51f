// Which of several installed versions owns the link paths they share: they
// are linked in rank order, the highest last, so that it wins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::istore {

// The version directories of the package directory pkgfd (names that do not
// begin with "."; symbolic links followed), lowest rank first: by version
// (<name>-<maj>.<min>.<pat>, numerically), names that carry no such version
// below every one that does, in name order. 0 or a negative errno.
int ranked_versions(int pkgfd, std::vector<std::string>& out) noexcept;

// Whether version directory a ranks below b.
bool ranks_below(std::string_view a, std::string_view b) noexcept;

}  // namespace kv::istore
