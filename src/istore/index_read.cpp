// Reading an index file back into memory.
#include "istore_private.h"

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kv::istore {

namespace {

std::string_view trim(std::string_view s) noexcept {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

int32_t read_number(std::string_view value) noexcept {
    // The value ends at the end of the (trimmed) line, so strtol can read it
    // from the line buffer in place: a NUL or a non-digit follows it.
    return static_cast<int32_t>(std::strtol(value.data(), nullptr, 10));
}

// Appends one entry; -ENOMEM when memory runs out (the record is unchanged).
int append_entry(kv_index_t& idx, std::string_view repo, std::string_view name,
                 std::string_view version) noexcept {
    // The capacity is the count rounded up to a power of two.
    if ((idx.count & (idx.count - 1)) == 0) {
        const size_t want = idx.count ? idx.count * 2 : 1;
        void* p = ::reallocarray(idx.entries, want, sizeof(kv_index_entry_t));
        if (!p) return -ENOMEM;
        idx.entries = static_cast<kv_index_entry_t*>(p);
    }
    char* r = ::strndup(repo.data(), repo.size());
    char* n = r ? ::strndup(name.data(), name.size()) : nullptr;
    char* v = n ? ::strndup(version.data(), version.size()) : nullptr;
    if (!v) {
        std::free(r);
        std::free(n);
        return -ENOMEM;
    }
    idx.entries[idx.count++] = {r, n, v};
    return 0;
}

// The parts of s before and after a separator of length n at pos; never
// throws, unlike substr.
std::string_view before(std::string_view s, size_t pos) noexcept {
    return {s.data(), pos};
}
std::string_view after(std::string_view s, size_t pos, size_t n) noexcept {
    return {s.data() + pos + n, s.size() - pos - n};
}

// One line of an index file, without its line feed. -ENOMEM when memory
// runs out.
int parse_line(kv_index_t& idx, std::string_view line) noexcept {
    line = trim(line);
    if (line.empty() || line.front() == '#') return 0;
    if (const size_t eq = line.find('='); eq != line.npos) {
        const std::string_view key = trim(before(line, eq));
        const std::string_view value = trim(after(line, eq, 1));
        if (key == "uid")
            idx.uid = read_number(value);
        else if (key == "listed")
            idx.listed = read_number(value);
        return 0;
    }
    const size_t sep = line.find("::");
    if (sep == line.npos) return 0;
    const std::string_view repo = before(line, sep);
    std::string_view name = after(line, sep, 2);
    std::string_view version = "unknown";
    if (const size_t sep2 = name.find("::"); sep2 != name.npos) {
        version = trim(after(name, sep2, 2));
        name = before(name, sep2);
    }
    return append_entry(idx, trim(repo), trim(name), version);
}

}  // namespace

int parse_index(kv_index_t& idx, FILE* stream) noexcept {
    idx = {-1, -1, nullptr, 0};
    if (!stream) return -EINVAL;
    char* line = nullptr;
    size_t cap = 0;
    int result = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = ::getline(&line, &cap, stream);
        if (n < 0) {
            if (errno == ENOMEM && !std::feof(stream)) result = -ENOMEM;
            break;
        }
        // Up to the first NUL, as the line is text.
        if ((result = parse_line(idx, std::string_view(line, std::strlen(line)))) != 0) break;
    }
    std::free(line);
    return result;
}

void free_index(kv_index_t& idx) noexcept {
    for (size_t i = 0; i < idx.count; ++i) {
        std::free(idx.entries[i].repo);
        std::free(idx.entries[i].name);
        std::free(idx.entries[i].version);
    }
    std::free(idx.entries);
    idx.entries = nullptr;
    idx.count = 0;
}

}  // namespace kv::istore
