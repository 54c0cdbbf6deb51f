// Fault injection by interposition: a test binary linked with kvfault.cpp
// carries wrappers of the calls below, each of the form
//
//   KV_INTERPOSE int mkdir(const char* p, mode_t m) noexcept { KV_FORWARD(mkdir, -1, p, m); }
//
// (mkdir, openat, write, fchmod, fchown, fchownat, symlinkat, renameat,
// strndup, reallocarray). While kvfault::g_fault is armed, the call of libkorvel_istoreutils with
// index fail_at (counting the named call, or every wrapped call for "*")
// fails with err; calls from anywhere else pass through to the real one.
#pragma once

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace kvfault {

struct Fault {
    const char* call = nullptr;
    int fail_at = -1;
    int err = EIO;
    int seen = 0;
};
inline Fault g_fault;

inline bool inject(const char* call, void* caller) {
    if (!g_fault.call || (std::strcmp(g_fault.call, "*") != 0 && std::strcmp(g_fault.call, call) != 0))
        return false;
    Dl_info info;
    if (!dladdr(caller, &info) || !info.dli_fname || !std::strstr(info.dli_fname, "libkorvel_istoreutils"))
        return false;
    if (g_fault.seen++ != g_fault.fail_at) return false;
    errno = g_fault.err;
    return true;
}

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace kvfault

// Default visibility, so that the library binds to these definitions.
#define KV_INTERPOSE extern "C" __attribute__((visibility("default")))
#define KV_FORWARD(name, fail, ...)                                       \
    if (kvfault::inject(#name, __builtin_return_address(0))) return fail; \
    static auto next = kvfault::real<decltype(&name)>(#name);             \
    return next(__VA_ARGS__)
