// The interposers of crashpoint.h. Each counted call goes through hit(),
// the one place that decides what happens to it: end the process, or fail
// the call with the armed errno.

// The definitions below replace libc's entry points; fortified inline
// wrappers of the same names would clash with them.
#undef _FORTIFY_SOURCE

#include "crashpoint.h"

#include <dlfcn.h>
#include <sys/file.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdarg>

namespace crashpoint {
namespace {

// The one record behind arming, counting and reporting. Its plain fields have no lock, so arm it
// only while a single thread makes the counted calls. `at` is the call number to strike; 0 never
// matches, because `count` is already 1 at the first comparison. An empty `only` lets every
// interposed function count.
struct State {
    bool armed = false;
    bool inside = false;  // recording a call must not count the calls it makes
    unsigned long at = 0;
    unsigned long count = 0;
    int fail_errno = 0;  // 0: the armed call ends the process
    std::vector<std::string> only;
    std::vector<Call> calls;
};

// Built on first use, so an interposed call made during static initialization still finds a
// constructed State.
State& state() {
    static State s;
    return s;
}

// Asks the kernel for the descriptor's name through its /proc/self/fd link. readlink adds no
// terminating zero, so the string is built from the returned length. A pipe or socket yields the
// kernel's own label instead of a path, and a descriptor that cannot be resolved yields text such
// as "<fd 7>".
std::string fd_path(int fd) {
    char proc[64], buf[4096];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(proc, buf, sizeof buf);
    return n < 0 ? "<fd " + std::to_string(fd) + ">" : std::string(buf, static_cast<size_t>(n));
}

// A null path means the call acted on the descriptor itself. With dirfd open on /tmp/s, "a"
// becomes "/tmp/s/a"; a relative path used with AT_FDCWD is kept as given, so it stays relative in
// the record.
std::string absolute(int dirfd, const char* path) {
    if (!path) return fd_path(dirfd);
    if (path[0] == '/' || dirfd == AT_FDCWD) return path;
    return fd_path(dirfd) + "/" + path;
}

// 0 when the call goes ahead, else the errno it fails with.
int hit(const char* fn, int dirfd, const char* path, int to_dirfd = AT_FDCWD, const char* to = nullptr) {
    State& s = state();
    if (!s.armed || s.inside) return 0;
    // Filtered calls return before the count moves, so the armed number counts the named functions
    // alone.
    if (!s.only.empty() && std::find(s.only.begin(), s.only.end(), fn) == s.only.end()) return 0;
    // Resolving a descriptor can change errno, and the code under test must not notice that its
    // call was recorded.
    const int saved = errno;
    s.inside = true;
    // The crash comes before the call is made and before it is recorded. _exit runs no exit
    // handlers and flushes no stdio buffers, so only what had already reached the kernel survives.
    if (++s.count == s.at && !s.fail_errno) _exit(kCrashExit);
    // The failing call is recorded as well, which keeps calls[i] equal to call number i + 1.
    s.calls.push_back({fn, absolute(dirfd, path), to ? absolute(to_dirfd, to) : std::string()});
    s.inside = false;
    errno = saved;
    // Equality makes the fault strike once: with arm_fail(2, ENOSPC), call 1 goes ahead, call 2
    // gets ENOSPC, and call 3 goes ahead again because the count has moved past 2.
    return s.count == s.at ? s.fail_errno : 0;
}

// RTLD_NEXT searches the objects after this one, which finds the definition being replaced.
// Calling the function by its plain name would re-enter the interposer.
template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Tells whether the caller passed a mode argument. O_TMPFILE contains the O_DIRECTORY bit, so the
// whole mask is compared; a plain test for nonzero would take every O_DIRECTORY open for one with
// a mode.
bool has_mode(int flags) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

}  // namespace

void arm(unsigned long n) {
    State& s = state();
    s.calls.clear();
    s.count = 0;
    s.at = n;
    s.fail_errno = 0;
    s.only.clear();
    s.armed = true;
}

// The arm call must come first because it resets both fields set after it. An e of 0 is no
// failure: the n-th call would then end the process as with arm.
void arm_fail(unsigned long n, int e, std::vector<std::string> only) {
    arm(n);
    State& s = state();
    s.fail_errno = e;
    s.only = std::move(only);
}

// Count and records stay readable after this, until the next arm clears them.
unsigned long disarm() {
    State& s = state();
    s.armed = false;
    return s.count;
}

// This refers to the live vector: while armed, a further counted call may reallocate it, and the
// next arm empties it.
const std::vector<Call>& calls() {
    return state().calls;
}

// Turns a recorded run into a number to arm. After arm(0) records openat, write, fsync, write,
// nth("write", 2) gives 4, and arm(4) then stops an identical run just before its second write.
unsigned long nth(const std::string& fn, unsigned k) {
    const std::vector<Call>& c = state().calls;
    for (size_t i = 0; i < c.size(); ++i)
        if (c[i].fn == fn && --k == 0) return i + 1;
    return 0;
}

}  // namespace crashpoint

using crashpoint::hit;
using crashpoint::next;

// Returns from the enclosing interposer, so it fits only functions that report failure as -1. The
// call expression is evaluated once, which matters because hit() advances the count.
#define CP_FAIL_IF(call)   \
    if (int e_ = (call)) { \
        errno = e_;        \
        return -1;         \
    }

#pragma GCC visibility push(default)
extern "C" {

int open(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    // Reading a variadic argument that was not passed is undefined, so the mode is fetched only
    // when the flags call for one; otherwise 0 is forwarded.
    if (crashpoint::has_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    CP_FAIL_IF(hit("open", AT_FDCWD, path));
    return real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if (crashpoint::has_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    CP_FAIL_IF(hit("openat", dirfd, path));
    return real(dirfd, path, flags, mode);
}

int rename(const char* from, const char* to) __THROW {
    static const auto real = next<decltype(&::rename)>("rename");
    CP_FAIL_IF(hit("rename", AT_FDCWD, from, AT_FDCWD, to));
    return real(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) __THROW {
    static const auto real = next<decltype(&::renameat)>("renameat");
    CP_FAIL_IF(hit("renameat", fromfd, from, tofd, to));
    return real(fromfd, from, tofd, to);
}

int mkdir(const char* path, mode_t mode) __THROW {
    static const auto real = next<decltype(&::mkdir)>("mkdir");
    CP_FAIL_IF(hit("mkdir", AT_FDCWD, path));
    return real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) __THROW {
    static const auto real = next<decltype(&::mkdirat)>("mkdirat");
    CP_FAIL_IF(hit("mkdirat", dirfd, path));
    return real(dirfd, path, mode);
}

int unlink(const char* path) __THROW {
    static const auto real = next<decltype(&::unlink)>("unlink");
    CP_FAIL_IF(hit("unlink", AT_FDCWD, path));
    return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) __THROW {
    static const auto real = next<decltype(&::unlinkat)>("unlinkat");
    // Directory removal with AT_REMOVEDIR is counted under this name too, not under "rmdir".
    CP_FAIL_IF(hit("unlinkat", dirfd, path));
    return real(dirfd, path, flags);
}

int rmdir(const char* path) __THROW {
    static const auto real = next<decltype(&::rmdir)>("rmdir");
    CP_FAIL_IF(hit("rmdir", AT_FDCWD, path));
    return real(path);
}

int symlink(const char* target, const char* path) __THROW {
    static const auto real = next<decltype(&::symlink)>("symlink");
    // The new link's own path is recorded; the target is only text stored in the link.
    CP_FAIL_IF(hit("symlink", AT_FDCWD, path));
    return real(target, path);
}

int symlinkat(const char* target, int dirfd, const char* path) __THROW {
    static const auto real = next<decltype(&::symlinkat)>("symlinkat");
    CP_FAIL_IF(hit("symlinkat", dirfd, path));
    return real(target, dirfd, path);
}

int link(const char* from, const char* to) __THROW {
    static const auto real = next<decltype(&::link)>("link");
    CP_FAIL_IF(hit("link", AT_FDCWD, from, AT_FDCWD, to));
    return real(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) __THROW {
    static const auto real = next<decltype(&::linkat)>("linkat");
    CP_FAIL_IF(hit("linkat", fromfd, from, tofd, to));
    return real(fromfd, from, tofd, to, flags);
}

int fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) __THROW {
    static const auto real = next<decltype(&::fchownat)>("fchownat");
    CP_FAIL_IF(hit("fchownat", dirfd, path));
    return real(dirfd, path, owner, group, flags);
}

ssize_t write(int fd, const void* buf, size_t n) {
    static const auto real = next<decltype(&::write)>("write");
    // With no path to record, a null one makes absolute() look up the descriptor's name.
    CP_FAIL_IF(hit("write", fd, nullptr));
    return real(fd, buf, n);
}

// Linux releases the descriptor even when close reports an error (a write
// error surfacing late), so a failed close is modelled the same way.
int close(int fd) {
    static const auto real = next<decltype(&::close)>("close");
    // hit() must run before the real close, since the /proc link it reads disappears with the
    // descriptor.
    if (int e = hit("close", fd, nullptr)) {
        real(fd);
        // Set after the real close, which may change errno itself.
        errno = e;
        return -1;
    }
    return real(fd);
}

int chown(const char* path, uid_t owner, gid_t group) __THROW {
    static const auto real = next<decltype(&::chown)>("chown");
    CP_FAIL_IF(hit("chown", AT_FDCWD, path));
    return real(path, owner, group);
}

int lchown(const char* path, uid_t owner, gid_t group) __THROW {
    static const auto real = next<decltype(&::lchown)>("lchown");
    CP_FAIL_IF(hit("lchown", AT_FDCWD, path));
    return real(path, owner, group);
}

int fchown(int fd, uid_t owner, gid_t group) __THROW {
    static const auto real = next<decltype(&::fchown)>("fchown");
    CP_FAIL_IF(hit("fchown", fd, nullptr));
    return real(fd, owner, group);
}

int flock(int fd, int op) __THROW {
    static const auto real = next<decltype(&::flock)>("flock");
    CP_FAIL_IF(hit("flock", fd, nullptr));
    return real(fd, op);
}

int fsync(int fd) {
    static const auto real = next<decltype(&::fsync)>("fsync");
    // A crash here models a killed process, not a power loss: data written earlier stays visible
    // to other processes even though it was never synced.
    CP_FAIL_IF(hit("fsync", fd, nullptr));
    return real(fd);
}

}  // extern "C"
#pragma GCC visibility pop
