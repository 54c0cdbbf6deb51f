// The record of an installed package, kept at the top of its version
// directory (layout::kRecordName) so that it is staged, committed, backed up,
// restored and removed with the package: the manifest as the archive had
// it, and the SHA-256 of every regular file installed, one line each in the
// form sha256sum writes ("<hex>  <path>", the path relative to the version
// directory; a path with a backslash, newline or carriage return escaped as
// sha256sum escapes it, the line then beginning with a backslash):
//
//   korvel-pkg 1
//   manifest <bytes>
//   <the manifest's bytes>
//   sha256
//   <hex>  <path>
//   ...
#pragma once

#include <korvel/sha256.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct FileDigest {
    std::string path;  // relative to the version directory, no "." or ".." components
    std::string hex;   // 64 lower-case hexadecimal characters
};

struct PkgRecord {
    std::string manifest;
    std::vector<FileDigest> files;  // in path order
};

// The record's text.
std::string record_text(const PkgRecord& rec);

// Parses a record's text: 0, or -EBADMSG when it is no record of this
// format (or -ENOMEM).
int parse_record(std::string_view text, PkgRecord& out) noexcept;

// Writes the record into the version directory vfd (a new file, never
// through a link, mode `mode`); 0 or a negative errno.
int write_record(int vfd, const PkgRecord& rec, mode_t mode) noexcept;

// Reads the record of the version directory vfd: 0, -ENOENT when the
// package was installed before records existed (it counts as having no
// dependencies and no digests), -EBADMSG for a damaged one, or another
// negative errno. Without `digests` only the manifest is read (files stays
// empty): what a check of dependencies needs, without the lines of every file.
int read_record(int vfd, PkgRecord& out, bool digests = true) noexcept;

// A file of a record that differs from what was installed.
struct FileProblem {
    std::string path;
    enum Kind { Modified, Missing } kind;
};

// Checks every file of the record below the version directory vfd against
// its digest; a file is reached without following a link on the way and is
// missing when it is no regular file. Appends what differs to `out`. 0, or a
// negative errno when a file cannot be read for another reason than its
// absence (which is not a verdict).
int check_files(int vfd, const PkgRecord& rec, std::vector<FileProblem>& out) noexcept;

// The SHA-256 of everything read from fd to its end, as text. 0 or a
// negative errno.
int digest_fd(int fd, std::string& hex) noexcept;

// Ends the digest of ctx as text. 0 or -ENOMEM.
int finish_digest(kv_sha256_ctx_t& ctx, std::string& hex) noexcept;

}  // namespace kv
