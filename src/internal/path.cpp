#include "path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv {

int vformat_into(char* buf, size_t n, const char* fmt, va_list ap) noexcept {
    const int len = std::vsnprintf(buf, n, fmt, ap);
    if (len < 0 || static_cast<size_t>(len) >= n) {
        if (n > 0) buf[0] = '\0';
        return -ENAMETOOLONG;
    }
    return 0;
}

bool is_component(const char* s) noexcept {
    return s && *s && std::strcmp(s, ".") != 0 && std::strcmp(s, "..") != 0 && !std::strchr(s, '/');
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
