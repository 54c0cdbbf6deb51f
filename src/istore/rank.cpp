#include "rank.h"

#include "internal/dir.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <tuple>

namespace kv::istore {

namespace {

// maj.min.pat after the last hyphen; false when the name carries none.
bool version_of(std::string_view name, long (&v)[3]) noexcept {
    const size_t dash = name.rfind('-');
    if (dash == name.npos) return false;
    std::string_view s = name.substr(dash + 1);
    for (int i = 0; i < 3; ++i) {
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v[i]);
        if (ec != std::errc() || end == s.data()) return false;
        s.remove_prefix(static_cast<size_t>(end - s.data()));
        if (i < 2) {
            if (!s.starts_with('.')) return false;
            s.remove_prefix(1);
        }
    }
    return s.empty();
}

}  // namespace

bool ranks_below(std::string_view a, std::string_view b) noexcept {
    long va[3], vb[3];
    const bool ha = version_of(a, va), hb = version_of(b, vb);
    if (ha != hb) return hb;
    if (ha && std::tie(va[0], va[1], va[2]) != std::tie(vb[0], vb[1], vb[2]))
        return std::tie(va[0], va[1], va[2]) < std::tie(vb[0], vb[1], vb[2]);
    return a < b;
}

int ranked_versions(int pkgfd, std::vector<std::string>& out) noexcept {
    try {
        out.clear();
        if (int r = for_each_subdir(pkgfd, [&](const char* name) {
                out.emplace_back(name);
                return 0;
            }))
            return r;
        std::sort(out.begin(), out.end(),
                  [](const std::string& a, const std::string& b) { return ranks_below(a, b); });
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}

}  // namespace kv::istore
