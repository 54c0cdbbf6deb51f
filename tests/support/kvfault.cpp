// The calls the index and store suites fail on purpose (see kvfault.h),
// linked into each of those test binaries so that the library binds to them.
#include "kvfault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

KV_INTERPOSE int mkdir(const char* path, mode_t mode) noexcept {
    KV_FORWARD(mkdir, -1, path, mode);
}
KV_INTERPOSE int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    KV_FORWARD(openat, -1, dirfd, path, flags, mode);
}
KV_INTERPOSE ssize_t write(int fd, const void* buf, size_t n) {
    KV_FORWARD(write, -1, fd, buf, n);
}
KV_INTERPOSE int fchmod(int fd, mode_t mode) noexcept {
    KV_FORWARD(fchmod, -1, fd, mode);
}
KV_INTERPOSE int fchown(int fd, uid_t uid, gid_t gid) noexcept {
    KV_FORWARD(fchown, -1, fd, uid, gid);
}
KV_INTERPOSE int fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) noexcept {
    KV_FORWARD(fchownat, -1, dirfd, path, uid, gid, flags);
}
KV_INTERPOSE int symlinkat(const char* target, int dirfd, const char* path) noexcept {
    KV_FORWARD(symlinkat, -1, target, dirfd, path);
}
KV_INTERPOSE int renameat(int a, const char* b, int c, const char* d) noexcept {
    KV_FORWARD(renameat, -1, a, b, c, d);
}
KV_INTERPOSE char* strndup(const char* s, size_t n) noexcept {
    KV_FORWARD(strndup, nullptr, s, n);
}
KV_INTERPOSE void* reallocarray(void* p, size_t n, size_t size) noexcept {
    KV_FORWARD(reallocarray, nullptr, p, n, size);
}
