#include "kvtest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/magic.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvtest {
namespace {

std::string capture_fd(int target, FILE* stream, const std::function<void()>& f) {
    fflush(stream);
    int mem = memfd_create("kvtest-capture", MFD_CLOEXEC);
    if (mem < 0) {
        ADD_FAILURE() << "memfd_create: " << strerror(errno);
        return {};
    }
    int saved = dup(target);
    dup2(mem, target);
    f();
    fflush(stream);
    dup2(saved, target);
    close(saved);
    std::string out;
    char buf[8192];
    lseek(mem, 0, SEEK_SET);
    for (ssize_t n; (n = read(mem, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(mem);
    return out;
}

}  // namespace

std::string capture_stdout(const std::function<void()>& f) {
    return capture_fd(1, stdout, f);
}
std::string capture_stderr(const std::function<void()>& f) {
    return capture_fd(2, stderr, f);
}

int open_fd_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory stream's own descriptor
}

std::string read_file(const std::string& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return out;
    }
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

void write_file(const std::string& path, const std::string& data, unsigned mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return;
    }
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0) {
            ADD_FAILURE() << "write " << path;
            break;
        }
        off += static_cast<size_t>(n);
    }
    close(fd);
}

namespace {
void remove_children(int dirfd) {
    DIR* d = fdopendir(dirfd);
    if (!d) {
        close(dirfd);
        return;
    }
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            fchmodat(dirfd, e->d_name, 0700, 0);
            int child = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) remove_children(child);
            unlinkat(dirfd, e->d_name, AT_REMOVEDIR);
        } else {
            unlinkat(dirfd, e->d_name, 0);
        }
    }
    closedir(d);
}
}  // namespace

void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) remove_children(fd);
    rmdir(path.c_str());
}

std::string link_target(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::map<std::string, std::string> tree_listing(const std::string& root, bool with_contents) {
    std::map<std::string, std::string> out;
    std::vector<std::string> todo{root};
    while (!todo.empty()) {
        std::string d = todo.back();
        todo.pop_back();
        DIR* dir = opendir(d.c_str());
        if (!dir) continue;
        while (dirent* e = readdir(dir)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            std::string p = d + "/" + e->d_name;
            struct stat st;
            if (lstat(p.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                out[p] = "dir";
                todo.push_back(p);
            } else if (S_ISLNK(st.st_mode)) {
                out[p] = "link " + link_target(p);
            } else {
                out[p] = with_contents && S_ISREG(st.st_mode) ? "file " + read_file(p) : "file";
            }
        }
        closedir(dir);
    }
    return out;
}

bool in_sandbox() {
    const char* s = getenv("KORVEL_SANDBOX");
    struct statfs fs;
    return s && !strcmp(s, "1") && statfs("/korvel", &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/kvtest.XXXXXX";
    if (!mkdtemp(tmpl)) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path_ = tmpl;
}

TempDir::~TempDir() {
    remove_tree(path_);
}

void KorvelRootTest::clear_korvel() {
    int fd = open("/korvel", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) remove_children(fd);
}

void KorvelRootTest::SetUp() {
    if (!in_sandbox()) {
        // Never touch the host's /korvel: these tests only run in the sandbox.
        // A failure here would return from this function only and let a
        // derived fixture go on to build its store, so the process ends.
        std::fprintf(stderr, "this test must run inside tests/sandbox/kvsandbox (ctest does that)\n");
        std::_Exit(2);
    }
    clear_korvel();
    saved_umask_ = umask(022);
}

void KorvelRootTest::TearDown() {
    umask(saved_umask_);
    if (in_sandbox()) clear_korvel();
}

int run_in_child(const std::function<int()>& f) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(f());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace kvtest
