/*
 * Opens a package archive so that the bytes checked are the bytes used later, and compares its
 * SHA-256 with the list beside it. open_archive comes first and fills the ArchiveFile, with a
 * sealed memory copy where others could change the original. check_sidecar then reads the list,
 * lets find_listed_digest pick the entry and hashes the same descriptor. Readers of that
 * descriptor share one offset, so each has to start at the first byte and leave it there for the
 * next.
 */
#include "archive_open.h"

#include "messages.h"

#include "internal/errors.h"
#include "internal/fs.h"
#include "internal/pkgrecord.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvtool {

namespace {

// A list of digests is a line per archive; anything this large is none.
constexpr size_t kSidecarMax = size_t{1} << 20;

// The mode counts before the owner: the caller's own file at 0664 is copied, while one at 0644
// owned by the caller or root is read in place.
bool others_may_change(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return true;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return true;
    return st.st_uid != ::geteuid() && st.st_uid != 0;
}

int copy_sealed(int from, kv::UniqueFd& out) noexcept {
    kv::UniqueFd mem(::memfd_create("korvel-archive", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!mem) return kv::neg_errno();
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kv::neg_errno();
        if (n == 0) break;
        if (int r = kv::write_all(mem.get(), buf, static_cast<size_t>(n))) return r;
    }
    // The seals go on after the last write, since F_SEAL_WRITE would stop the copying itself.
    // F_ADD_SEALS works only because the file was made with MFD_ALLOW_SEALING.
    if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
        return kv::neg_errno();
    // Assigned only once sealed, so a failure leaves out as it was and mem closes the partial
    // copy.
    out = std::move(mem);
    return 0;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One entry of the list: its digest in lower case and its name, unescaped.
bool parse_line(std::string_view line, std::string& hex, std::string& name) {
    const bool escaped = !line.empty() && line.front() == '\\';
    if (escaped) line.remove_prefix(1);
    // The shortest entry is 64 digits, two separator characters and one character of name, 67 in
    // all. Testing the size first keeps the two index accesses inside the view.
    if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return false;
    hex.clear();
    for (const char c : line.substr(0, 64)) {
        if (!is_hex(c)) return false;
        hex += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
    const std::string_view text = line.substr(66);
    name.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (!escaped || text[i] != '\\') {
            name += text[i];
            continue;
        }
        // A backslash at the very end escapes nothing and makes the line malformed.
        if (++i == text.size()) return false;
        switch (text[i]) {
        case '\\': name += '\\'; break;
        case 'n': name += '\n'; break;
        case 'r': name += '\r'; break;
        default: return false;
        }
    }
    return true;
}

std::string base_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == path.npos ? path : path.substr(slash + 1));
}

}  // namespace

int ArchiveFile::rewind() const noexcept {
    return ::lseek(fd_.get(), 0, SEEK_SET) == 0 ? 0 : kv::neg_errno();
}

int open_archive(const char* name, ArchiveFile& out) noexcept {
    // O_NONBLOCK: a FIFO that another user put at the name must not hang
    // the open; such a FIFO is refused below, since its writer could hang
    // the reading as well.
    kv::UniqueFd fd(::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return kv::neg_errno();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return kv::neg_errno();
    // A device would be copied into memory without end (a link to
    // /dev/zero at the name).
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return -ENOTSUP;
    if (S_ISFIFO(st.st_mode)) {
        if (st.st_uid != ::geteuid() && st.st_uid != 0) return -EPERM;
        // The caller's own pipe is read as it comes, its writer waited for.
        char self[32];
        // Opening the pipe anew through /proc drops O_NONBLOCK and waits for a writer. The new
        // open happens before reset closes the old descriptor, so the path still resolves.
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get());
        fd.reset(::open(self, O_RDONLY | O_CLOEXEC));
        if (!fd) return kv::neg_errno();
    } else if (::fcntl(fd.get(), F_SETFL, 0) != 0) {
        return kv::neg_errno();
    }
    out.sealed_ = false;
    if (others_may_change(st)) {
        kv::UniqueFd copy;
        if (int r = copy_sealed(fd.get(), copy)) return r;
        fd = std::move(copy);
        out.sealed_ = true;
    }
    // Moving fd keeps its number, so the path stays right. The rewind matters after copy_sealed,
    // which leaves the offset at the end of the copy.
    std::snprintf(out.path_, sizeof out.path_, "/proc/self/fd/%d", fd.get());
    out.fd_ = std::move(fd);
    return out.rewind();
}

Listing find_listed_digest(std::string_view text, std::string_view file_name, std::string& hex,
                           size_t& bad_line) {
    // An exact name wins wherever it stands in the list, so a disagreement among base names is
    // only noted until the end. For foo.tar.gz, differing digests for old/foo.tar.gz and
    // new/foo.tar.gz conflict, unless another line names foo.tar.gz itself. Two differing exact
    // lines end the search at once.
    std::string exact, by_base, line_hex, line_name;
    bool base_conflict = false;
    size_t number = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == text.npos ? std::string_view() : text.substr(nl + 1);
        // A list written on another system ends its lines so; sha256sum
        // escapes a carriage return that belongs to a name.
        if (line.ends_with('\r')) line.remove_suffix(1);
        ++number;
        if (!parse_line(line, line_hex, line_name)) {
            bad_line = number;
            return Listing::Malformed;
        }
        if (line_name == file_name) {
            if (!exact.empty() && exact != line_hex) return Listing::Conflicting;
            exact = line_hex;
        } else if (base_name(line_name) == file_name) {
            if (!by_base.empty() && by_base != line_hex) base_conflict = true;
            by_base = line_hex;
        }
    }
    if (!exact.empty()) {
        hex = exact;
        return Listing::Found;
    }
    if (base_conflict) return Listing::Conflicting;
    if (by_base.empty()) return Listing::NoLine;
    hex = by_base;
    return Listing::Found;
}

SidecarCheck check_sidecar(const char* name, const ArchiveFile& archive) {
    SidecarCheck c;
    c.sidecar = std::string(name) + ".sha256";
    // Not named by the caller: a pipe planted there must not hang the tool.
    kv::UniqueFd fd(::open(c.sidecar.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd && (errno == ENOENT || errno == ENOTDIR)) return c;
    // A list exists from here on, so each early return below is a refusal; only the final
    // comparison sets another verdict.
    c.verdict = SidecarCheck::Refused;
    const std::string side = shown(base_name(c.sidecar));
    if (!fd) {
        c.problem = side + " cannot be read: " + std::strerror(errno);
        return c;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        c.problem = side + " is not a regular file";
        return c;
    }
    if (static_cast<size_t>(st.st_size) > kSidecarMax) {
        c.problem = side + " is larger than 1 MiB, no list of digests";
        return c;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            c.problem = side + " cannot be read: " + std::strerror(errno);
            return c;
        }
        // The file may have shrunk since fstat; the resize below then drops the unread zero bytes.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);

    const std::string file = base_name(name);
    size_t bad = 0;
    switch (find_listed_digest(text, file, c.listed, bad)) {
    case Listing::Found: break;
    case Listing::NoLine: c.problem = side + " has no line for " + shown(file); return c;
    case Listing::Malformed:
        c.problem = side + " is no list of SHA-256 digests (line " + std::to_string(bad) + ")";
        return c;
    case Listing::Conflicting: c.problem = side + " gives " + shown(file) + " more than one digest"; return c;
    }
    // Hashing moves the shared offset, so the second rewind returns the archive ready for the next
    // reader, whether or not the digests agree.
    if (archive.rewind() != 0 || kv::digest_fd(archive.fd(), c.actual) != 0 || archive.rewind() != 0) {
        c.problem = "it cannot be read to compute its SHA-256: " + std::string(std::strerror(errno));
        return c;
    }
    if (c.actual != c.listed) {
        c.verdict = SidecarCheck::Differs;
        c.problem = "its SHA-256 is " + c.actual + ", but " + side + " says " + c.listed;
        return c;
    }
    c.verdict = SidecarCheck::Matches;
    return c;
}

}  // namespace kvtool
