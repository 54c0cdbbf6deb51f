// Where a file of a version directory is linked: its path below the version
// directory, less a leading "usr/", below the link root.
#pragma once

#include "internal/path.h"

#include <cstring>
#include <string_view>

namespace kv::istore {

// The version directory's own "usr" maps onto the link root itself.
inline bool maps_onto_root(bool top_level, const char* name) noexcept {
    return top_level && std::strcmp(name, "usr") == 0;
}

// The link-tree directory, relative to the link root, for the relative path
// `rel` of a directory of a version directory.
inline std::string_view map_rel(std::string_view rel) noexcept {
    if (rel == "usr") return {};
    if (rel.starts_with("usr/")) rel.remove_prefix(4);
    return rel;
}

// The same joined to the link root, as messages name it. 0 or
// -ENAMETOOLONG.
inline int map_dir(char (&out)[kPathMax], const char* root, std::string_view rel) noexcept {
    rel = map_rel(rel);
    if (rel.empty()) return format_path(out, "%s", root);
    return format_path(out, "%s/%.*s", root, static_cast<int>(rel.size()), rel.data());
}

}  // namespace kv::istore
