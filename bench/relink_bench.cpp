// relink_bench setup UID: makes user UID's live store of 100 packages with
//                         1,000 files each in 100 directories, no two
//                         packages sharing a link path.
// relink_bench UID:       times one kv_relink_store of that store (the links
//                         directory is expected to be empty or absent) and
//                         prints the seconds.
// Both need the sandbox (tests/sandbox/kvsandbox): they write to /korvel.
#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

int setup(const char* store) {
    std::string base = store;
    for (std::string p : {std::string("/korvel"), std::string("/korvel/usr"), std::string("/korvel/usr/store"), base})
        ::mkdir(p.c_str(), 0755);
    ::mkdir((base + "/main").c_str(), 0755);
    for (int pkg = 0; pkg < 100; ++pkg) {
        std::string name = "pkg" + std::to_string(pkg);
        std::string v = base + "/main/" + name;
        ::mkdir(v.c_str(), 0755);
        v += "/" + name + "-1.0.0";
        ::mkdir(v.c_str(), 0755);
        ::mkdir((v + "/share").c_str(), 0755);
        ::mkdir((v + "/share/" + name).c_str(), 0755);
        for (int d = 0; d < 100; ++d) {
            std::string dir = v + "/share/" + name + "/d" + std::to_string(d);
            if (::mkdir(dir.c_str(), 0755) != 0) return 1;
            for (int f = 0; f < 10; ++f) {
                int fd = ::open((dir + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0) return 1;
                ::close(fd);
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: relink_bench [setup] UID\n");
        return 2;
    }
    const bool make = std::string(argv[1]) == "setup";
    kv_context_t ctx;
    if (kv_init_live_context(&ctx, USR, static_cast<unsigned>(std::strtoul(argv[make ? 2 : 1], nullptr, 10))) != 0) return 1;
    if (make) return setup(ctx.store);
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    int r = kv_relink_store(&ctx);
    clock_gettime(CLOCK_MONOTONIC, &b);
    if (r != 0) {
        std::fprintf(stderr, "relink_bench: kv_relink_store failed\n");
        return 1;
    }
    std::printf("%.4f\n", static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9);
    return 0;
}
