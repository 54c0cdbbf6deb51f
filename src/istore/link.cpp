// Linking: one version directory's files below its link root, and the
// relink of a whole store.
//
// A version directory V is walked depth-first with a bounded stack of
// waiting directories; each entry's path below V, less a leading "usr/", is
// its place below the link root. Regular files get a symbolic link there
// that points at the file in the store.
#include "istore_private.h"
#include "linkform.h"
#include "linkpath.h"
#include "rank.h"

#include "internal/beneath.h"
#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"
#include "internal/layout.h"
#include "internal/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <map>
#include <unordered_map>
#include <vector>

namespace kv::istore {

namespace {

constexpr size_t kMaxPendingDirs = 4096;

// Every link-tree directory is reached from the link root without following
// a symbolic link: a link on the way (the host's /usr has some) would put the
// package's links somewhere else entirely.
int walk_version(const kv_context_t& ctx, const char* vdir, const char* root, const form::Keep* keep) {
    const size_t vlen = std::strlen(vdir);
    const std::string_view store(ctx.store);
    const bool chown_links = ::geteuid() != ctx.uid;  // a link we make is ours already
    const mode_t dir_mode = layout::dir_mode(ctx.scope == SYS);
    UniqueFd rootfd;
    if (int r = open_link_root(ctx, root, true, rootfd)) return r;

    std::vector<std::string> pending;
    std::string current = vdir;
    for (;;) {
        // The version directory is named by its path; what lies below it is
        // never entered through a link.
        DirStream dir =
            open_dir(AT_FDCWD, current.c_str(), current.size() == vlen ? Follow::Yes : Follow::No);
        // An unreadable or vanished directory is passed over; one that cannot
        // be opened for want of descriptors or memory would leave its files
        // unlinked behind a success.
        if (!dir && errno != ENOENT && errno != EACCES && errno != ENOTDIR && errno != ELOOP)
            return neg_errno();
        if (dir) {
            const int fd = dir.fd();
            std::string_view rel(current);
            rel.remove_prefix(std::min(rel.size(), vlen));
            if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
            char mapped[kPathMax];
            const int mapped_ok = map_dir(mapped, root, rel);
            UniqueFd mapfd;
            const int opened =
                mapped_ok != 0 ? mapped_ok : open_dir_beneath(rootfd.get(), map_rel(rel), dir_mode, mapfd);

            while (const dirent* e = dir.next()) {
                if (e->d_name[0] == '.') continue;
                const unsigned char type = entry_type(fd, e);
                if (type == DT_DIR) {
                    if (mapfd && !maps_onto_root(rel.empty(), e->d_name))
                        (void)::mkdirat(mapfd.get(), e->d_name, dir_mode);
                    if (pending.size() < kMaxPendingDirs) pending.push_back(current + "/" + e->d_name);
                    continue;
                }
                // A symbolic link of the package is linked like a file (its
                // link resolves through it); it is never walked into.
                if (type != DT_REG && type != DT_LNK) continue;
                if (opened == -ELOOP) {
                    char shown[kPathMax];
                    if (format_path(shown, "%s/%s", mapped, e->d_name) != 0)
                        (void)format_path(shown, "%s", mapped);
                    if (int r = form::refuse_path(shown); r < 0) return r;
                    continue;
                }
                if (opened != 0) return opened;  // no place for this link
                char source[kPathMax];
                if (int r = format_path(source, "%s/%s", current.c_str(), e->d_name)) return r;
                const int placed = form::place_link(mapfd.get(), e->d_name, source, store, mapped, keep);
                if (placed < 0) return placed;
                if (placed == 0 && chown_links) (void)give_link_to_user(mapfd.get(), e->d_name, ctx.uid);
            }
        }
        if (pending.empty()) return 0;
        current = std::move(pending.back());
        pending.pop_back();
    }
}

}  // namespace

int open_link_root(const kv_context_t& ctx, const char* root, bool create, UniqueFd& out) noexcept {
    if (std::strcmp(root, layout::kHostUsr) == 0) {
        out.reset(::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return out ? 0 : neg_errno();
    }
    const char* slash = std::strrchr(root, '/');
    char parent[kPathMax];
    if (!slash || slash == root || slash[1] == '\0') return -EINVAL;
    if (int r = format_path(parent, "%.*s", static_cast<int>(slash - root), root)) return r;
    const mode_t mode = layout::dir_mode(ctx.scope == SYS);
    if (create) (void)mkdir_p_at(AT_FDCWD, parent, mode);  // the open decides
    UniqueFd parentfd(::open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentfd) return neg_errno();
    const int r = open_trusted_dir(parentfd.get(), slash + 1, ctx.uid, create, out, mode);
    if (is_untrusted(r)) report_untrusted(root, ctx.scope == SYS, ctx.uid);
    return r;
}

int kv_link_pkg(const kv_context_t& ctx, const char* vdir, const char* repo, const form::Keep* keep) noexcept {
    try {
        return walk_version(ctx, vdir, form::link_root(ctx, repo), keep);
    } catch (...) {  // std::bad_alloc from the stack of waiting directories
        return -ENOMEM;
    }
}

namespace {

// Links the version directory `ver` of the package directory pkgdir, then
// every version of it that ranks above `ver`, in version order.
int link_versions(const kv_context_t& ctx, const char* pkgdir, std::string_view ver, const char* repo) noexcept {
    try {
        char vdir[kPathMax];
        if (int r = format_path(vdir, "%s/%.*s", pkgdir, static_cast<int>(ver.size()), ver.data())) return r;
        if (int r = kv_link_pkg(ctx, vdir, repo)) return r;
        DirStream dir = open_dir(AT_FDCWD, pkgdir, Follow::Yes);
        if (!dir) return neg_errno();
        std::vector<std::string> newer;
        errno = 0;
        while (const dirent* e = dir.next())
            if (e->d_name[0] != '.' && ranks_below(ver, e->d_name) && is_dir_following(dir.fd(), e))
                newer.emplace_back(e->d_name);
        if (errno != 0) return neg_errno();  // a read error must not pass as the end
        std::sort(newer.begin(), newer.end(),
                  [](const std::string& a, const std::string& b) { return ranks_below(a, b); });
        for (const std::string& v : newer) {
            if (int r = format_path(vdir, "%s/%s", pkgdir, v.c_str())) return r;
            if (int r = kv_link_pkg(ctx, vdir, repo)) return r;
        }
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

// The directories of a version directory that hold what a link-tree
// directory `dir` gets: <dir> and usr/<dir>, reached without following a
// link, as the link walk reaches them. Orphans below a directory a version
// lacks need no look at it.
struct ProviderDirs {
    UniqueFd at[2];
    std::string shown[2];  // their paths, for the links
    bool any() const noexcept { return at[0] || at[1]; }
};
ProviderDirs provider_dirs(const kv_context_t& ctx, const std::string& key, const std::string& dir) {
    ProviderDirs out;
    UniqueFd vfd(::openat(AT_FDCWD, (std::string(ctx.store) + "/" + key).c_str(), kDirOpen));
    if (!vfd) return out;
    const std::string vdir = std::string(ctx.store) + "/" + key;
    const std::string rels[2] = {dir, dir.empty() ? std::string("usr") : "usr/" + dir};
    for (int i = 0; i < 2; ++i) {
        // A version's top "usr" maps onto the root: "dir" itself is the
        // top only when it is empty.
        if (i == 0 && !dir.empty() && (dir == "usr" || dir.starts_with("usr/"))) continue;
        if (open_dir_beneath(vfd.get(), rels[i], 0, out.at[i]) == 0)
            out.shown[i] = rels[i].empty() ? vdir : vdir + "/" + rels[i];
    }
    return out;
}

// Whether `dirs` hold a file or link `name` that the link walk links; its
// path is left in `source`.
bool provides(const ProviderDirs& dirs, const std::string& name, char (&source)[kPathMax]) noexcept {
    struct stat st;
    for (int i = 0; i < 2; ++i) {
        if (!dirs.at[i]) continue;
        if (::fstatat(dirs.at[i].get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        if (format_path(source, "%s/%s", dirs.shown[i].c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

}  // namespace

int link_new_version(const kv_context_t& ctx, const char* pkgdir, const char* vdir, const char* repo) noexcept {
    const char* slash = std::strrchr(vdir, '/');
    return link_versions(ctx, pkgdir, slash ? slash + 1 : vdir, repo);
}

int relink_whole(const kv_context_t& ctx, int storefd) noexcept {
    if (int r = form::prepare_relink(ctx)) return r;
    StoreVersions versions;
    if (int r = scan_versions(storefd, versions)) return r;
    // Lowest rank first: each later link takes the path it shares.
    for (const Installed& v : versions.all) {
        char vdir[kPathMax];
        if (int r = format_path(vdir, "%s/%s", ctx.store, v.key().c_str())) return r;
        if (int r = kv_link_pkg(ctx, vdir, v.repo.c_str())) return r;
    }
    return 0;
}

int relink_store(const kv_context_t& ctx) noexcept {
    UniqueFd store(::open(ctx.store, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!store) {
        if (errno != ENOENT) return neg_errno();
        return form::prepare_relink(ctx);
    }
    const int r = relink_whole(ctx, store.get());
    if (r == 0 && !ctx.staged) drop_relink_marker(store.get());
    return r;
}

LiveLinkChange::LiveLinkChange(const kv_context_t& ctx) noexcept {
    if (ctx.staged) return;
    store_.reset(::open(ctx.store, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!store_) return;
    UniqueFd f(::openat(store_.get(), kRelinkName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    made_ = static_cast<bool>(f);
    // On disk before the first link changes.
    if (made_) (void)::fsync(store_.get());
}

void LiveLinkChange::done() noexcept {
    if (made_) drop_relink_marker(store_.get());
    made_ = false;
}

bool relink_pending(int storefd) noexcept {
    struct stat st;
    return ::fstatat(storefd, kRelinkName, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void drop_relink_marker(int storefd) noexcept {
    (void)::unlinkat(storefd, kRelinkName, 0);
}

namespace {

// The directories of one version, probed by lstat and remembered: a quick
// test that lets most versions be passed over for most orphaned
// directories (lstat follows links on the way, so it may only let through
// more than the exact test, provider_dirs, which follows none).
class VersionProbe {
    std::string vdir_;
    std::unordered_map<std::string, bool> dirs_;

    bool is_dir(const std::string& rel) {
        const auto it = dirs_.find(rel);
        if (it != dirs_.end()) return it->second;
        struct stat st;
        const bool yes = ::lstat((vdir_ + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        dirs_.emplace(rel, yes);
        return yes;
    }
    // Every directory on the way to rel, and rel itself, from the shortest.
    bool has(const std::string& rel) {
        for (size_t at = 0; at <= rel.size(); ++at) {
            at = rel.find('/', at);
            if (at == rel.npos) at = rel.size();
            if (!is_dir(rel.substr(0, at))) return false;
        }
        return true;
    }

public:
    VersionProbe(const kv_context_t& ctx, const Installed& v) : vdir_(std::string(ctx.store) + "/" + v.key()) {}
    // Whether the version may provide entries of the link-tree directory
    // `dir`: it has <dir> or usr/<dir> (the version's top "usr" is the
    // link root).
    bool may_provide(const std::string& dir) {
        if (dir.empty()) return true;
        const bool below_usr = dir == "usr" || dir.starts_with("usr/");
        return (!below_usr && has(dir)) || has("usr/" + dir);
    }
};

}  // namespace

int give_orphans(const kv_context_t& ctx, const std::vector<Orphan>& orphans,
                 const StoreVersions& versions) noexcept {
    if (orphans.empty()) return 0;
    try {
        // Orphans by directory, so that a version without that directory is
        // passed over at once.
        struct Group {
            const char* root;
            std::string dir;
            std::vector<std::string> left;
            UniqueFd fd;  // the link-tree directory
        };
        std::map<std::pair<const char*, std::string>, std::vector<std::string>> by_dir;
        for (const Orphan& o : orphans) {
            const size_t slash = o.rel.rfind('/');
            by_dir[{o.root, slash == o.rel.npos ? std::string() : o.rel.substr(0, slash)}].push_back(
                slash == o.rel.npos ? o.rel : o.rel.substr(slash + 1));
        }
        std::vector<Group> groups;
        for (auto& [where, names] : by_dir) {
            Group g{where.first, where.second, std::move(names), UniqueFd()};
            UniqueFd rootfd;
            if (open_link_root(ctx, g.root, false, rootfd) != 0) continue;
            if (open_dir_beneath(rootfd.get(), g.dir, 0, g.fd) != 0) continue;
            groups.push_back(std::move(g));
        }
        const bool chown_links = ::geteuid() != ctx.uid;
        size_t open = groups.size();
        // Highest rank first: the first provider found owns the path.
        for (auto v = versions.all.rbegin(); v != versions.all.rend() && open > 0; ++v) {
            const char* root = form::link_root(ctx, v->repo.c_str());
            VersionProbe probe(ctx, *v);
            for (Group& g : groups) {
                if (g.left.empty() || std::strcmp(g.root, root) != 0 || !probe.may_provide(g.dir)) continue;
                const ProviderDirs dirs = provider_dirs(ctx, v->key(), g.dir);
                if (!dirs.any()) continue;
                for (auto name = g.left.begin(); name != g.left.end();) {
                    struct stat st;
                    if (::fstatat(g.fd.get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                        name = g.left.erase(name);  // taken meanwhile
                        continue;
                    }
                    char source[kPathMax];
                    if (!provides(dirs, *name, source)) {
                        ++name;
                        continue;
                    }
                    if (::symlinkat(source, g.fd.get(), name->c_str()) != 0) return neg_errno();
                    if (chown_links) (void)give_link_to_user(g.fd.get(), name->c_str(), ctx.uid);
                    name = g.left.erase(name);
                }
                if (g.left.empty()) --open;
            }
        }
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

}  // namespace kv::istore
