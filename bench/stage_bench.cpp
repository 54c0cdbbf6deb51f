// stage_bench setup: makes the live index and a store of 100,000 files in
//                    10,000 directories for user 1000 under /korvel.
// stage_bench stage: times one kv_init_stage_context for user 1000 and prints
//                    the seconds; the stage and nothing else is left behind
//                    (the caller removes it before the next round).
// Both need the sandbox (tests/sandbox/kvsandbox): they write to /korvel.
#include <korvel/transaction.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

constexpr int kPackages = 100;       // each with one version directory
constexpr int kSubdirs = 98;         // per version: 1 + 100 + 100 + 100 * 98 = 10,001 directories
constexpr int kFilesPerSubdir = 10;  // 98,000 files
constexpr int kFilesPerVersion = 20; // and 2,000 more: 100,000

bool fail(const char* what, const char* path) {
    std::fprintf(stderr, "stage_bench: %s %s: %s\n", what, path, std::strerror(errno));
    return false;
}

bool make_dir(const char* path) {
    return ::mkdir(path, 0755) == 0 || errno == EEXIST || fail("mkdir", path);
}

bool make_file(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("open", path);
    size_t n = std::strlen(text);
    bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
    ::close(fd);
    return ok || fail("write", path);
}

bool setup() {
    char p[4096];
    for (const char* d : {"/korvel/usr", "/korvel/usr/index", "/korvel/usr/index/1000", "/korvel/usr/store",
                          "/korvel/usr/store/1000", "/korvel/usr/store/1000/main"})
        if (!make_dir(d)) return false;

    long files = 0, dirs = 1;
    for (int k = 0; k < kPackages; ++k) {
        std::snprintf(p, sizeof p, "/korvel/usr/store/1000/main/pkg%03d", k);
        if (!make_dir(p)) return false;
        std::snprintf(p, sizeof p, "/korvel/usr/store/1000/main/pkg%03d/pkg%03d-1.0.0", k, k);
        if (!make_dir(p)) return false;
        dirs += 2;
        for (int f = 0; f < kFilesPerVersion; ++f, ++files) {
            std::snprintf(p, sizeof p, "/korvel/usr/store/1000/main/pkg%03d/pkg%03d-1.0.0/file%02d", k, k, f);
            if (!make_file(p, "package file\n")) return false;
        }
        std::snprintf(p, sizeof p, "/korvel/usr/store/1000/main/pkg%03d/pkg%03d-1.0.0/latest", k, k);
        if (::symlink("d00/f0", p) != 0) return fail("symlink", p);
        for (int s = 0; s < kSubdirs; ++s, ++dirs) {
            std::snprintf(p, sizeof p, "/korvel/usr/store/1000/main/pkg%03d/pkg%03d-1.0.0/d%02d", k, k, s);
            if (!make_dir(p)) return false;
            for (int f = 0; f < kFilesPerSubdir; ++f, ++files) {
                std::snprintf(p, sizeof p, "/korvel/usr/store/1000/main/pkg%03d/pkg%03d-1.0.0/d%02d/f%d", k, k,
                              s, f);
                if (!make_file(p, "payload\n")) return false;
            }
        }
    }

    // An index as an index rebuild leaves it: one file per rebuild, the
    // "current" link to the newest.
    for (int i = 0; i < 3; ++i) {
        std::snprintf(p, sizeof p, "/korvel/usr/index/1000/index-2024010%d120000", i + 1);
        if (!make_file(p, "uid=1000\nmain/pkg000 1.0.0\n")) return false;
    }
    if (::symlink("index-20240103120000", "/korvel/usr/index/1000/current") != 0)
        return fail("symlink", "/korvel/usr/index/1000/current");
    std::printf("live store: %ld files, %ld directories, %d links\n", files, dirs, kPackages);
    return true;
}

double now() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool stage() {
    kv_context_t ctx;
    double t0 = now();
    int r = kv_init_stage_context(&ctx, USR, 1000);
    double t1 = now();
    if (r != TXN_OK) {
        std::fprintf(stderr, "stage_bench: kv_init_stage_context returned %d\n", r);
        return false;
    }
    std::printf("%.4f\n", t1 - t0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "setup") == 0) return setup() ? 0 : 1;
    if (argc == 2 && std::strcmp(argv[1], "stage") == 0) return stage() ? 0 : 1;
    std::fprintf(stderr, "usage: stage_bench setup|stage\n");
    return 2;
}
