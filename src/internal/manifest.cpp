#include "manifest.h"

#include "archive.h"
#include "errors.h"
#include "fd.h"
#include "fs.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kv {

namespace {

constexpr char kManifestMember[] = "manifest.kpm.cfg";

// The temporary copy of the manifest; removed with the object.
class TempManifest {
    char path_[sizeof "/tmp/kpkg_manifest_XXXXXX"] = "/tmp/kpkg_manifest_XXXXXX";
    UniqueFd fd_;
    bool created_ = false;

public:
    TempManifest() = default;
    TempManifest(const TempManifest&) = delete;
    TempManifest& operator=(const TempManifest&) = delete;
    ~TempManifest() {
        if (created_) ::unlink(path_);
    }
    int create() noexcept {
        fd_.reset(::mkostemp(path_, O_CLOEXEC));
        created_ = static_cast<bool>(fd_);
        return created_ ? 0 : neg_errno();
    }
    int fd() const noexcept { return fd_.get(); }
    int close() noexcept { return ::close(fd_.release()) == 0 ? 0 : neg_errno(); }
    const char* path() const noexcept { return path_; }
};

// Whether text holds "@include" in any letter case; `matched` carries a
// partial match from one piece of a text to the next.
bool has_include(std::string_view text, size_t& matched) noexcept {
    constexpr std::string_view kInclude = "@include";
    for (const char raw : text) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
        if (c == kInclude[matched]) {
            if (++matched == kInclude.size()) return true;
        } else {
            matched = c == '@' ? 1 : 0;
        }
    }
    return false;
}

// Copies the manifest member's data to fd, refusing what read_manifest
// documents.
int copy_manifest(archive* a, archive_entry* e, int fd, std::string* text) noexcept {
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > kManifestMax) return -EFBIG;
    size_t matched = 0;
    int64_t total = 0;
    char buf[kCopyChunk];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) return -EIO;
        total += n;
        if (total > kManifestMax) return -EFBIG;
        if (has_include(std::string_view(buf, static_cast<size_t>(n)), matched)) return -EPERM;
        if (int r = write_all(fd, buf, static_cast<size_t>(n))) return r;
        if (text) {
            try {
                text->append(buf, static_cast<size_t>(n));
            } catch (...) {
                return -ENOMEM;
            }
        }
    }
}

}  // namespace

bool is_manifest_member(archive_entry* e) noexcept {
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e)) return false;
    std::string_view path = member_path(e);
    for (;;) {
        const size_t slash = path.find('/');
        if (slash == path.npos) return path == kManifestMember;
        // A file of the payload is never the manifest, whatever its name.
        if (path.substr(0, slash) == "files") return false;
        path.remove_prefix(slash + 1);
    }
}

int read_manifest(archive* a, OwnedPkg& out, std::string* text) noexcept {
    archive_entry* e = nullptr;
    for (bool first = true;; first = false) {
        if (archive_read_next_header(a, &e) != ARCHIVE_OK) return first ? -ENOEXEC : -ENOENT;
        if (is_manifest_member(e)) break;
    }
    TempManifest tmp;
    if (int r = tmp.create()) return r;
    if (text) text->clear();
    if (int r = copy_manifest(a, e, tmp.fd(), text)) return r;
    if (int r = tmp.close()) return r;
    if (kv_kpm2kpkg(tmp.path(), &out.pkg) != 0) return -EINVAL;
    out.filled = true;
    return 0;
}

int parse_manifest_text(std::string_view text, OwnedPkg& out) noexcept {
    if (text.size() > static_cast<size_t>(kManifestMax)) return -EFBIG;
    size_t matched = 0;
    if (has_include(text, matched)) return -EPERM;
    // Every query parses the manifest of every installed version: a copy in
    // memory, reached through /proc, costs no file in /tmp. Without /proc the
    // temporary file serves.
    if (UniqueFd mem(::memfd_create("kpkg_manifest", MFD_CLOEXEC)); mem) {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", mem.get());
        if (write_all(mem.get(), text.data(), text.size()) == 0 && ::access(path, R_OK) == 0) {
            if (kv_kpm2kpkg(path, &out.pkg) != 0) return -EINVAL;
            out.filled = true;
            return 0;
        }
    }
    TempManifest tmp;
    if (int r = tmp.create()) return r;
    if (int r = write_all(tmp.fd(), text.data(), text.size())) return r;
    if (int r = tmp.close()) return r;
    if (kv_kpm2kpkg(tmp.path(), &out.pkg) != 0) return -EINVAL;
    out.filled = true;
    return 0;
}

}  // namespace kv
