// kvbench: the store operations of bench/run, one per process, so that each
// is timed as a whole program beside its peer tool. Fixtures first:
//
//   kvbench store UID FILES [BYTES PER_PACKAGE]
//                                 user UID's live store of FILES files (1 to
//                                 8 KiB, text- and binary-like, or all of
//                                 BYTES bytes), 50 (PER_PACKAGE) to a package
//                                 in directories of 10, spread over 10
//                                 repositories, and its index
//   kvbench archive PATH FILES    the package archive of bigpkg 1.0.0 (main):
//                                 the manifest, then FILES files of 10 KB,
//                                 100 to a directory
//   kvbench base-archive PATH     the archive of kvbbase 1.0.0 (base), a
//                                 handful of small files below usr/bin and
//                                 usr/share/doc: linked into /usr in the
//                                 system store
//   kvbench query-store PACKAGES  the system store with PACKAGES packages
//                                 of one file (1 to 8 KiB) each, spread over
//                                 10 repositories, each with its record (a
//                                 manifest with a dependency, the file's
//                                 digest), indexed and linked: what the
//                                 queries of syspkg read
//
// then the operations, each printing "SECONDS PEAK_KIB" (the call's own
// time and the process's peak resident set):
//
//   kvbench stage UID             kv_init_stage_context (the stage is left)
//   kvbench clear UID             kv_abort_transaction of a live context:
//                                 the clearing of the stage a stage left
//   kvbench relink UID            kv_relink_store of the live store
//   kvbench index UID             kv_rebuild_index of the live store
//   kvbench txn-install UID PATH  one transaction: stage, kv_install_pkg,
//                                 commit
//   kvbench txn-install-sys PATH  the same in the system store
//   kvbench txn-remove UID NAME REPO
//                                 one transaction: stage, kv_remove_pkg,
//                                 commit
//   kvbench txn-remove-sys NAME REPO
//   kvbench remove UID NAME REPO  kv_remove_pkg from the live store
//   kvbench backup UID ARCHIVE    kv_backup_istore of /korvel/usr, user UID
//   kvbench restore UID ARCHIVE BASE
//
// Everything writes below /korvel: run it only inside tests/sandbox/kvsandbox.
#include "internal/pkgrecord.h"

#include <korvel/istoreutils.h>
#include <korvel/sha256.h>
#include <korvel/transaction.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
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

constexpr long kFilesPerPackage = 50;
constexpr long kFilesPerStoreDir = 10;
constexpr int kRepos = 10;
constexpr long kFilesPerArchiveDir = 100;
constexpr size_t kArchiveFileSize = 10 * 1024;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long peak_rss_kib() {
    rusage ru;
    return getrusage(RUSAGE_SELF, &ru) == 0 ? ru.ru_maxrss : -1;
}

int fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "kvbench: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return 1;
}

int mkdirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            if (::mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) return fail("mkdir", path);
    return 0;
}

struct Random {
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Text-like content (words of a small vocabulary, compresses about 3:1) or
// binary-like content (short repeats among noise, about 1.3:1), so that the
// backup's deflate works as hard as on real packages.
void content(std::string& s, size_t size, bool text, Random& rnd) {
    static const char* const kWords[] = {"package", "store",   "index",   "version", "the",
                                         "of",      "install", "library", "return",  "static",
                                         "const",   "char",    "int",     "void",    "struct",
                                         "config",  "path",    "link",    "file",    "directory"};
    s.clear();
    while (s.size() < size) {
        if (text) {
            s += kWords[rnd.next() % (sizeof kWords / sizeof *kWords)];
            s += rnd.next() % 8 == 0 ? '\n' : ' ';
        } else {
            uint64_t r = rnd.next();
            const int repeat = r % 4 == 0 ? 8 : 1;
            for (int i = 0; i < repeat; ++i) s.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
    }
    s.resize(size);
}

bool live_context(kv_context_t& ctx, unsigned uid) {
    if (kv_init_live_context(&ctx, USR, uid) == 0) return true;
    std::fprintf(stderr, "kvbench: no live context for uid %u\n", uid);
    return false;
}

int ensure_user(unsigned uid) {
    for (const char* d : {"/korvel/usr/index", "/korvel/usr/store", "/korvel/usr/links"})
        if (mkdirs(d) != 0) return 1;
    return kv_usr_istore_exists(INDEX, static_cast<int>(uid)) ? 0 : kv_init_user(uid, false);
}

// The system store as the tools leave it: its directories and a first index.
int ensure_sys() {
    if (mkdirs("/korvel/sys") != 0 || kv_init_sys(false) != INIT_SYS_OK) return 1;
    struct stat st;
    if (::lstat("/korvel/sys/index/current", &st) == 0) return 0;
    kv_context_t ctx;
    return kv_init_live_context(&ctx, SYS, 0) == 0 && kv_rebuild_index(&ctx) == 0 ? 0 : 1;
}

// Package k lives in repository k % 10 and links below share/pkgK, so that no
// two packages claim the same link. bytes 0: sizes of 1 to 8 KiB.
int make_store(unsigned uid, long files, size_t bytes, long per_package) {
    if (ensure_user(uid) != 0) return 1;
    kv_context_t ctx;
    if (!live_context(ctx, uid)) return 1;
    Random rnd;
    std::string data, dir;
    for (long i = 0; i < files; ++i) {
        const long pkg = i / per_package;
        const long in_pkg = i % per_package;
        if (in_pkg % kFilesPerStoreDir == 0) {
            char rel[256];
            std::snprintf(rel, sizeof rel, "/repo%ld/pkg%ld/pkg%ld-1.0.%ld/share/pkg%ld/d%ld", pkg % kRepos,
                          pkg, pkg, pkg % 7, pkg, in_pkg / kFilesPerStoreDir);
            dir = ctx.store + std::string(rel);
            if (mkdirs(dir) != 0) return 1;
        }
        content(data, bytes != 0 ? bytes : 1024 + rnd.next() % (7 * 1024 + 1), i % 2 == 0, rnd);
        const std::string f = dir + "/f" + std::to_string(in_pkg % kFilesPerStoreDir);
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
            ::close(fd) != 0)
            return fail("write", f);
    }
    return kv_rebuild_index(&ctx) == 0 ? 0 : 1;
}

// Package k (pkgK 1.0.0 of repoR, R = k % 10) holds share/pkgK/f and
// depends on the package before it. Its record is written as the installer
// writes one, so that the queries find real records.
int make_query_store(long packages) {
    if (ensure_sys() != 0) return 1;
    kv_context_t ctx;
    if (kv_init_live_context(&ctx, SYS, 0) != 0) return 1;
    Random rnd;
    std::string data;
    for (long k = 0; k < packages; ++k) {
        const std::string name = "pkg" + std::to_string(k);
        const std::string repo = "repo" + std::to_string(k % kRepos);
        const std::string vdir = std::string(ctx.store) + "/" + repo + "/" + name + "/" + name + "-1.0.0";
        const std::string rel = "share/" + name + "/f";
        if (mkdirs(vdir + "/share/" + name) != 0) return 1;
        content(data, 1024 + rnd.next() % (7 * 1024 + 1), k % 2 == 0, rnd);
        const std::string f = vdir + "/" + rel;
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
            ::close(fd) != 0)
            return fail("write", f);
        kv_sha256_ctx_t sha;
        kv_sha256_init(&sha);
        kv_sha256_update(&sha, reinterpret_cast<const uint8_t*>(data.data()), data.size());
        uint8_t digest[32];
        char hex[65];
        kv_sha256_final(&sha, digest);
        kv_sha256_to_hex(digest, hex);
        kv::PkgRecord rec;
        rec.manifest = "PKG_NAME = \"" + name + "\";\nPKG_VER = \"1.0.0\";\nPKG_DESC = \"benchmark package " +
                       std::to_string(k) + "\";\nPKG_MAINT = \"Korvel bench\";\nPKG_COPYRIGHT = \"MIT\";\n" +
                       "PKG_REPO = \"" + repo + "\";\nPKG_DEPS = ( { PKG_NAME = \"pkg" +
                       std::to_string(k > 0 ? k - 1 : 0) + "\"; PKG_VER = \"1.0.0\"; } );\n";
        rec.files.push_back({rel, hex});
        const int vfd = ::open(vdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int w = vfd < 0 ? -errno : kv::write_record(vfd, rec, 0644);
        if (vfd >= 0) ::close(vfd);
        if (w != 0) {
            errno = -w;
            return fail("record", vdir);
        }
    }
    return kv_rebuild_index(&ctx) == 0 && kv_relink_store(&ctx) == 0 ? 0 : 1;
}

bool add(archive* a, const std::string& path, mode_t type, const std::string& data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    bool ok = archive_write_header(a, e) == ARCHIVE_OK &&
              (data.empty() ||
               archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size()));
    archive_entry_free(e);
    return ok;
}

// Bytes that compress to about three quarters, like program files.
void fill(std::string& buf, Random& rnd) {
    for (char& c : buf) c = static_cast<char>(rnd.next() & 0x3f);
}

// A gzip-compressed pax archive at `path`, written by fill_members.
template <class Members>
int write_archive(const char* path, const char* manifest, Members fill_members) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, path) != ARCHIVE_OK) {
        archive_write_free(a);
        return fail("create", path);
    }
    bool ok = add(a, "manifest.kpm.cfg", AE_IFREG, manifest) && fill_members(a);
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok ? 0 : 1;
}

int make_archive(const char* path, long files) {
    return write_archive(
        path,
        "PKG_NAME = \"bigpkg\";\nPKG_VER = \"1.0.0\";\nPKG_REPO = \"main\";\n"
        "PKG_DESC = \"benchmark package\";\n",
        [files](archive* a) {
            const std::string top = "bigpkg-1.0.0/files/";
            bool ok = add(a, "bigpkg-1.0.0/", AE_IFDIR, "") && add(a, top, AE_IFDIR, "") &&
                      add(a, top + "share/", AE_IFDIR, "") && add(a, top + "share/bigpkg/", AE_IFDIR, "");
            std::string data(kArchiveFileSize, '\0');
            Random rnd;
            std::string dir;
            for (long i = 0; ok && i < files; ++i) {
                if (i % kFilesPerArchiveDir == 0) {
                    dir = top + "share/bigpkg/d" + std::to_string(i / kFilesPerArchiveDir) + "/";
                    ok = add(a, dir, AE_IFDIR, "");
                }
                fill(data, rnd);
                ok = ok && add(a, dir + "f" + std::to_string(i % kFilesPerArchiveDir), AE_IFREG, data);
            }
            return ok;
        });
}

// A base package: the system store links it into /usr itself, so that a
// system commit has /usr to look through.
int make_base_archive(const char* path) {
    return write_archive(
        path,
        "PKG_NAME = \"kvbbase\";\nPKG_VER = \"1.0.0\";\nPKG_REPO = \"base\";\n"
        "PKG_DESC = \"benchmark base package\";\n",
        [](archive* a) {
            const std::string top = "kvbbase-1.0.0/files/";
            bool ok = add(a, "kvbbase-1.0.0/", AE_IFDIR, "") && add(a, top, AE_IFDIR, "");
            for (const char* d :
                 {"usr/", "usr/bin/", "usr/share/", "usr/share/doc/", "usr/share/doc/kvbbase/"})
                ok = ok && add(a, top + d, AE_IFDIR, "");
            for (const char* f : {"usr/bin/kvbbase-a", "usr/bin/kvbbase-b", "usr/bin/kvbbase-c",
                                  "usr/share/doc/kvbbase/README", "usr/share/doc/kvbbase/copyright"})
                ok = ok && add(a, top + f, AE_IFREG, std::string("kvbbase: ") + f + "\n");
            return ok;
        });
}

int report(double t0, const char* what, bool ok) {
    const double t = now() - t0;
    if (!ok) {
        std::fprintf(stderr, "kvbench: %s failed\n", what);
        return 1;
    }
    std::printf("%.6f %ld\n", t, peak_rss_kib());
    return 0;
}

// One whole transaction: the stage, `change` into it, the commit. Timed from
// the stage on; the store's directories are made first, untimed.
template <class Change>
int transaction(kv_scope_t scope, unsigned uid, const char* what, Change change) {
    if ((scope == USR ? ensure_user(uid) : ensure_sys()) != 0) return 1;
    kv_context_t ctx;
    const double t0 = now();
    if (kv_init_stage_context(&ctx, scope, uid) != TXN_OK) return report(t0, "kv_init_stage_context", false);
    if (const int r = change(&ctx); r != 0) {
        std::fprintf(stderr, "kvbench: %s gave %d\n", what, r);
        kv_abort_transaction(&ctx);
        return 1;
    }
    return report(t0, "kv_commit_transaction", kv_commit_transaction(&ctx) == TXN_OK);
}

int txn_install(kv_scope_t scope, unsigned uid, const char* path) {
    return transaction(scope, uid, "kv_install_pkg",
                       [path](kv_context_t* c) { return kv_install_pkg(c, path); });
}

int txn_remove(kv_scope_t scope, unsigned uid, const char* name, const char* repo) {
    return transaction(scope, uid, "kv_remove_pkg",
                       [name, repo](kv_context_t* c) { return kv_remove_pkg(c, name, repo); });
}

unsigned uid_arg(const char* s) {
    return static_cast<unsigned>(std::strtoul(s, nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string op = argc > 1 ? argv[1] : "";
    kv_context_t ctx;
    const double t0 = now();
    if (op == "store" && (argc == 4 || argc == 6)) {
        const long per_package = argc == 6 ? std::atol(argv[5]) : kFilesPerPackage;
        if (per_package >= 1)
            return make_store(uid_arg(argv[2]), std::atol(argv[3]),
                              argc == 6 ? std::strtoul(argv[4], nullptr, 10) : 0, per_package);
    }
    if (op == "archive" && argc == 4) return make_archive(argv[2], std::atol(argv[3]));
    if (op == "base-archive" && argc == 3) return make_base_archive(argv[2]);
    if (op == "query-store" && argc == 3) return make_query_store(std::atol(argv[2]));
    if (op == "stage" && argc == 3)
        return report(t0, "kv_init_stage_context",
                      kv_init_stage_context(&ctx, USR, uid_arg(argv[2])) == TXN_OK);
    if (op == "clear" && argc == 3)
        return live_context(ctx, uid_arg(argv[2]))
                   ? report(t0, "kv_abort_transaction", kv_abort_transaction(&ctx) == TXN_OK)
                   : 1;
    if (op == "relink" && argc == 3)
        return live_context(ctx, uid_arg(argv[2])) ? report(t0, "kv_relink_store", kv_relink_store(&ctx) == 0)
                                                   : 1;
    if (op == "index" && argc == 3)
        return live_context(ctx, uid_arg(argv[2]))
                   ? report(t0, "kv_rebuild_index", kv_rebuild_index(&ctx) == 0)
                   : 1;
    if (op == "txn-install" && argc == 4) return txn_install(USR, uid_arg(argv[2]), argv[3]);
    if (op == "txn-install-sys" && argc == 3) return txn_install(SYS, 0, argv[2]);
    if (op == "txn-remove" && argc == 5) return txn_remove(USR, uid_arg(argv[2]), argv[3], argv[4]);
    if (op == "txn-remove-sys" && argc == 4) return txn_remove(SYS, 0, argv[2], argv[3]);
    if (op == "remove" && argc == 5)
        return live_context(ctx, uid_arg(argv[2]))
                   ? report(t0, "kv_remove_pkg", kv_remove_pkg(&ctx, argv[3], argv[4]) == REMOVE_OK)
                   : 1;
    if (op == "backup" && argc == 4)
        return report(t0, "kv_backup_istore", kv_backup_istore(argv[3], "/korvel/usr", argv[2]) == 0);
    if (op == "restore" && argc == 5)
        return report(t0, "kv_restore_istore", kv_restore_istore(argv[3], argv[4], argv[2]) == 0);
    std::fprintf(
        stderr,
        "usage: kvbench store UID FILES [BYTES PER_PACKAGE] | archive PATH FILES | base-archive PATH |\n"
        "       query-store PACKAGES |\n"
        "       stage UID | clear UID | relink UID | index UID | txn-install UID PATH | txn-install-sys PATH "
        "|\n"
        "       txn-remove UID NAME REPO | txn-remove-sys NAME REPO | remove UID NAME REPO |\n"
        "       backup UID ARCHIVE | restore UID ARCHIVE BASE\n");
    return 2;
}
