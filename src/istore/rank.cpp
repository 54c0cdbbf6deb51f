/*
 * Reads the install stamps below a store and turns them into an order of precedence. A scan walks
 * repository, package and version directories through one nested helper, reads each stamp, copies
 * the package's highest one to all its versions, and then sorts and indexes the list. Stamping a
 * new version draws the next number from the sequence file and falls back on such a scan when that
 * file yields none. Throughout, 0 stands for "no stamp", so a missing file, an unreadable one and
 * one without a number are treated alike.
 */
#include "rank.h"

#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fd.h"
#include "internal/fs.h"
#include "internal/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <tuple>

namespace kv::istore {

namespace {

// maj.min.pat after the last hyphen; false when the name carries none.
bool version_of(std::string_view name, long (&v)[3]) noexcept {
    // Splitting at the last hyphen keeps hyphens in the package name: "a-b-1.10.2" gives 1, 10, 2.
    // No number can be negative, since no hyphen is left after the split.
    const size_t dash = name.rfind('-');
    if (dash == name.npos) return false;
    std::string_view s = name.substr(dash + 1);
    for (int i = 0; i < 3; ++i) {
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v[i]);
        if (ec != std::errc() || end == s.data()) return false;
        s.remove_prefix(static_cast<size_t>(end - s.data()));
        if (i < 2) {
            if (!s.starts_with('.')) return false;
            s.remove_prefix(1);
        }
    }
    // Text left over disqualifies the name, so "a-1.2.3rc1" counts as carrying no version.
    return s.empty();
}

// A small decimal file; 0 when it is missing or holds none.
uint64_t read_number(int dirfd, const char* name, struct stat* st = nullptr) noexcept {
    // O_NONBLOCK keeps the open from hanging on a FIFO that stands under this name.
    UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return 0;
    if (st && ::fstat(fd.get(), st) != 0) return 0;
    char text[32];
    const ssize_t n = ::read(fd.get(), text, sizeof text);
    if (n <= 0) return 0;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text, text + n, v);
    // Parsing stops at the first non-digit, so the trailing newline does no harm; a number too
    // large for 64 bits reads as 0.
    return ec == std::errc() ? v : 0;
}

}  // namespace

bool ranks_below(std::string_view a, std::string_view b) noexcept {
    long va[3], vb[3];
    const bool ha = version_of(a, va), hb = version_of(b, vb);
    // Exactly one name has a version here: a ranks below when that one is b.
    if (ha != hb) return hb;
    if (ha && std::tie(va[0], va[1], va[2]) != std::tie(vb[0], vb[1], vb[2]))
        return std::tie(va[0], va[1], va[2]) < std::tie(vb[0], vb[1], vb[2]);
    // Reached when both names lack a version or the numbers are equal, as in "a-1.2.3" and
    // "a-1.02.3"; comparing the text still gives different names a fixed order.
    return a < b;
}

bool ranks_below(const Installed& a, const Installed& b) noexcept {
    // The version's own stamp is not compared. If 2.0.0 has stamp 4 and 1.0.0 was installed later
    // with stamp 9, both carry 9 here and 2.0.0 still ranks higher.
    if (a.pkg_stamp != b.pkg_stamp) return a.pkg_stamp < b.pkg_stamp;
    if (a.ver != b.ver) return ranks_below(a.ver, b.ver);
    return std::tie(a.repo, a.pkg) < std::tie(b.repo, b.pkg);
}

const Installed* StoreVersions::find(std::string_view repo, std::string_view pkg, std::string_view ver) const {
    try {
        std::string key;
        // Must be joined just as Installed::key() does it. The pointer returned points into `all`
        // and does not outlive the next scan into the same object.
        key.append(repo).append("/").append(pkg).append("/").append(ver);
        const auto it = by_key.find(key);
        return it == by_key.end() ? nullptr : &all[it->second];
    } catch (...) {
        return nullptr;
    }
}

namespace {

bool lists_as_empty(int err) noexcept {
    return err == ENOENT || err == EACCES || err == ENOTDIR || err == ELOOP;
}

// The stamp of version `ver` of pkgfd, named relative to the package so that
// the version directory itself needs no descriptor.
void read_stamp(int pkgfd, const char* ver, Installed& v, Scan what) noexcept {
    char rel[kPathMax];
    if (format_path(rel, "%s/%s", ver, kStampName) != 0) return;
    struct stat st;
    if (what == Scan::Identities) {
        if (::fstatat(pkgfd, rel, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        v.stamp = 1;  // present; its number is not read
    } else if ((v.stamp = read_number(pkgfd, rel, &st)) == 0) {
        // Device and inode stay 0, so two unstamped versions compare equal by identity.
        return;
    }
    v.stamp_dev = st.st_dev;
    v.stamp_ino = st.st_ino;
}

// Calls f(name) for every subdirectory of dirfd whose name does not begin
// with ".", links followed.
template <class F>
int each_subdir(int dirfd, const char* name, F f) {
    DirStream dir = open_dir(dirfd, name, Follow::Yes);
    if (!dir) return lists_as_empty(errno) ? 0 : neg_errno();
    while (const dirent* e = dir.next()) {
        if (e->d_name[0] == '.' || !is_dir_following(dir.fd(), e)) continue;
        // A nonzero result from f ends the walk and is passed up through every level.
        if (int r = f(dir.fd(), static_cast<const char*>(e->d_name))) return r;
    }
    return errno == 0 ? 0 : neg_errno();  // a read error must not pass as the end
}

}  // namespace

int scan_versions(int storefd, StoreVersions& out, Scan what) noexcept {
    try {
        out.all.clear();
        out.by_key.clear();
        if (int r = each_subdir(storefd, ".", [&](int sfd, const char* repo) {
                return each_subdir(sfd, repo, [&](int repofd, const char* pkg) {
                    const size_t first = out.all.size();
                    uint64_t newest = 0;
                    if (int r = each_subdir(repofd, pkg, [&](int pkgfd, const char* ver) {
                            Installed v{repo, pkg, ver};
                            read_stamp(pkgfd, ver, v, what);
                            newest = std::max(newest, v.stamp);
                            out.all.push_back(std::move(v));
                            return 0;
                        }))
                        return r;
                    // The highest stamp is known only after the package's last version, so it is
                    // filled in afterwards, from the first entry this package added.
                    for (size_t i = first; i < out.all.size(); ++i) out.all[i].pkg_stamp = newest;
                    return 0;
                });
            }))
            return r;
        if (what == Scan::Ranked)
            std::sort(out.all.begin(), out.all.end(),
                      [](const Installed& a, const Installed& b) { return ranks_below(a, b); });
        // The index holds positions, so it can only be built once sorting has settled them.
        for (size_t i = 0; i < out.all.size(); ++i) out.by_key.emplace(out.all[i].key(), i);
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

int stamp_version(int storefd, int vfd) noexcept {
    uint64_t next = read_number(storefd, kSequenceName);
    if (next == 0) {
        // A store from before the sequence: one past every stamp in it.
        StoreVersions all;
        // Needs the default ranked scan: an identities scan sets every stamp found to 1.
        if (int r = scan_versions(storefd, all)) return r;
        for (const Installed& v : all.all) next = std::max(next, v.stamp);
    }
    // The file holds the last number given out: 41 there makes this stamp 42, and a store without
    // any stamps starts at 1.
    ++next;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(next));
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) return -EOVERFLOW;
    // Never written in place: in a stage the file is the live one's.
    if (int r = replace_file_at(storefd, kSequenceName, ".korvel-seq_tmp_", {std::string_view(text, n)}, 0644,
                                nullptr))
        return r;
    // The sequence has already moved on, so a failure from here on skips a number instead of
    // giving it out twice. O_EXCL makes a directory that already has a stamp fail with -EEXIST.
    UniqueFd f(::openat(vfd, kStampName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!f) return neg_errno();
    if (int r = write_all(f.get(), text, static_cast<size_t>(n))) return r;
    // The descriptor is released first so that it is closed once and a late write error is still
    // reported.
    return ::close(f.release()) == 0 ? 0 : neg_errno();
}

}  // namespace kv::istore
