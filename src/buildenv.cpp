// Build configuration reader. It ships as a relocatable object that C
// programs link in, so it uses libc only: nothing here may need the C++
// runtime or throw.
#include <korvel/buildenv.h>

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

class File {
    FILE* f_;

public:
    explicit File(FILE* f) noexcept : f_(f) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (f_) fclose(f_);
    }
    FILE* get() const noexcept { return f_; }
};

// The line buffer of getline, which may grow it.
class Line {
    char* data_ = nullptr;
    size_t cap_ = 0;

public:
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() { free(data_); }
    bool read(FILE* f) noexcept { return getline(&data_, &cap_, f) != -1; }
    char* get() const noexcept { return data_; }
};

// The expanded value. It always keeps room for a terminating NUL.
class Result {
    char* data_;
    size_t len_ = 0;
    size_t cap_;

public:
    explicit Result(size_t cap) noexcept : data_(static_cast<char*>(malloc(cap))), cap_(data_ ? cap : 0) {}
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() { free(data_); }
    bool ok() const noexcept { return data_ != nullptr; }

    int append(const char* s, size_t n) noexcept {
        if (n >= cap_ - len_) {
            if (n > SIZE_MAX / 2 - len_) return -ENOMEM;
            size_t need = len_ + n + 1;
            size_t cap = cap_ > need / 2 ? cap_ * 2 : need;  // doubling keeps $A$A$A... linear
            auto* grown = static_cast<char*>(realloc(data_, cap));
            if (!grown) return -ENOMEM;
            data_ = grown;
            cap_ = cap;
        }
        memcpy(data_ + len_, s, n);
        len_ += n;
        return 0;
    }

    const char* c_str() noexcept {
        data_[len_] = '\0';
        return data_;
    }
};

bool is_name_char(char c) {
    return c == '_' || isalnum(static_cast<unsigned char>(c));
}

// Expands $NAME references of raw into out. The name is the whole run of
// name characters however long, so a long name can neither overrun a buffer
// nor be cut to a shorter name that happens to be set. To look it up, raw is
// ended after the name for a moment.
int expand(char* raw, Result& out) {
    char* p = raw;
    for (;;) {
        char* dollar = strchr(p, '$');
        size_t literal = dollar ? static_cast<size_t>(dollar - p) : strlen(p);
        if (int r = out.append(p, literal)) return r;
        if (!dollar) return 0;
        char* name = dollar + 1;
        char* end = name;
        while (is_name_char(*end)) ++end;
        p = end;
        if (end == name) continue;  // a "$" before no name is dropped
        char saved = *end;
        *end = '\0';
        const char* value = getenv(name);
        *end = saved;
        if (value)
            if (int r = out.append(value, strlen(value))) return r;
    }
}

}  // namespace

static char* trim(char* s) {
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    char* end = s + strlen(s);
    while (end > s && isspace(static_cast<unsigned char>(end[-1]))) --end;
    *end = '\0';
    return s;
}

static void assign(char* line) {
    char* text = trim(line);
    if (*text == '\0' || *text == '#') return;
    char* eq = strchr(text, '=');
    if (!eq) return;
    *eq = '\0';
    const char* key = trim(text);
    char* raw = trim(eq + 1);

    Result value(strlen(raw) + 1);
    if (!value.ok() || expand(raw, value) != 0) return;
    // An empty key or one the environment cannot hold is refused; the
    // format has no error channel for that, so it is ignored.
    setenv(key, value.c_str(), 1);
}

extern "C" KV_API int parse_buildenv(const char* path) {
    // Close-on-exec: the programs started after loading must not inherit it.
    File file(fopen(path, "re"));
    if (!file.get()) {
        perror("fopen");
        return -1;
    }
    // Whole lines whatever their length: a long PATH or CFLAGS must not be
    // cut, nor its tail read as a line of its own. A NUL ends the line's text.
    Line line;
    while (line.read(file.get())) assign(line.get());
    return 0;
}
