/*
 * Turns a package record into text and back, keeps it in a version directory, and compares the
 * files there with the digests it lists. The text is a magic line, a manifest length, that many
 * raw bytes, then a digest heading and one line per file. write_record puts record_text's output
 * on disk; read_record hands what it loads, whole or cut after the heading, to parse_record for
 * validation. check_files needs a record read with its digests and hashes each listed file through
 * digest_fd.
 */
#include "pkgrecord.h"

#include "beneath.h"
#include "errors.h"
#include "fd.h"
#include "fs.h"
#include "layout.h"
#include "path.h"

#include <korvel/sha256.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace kv {

namespace {

constexpr std::string_view kMagic = "korvel-pkg 1\n";
constexpr std::string_view kDigests = "sha256\n";
// A record is the manifest (bounded by the installer) and a line per file.
constexpr size_t kRecordMax = size_t{256} << 20;

bool needs_escape(std::string_view path) noexcept {
    return path.find_first_of("\\\n\r") != path.npos;
}

void append_escaped(std::string& out, std::string_view path) {
    for (const char c : path) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
}

bool unescape(std::string_view in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i == in.size()) return false;
        if (in[i] == '\\')
            out += '\\';
        else if (in[i] == 'n')
            out += '\n';
        else if (in[i] == 'r')
            out += '\r';
        else
            return false;
    }
    return true;
}

bool is_hex_digest(std::string_view s) noexcept {
    if (s.size() != 64) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// One line of the digest list, without its newline.
bool parse_digest_line(std::string_view line, FileDigest& out) {
    // A digest has no backslash, so one in front can only mark an escaped path: a file named "a",
    // line feed, "b" is listed as a backslash, the digest, two spaces and a\nb.
    const bool escaped = !line.empty() && line.front() == '\\';
    if (escaped) line.remove_prefix(1);
    // 67 is 64 digits, two spaces and at least one byte of path; the test also keeps both substr
    // offsets in range.
    if (line.size() < 67 || line.substr(64, 2) != "  ") return false;
    out.hex.assign(line.substr(0, 64));
    if (!is_hex_digest(out.hex)) return false;
    const std::string_view path = line.substr(66);
    if (escaped) {
        if (!unescape(path, out.path)) return false;
    } else {
        out.path.assign(path);
    }
    // Checked after unescaping, on the path check_files will walk from the version directory: an
    // absolute path or a ".." component makes the whole record invalid.
    return is_plain_rel(out.path);
}

}  // namespace

std::string record_text(const PkgRecord& rec) {
    std::string out;
    // An estimate that saves reallocations: 64 covers the fixed parts (at most 51 bytes with a
    // 20-digit length), and 96 a line whose path takes up to 29 bytes.
    out.reserve(rec.manifest.size() + rec.files.size() * 96 + 64);
    out += kMagic;
    out += "manifest ";
    out += std::to_string(rec.manifest.size());
    out += '\n';
    out += rec.manifest;
    out += '\n';
    out += kDigests;
    for (const FileDigest& f : rec.files) {
        if (needs_escape(f.path)) out += '\\';
        out += f.hex;
        out += "  ";
        if (needs_escape(f.path))
            append_escaped(out, f.path);
        else
            out += f.path;
        out += '\n';
    }
    return out;
}

int parse_record(std::string_view text, PkgRecord& result) noexcept {
    try {
        // Filled aside: a damaged record leaves nothing of itself behind.
        result = PkgRecord();
        PkgRecord out;
        if (!text.starts_with(kMagic)) return -EBADMSG;
        text.remove_prefix(kMagic.size());
        constexpr std::string_view kManifest = "manifest ";
        if (!text.starts_with(kManifest)) return -EBADMSG;
        text.remove_prefix(kManifest.size());
        size_t len = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), len);
        // from_chars stops at the first non-digit, and end is compared with the end of the text
        // before it is read. A sign, a lack of digits or an overflowing number fails here.
        if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != '\n')
            return -EBADMSG;
        text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
        if (len > text.size()) return -EBADMSG;
        // Taken by length, not searched for an end, so the manifest may itself hold line feeds or
        // a "sha256" line.
        out.manifest.assign(text.substr(0, len));
        text.remove_prefix(len);
        if (!text.starts_with("\n")) return -EBADMSG;
        text.remove_prefix(1);
        if (!text.starts_with(kDigests)) return -EBADMSG;
        text.remove_prefix(kDigests.size());
        // No digest lines at all is a valid record with an empty file list; read_record relies on
        // this when it passes only the head.
        while (!text.empty()) {
            const size_t nl = text.find('\n');
            if (nl == text.npos) return -EBADMSG;  // a record cut short
            FileDigest f;
            if (!parse_digest_line(text.substr(0, nl), f)) return -EBADMSG;
            out.files.push_back(std::move(f));
            text.remove_prefix(nl + 1);
        }
        result = std::move(out);
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

int write_record(int vfd, const PkgRecord& rec, mode_t mode) noexcept {
    try {
        const std::string text = record_text(rec);
        // O_EXCL makes an existing record an error (-EEXIST) instead of overwriting it. The umask
        // still narrows mode.
        UniqueFd fd(
            ::openat(vfd, layout::kRecordName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) return neg_errno();
        if (int r = write_all(fd.get(), text.data(), text.size())) return r;
        // Closed by hand, not by the destructor, so that a write error reported only at close
        // reaches the caller.
        return ::close(fd.release()) == 0 ? 0 : neg_errno();
    } catch (...) {
        return -ENOMEM;
    }
}

namespace {

// Reads up to `want` bytes of fd into text (fewer at its end).
int read_up_to(int fd, size_t want, std::string& text) {
    text.resize(want);
    size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd, text.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return neg_errno();
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return 0;
}

// The length of a record's part before its digest lines, from its first
// bytes; 0 when they are no record's beginning.
size_t head_length(std::string_view text) noexcept {
    constexpr std::string_view kManifest = "manifest ";
    if (!text.starts_with(kMagic) || !text.substr(kMagic.size()).starts_with(kManifest)) return 0;
    const size_t at = kMagic.size() + kManifest.size();
    size_t len = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), len);
    if (ec != std::errc() || end == text.data() + at || end == text.data() + text.size() || *end != '\n')
        return 0;
    const size_t head = static_cast<size_t>(end - text.data()) + 1;
    // Written as a subtraction so that a huge len cannot wrap the sum; head is at most the size of
    // the text passed in, far below kRecordMax.
    if (len > kRecordMax - head - 1 - kDigests.size()) return 0;
    // For a 300-byte manifest, head is 13 + 9 + 3 + 1 = 26 and the result 26 + 300 + 1 + 7 = 334.
    return head + len + 1 + kDigests.size();
}

}  // namespace

int read_record(int vfd, PkgRecord& out, bool digests) noexcept {
    // O_NOFOLLOW turns a symbolic link into ELOOP, reported as a bad record; O_NONBLOCK keeps the
    // open from waiting on a FIFO, which the S_ISREG test then refuses.
    UniqueFd fd(::openat(vfd, layout::kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno == ELOOP ? -EBADMSG : neg_errno();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return neg_errno();
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kRecordMax) return -EBADMSG;
    const size_t size = static_cast<size_t>(st.st_size);
    try {
        std::string text;
        if (digests) {
            if (int r = read_up_to(fd.get(), size, text)) return r;
            return parse_record(text, out);
        }
        // The manifest alone: its length is in the first line after the
        // magic, and the digest lines (most of a large package's record)
        // stay unread.
        constexpr size_t kFirst = 4096;
        if (int r = read_up_to(fd.get(), std::min(size, kFirst), text)) return r;
        const size_t head = head_length(text);
        if (head == 0) return -EBADMSG;
        if (head > text.size()) {
            std::string rest;
            if (int r = read_up_to(fd.get(), head - text.size(), rest)) return r;
            text += rest;
        }
        if (head > text.size()) return -EBADMSG;  // a record cut short
        // The first read may end inside a digest line, which parse_record would refuse as cut
        // short; cutting at head leaves it an empty list.
        text.resize(head);
        return parse_record(text, out);
    } catch (...) {
        return -ENOMEM;
    }
}

// Hashes from the descriptor's current offset to the end, so a whole-file digest needs a
// descriptor still at its start.
int digest_fd(int fd, std::string& hex) noexcept {
    kv_sha256_ctx_t ctx;
    kv_sha256_init(&ctx);
    alignas(64) uint8_t buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return neg_errno();
        if (n == 0) break;
        kv_sha256_update(&ctx, buf, static_cast<size_t>(n));
    }
    return finish_digest(ctx, hex);
}

int finish_digest(kv_sha256_ctx_t& ctx, std::string& hex) noexcept {
    uint8_t digest[32];
    char text[65];
    kv_sha256_final(&ctx, digest);
    kv_sha256_to_hex(digest, text);
    try {
        hex.assign(text, 64);
    } catch (...) {
        return -ENOMEM;
    }
    return 0;
}

// Appends to out without clearing it, in record order, and looks only at listed files: an extra
// file in the directory is not reported.
int check_files(int vfd, const PkgRecord& rec, std::vector<FileProblem>& out) noexcept {
    try {
        for (const FileDigest& f : rec.files) {
            const size_t slash = f.path.rfind('/');
            UniqueFd dir;
            const std::string_view parent =
                slash == f.path.npos ? std::string_view() : std::string_view(f.path).substr(0, slash);
            const std::string name = slash == f.path.npos ? f.path : f.path.substr(slash + 1);
            int r = open_dir_beneath(vfd, parent, 0, dir);
            UniqueFd fd;
            if (r == 0) {
                fd.reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                r = fd ? 0 : neg_errno();
            }
            struct stat st;
            if (r == 0 && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) r = -ENOENT;
            // Nothing there, a symbolic link in its place or a parent that is no directory all
            // count as missing. Other errors end the check, since the file's state is unknown;
            // problems already found stay in out.
            if (r == -ENOENT || r == -ENOTDIR || r == -ELOOP) {
                out.push_back({f.path, FileProblem::Missing});
                continue;
            }
            if (r != 0) return r;
            std::string hex;
            if (int d = digest_fd(fd.get(), hex)) return d;
            if (hex != f.hex) out.push_back({f.path, FileProblem::Modified});
        }
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

}  // namespace kv
