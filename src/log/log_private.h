// What the files of the logging module share, and the small interface of the
// two forms of the module: the library's (form.cpp) and the earlier one that
// the demonstration program log_demo carries (demo/log_form_early.cpp).
#pragma once

#include <cstdarg>
#include <span>

namespace kv::log {

// Prints the marker of `kind`, the message and, if asked, a line feed.
void console(unsigned kind, bool newline, const char* fmt, va_list ap) noexcept;

// Whether the locale's codeset is exactly "UTF-8"; sets the character-type
// locale from the environment first.
bool supports_utf8() noexcept;

// The form's rule: whether the success marker may be the check mark, asked
// before each message of the given kind.
bool utf8_for(unsigned kind) noexcept;

struct Option {
    const char* text;
    const char* description;
};

// argv[0] can be null (a program may be started with an empty vector).
const char* program_name(char* argv[], const char* fallback) noexcept;
void print_padded(std::span<const Option> options) noexcept;
// The tabbed screen of the system package tool; the earlier package tool
// showed the same screen under its own title.
void print_syspkg_screen(const char* name, const char* title) noexcept;
// The closing notice of every help screen.
void print_notice() noexcept;

}  // namespace kv::log
