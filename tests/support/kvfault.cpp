// The interposers of kvfault.h. Each counted call goes through decide(), the
// one place that says what happens to it: nothing, the end of the process,
// or a failure with the plan's errno.

// The definitions below replace libc's entry points; fortified inline
// wrappers of the same names would clash with them.
#undef _FORTIFY_SOURCE

#include "kvfault.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <mutex>

// The allocator is reached without dlsym, which allocates itself: through
// the sanitizer's entry points in a sanitizer build, else through glibc's.
#if defined(__SANITIZE_ADDRESS__)
extern "C" void* __interceptor_malloc(size_t);
extern "C" void* __interceptor_calloc(size_t, size_t);
extern "C" void* __interceptor_realloc(void*, size_t);
#define KV_ALLOCATOR(f) __interceptor_##f
#else
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
#define KV_ALLOCATOR(f) __libc_##f
#endif

// The allocator's interposers run before the sanitizer runtime has set up
// its shadow memory (the loader allocates early), so they must not be
// instrumented; they look at nothing but the flags below until armed.
#define KV_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined")))

namespace kvfault {
namespace {

// Plain flags, set before any call is made: an unarmed call reads these
// alone.
constinit bool g_armed = false;
constinit bool g_heap_armed = false;  // the plan names an allocator call

constinit std::atomic<unsigned long> g_threads{0};

// Recording a call must not count the calls it makes.
thread_local bool t_inside = false;

struct State {
    std::mutex mutex;  // the restore inflates on a second thread
    Plan plan;
    unsigned long count = 0;
    std::vector<Call> calls;
};

// Never destroyed: calls made while the process exits still find it.
State& state() {
    static State* s = new State;
    return *s;
}

std::string fd_path(int fd) {
    char proc[64], buf[4096];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(proc, buf, sizeof buf);
    return n < 0 ? "<fd " + std::to_string(fd) + ">" : std::string(buf, static_cast<size_t>(n));
}

std::string absolute(int dirfd, const char* path) {
    if (!path) return fd_path(dirfd);
    if (path[0] == '/' || dirfd == AT_FDCWD) return path;
    return fd_path(dirfd) + "/" + path;
}

bool from_library(void* caller, const char* library) {
    Dl_info info;
    return dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, library);
}

bool counts(const Plan& p, const char* fn, bool file, void* caller, size_t size) {
    const bool named =
        p.calls.empty() ? file : std::find(p.calls.begin(), p.calls.end(), fn) != p.calls.end();
    return named && size >= p.min_size && (!p.from || from_library(caller, p.from));
}

// What a file-system call acted on, made into a Call only when it counts.
struct Target {
    int dirfd;
    const char* path;
    int to_dirfd = AT_FDCWD;
    const char* to = nullptr;
};

// 0 when the call goes ahead, else the errno it fails with; a crash point
// does not return. `file` is null for the heap and thread calls, which are
// not recorded.
int decide(const char* fn, void* caller, size_t size, const Target* file) {
    if (!g_armed || t_inside) return 0;
    const int saved = errno;
    t_inside = true;
    int err = 0;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (counts(s.plan, fn, file != nullptr, caller, size)) {
            const unsigned long n = ++s.count;
            const bool hit = s.plan.at && (n == s.plan.at || (s.plan.onward && n > s.plan.at));
            if (hit && !s.plan.err) _exit(kCrashExit);
            if (file)
                s.calls.push_back({fn, absolute(file->dirfd, file->path),
                                   file->to ? absolute(file->to_dirfd, file->to) : std::string()});
            if (hit) err = s.plan.err;
        }
    }
    t_inside = false;
    errno = saved;
    return err;
}

int file_call(const char* fn, void* caller, Target target) {
    return decide(fn, caller, 0, &target);
}

int heap_call(const char* fn, void* caller, size_t size) {
    return decide(fn, caller, size, nullptr);
}

int thread_call(const char* fn, void* caller) {
    return decide(fn, caller, 0, nullptr);
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool has_mode(int flags) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

// What a failed call returns, with errno e: -1, or null for the heap calls.
int failed(int e) {
    errno = e;
    return -1;
}
std::nullptr_t failed_alloc(int e) {
    errno = e;
    return nullptr;
}

}  // namespace

void arm(Plan plan) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.count = 0;
    g_heap_armed = std::any_of(plan.calls.begin(), plan.calls.end(), [](const std::string& fn) {
        return fn == "malloc" || fn == "calloc" || fn == "realloc";
    });
    s.plan = std::move(plan);
    g_armed = true;
}

unsigned long disarm() {
    g_armed = false;
    g_heap_armed = false;
    return state().count;
}

unsigned long count() {
    return state().count;
}

const std::vector<Call>& calls() {
    return state().calls;
}

unsigned long threads_started() {
    return g_threads.load();
}

unsigned long nth(const std::string& fn, unsigned k) {
    const std::vector<Call>& c = state().calls;
    for (size_t i = 0; i < c.size(); ++i)
        if (c[i].fn == fn && --k == 0) return i + 1;
    return 0;
}

}  // namespace kvfault

using kvfault::file_call;
using kvfault::heap_call;
using kvfault::next;
using kvfault::thread_call;

// The caller of the interposer: the library (or program) that made the call.
#define KV_CALLER __builtin_return_address(0)
#define KV_FAIL_IF(decision) \
    if (int e_ = (decision)) return kvfault::failed(e_)
#define KV_NULL_IF(decision) \
    if (int e_ = (decision)) return kvfault::failed_alloc(e_)

#pragma GCC visibility push(default)
extern "C" {

int open(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if (kvfault::has_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    KV_FAIL_IF(file_call("open", KV_CALLER, {AT_FDCWD, path}));
    return real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if (kvfault::has_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    KV_FAIL_IF(file_call("openat", KV_CALLER, {dirfd, path}));
    return real(dirfd, path, flags, mode);
}

int rename(const char* from, const char* to) __THROW {
    static const auto real = next<decltype(&::rename)>("rename");
    KV_FAIL_IF(file_call("rename", KV_CALLER, {AT_FDCWD, from, AT_FDCWD, to}));
    return real(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) __THROW {
    static const auto real = next<decltype(&::renameat)>("renameat");
    KV_FAIL_IF(file_call("renameat", KV_CALLER, {fromfd, from, tofd, to}));
    return real(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) __THROW {
    static const auto real = next<decltype(&::renameat2)>("renameat2");
    KV_FAIL_IF(file_call("renameat2", KV_CALLER, {fromfd, from, tofd, to}));
    return real(fromfd, from, tofd, to, flags);
}

int mkdir(const char* path, mode_t mode) __THROW {
    static const auto real = next<decltype(&::mkdir)>("mkdir");
    KV_FAIL_IF(file_call("mkdir", KV_CALLER, {AT_FDCWD, path}));
    return real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) __THROW {
    static const auto real = next<decltype(&::mkdirat)>("mkdirat");
    KV_FAIL_IF(file_call("mkdirat", KV_CALLER, {dirfd, path}));
    return real(dirfd, path, mode);
}

int unlink(const char* path) __THROW {
    static const auto real = next<decltype(&::unlink)>("unlink");
    KV_FAIL_IF(file_call("unlink", KV_CALLER, {AT_FDCWD, path}));
    return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) __THROW {
    static const auto real = next<decltype(&::unlinkat)>("unlinkat");
    KV_FAIL_IF(file_call("unlinkat", KV_CALLER, {dirfd, path}));
    return real(dirfd, path, flags);
}

int rmdir(const char* path) __THROW {
    static const auto real = next<decltype(&::rmdir)>("rmdir");
    KV_FAIL_IF(file_call("rmdir", KV_CALLER, {AT_FDCWD, path}));
    return real(path);
}

int symlink(const char* target, const char* path) __THROW {
    static const auto real = next<decltype(&::symlink)>("symlink");
    KV_FAIL_IF(file_call("symlink", KV_CALLER, {AT_FDCWD, path}));
    return real(target, path);
}

int symlinkat(const char* target, int dirfd, const char* path) __THROW {
    static const auto real = next<decltype(&::symlinkat)>("symlinkat");
    KV_FAIL_IF(file_call("symlinkat", KV_CALLER, {dirfd, path}));
    return real(target, dirfd, path);
}

int link(const char* from, const char* to) __THROW {
    static const auto real = next<decltype(&::link)>("link");
    KV_FAIL_IF(file_call("link", KV_CALLER, {AT_FDCWD, from, AT_FDCWD, to}));
    return real(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) __THROW {
    static const auto real = next<decltype(&::linkat)>("linkat");
    KV_FAIL_IF(file_call("linkat", KV_CALLER, {fromfd, from, tofd, to}));
    return real(fromfd, from, tofd, to, flags);
}

int chown(const char* path, uid_t owner, gid_t group) __THROW {
    static const auto real = next<decltype(&::chown)>("chown");
    KV_FAIL_IF(file_call("chown", KV_CALLER, {AT_FDCWD, path}));
    return real(path, owner, group);
}

int lchown(const char* path, uid_t owner, gid_t group) __THROW {
    static const auto real = next<decltype(&::lchown)>("lchown");
    KV_FAIL_IF(file_call("lchown", KV_CALLER, {AT_FDCWD, path}));
    return real(path, owner, group);
}

int fchown(int fd, uid_t owner, gid_t group) __THROW {
    static const auto real = next<decltype(&::fchown)>("fchown");
    KV_FAIL_IF(file_call("fchown", KV_CALLER, {fd, nullptr}));
    return real(fd, owner, group);
}

int fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) __THROW {
    static const auto real = next<decltype(&::fchownat)>("fchownat");
    KV_FAIL_IF(file_call("fchownat", KV_CALLER, {dirfd, path}));
    return real(dirfd, path, owner, group, flags);
}

int fchmod(int fd, mode_t mode) __THROW {
    static const auto real = next<decltype(&::fchmod)>("fchmod");
    KV_FAIL_IF(file_call("fchmod", KV_CALLER, {fd, nullptr}));
    return real(fd, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
    static const auto real = next<decltype(&::write)>("write");
    KV_FAIL_IF(file_call("write", KV_CALLER, {fd, nullptr}));
    return real(fd, buf, n);
}

// Linux releases the descriptor even when close reports an error (a write
// error surfacing late), so a failed close is modelled the same way.
int close(int fd) {
    static const auto real = next<decltype(&::close)>("close");
    if (int e = file_call("close", KV_CALLER, {fd, nullptr})) {
        real(fd);
        return kvfault::failed(e);
    }
    return real(fd);
}

int flock(int fd, int op) __THROW {
    static const auto real = next<decltype(&::flock)>("flock");
    KV_FAIL_IF(file_call("flock", KV_CALLER, {fd, nullptr}));
    return real(fd, op);
}

int fsync(int fd) {
    static const auto real = next<decltype(&::fsync)>("fsync");
    KV_FAIL_IF(file_call("fsync", KV_CALLER, {fd, nullptr}));
    return real(fd);
}

int syncfs(int fd) __THROW {
    static const auto real = next<decltype(&::syncfs)>("syncfs");
    KV_FAIL_IF(file_call("syncfs", KV_CALLER, {fd, nullptr}));
    return real(fd);
}

char* strdup(const char* s) __THROW {
    static const auto real = next<decltype(&::strdup)>("strdup");
    KV_NULL_IF(heap_call("strdup", KV_CALLER, 0));
    return real(s);
}

char* strndup(const char* s, size_t n) __THROW {
    static const auto real = next<decltype(&::strndup)>("strndup");
    KV_NULL_IF(heap_call("strndup", KV_CALLER, 0));
    return real(s, n);
}

void* reallocarray(void* p, size_t n, size_t size) __THROW {
    static const auto real = next<decltype(&::reallocarray)>("reallocarray");
    KV_NULL_IF(heap_call("reallocarray", KV_CALLER, 0));
    return real(p, n, size);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) __THROWNL {
    static const auto real = next<decltype(&::pthread_create)>("pthread_create");
    if (int e = thread_call("pthread_create", KV_CALLER)) return e;
    const int r = real(thread, attr, start, arg);
    if (r == 0) ++kvfault::g_threads;
    return r;
}

KV_UNINSTRUMENTED void* malloc(size_t size) __THROW {
    if (kvfault::g_heap_armed) KV_NULL_IF(heap_call("malloc", KV_CALLER, size));
    return KV_ALLOCATOR(malloc)(size);
}

KV_UNINSTRUMENTED void* calloc(size_t n, size_t size) __THROW {
    if (kvfault::g_heap_armed) KV_NULL_IF(heap_call("calloc", KV_CALLER, n * size));
    return KV_ALLOCATOR(calloc)(n, size);
}

KV_UNINSTRUMENTED void* realloc(void* p, size_t size) __THROW {
    if (kvfault::g_heap_armed) KV_NULL_IF(heap_call("realloc", KV_CALLER, size));
    return KV_ALLOCATOR(realloc)(p, size);
}

}  // extern "C"
#pragma GCC visibility pop
