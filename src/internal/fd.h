// Owners of descriptors and streams, and a scope guard: whatever is opened
// or begun is closed or undone on every path out of the scope that made it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace kv {

class UniqueFd {
    int fd_ = -1;

public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() noexcept { return std::exchange(fd_, -1); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
};

struct FileCloser {
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
// A heap block of the C allocator (strdup, malloc).
template <class T>
using HeapPtr = std::unique_ptr<T, FreeDeleter>;

// Runs an undo step when the scope ends, unless dismissed: "on failure, undo
// these in reverse" reads as a list of guards.
template <class F>
class [[nodiscard]] Finally {
    F f_;
    bool armed_ = true;

public:
    explicit Finally(F f) noexcept : f_(std::move(f)) {}
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;
    ~Finally() {
        if (armed_) f_();
    }
    void dismiss() noexcept { armed_ = false; }
};

}  // namespace kv
