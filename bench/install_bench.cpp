// install_bench archive PATH [DIRS]:
//                              writes the package archive of bigpkg 1.0.0:
//                              the manifest first, then DIRS (500)
//                              directories of 100 files of 10 KB (50,000
//                              files, about 500 MB).
// install_bench install PATH:  makes user 1000's store if needed, then
//                              installs PATH through a stage and a commit
//                              (kv_init_stage_context, kv_install_pkg,
//                              kv_commit_transaction).
// install_bench remove:        removes bigpkg from the live store.
// install and remove print the seconds of the calls and the peak resident
// set of the process in KiB. They write to /korvel, so they run only inside
// the sandbox (tests/sandbox/kvsandbox).
#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kFilesPerDir = 100;
// With 100 files to a directory, the default 500 directories give 50,000 files of 10,240 bytes,
// 512,000,000 bytes before compression.
constexpr size_t kFileSize = 10 * 1024;

// The monotonic clock has an arbitrary zero, so only the difference of two calls means anything;
// setting the wall clock does not disturb it.
double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Linux gives ru_maxrss in KiB, as the highest value since the process began, so it covers setup
// as well as the timed calls. A failed getrusage yields -1.
long peak_rss_kib() {
    rusage ru;
    return getrusage(RUSAGE_SELF, &ru) == 0 ? ru.ru_maxrss : -1;
}

// The size has to be set before the header is written, because the header records it. Directories
// pass empty data and skip the data write; a short write counts as failure.
bool add(archive* a, const std::string& path, mode_t type, const std::string& data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    bool ok = archive_write_header(a, e) == ARCHIVE_OK &&
              (data.empty() || archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size()));
    archive_entry_free(e);
    return ok;
}

// Bytes that compress to about three quarters, like program files.
void fill(std::string& buf, uint64_t& state) {
    // The caller keeps state between calls, so each file continues the sequence instead of
    // repeating the last one. State must not be zero: the shifts and xors would then yield zero
    // forever.
    for (char& c : buf) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Keeps 6 random bits of 8, values 0 to 63, hence the three quarters.
        c = static_cast<char>(state & 0x3f);
    }
}

int make_archive(const char* path, int dirs) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, path) != ARCHIVE_OK) return 1;
    bool ok = add(a, "manifest.kpm.cfg", AE_IFREG,
                  "PKG_NAME = \"bigpkg\";\nPKG_VER = \"1.0.0\";\nPKG_REPO = \"main\";\n"
                  "PKG_DESC = \"benchmark package\";\n");
    const std::string top = "bigpkg-1.0.0/files/";
    // Parents go in before their children, and the && chain stops at the first entry that fails.
    ok = ok && add(a, "bigpkg-1.0.0/", AE_IFDIR, "") && add(a, top, AE_IFDIR, "") &&
         add(a, top + "share/", AE_IFDIR, "") && add(a, top + "share/bigpkg/", AE_IFDIR, "");
    std::string data(kFileSize, '\0');
    uint64_t state = 88172645463325252ull;
    for (int d = 0; ok && d < dirs; ++d) {
        const std::string dir = top + "share/bigpkg/d" + std::to_string(d) + "/";
        ok = add(a, dir, AE_IFDIR, "");
        for (int f = 0; ok && f < kFilesPerDir; ++f) {
            fill(data, state);
            ok = add(a, dir + "f" + std::to_string(f), AE_IFREG, data);
        }
    }
    // The close stands left of && so that it runs even after a failed add; it writes out what is
    // still buffered, and its own failure fails the run.
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok ? 0 : 1;
}

int install(const char* path) {
    // Zero means that the user has no index yet. The parent directory leads the list because mkdir
    // makes one level only; directories that already exist are left alone. All this happens before
    // the clock starts.
    if (kv_usr_istore_exists(INDEX, 1000) == 0) {
        for (const char* d : {"/korvel/usr", "/korvel/usr/index", "/korvel/usr/store", "/korvel/usr/links"})
            ::mkdir(d, 0755);
        if (kv_init_user(1000, false) != 0) return 1;
    }
    kv_context_t ctx;
    const double t0 = now();
    if (kv_init_stage_context(&ctx, USR, 1000) != TXN_OK) return 1;
    const double t1 = now();
    const int r = kv_install_pkg(&ctx, path);
    const double t2 = now();
    if (r != INSTALL_OK) {
        std::fprintf(stderr, "install_bench: kv_install_pkg gave %d\n", r);
        // The stage exists by now, so a failed install drops it before leaving.
        kv_abort_transaction(&ctx);
        return 1;
    }
    if (kv_commit_transaction(&ctx) != TXN_OK) return 1;
    const double t3 = now();
    // Columns: total, stage, install, commit, peak KiB. Stamps of 0, 1, 4 and 6 seconds would
    // print 6, 1, 3 and 2.
    std::printf("%.4f %.4f %.4f %.4f %ld\n", t3 - t0, t1 - t0, t2 - t1, t3 - t2, peak_rss_kib());
    return 0;
}

// Works on the live store with no stage or commit, and opening the context is not timed. The empty
// parameter list tells it apart from the C library's remove(const char*).
int remove() {
    kv_context_t ctx;
    if (kv_init_live_context(&ctx, USR, 1000) != 0) return 1;
    const double t0 = now();
    const int r = kv_remove_pkg(&ctx, "bigpkg", "main");
    const double t1 = now();
    if (r != REMOVE_OK) {
        std::fprintf(stderr, "install_bench: kv_remove_pkg gave %d\n", r);
        return 1;
    }
    std::printf("%.4f %ld\n", t1 - t0, peak_rss_kib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // atoi turns text that is not a number into 0, which gives an archive of just the manifest and
    // the top directories.
    if (mode == "archive" && (argc == 3 || argc == 4)) return make_archive(argv[2], argc == 4 ? std::atoi(argv[3]) : 500);
    if (mode == "install" && argc == 3) return install(argv[2]);
    if (mode == "remove" && argc == 2) return remove();
    std::fprintf(stderr, "usage: install_bench archive PATH [DIRS] | install PATH | remove\n");
    return 2;
}
