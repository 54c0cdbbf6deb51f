// backup_bench setup [FILES]:     makes user 1000's store with FILES (100,000)
//                                 files of 1 to 8 KiB, half text-like and half
//                                 binary-like data, 100 to a directory, in
//                                 packages of 1,000 files; the links tree gets
//                                 the matching directories.
// backup_bench backup ARCHIVE:    kv_backup_istore(ARCHIVE, "/korvel/usr", "1000").
// backup_bench restore ARCHIVE B: kv_restore_istore(ARCHIVE, B, "1000").
// backup and restore print the seconds of the call. They write to /korvel,
// so they run only inside the sandbox (tests/sandbox/kvsandbox).
#include <korvel/istoreutils.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

uint64_t g_seed = 0x9e3779b97f4a7c15ULL;
uint64_t next_random() {
    g_seed ^= g_seed << 13;
    g_seed ^= g_seed >> 7;
    g_seed ^= g_seed << 17;
    return g_seed;
}

// Text-like content (words of a small vocabulary, compresses about 3:1) or
// binary-like content (short repeats among noise, about 1.3:1).
std::string content(size_t size, bool text) {
    static const char* const kWords[] = {"package", "store", "index", "version", "the", "of", "install",
                                         "library", "return", "static", "const", "char", "int", "void",
                                         "struct", "config", "path", "link", "file", "directory"};
    std::string s;
    s.reserve(size + 16);
    while (s.size() < size) {
        if (text) {
            s += kWords[next_random() % (sizeof kWords / sizeof *kWords)];
            s += next_random() % 8 == 0 ? '\n' : ' ';
        } else {
            uint64_t r = next_random();
            const int repeat = r % 4 == 0 ? 8 : 1;
            for (int i = 0; i < repeat; ++i) s.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
    }
    s.resize(size);
    return s;
}

int mkdirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') {
            if (mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) return -1;
        }
    return 0;
}

int setup(long files) {
    for (const char* d : {"/korvel/usr/index", "/korvel/usr/store", "/korvel/usr/links"})
        if (mkdirs(d) != 0) return 1;
    if (kv_init_user(1000, false) != 0) return 1;
    for (long i = 0; i < files; ++i) {
        const long pkg = i / 1000, dir = i % 1000 / 100;
        char rel[256];
        std::snprintf(rel, sizeof rel, "main/pkg%03ld/pkg%03ld-1.0.0/files/share/d%ld", pkg, pkg, dir);
        const std::string d = std::string("/korvel/usr/store/1000/") + rel;
        if (i % 100 == 0) {
            if (mkdirs(d) != 0) return 1;
            char ldir[64];
            std::snprintf(ldir, sizeof ldir, "/korvel/usr/links/1000/share/d%ld", dir);
            if (mkdirs(ldir) != 0) return 1;
        }
        const std::string data = content(1024 + next_random() % (7 * 1024 + 1), i % 2 == 0);
        const std::string f = d + "/f" + std::to_string(i % 100);
        int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || close(fd) != 0)
            return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "setup") return setup(argc > 2 ? std::atol(argv[2]) : 100000);
    double t0 = now();
    int r;
    if (mode == "backup" && argc == 3)
        r = kv_backup_istore(argv[2], "/korvel/usr", "1000");
    else if (mode == "restore" && argc == 4)
        r = kv_restore_istore(argv[2], argv[3], "1000");
    else {
        std::fprintf(stderr, "usage: backup_bench setup [FILES] | backup ARCHIVE | restore ARCHIVE BASE\n");
        return 2;
    }
    double t = now() - t0;
    if (r != 0) {
        std::fprintf(stderr, "backup_bench: %s gave %d\n", mode.c_str(), r);
        return 1;
    }
    std::printf("%.4f\n", t);
    return 0;
}
