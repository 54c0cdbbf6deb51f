// The manifest of a package archive, read by the installer and by the tools
// through the same guards: a bounded copy, no @include, a private temporary
// file that is closed on exec and removed on every path.
#pragma once

#include <korvel/pkg.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// The manifest member is a few hundred bytes; the bound keeps an archive
// from filling /tmp with a giant "manifest" before its first byte is parsed.
inline constexpr int64_t kManifestMax = int64_t{1} << 20;

// A package record that releases what the manifest reader put in it.
struct OwnedPkg {
    kv_pkg_t pkg{};
    bool filled = false;
    OwnedPkg() = default;
    OwnedPkg(const OwnedPkg&) = delete;
    OwnedPkg& operator=(const OwnedPkg&) = delete;
    ~OwnedPkg() {
        if (filled) kv_free_pkg(&pkg);
    }
};

// The manifest member: a regular file whose last path component is
// "manifest.kpm.cfg" (a leading "./" stripped) and no earlier component of
// whose path is "files", so that a payload file of that name (an example in
// the documentation) is never taken for it.
bool is_manifest_member(archive_entry* e) noexcept;

// Reads members of the archive `a` (opened by open_package, nothing read
// yet) up to the first manifest member, and parses it into out. 0, or:
//   -ENOEXEC  the first header cannot be read: not a package archive
//   -ENOENT   the headers ran out (or failed) before a manifest member
//   -EFBIG    the member is larger than kManifestMax
//   -EPERM    the member holds "@include" (any letter case), which would
//             make the parser open some other file of this machine
//   -EIO      its data cannot be read whole (a manifest cut short may name
//             another package)
//   -EINVAL   it is no manifest the reader can parse
//   another negative errno when the temporary copy cannot be made
// The reader is left after the manifest member. With `text`, the member's
// bytes are left there too.
int read_manifest(archive* a, OwnedPkg& out, std::string* text = nullptr) noexcept;

// Parses a manifest's text (a package record's copy) with the same guards:
// 0, -EFBIG, -EPERM, -EINVAL as read_manifest, or the temporary copy's
// negative errno.
int parse_manifest_text(std::string_view text, OwnedPkg& out) noexcept;

}  // namespace kv
