// Index rebuild over a store of 10,000 packages.
//   index_bench build DIR    makes DIR/index and DIR/store: 20 repositories of
//                            500 packages, one version directory with a file each
//   index_bench run DIR [N]  rebuilds DIR/index N times (default 1) and prints
//                            the seconds of each rebuild
// bench/index.sh runs it beside find over the same tree.
#include <korvel/istoreutils.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kRepos = 20;
constexpr int kPackages = 500;

bool make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0) return true;
    std::perror(path.c_str());
    return false;
}

int build(const std::string& dir) {
    if (!make_dir(dir) || !make_dir(dir + "/index") || !make_dir(dir + "/store")) return 1;
    for (int r = 0; r < kRepos; ++r) {
        std::string repo = dir + "/store/repo" + std::to_string(r);
        if (!make_dir(repo)) return 1;
        for (int p = 0; p < kPackages; ++p) {
            std::string name = "package" + std::to_string(p);
            std::string version = repo + "/" + name + "/" + name + "-1." + std::to_string(p % 10) + ".0";
            if (!make_dir(repo + "/" + name) || !make_dir(version)) return 1;
            int fd = open((version + "/file").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) {
                std::perror(version.c_str());
                return 1;
            }
            close(fd);
        }
    }
    return 0;
}

int run(const std::string& dir, int rounds) {
    kv_context_t ctx{};
    ctx.uid = static_cast<uint32_t>(geteuid());
    std::snprintf(ctx.root, sizeof ctx.root, "%s", dir.c_str());
    std::snprintf(ctx.index, sizeof ctx.index, "%s/index", dir.c_str());
    std::snprintf(ctx.store, sizeof ctx.store, "%s/store", dir.c_str());
    std::snprintf(ctx.links, sizeof ctx.links, "%s/links", dir.c_str());
    ctx.lock_fd = -1;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        int r = kv_rebuild_index(&ctx);
        auto t1 = std::chrono::steady_clock::now();
        if (r != 0) {
            std::fprintf(stderr, "index_bench: kv_rebuild_index failed\n");
            return 1;
        }
        std::printf("%.6f\n", std::chrono::duration<double>(t1 - t0).count());
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc >= 3 && std::strcmp(argv[1], "build") == 0) return build(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "run") == 0) return run(argv[2], argc > 3 ? std::atoi(argv[3]) : 1);
    std::fprintf(stderr, "usage: %s build DIR | run DIR [ROUNDS]\n", argv[0]);
    return 2;
}
