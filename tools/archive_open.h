// An archive named on the command line, opened once: its digest is checked,
// its manifest and members read and the package installed from that one
// open file, so that what was checked is what is installed.
#pragma once

#include "internal/fd.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kvtool {

class ArchiveFile {
public:
    int fd() const noexcept { return fd_.get(); }
    // "/proc/self/fd/<n>": the open file itself, for the installer, which
    // opens what it is given by name.
    const char* path() const noexcept { return path_; }
    // Whether the bytes are a sealed copy in memory.
    bool sealed() const noexcept { return sealed_; }
    // Back to the first byte for the next reader; 0 or a negative errno.
    int rewind() const noexcept;

private:
    friend int open_archive(const char* name, ArchiveFile& out) noexcept;
    kv::UniqueFd fd_;
    char path_[32] = "";
    bool sealed_ = false;
};

// Opens the archive `name` for reading (a link at its end followed: the
// caller names it). Bytes that someone else could change meanwhile - a
// file of another user than the caller (root aside), one with a group or
// other write bit, or anything that is not a regular file (a pipe) - are
// first copied into a memory file sealed against every change. A FIFO of
// another user than the caller (root aside) is refused (-EPERM), anything
// but a regular file or a pipe too (-ENOTSUP: a device would be copied
// without end). 0 or a negative errno.
int open_archive(const char* name, ArchiveFile& out) noexcept;

// The digest that a list in the form sha256sum writes ("<64 hex>  <name>"
// or "<64 hex> *<name>" a line, an escaped name after a leading
// backslash, a line feed or CR LF after each) gives the file `file_name`: the line naming exactly it, else
// the lines whose name ends in "/<file_name>", which must agree. The digest
// comes back in lower case; for a malformed list, bad_line is the first line
// that is no such entry (counted from 1).
enum class Listing { Found, NoLine, Malformed, Conflicting };
Listing find_listed_digest(std::string_view text, std::string_view file_name, std::string& hex,
                           size_t& bad_line);

// The check of an archive against the list beside it, "<name>.sha256".
struct SidecarCheck {
    enum Verdict { Absent, Matches, Differs, Refused } verdict = Absent;
    std::string sidecar;  // its name, as the archive's with ".sha256"
    std::string listed, actual;
    std::string problem;  // Differs, Refused: why, as the refusal says it
};
SidecarCheck check_sidecar(const char* name, const ArchiveFile& archive);

}  // namespace kvtool
