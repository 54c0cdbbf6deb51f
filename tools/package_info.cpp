#include "package_info.h"

#include "internal/archive.h"
#include "internal/dir.h"
#include "internal/manifest.h"
#include "internal/path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kvtool {

bool parse_version(std::string_view text, semver_t& out) {
    int parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        if (text.empty() || text.front() < '0' || text.front() > '9') return false;
        long value = 0;
        while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
            value = value * 10 + (text.front() - '0');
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

int read_archive_info(const char* path, ArchiveInfo& info) {
    kv::UniqueReader archive = kv::open_package(path);
    if (!archive) return -ENOEXEC;
    kv::OwnedPkg rec;
    if (int r = kv::read_manifest(archive.get(), rec)) return r;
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

std::string foreign_payload_top(const char* path, const ArchiveInfo& info) {
    kv::UniqueReader archive = kv::open_package(path);
    if (!archive) return {};
    const std::string want = payload_top(info);
    archive_entry* e = nullptr;
    while (archive_read_next_header(archive.get(), &e) == ARCHIVE_OK) {
        const std::string_view member = kv::member_path(e);
        const size_t slash = member.find('/');
        if (slash == member.npos || slash == 0) continue;
        const std::string_view top = member.substr(0, slash), rest = member.substr(slash + 1);
        if ((rest == "files" || rest.starts_with("files/")) && top != want) return std::string(top);
    }
    return {};
}

namespace {

bool is_library_name(std::string_view name) {
    const size_t so = name.find(".so");
    return so != name.npos && so > 0 && (so + 3 == name.size() || name[so + 3] == '.');
}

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
        if (!parse_version(entry.substr(prefix.size()), v)) continue;
        if (!found || compare_versions(v, out) > 0) out = v;
        found = true;
    }
    return found;
}

}  // namespace kvtool
