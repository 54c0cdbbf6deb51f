// What the installer and the restorer share when they write a tree out of
// an archive: symbolic links are made last, and only when they stay inside
// the tree without passing through another one; directories stay writable
// by their owner until the tree is written, then get their own bits.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kv {

// Whether a symbolic link at `rel` (a path relative to the tree's top, no
// "." or ".." components) whose text is `target`, resolved lexically against
// rel's directory, stays inside the tree and passes through none of the
// `links` (the archive's other symbolic links) on the way, nor, with topfd
// (the tree's top), through a symbolic link already in the tree (a restore
// over an earlier one). An absolute or empty target never does.
bool link_stays_inside(std::string_view rel, std::string_view target,
                       const std::unordered_set<std::string>& links, int topfd = -1) noexcept;

// The symbolic links of a tree, made once every file and directory of it is
// written, so that nothing is ever written through one.
class DeferredLinks {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
    };
    // path, target in archive order; a dropped one keeps its slot with an
    // empty path. Every member drops its path, so the lookup must not walk
    // the list: a payload of many links and files would take quadratic time.
    std::vector<std::pair<std::string, std::string>> links_;
    std::unordered_map<std::string, size_t, Hash, std::equal_to<>> at_;  // path -> its slot
    std::vector<std::string> made_;

public:
    // -ENOMEM when it cannot be held.
    int add(std::string_view rel, std::string_view target) noexcept;
    // Another member took the path: the link is not made.
    void drop(std::string_view rel) noexcept;
    bool has(std::string_view rel) const noexcept { return at_.find(rel) != at_.end(); }
    // The links still to be made.
    size_t size() const noexcept { return at_.size(); }
    // Makes every link that stays inside the tree below topfd, replacing a
    // file (not a directory) standing at its path and making missing parent
    // directories with dir_mode; a link whose parent cannot be reached
    // without following a link is passed over. 0 or a negative errno.
    int create(int topfd, mode_t dir_mode) noexcept;
    bool empty() const noexcept { return at_.empty(); }
    // The paths create made a link at (an earlier file there is gone).
    const std::vector<std::string>& made() const noexcept { return made_; }
};

// Directories whose bits would keep their owner from filling them (0555 is
// common): made with the owner's bits, and given theirs once the tree is
// written, less the umask; the owner keeps read and search (0500) even when
// the member lacks them.
class DeferredModes {
    std::vector<std::pair<std::string, mode_t>> dirs_;

public:
    // The mode to make the directory `rel` with, for the member's bits; a
    // directory that needs it is remembered. -ENOMEM when it cannot be.
    int make_mode(std::string_view rel, mode_t perm, mode_t& out) noexcept;
    // Gives each remembered directory below topfd the member's bits, less
    // the umask, deepest first. 0 or a negative errno.
    int apply(int topfd) noexcept;
};

}  // namespace kv
