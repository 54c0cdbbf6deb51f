// What the files of the package module share, and the small interface of
// its two forms: the library's record with a repository (form.cpp) and the
// earlier one without, which pkg_demo carries (demo/pkg_form_early.cpp).
#pragma once

#include <korvel/pkg.h>

namespace kv::pkg {

// The record's repository field, or null in a form that has none.
char** repo_field(kv_pkg_t* pkg) noexcept;

// printf of a null %s is undefined; the display shows it as "(null)".
inline const char* or_null(const char* s) noexcept {
    return s ? s : "(null)";
}

constexpr char* constant(const char* s) noexcept {
    return const_cast<char*>(s);
}

}  // namespace kv::pkg
