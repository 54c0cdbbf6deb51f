#include "fsutil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv {

UniqueDir fd_to_dir(UniqueFd fd) {
    if (!fd) return nullptr;
    DIR* d = ::fdopendir(fd.get());
    if (!d) return nullptr;  // fd closes itself
    fd.release();
    return UniqueDir(d);
}

UniqueDir open_dir_at(int dirfd, const char* name) {
    return fd_to_dir(UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

unsigned char entry_type(int dirfd, const dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st;
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return IFTODT(st.st_mode);
}

bool format_path(char (&buf)[kPathMax], const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, kPathMax, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= kPathMax) {
        buf[0] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

namespace {

// Bottom-up: one mkdir in the common case where only the last component (or
// nothing) is missing, and the same outcome as creating every prefix in turn.
int mkdir_parents_in(char* p, size_t len, mode_t mode) {
    if (::mkdir(p, mode) == 0 || errno == EEXIST) return 0;
    if (errno != ENOENT) return -1;
    size_t cut = len;  // start of the last component
    while (cut > 0 && p[cut - 1] != '/') --cut;
    if (cut == 0) return -1;  // no parent to create
    size_t parent = cut - 1;  // length of the parent, separators dropped
    while (parent > 0 && p[parent - 1] == '/') --parent;
    if (parent == 0) return -1;  // the parent is "/"
    char saved = p[parent];
    p[parent] = '\0';
    int r = mkdir_parents_in(p, parent, mode);
    p[parent] = saved;
    if (r != 0) return -1;
    if (::mkdir(p, mode) == 0 || errno == EEXIST) return 0;
    return -1;
}

}  // namespace

int mkdir_parents(const char* path, mode_t mode) {
    char buf[kPathMax];
    if (!format_path(buf, "%s", path)) return -1;
    size_t len = std::strlen(buf);
    if (len == 0) {
        errno = ENOENT;
        return -1;
    }
    return mkdir_parents_in(buf, len, mode);
}

void remove_children(int dirfd) {
    UniqueDir d = fd_to_dir(UniqueFd(::dup(dirfd)));
    if (!d) return;
    int fd = ::dirfd(d.get());
    while (dirent* e = ::readdir(d.get())) {
        if (is_dot_or_dotdot(e->d_name)) continue;
        unsigned char t = entry_type(fd, e);
        if (t == DT_UNKNOWN) continue;
        if (t == DT_DIR)
            rmdir_recursive_at(fd, e->d_name);
        else
            ::unlinkat(fd, e->d_name, 0);
    }
}

int rmdir_recursive_at(int dirfd, const char* name) {
    {
        UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return -1;
        remove_children(fd.get());
    }
    return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : -1;
}

int rmdir_recursive(const char* path) {
    return rmdir_recursive_at(AT_FDCWD, path);
}

}  // namespace kv
