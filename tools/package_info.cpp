/*
 * Derives a package's name, version and link paths from an archive, and finds the highest version
 * a store holds. read_archive_info fills an ArchiveInfo from the manifest; read_payload builds
 * from it the prefix that tells this payload's members from others. Both consume the reader they
 * are given, so each needs one that nothing has read yet. On the store's side, highest_installed
 * turns directory names back into versions with parse_version and ranks them with
 * compare_versions.
 */
#include "package_info.h"

#include "internal/archive.h"
#include "internal/dir.h"
#include "internal/layout.h"
#include "internal/manifest.h"
#include "internal/path.h"
#include "internal/payload.h"
#include "istore/linkpath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string_view>
#include <unordered_set>

namespace kvtool {

// Digits are taken by hand, so a sign, a space or an empty part is refused. Leading zeros pass:
// "01.2.3" gives 1.2.3. `out` is written only on success.
bool parse_version(std::string_view text, semver_t& out) {
    int parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        if (text.empty() || text.front() < '0' || text.front() > '9') return false;
        long value = 0;
        while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
            value = value * 10 + (text.front() - '0');
            // The cap keeps the cast to int below within the range of a 32-bit int.
            if (value > 1000000000) return false;
            text.remove_prefix(1);
        }
        parts[i] = static_cast<int>(value);
        if (i < 2) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) return false;
    out = semver_t{parts[0], parts[1], parts[2], nullptr};
    return true;
}

// The reader and the manifest end with this call; `info` outlives them because it holds its own
// strings and no tag pointer.
int read_archive_info(const char* path, ArchiveInfo& info) {
    kv::UniqueReader archive = kv::open_package(path);
    if (!archive) return -ENOEXEC;
    kv::OwnedPkg rec;
    return read_archive_info(archive.get(), info, rec);
}

// `info` is filled only after the checks have passed, so a failed call leaves it as it was.
int read_archive_info(archive* a, ArchiveInfo& info, kv::OwnedPkg& rec) {
    if (int r = kv::read_manifest(a, rec)) return r;
    const kv_pkg_t& pkg = rec.pkg;
    if (!pkg.pkg_name || !*pkg.pkg_name) return -EINVAL;
    // Nothing of a name the installer refuses is shown or used.
    if (!kv::is_package_name(pkg.pkg_name) || !kv::is_package_name(pkg.pkg_repo)) return -EBADMSG;
    info.name = pkg.pkg_name;
    info.repo = pkg.pkg_repo ? pkg.pkg_repo : "";
    info.ver = semver_t{pkg.pkg_ver.maj, pkg.pkg_ver.min, pkg.pkg_ver.pat, nullptr};
    return 0;
}

std::string payload_top(const ArchiveInfo& info) {
    return info.name + "-" + version_text(info.ver);
}

namespace {

// Tests the start of each component, not just the first: "lib/.cache/a" is hidden, "a.b/c" is not.
bool has_hidden_component(std::string_view rel) {
    for (;;) {
        if (!rel.empty() && rel.front() == '.') return true;
        const size_t slash = rel.find('/');
        if (slash == rel.npos) return false;
        rel.remove_prefix(slash + 1);
    }
}

// Where the link walk puts the file `rel` of a version directory: its
// directory mapped, its own name kept (a file named "usr" at the top is no
// directory to map).
std::string link_path(std::string_view rel) {
    const size_t slash = rel.rfind('/');
    if (slash == rel.npos) return std::string(rel);
    const std::string_view dir = kv::istore::map_rel(rel.substr(0, slash));
    const std::string_view name = rel.substr(slash + 1);
    // An empty mapped directory is the link root itself; joining it with "/" would make the path
    // absolute.
    return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

}  // namespace

// Works in two passes: the members are replayed in archive order into a map, and the survivors are
// filtered once the archive has ended. Filtering earlier would judge entries that a later member
// may still replace.
int read_payload(archive* a, const ArchiveInfo& info, Payload& out) {
    out = Payload();
    const std::string want = payload_top(info);
    const std::string prefix = want + "/files/";
    // The member that lands at each path, as the installer writes them: a
    // later one wins; a symbolic link (its text) is made only when it stays
    // inside the version directory.
    struct Entry {
        bool link;
        std::string target;
    };
    std::map<std::string, Entry> entries;
    // The paths whose current entry is a symbolic link. Each change to `entries` must be mirrored
    // here, or link_stays_inside would judge by links that are gone.
    std::unordered_set<std::string> links;
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        const std::string_view member = kv::member_path(e);
        const size_t slash = member.find('/');
        if (slash == member.npos || slash == 0) continue;
        const std::string_view top = member.substr(0, slash), rest = member.substr(slash + 1);
        if (out.foreign_top.empty() && (rest == "files" || rest.starts_with("files/")) && top != want)
            out.foreign_top = std::string(top);
        // The "files/" directory itself has nothing after the prefix and is skipped here too.
        if (member.size() <= prefix.size() || !member.starts_with(prefix)) continue;
        char rel[kv::kPathMax];
        const ssize_t n = kv::normalize_rel(member.substr(prefix.size()), rel);
        if (n <= 0) continue;
        const std::string path(rel, static_cast<size_t>(n));
        const mode_t type = archive_entry_filetype(e);
        // Asked before the file type, since a hard link's header may also carry the type of a
        // regular file.
        if (const char* hard = archive_entry_hardlink(e)) {
            // A second name of a file of this payload extracted before.
            std::string_view from(hard);
            while (from.starts_with("./")) from.remove_prefix(2);
            char src[kv::kPathMax];
            if (!from.starts_with(prefix) || kv::normalize_rel(from.substr(prefix.size()), src) <= 0)
                continue;
            const auto it = entries.find(src);
            // The source must already be recorded as a file; otherwise the member is dropped and
            // an earlier entry at `path` stays.
            if (it == entries.end() || it->second.link) continue;
            entries[path] = Entry{false, {}};
            links.erase(path);
        } else if (type == AE_IFREG) {
            links.erase(path);
            entries[path] = Entry{false, {}};
        } else if (type == AE_IFLNK) {
            const char* text = archive_entry_symlink(e);
            if (!text) continue;
            entries[path] = Entry{true, text};
            links.insert(path);
        } else if (type == AE_IFDIR) {
            // A directory gets no link of its own, but it displaces a file or link recorded at its
            // path.
            entries.erase(path);
            links.erase(path);
        }
    }
    // Only the archive's end counts as complete; after any other status `out.links` is still
    // empty, though `foreign_top` may be set.
    if (r != ARCHIVE_EOF) return -EIO;
    // Runs in order of the unmapped paths, so the mapped results need not be sorted, and two paths
    // may map to the same link path.
    for (const auto& [path, entry] : entries) {
        if (has_hidden_component(path) || kv::layout::is_version_record(path)) continue;
        if (entry.link && !kv::link_stays_inside(path, entry.target, links)) continue;
        out.links.push_back(link_path(path));
    }
    return 0;
}

namespace {

// "libx.so" and "libx.so.1" match; "libx.sock" and a bare ".so" do not.
bool is_library_name(std::string_view name) {
    const size_t so = name.find(".so");
    return so != name.npos && so > 0 && (so + 3 == name.size() || name[so + 3] == '.');
}

// Searches depth first and stops at the first match. A directory that cannot be opened counts as
// holding none, and a link to a directory is not entered.
bool holds_library_below(int dirfd) {
    kv::DirStream dir = kv::dup_dir(dirfd);
    if (!dir) return false;
    while (const dirent* e = dir.next()) {
        if (kv::is_dot_or_dotdot(e->d_name)) continue;
        const unsigned char type = kv::entry_type(dir.fd(), e);
        if ((type == DT_REG || type == DT_LNK) && is_library_name(e->d_name)) return true;
        if (type == DT_DIR) {
            kv::UniqueFd sub(openat(dir.fd(), e->d_name, kv::kDirOpen));
            if (sub && holds_library_below(sub.get())) return true;
        }
    }
    return false;
}

}  // namespace

bool holds_shared_library(const char* vdir) {
    kv::UniqueFd fd(open(vdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && holds_library_below(fd.get());
}

// Compares numerically, so 1.10.0 ranks above 1.9.0; tags play no part.
int compare_versions(const semver_t& a, const semver_t& b) {
    if (a.maj != b.maj) return a.maj < b.maj ? -1 : 1;
    if (a.min != b.min) return a.min < b.min ? -1 : 1;
    if (a.pat != b.pat) return a.pat < b.pat ? -1 : 1;
    return 0;
}

std::string version_text(const semver_t& v) {
    return std::to_string(v.maj) + "." + std::to_string(v.min) + "." + std::to_string(v.pat);
}

bool highest_installed(const kv_context_t& ctx, const char* repo, const std::string& name, semver_t& out) {
    char dir_path[kv::kPathMax];
    // A cut path would list some other package's versions.
    if (kv::format_path(dir_path, "%s/%s/%s", ctx.store, repo, name.c_str()) != 0) return false;
    // The installer makes the package directory; a link in its place is
    // nothing it made.
    kv::DirStream dir = kv::open_dir(AT_FDCWD, dir_path);
    if (!dir) return false;
    bool found = false;
    const std::string prefix = name + "-";
    while (const dirent* e = dir.next()) {
        const std::string_view entry(e->d_name);
        if (!entry.starts_with(prefix)) continue;
        semver_t v;
        // For "foo", the entry "foo-bar-1.0.0" passes the prefix test but leaves "bar-1.0.0",
        // which is refused here.
        if (!parse_version(entry.substr(prefix.size()), v)) continue;
        // `found` is tested first because `out` holds no candidate until the first match.
        if (!found || compare_versions(v, out) > 0) out = v;
        found = true;
    }
    return found;
}

}  // namespace kvtool
