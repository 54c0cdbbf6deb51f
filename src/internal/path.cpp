/*
 * Builds bounded path strings and judges path text one component at a time, without touching the
 * filesystem. The walkers cut at the next slash, test the piece and drop it with its slash, so a
 * trailing slash leaves an empty remainder: is_plain_rel refuses it, normalize_rel ignores it.
 * split_store_target first asks is_store_target, then cuts fields off the front. No state is kept
 * between calls.
 */
#include "path.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv {

int vformat_into(char* buf, size_t n, const char* fmt, va_list ap) noexcept {
    const int len = std::vsnprintf(buf, n, fmt, ap);
    // vsnprintf returns the length the whole text needs, without the NUL: with n = 8, a text of 8
    // characters gives len 8 and is refused.
    if (len < 0 || static_cast<size_t>(len) >= n) {
        if (n > 0) buf[0] = '\0';
        return -ENAMETOOLONG;
    }
    return 0;
}

bool is_component(const char* s) noexcept {
    return s && *s && std::strcmp(s, ".") != 0 && std::strcmp(s, "..") != 0 && !std::strchr(s, '/');
}

bool is_package_name(const char* s) noexcept {
    if (!is_component(s)) return false;
    const std::string_view v(s);
    if (std::isspace(static_cast<unsigned char>(v.front())) ||
        std::isspace(static_cast<unsigned char>(v.back())))
        return false;
    for (const char c : v)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return v.find("::") == std::string_view::npos;
}

ssize_t normalize_rel(std::string_view rel, char (&out)[kPathMax]) noexcept {
    size_t n = 0;
    while (!rel.empty()) {
        const size_t slash = rel.find('/');
        const std::string_view part = rel.substr(0, slash);
        if (part == "..") return -1;
        if (!part.empty() && part != ".") {
            // The sum counts a joining slash only after the first component, and >= keeps one byte
            // for the NUL. "./a//b/" comes out as "a/b", length 3.
            if (n + (n > 0) + part.size() >= kPathMax) return -1;
            if (n > 0) out[n++] = '/';
            std::memcpy(out + n, part.data(), part.size());
            n += part.size();
        }
        if (slash == rel.npos) break;
        rel.remove_prefix(slash + 1);
    }
    out[n] = '\0';
    return static_cast<ssize_t>(n);
}

bool is_plain_rel(std::string_view rel) noexcept {
    for (;;) {
        const size_t slash = rel.find('/');
        const std::string_view part = rel.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == rel.npos) return true;
        rel.remove_prefix(slash + 1);
    }
}

bool is_store_target(std::string_view target, std::string_view store) noexcept {
    // The size test comes first, so that target[store.size()] is in range.
    return target.size() > store.size() && target.substr(0, store.size()) == store &&
           target[store.size()] == '/' && is_plain_rel(target.substr(store.size() + 1));
}

bool split_store_target(std::string_view target, std::string_view store, StoreTarget& out) noexcept {
    if (!is_store_target(target, store)) return false;
    std::string_view rest = target.substr(store.size() + 1);
    for (std::string_view* part : {&out.repo, &out.package, &out.version}) {
        const size_t slash = rest.find('/');
        // Each of the three fields must end in a slash, so "r/p/1" below the store fails at the
        // version, with repo and package already set in out.
        if (slash == rest.npos) return false;
        *part = rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
    }
    out.rest = rest;
    return true;
}

bool has_dotdot_component(std::string_view rel) noexcept {
    while (!rel.empty()) {
        const size_t slash = rel.find('/');
        if (rel.substr(0, slash) == "..") return true;
        if (slash == rel.npos) break;
        rel.remove_prefix(slash + 1);
    }
    return false;
}

}  // namespace kv
