#include "payload.h"

#include "beneath.h"
#include "errors.h"
#include "fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kv {

namespace {

// What the owner needs to fill a directory and to give it its bits after.
constexpr mode_t kOwnerFill = 0700;
// What the owner keeps for good: a store its owner could not read or enter
// could never be snapshotted, backed up or removed again.
constexpr mode_t kOwnerKeeps = 0500;

void parent_and_leaf(std::string_view rel, std::string_view& parent, std::string_view& leaf) noexcept {
    const size_t slash = rel.rfind('/');
    parent = slash == rel.npos ? std::string_view() : rel.substr(0, slash);
    leaf = slash == rel.npos ? rel : rel.substr(slash + 1);
}

}  // namespace

bool link_stays_inside(std::string_view rel, std::string_view target,
                       const std::unordered_set<std::string>& links, int topfd) noexcept {
    if (target.empty() || target.front() == '/') return false;
    try {
        std::string path;  // the resolved directory so far, below the top
        std::string_view parent, leaf;
        parent_and_leaf(rel, parent, leaf);
        path.assign(parent);
        while (!target.empty()) {
            const size_t slash = target.find('/');
            const std::string_view part = target.substr(0, slash);
            target = slash == target.npos ? std::string_view() : target.substr(slash + 1);
            const bool last = target.find_first_not_of('/') == target.npos;
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (path.empty()) return false;  // out of the tree
                const size_t up = path.rfind('/');
                path.resize(up == path.npos ? 0 : up);
                continue;
            }
            if (!path.empty()) path += '/';
            path += part;
            // The last component may itself be a link (a soname link to the
            // library's link); one on the way would steer the rest.
            if (!last && links.count(path)) return false;
            struct stat st;
            if (!last && topfd >= 0 && ::fstatat(topfd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

int DeferredLinks::add(std::string_view rel, std::string_view target) noexcept {
    try {
        drop(rel);
        links_.emplace_back(rel, target);
        try {
            at_.emplace(rel, links_.size() - 1);
        } catch (...) {
            links_.pop_back();
            throw;
        }
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

void DeferredLinks::drop(std::string_view rel) noexcept {
    const auto it = at_.find(rel);
    if (it == at_.end()) return;
    links_[it->second].first.clear();
    at_.erase(it);
}

int DeferredLinks::create(int topfd, mode_t dir_mode) noexcept {
    try {
        std::unordered_set<std::string> paths;
        for (const auto& l : at_) paths.insert(l.first);
        for (const auto& [rel, target] : links_) {
            if (rel.empty()) continue;  // dropped
            if (!link_stays_inside(rel, target, paths, topfd)) continue;
            std::string_view parent, leaf;
            parent_and_leaf(rel, parent, leaf);
            UniqueFd dir;
            if (open_dir_beneath(topfd, parent, dir_mode, dir) != 0) continue;
            const std::string name(leaf);
            struct stat st;
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISDIR(st.st_mode)) continue;  // a directory member keeps its place
                if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return neg_errno();
            }
            if (::symlinkat(target.c_str(), dir.get(), name.c_str()) != 0) return neg_errno();
            made_.push_back(rel);
        }
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

int DeferredModes::make_mode(std::string_view rel, mode_t perm, mode_t& out) noexcept {
    out = perm;
    if ((perm & kOwnerFill) == kOwnerFill) return 0;
    out = perm | kOwnerFill;
    try {
        dirs_.emplace_back(rel, perm);
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

int DeferredModes::apply(int topfd) noexcept {
    // Deepest first: a closed parent would keep the walk from its children.
    std::sort(dirs_.begin(), dirs_.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [rel, perm] : dirs_) {
        UniqueFd fd;
        if (int r = open_dir_beneath(topfd, rel, 0, fd)) {
            if (r == -ENOENT || r == -ELOOP || r == -ENOTDIR) continue;  // taken by a later member
            return r;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return neg_errno();
        // Made with the owner's bits added, less the umask; taking back what
        // was added leaves the member's bits less the umask, the owner's
        // read and search kept.
        const mode_t mode = (st.st_mode & 07777) & ~(kOwnerFill & ~kOwnerKeeps & ~perm);
        if (::fchmod(fd.get(), mode) != 0) return neg_errno();
    }
    return 0;
}

}  // namespace kv
