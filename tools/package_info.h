// What an archive says about its package, and which version of it a store
// holds: the name and versions kpkg -u and syspkg -u compare.
#pragma once

#include "internal/manifest.h"

#include <korvel/pkg.h>
#include <korvel/transaction.h>

#include <archive.h>

#include <string>
#include <string_view>
#include <vector>

namespace kvtool {

struct ArchiveInfo {
    std::string name;
    std::string repo;
    semver_t ver{};  // without a tag
};

// Reads the archive's manifest through kv::read_manifest. 0, or a negative
// errno that manifest_reason (messages.h) puts in words: the reader's, and
// -ENOEXEC also when the file cannot be opened as an archive, -EINVAL when
// the manifest names no package, -EBADMSG when its name or repository is
// none the installer takes.
int read_archive_info(const char* path, ArchiveInfo& info);
// The same from the reader `a` (nothing read yet), the whole manifest left
// in `manifest`.
int read_archive_info(archive* a, ArchiveInfo& info, kv::OwnedPkg& manifest);

// The payload directory the manifest names, "<name>-<maj>.<min>.<pat>".
std::string payload_top(const ArchiveInfo& info);

// What the archive's members say of its payload, from the reader `a`
// (nothing read yet): the first "<top>/files/" whose top is not the one its
// manifest names (a manifest version "2.10-3" selects "x-2.10.0", where the
// packer wrote "x-2.10-3"), empty when there is none; and the link paths of
// the files and links the installer makes, each mapped as the link walk
// maps it (a leading "usr/" of a directory onto the link root; no
// component that begins with "." is linked). 0, or -EIO when a header
// cannot be read.
struct Payload {
    std::string foreign_top;
    std::vector<std::string> links;
};
int read_payload(archive* a, const ArchiveInfo& info, Payload& out);

// Whether the version directory `vdir` holds a shared library (a file or
// link named *.so or *.so.*), which the system's loader cache must learn of.
bool holds_shared_library(const char* vdir);

// The highest version of repo/name in the context's store; false when none.
bool highest_installed(const kv_context_t& ctx, const char* repo, const std::string& name, semver_t& out);

int compare_versions(const semver_t& a, const semver_t& b);

// Parses "maj.min.pat" exactly (a version directory's suffix); false for
// anything else.
bool parse_version(std::string_view text, semver_t& out);

// "maj.min.pat".
std::string version_text(const semver_t& v);

}  // namespace kvtool
