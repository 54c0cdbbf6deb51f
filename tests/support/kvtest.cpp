/*
 * Gives the test binaries their tools for capturing output, building and listing file trees, and
 * running code in a child process. Helpers that meet an error mostly record a non-fatal gtest
 * failure and return what they have, so the calling test goes on. Listings rest on names_in and
 * lstat, so links are reported and not followed. Removal works through directory descriptors, and
 * the /korvel fixture uses it to empty that directory before and after each test, once in_sandbox
 * has agreed.
 */
#include "kvtest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kvtest {
namespace {

// Points target at a memory file while f runs, then puts the old descriptor back. The first flush
// sends text buffered earlier to the old destination; the second pushes f's own text into the
// memory file before the switch back. Unlike a pipe, the file needs no reader, so a large output
// cannot block f.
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
    // target was a duplicate of mem and shared its offset, which now stands at the end of the
    // output; without the rewind the read would find nothing.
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
    // Less the descriptor of the directory stream that read the list.
    return static_cast<int>(names_in("/proc/self/fd", Order::Listing).size()) - 1;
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
    // mode matters only when the file is created, and the umask is taken off it. An existing file
    // is emptied and keeps its mode.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return;
    }
    size_t off = 0;
    while (off < data.size()) {
        // write may accept fewer bytes than asked, so off moves by what was taken and the loop
        // goes on from there.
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
// Empties the directory open at dirfd and takes ownership of the descriptor: closedir closes it at
// the end, or close does when no stream can be made. Callers must not use or close it afterwards.
// Errors on single entries are passed over, so whatever cannot be removed stays, along with the
// directories above it.
void remove_children(int dirfd) {
    DIR* d = fdopendir(dirfd);
    if (!d) {
        close(dirfd);
        return;
    }
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st;
        // Without following links, a link to a directory counts as a non-directory and is unlinked
        // itself; its target is left alone.
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Removing entries needs write and search permission on their directory, and trees
            // such as make_store_like_tree's hold 0555 ones.
            fchmodat(dirfd, e->d_name, 0700, 0);
            int child = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) remove_children(child);
            // This works only on an empty directory, so it must come after the recursion.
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
    // A link or plain file given as path is removed itself, with no descent.
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) remove_children(fd);
    rmdir(path.c_str());
}

void make_store_like_tree(const std::string& root) {
    mkdirs(root);
    put(root + "/README", "top");
    make_link("main/p007", root + "/current");
    std::vector<std::string> ro;  // made 0555 once filled
    std::string previous;
    for (const char* repo : {"main", "zeta", "extra"}) {
        for (int k = 0; k < 60; ++k) {
            // 37 and 60 share no factor, so each number from 0 to 59 comes up once, out of order:
            // 0, 37, 14, 51 and so on. For n = 37 the version directory is p037/p037-1.1, since 37
            // % 4 is 1.
            const int n = k * 37 % 60;
            char name[16];
            std::snprintf(name, sizeof name, "p%03d", n);
            const std::string pkg = root + "/" + repo + "/" + name;
            const std::string ver = std::string(name) + "-1." + std::to_string(n % 4);
            const std::string dir = pkg + "/" + ver;
            put(dir + "/bin/tool", name);
            put(dir + "/bin/tool2", "2");
            for (const char* doc : {"d", "a", "c", "b"}) put(dir + "/share/doc/" + doc, doc);
            put(dir + "/ro/x", "x");
            put(dir + "/ro/y", "y");
            make_link("bin", dir + "/lib");
            make_link(ver, pkg + "/current");
            // Links the preceding package's bin/tool into this one, also across repositories: the
            // first package of zeta links to p023, the last one made in main. The very first
            // package has no predecessor and so no bin/prev.
            if (!previous.empty() && link(previous.c_str(), (dir + "/bin/prev").c_str()) != 0)
                ADD_FAILURE() << "link " << dir << "/bin/prev: " << strerror(errno);
            previous = dir + "/bin/tool";
            ro.push_back(dir + "/ro");
            // Every fifth number makes the package directory read-only as well, 12 in each
            // repository.
            if (n % 5 == 0) ro.push_back(pkg);
        }
    }
    for (int i = 0; i < 50; ++i) put(root + "/flat/f" + std::to_string(i * 7 % 50), "f");
    ro.push_back(root + "/zeta");
    // The modes change only after the whole tree is filled, because a 0555 directory would refuse
    // new entries to an ordinary user.
    for (const std::string& d : ro)
        if (chmod(d.c_str(), 0555) != 0) ADD_FAILURE() << "chmod " << d << ": " << strerror(errno);
}

std::string link_target(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink adds no terminating null, so the string is built from the returned length.
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

unsigned mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct stat lstat_of(const std::string& path) {
    // Zeroed first, so that after the non-fatal failure below the caller gets an all-zero result
    // and not stray memory.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
    return st;
}

bool is_empty_dir(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link to an empty directory gives false. With ec
    // passed, a missing path gives false as well, without an exception.
    return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec)) &&
           std::filesystem::is_empty(path, ec);
}

std::vector<std::string> names_in(const std::string& dir, Order order) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
        closedir(d);
    }
    if (order == Order::Sorted) std::sort(out.begin(), out.end());
    return out;
}

std::map<std::string, std::string> listing(const std::string& root, bool with_contents) {
    std::map<std::string, std::string> out;
    // Cuts off root and the slash that tree_listing put after it: with root "/tmp/t", "/tmp/t/a/b"
    // becomes "a/b".
    for (auto& [path, what] : tree_listing(root, with_contents)) out[path.substr(root.size() + 1)] = what;
    return out;
}

std::map<std::string, struct stat> stat_tree(const std::string& top) {
    namespace fs = std::filesystem;
    std::map<std::string, struct stat> out;
    std::error_code ec;
    // The iterator does not enter linked directories by default. Errors land in ec, end the loop
    // and are reported after it; what was gathered until then is still returned.
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
        if (!is_store_record(it->path().filename().string()))
            out[it->path().lexically_relative(top).string()] = lstat_of(it->path().string());
    EXPECT_FALSE(ec) << top << ": " << ec.message();
    return out;
}

std::vector<std::string> ordered_listing(const std::string& root) {
    std::vector<std::string> out;
    // Held in a std::function so that the lambda can call itself. rel is empty at the top and
    // otherwise ends in a slash, so rel + name is the path below root.
    const std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                                 const std::string& rel) {
        for (const std::string& name : names_in(dir, Order::Listing)) {
            const std::string path = dir + "/" + name, r = rel + name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) {
                out.push_back(r + " gone");
                continue;
            }
            // to_string prints decimal, so a directory bin of mode 0755 gives "bin 493 dir".
            const std::string line = r + " " + std::to_string(st.st_mode & 0777);
            if (S_ISDIR(st.st_mode)) {
                out.push_back(line + " dir");
                walk(path, r + "/");
            } else if (S_ISLNK(st.st_mode)) {
                out.push_back(line + " -> " + link_target(path));
            } else {
                out.push_back(line + " inode " + std::to_string(st.st_ino));
            }
        }
    };
    walk(root, "");
    return out;
}

void mkdirs(const std::string& path, unsigned mode) {
    for (size_t i = 1; i <= path.size(); ++i) {
        // Stops at each slash and at the end of the path: "/a/b" makes "/a", then "/a/b". Starting
        // from 1 skips the leading slash. A level that already exists is accepted and keeps its
        // mode.
        if (i < path.size() && path[i] != '/') continue;
        const std::string prefix = path.substr(0, i);
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
            ADD_FAILURE() << "mkdir " << prefix << ": " << strerror(errno);
            return;
        }
    }
}

void put(const std::string& path, const std::string& data) {
    // path must contain a slash; without one rfind finds nothing and the whole path would be made
    // as a directory.
    mkdirs(path.substr(0, path.rfind('/')));
    write_file(path, data);
}

void make_link(const std::string& target, const std::string& path) {
    mkdirs(path.substr(0, path.rfind('/')));
    if (symlink(target.c_str(), path.c_str()) != 0)
        ADD_FAILURE() << "symlink " << path << ": " << strerror(errno);
}

std::string vdir(const std::string& store, const std::string& name, const std::string& repo,
                 const std::string& ver) {
    return store + "/" + repo + "/" + name + "/" + name + "-" + ver;
}

std::string manifest(const char* name, const char* ver, const char* repo, const char* desc) {
    std::string m;
    if (name) m += std::string("PKG_NAME = \"") + name + "\";\n";
    if (ver) m += std::string("PKG_VER = \"") + ver + "\";\n";
    if (repo) m += std::string("PKG_REPO = \"") + repo + "\";\n";
    if (desc) m += std::string("PKG_DESC = \"") + desc + "\";\n";
    return m;
}

std::set<std::string> stored_packages(const std::string& store) {
    namespace fs = std::filesystem;
    std::set<std::string> out;
    std::error_code ec;
    // Hidden names (the install stamps, the store's sequence) are no
    // repository, package or version.
    const auto hidden = [](const fs::directory_entry& e) { return e.path().filename().string()[0] == '.'; };
    for (const auto& repo : fs::directory_iterator(store, ec)) {
        if (hidden(repo)) continue;
        for (const auto& pkg : fs::directory_iterator(repo.path(), ec)) {
            if (hidden(pkg)) continue;
            for (const auto& ver : fs::directory_iterator(pkg.path(), ec)) {
                if (hidden(ver)) continue;
                const std::string name = pkg.path().filename().string();
                // Drops the package name and the dash: "p007-1.3" under p007 gives "1.3". An entry
                // shorter than the package name would make substr throw.
                out.insert(repo.path().filename().string() + "/" + name + "/" +
                           ver.path().filename().string().substr(name.size() + 1));
            }
        }
    }
    if (ec) out.insert("<" + ec.message() + ">");
    return out;
}

std::set<std::string> manifest_copies() {
    std::set<std::string> out;
    for (const std::string& name : names_in("/tmp", Order::Listing))
        if (name.starts_with("kpkg_manifest_")) out.insert("/tmp/" + name);
    return out;
}

void make_lock_dir() {
    mkdirs("/korvel/usr/lock");
}

std::string local_time(time_t t, const char* format) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[128];
    // The formatted text must fit in 127 characters; past that strftime leaves the buffer's
    // contents unspecified.
    strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::vector<std::string> needed_entries(const std::string& program) {
    std::vector<std::string> names;
    const std::string cmd = "readelf -d '" + program + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "popen " << cmd << ": " << strerror(errno);
        return names;
    }
    char line[512];
    while (fgets(line, sizeof line, p)) {
        const std::string l = line;
        // The library name stands between the brackets, as in "(NEEDED) Shared library:
        // [libc.so.6]".
        const size_t open = l.find('['), close = l.rfind(']');
        if (l.find("(NEEDED)") != std::string::npos && open != std::string::npos && close > open)
            names.push_back(l.substr(open + 1, close - open - 1));
    }
    // pclose also waits for the command; a non-zero status, as when readelf is not installed,
    // fails the test.
    EXPECT_EQ(pclose(p), 0) << cmd;
    return names;
}

bool is_store_record(const std::string& name) {
    return name == ".korvel-stamp" || name == ".korvel-pkg" || name == ".korvel-seq" || name == ".korvel-relink";
}

std::map<std::string, std::string> tree_listing(const std::string& root, bool with_contents) {
    std::map<std::string, std::string> out;
    // A work list replaces recursion. The order of visits does not show in the result, since the
    // map sorts by path.
    std::vector<std::string> todo{root};
    while (!todo.empty()) {
        std::string d = todo.back();
        todo.pop_back();
        for (const std::string& name : names_in(d, Order::Listing)) {
            if (is_store_record(name)) continue;
            std::string p = d + "/" + name;
            struct stat st;
            if (lstat(p.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                out[p] = "dir";
                todo.push_back(p);
            } else if (S_ISLNK(st.st_mode)) {
                out[p] = "link " + link_target(p);
            } else {
                // Only regular files are read; opening a FIFO, for one, could block for want of a
                // writer.
                out[p] = with_contents && S_ISREG(st.st_mode) ? "file " + read_file(p) : "file";
            }
        }
    }
    return out;
}

bool in_sandbox() {
    const char* s = getenv("KORVEL_SANDBOX");
    struct statfs fs;
    // The variable alone could be set outside the sandbox, so /korvel must also be a tmpfs. The
    // fixture deletes everything in /korvel on the strength of this answer.
    return s && !strcmp(s, "1") && statfs("/korvel", &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

bool walks_may_use_threads() {
    cpu_set_t set;
    rlimit files;
    // Counts the CPUs this process may run on, not those installed, so pinning it to one gives
    // false.
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1 &&
           getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur >= 1024;
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kvtest.XXXXXX";
    if (!mkdtemp(tmpl)) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path_ = tmpl;
}

TempDir::~TempDir() {
    remove_tree(path_);
}

void KorvelRootTest::clear_korvel() {
    // Only the contents go; /korvel itself stays. remove_children closes fd. There is no sandbox
    // check here, so callers must make it first.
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
    // Checked again here, so that the clearing does not rely on SetUp having run its own check.
    if (in_sandbox()) clear_korvel();
}

// Flushes all output streams before the fork; otherwise text still buffered would be copied into
// the child and could be printed twice.
int run_in_child(const std::function<int()>& f) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    // _exit skips exit handlers and stdio flushing, so f must flush output it wants kept. gtest
    // failures recorded in the child do not reach the parent; only the low 8 bits of f's result
    // do.
    if (pid == 0) _exit(f());
    int status = 0;
    // A signal can interrupt the wait; trying again keeps the child from being left unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137. Results of f should stay below 128 to be told apart
    // from signals.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace kvtest
