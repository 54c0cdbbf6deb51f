// Bounded path building. A formed path that does not fit its buffer is a
// failure of that entry, never a shorter path: a cut path names another file.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <sys/types.h>
#include <string_view>

namespace kv {

// Every path the libraries form lives in a buffer of this size.
inline constexpr size_t kPathMax = 4096;

// vsnprintf into buf (n bytes): 0, or -ENAMETOOLONG with buf left empty when
// the result would not fit.
int vformat_into(char* buf, size_t n, const char* fmt, va_list ap) noexcept;

template <size_t N>
[[gnu::format(printf, 2, 3)]] int format_path(char (&buf)[N], const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    const int r = vformat_into(buf, N, fmt, ap);
    va_end(ap);
    return r;
}

// A name usable as one path component below a store: not empty, not "." or
// "..", no "/".
bool is_component(const char* s) noexcept;

// A package or repository name: a path component that can also stand in an
// index line as one field (no control character, a line feed above all,
// which would forge a line; no "::"; no white space at either end, which the
// reader trims).
bool is_package_name(const char* s) noexcept;

// True when a relative path has a ".." component.
bool has_dotdot_component(std::string_view rel) noexcept;

// Whether rel is a relative path of one or more components, none of them
// empty, "." or "..": each names one level below where it starts.
bool is_plain_rel(std::string_view rel) noexcept;

// A link is the store's own when its text lies inside the store directory:
// the store path followed by "/", so that store 1000 does not claim links
// into store 10000, and then a plain path (no link the library makes has an
// empty, "." or ".." component; one with ".." may lead out of the store).
bool is_store_target(std::string_view target, std::string_view store) noexcept;

// The parts of a store's own link text, "<store>/<repo>/<package>/<version>/<rest>";
// false when the text is not such a link or names no file below a version.
struct StoreTarget {
    std::string_view repo, package, version, rest;
};
bool split_store_target(std::string_view target, std::string_view store, StoreTarget& out) noexcept;

// Writes `rel` into `out` with its empty and "." components dropped (a
// leading or doubled "/" included), so that every component left names one
// level. The length, or -1 when it has a ".." component or does not fit.
// Archive member paths are taken below their directory only so.
ssize_t normalize_rel(std::string_view rel, char (&out)[kPathMax]) noexcept;

}  // namespace kv
