// Fault sweeps: every file-system call that an operation makes is failed in
// turn, one per run, with ENOSPC, EIO and EACCES, and every third one also
// with EROFS and EMFILE. Whatever the result, no descriptor leaks and no
// temporary file stays; a failed step reports its failure code, and one that
// succeeds despite the fault (a skipped flush, a cleanup) leaves a correct
// state. A failed transactional step followed by an
// abort leaves the live store exactly as it was. The sweeps keep the walks
// on one thread (KORVEL_TEST_THREADS=1), so that the n-th call is the same
// in every run; one pooled run checks outcomes alone. Sandbox only.
#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include "kvarchive.h"
#include "kvfault.h"
#include "kvstore.h"
#include "kvtest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using kvtest::exists;
using kvtest::put;
using kvtest::vdir;

namespace fs = std::filesystem;

constexpr unsigned kUid = 1000;
const std::string kIndex = "/korvel/usr/index/1000";
const std::string kStore = "/korvel/usr/store/1000";
const std::string kLinks = "/korvel/usr/links/1000";
const std::string kStage = "/korvel/usr/stage/1000";
const std::string kPkgC = "/tmp/fault_c.kpkg";

using Listing = std::map<std::string, std::string>;

// The live index, store and links with modes, link targets and contents.
Listing live_manifest() {
    Listing out;
    for (const std::string& root : {kIndex, kStore, kLinks}) {
        out[root] = exists(root) ? "present" : "missing";
        for (auto& [path, what] : kvtest::tree_listing(root, true)) {
            struct stat st {};
            lstat(path.c_str(), &st);
            out[path] = what + " mode " + std::to_string(st.st_mode & 07777);
        }
    }
    return out;
}

std::set<std::string> names(std::initializer_list<const char*> pkgs) {
    std::set<std::string> out;
    for (const char* p : pkgs) out.insert(std::string("main/") + p + "/1.0.0");
    return out;
}

// A rebuild skips a repository it cannot open without failing, and lists a
// package it cannot open with the version "unknown", so an index written
// under a fault may lack packages or versions; it never lists one that is
// not there, and a rebuild without the fault lists them all.
void expect_index_of(const kv_context_t& ctx, const std::set<std::string>& want) {
    const auto idx = kvtest::indexed_packages(ctx.index);
    for (const auto& p : idx) {
        const std::string pkg = p.substr(0, p.rfind('/'));
        const auto known = want.lower_bound(pkg + "/");
        const bool unknown = p.ends_with("/unknown") && known != want.end() && known->starts_with(pkg + "/");
        EXPECT_TRUE(want.count(p) || unknown) << p;
    }
    if (idx != want) {
        EXPECT_EQ(kv_rebuild_index(&ctx), 0);
        EXPECT_EQ(kvtest::indexed_packages(ctx.index), want);
    }
}

// Temporary files any of the libraries left behind, except `spared`: the
// one whose removal was the failed call (nothing can remove it then). That
// one is removed here so that the next run starts clean.
std::vector<std::string> leftovers(const std::string& spared) {
    std::vector<std::string> out;
    for (const auto& [path, what] : kvtest::tree_listing("/korvel"))
        if (path.find("_tmp_") != std::string::npos) out.push_back(path);
    for (const std::string& copy : kvtest::manifest_copies()) out.push_back(copy);
    std::erase_if(out, [&](const std::string& p) {
        if (p != spared) return false;
        std::remove(p.c_str());
        return true;
    });
    return out;
}

// One operation under test: what it does with the fault armed, and what is
// checked after it (disarmed) given its result.
struct Op {
    std::function<void()> setup;
    std::function<int()> run;
    std::function<void(int)> check;
};

struct Figures {
    unsigned long runs = 0, calls = 0;
};

class FaultTest : public kvtest::KorvelRootTest {
protected:
    // The call the running sweep fails, and how.
    static inline kvfault::Call injected;
    static inline int injected_errno = 0;

    // A directory of the store that cannot be read is passed over by the
    // link walk: its files stay unlinked until a relink, and the walk still
    // succeeds. The package directory is opened by its path (its versions
    // are linked in rank order), the rest relative to it.
    static bool unreadable_store_dir() {
        return injected_errno == EACCES && (injected.fn == "openat" || injected.fn == "open") &&
               injected.path.starts_with(kStore + "/");
    }

    static void SetUpTestSuite() { kvtest::write_package(kPkgC, "c"); }
    static void TearDownTestSuite() { std::remove(kPkgC.c_str()); }

    // The sweeps fail the n-th call, so the walks keep to one thread.
    void SetUp() override {
        KorvelRootTest::SetUp();
        setenv("KORVEL_TEST_THREADS", "1", 1);
    }
    void TearDown() override {
        unsetenv("KORVEL_TEST_THREADS");
        KorvelRootTest::TearDown();
    }

    // The live store of user 1000: a and b, indexed and linked.
    static void make_store() {
        clear_korvel();
        ASSERT_TRUE(kvtest::make_ab_store(kUid));
    }

    // Counts the calls of op, then fails each of them in turn with each errno
    // of `all`, and every `stride`-th with each of `some`.
    static void sweep(const char* what, const Op& op, std::vector<int> all = {ENOSPC, EIO, EACCES},
                      std::vector<int> some = {EROFS, EMFILE}, unsigned long stride = 3) {
        op.setup();
        kvfault::arm({});
        const int clean = op.run();
        const unsigned long count = kvfault::disarm();
        const std::vector<kvfault::Call> trace = kvfault::calls();
        {
            SCOPED_TRACE(std::string(what) + " without a fault");
            op.check(clean);
        }
        ASSERT_GT(count, 0u);
        std::map<std::string, int> kinds;
        for (const auto& c : trace) ++kinds[c.fn];
        Figures fig;
        for (unsigned long n = 1; n <= count; ++n) {
            std::vector<int> errnos = all;
            if (n % stride == 1 || stride == 1) errnos.insert(errnos.end(), some.begin(), some.end());
            for (int e : errnos) {
                SCOPED_TRACE(std::string(what) + ": call " + std::to_string(n) + "/" + std::to_string(count) +
                             " " + trace[n - 1].fn + " " + trace[n - 1].path + " fails with " +
                             std::strerror(e));
                const int fds = kvtest::open_fd_count();
                op.setup();
                if (testing::Test::HasFatalFailure()) return;
                injected = trace[n - 1];
                injected_errno = e;
                kvfault::fail_at(n, e);
                const int r = op.run();
                kvfault::disarm();
                op.check(r);
                EXPECT_EQ(kvtest::open_fd_count(), fds);
                const kvfault::Call& failed = kvfault::calls()[n - 1];
                const bool removal = failed.fn == "unlink" || failed.fn == "unlinkat";
                EXPECT_EQ(leftovers(removal ? failed.path : std::string()), std::vector<std::string>());
                ++fig.runs;
                if (testing::Test::HasFailure()) return;  // one fault's report is enough
            }
        }
        std::printf("%s: %lu calls (%s), %lu faults injected\n", what, count,
                    testing::PrintToString(kinds).c_str(), fig.runs);
    }
};

// The user's stage and old directory stay, emptied, once made.
bool empty_or_absent(const std::string& dir) {
    return !exists(dir) || kvtest::is_empty_dir(dir);
}

// Common ending of a transactional step: on failure, abort and the live
// store is what it was; the stage is empty and the lock free either way.
void expect_abort_restores(kv_context_t& ctx, const Listing& before) {
    kv_abort_transaction(&ctx);
    EXPECT_EQ(live_manifest(), before);
    EXPECT_TRUE(empty_or_absent(kStage));
}

// Nobody holds the lock (or it was never made: the lock directory is not
// there).
void expect_lock_free() {
    if (!kvtest::lock_is_free(USR, kUid)) {
        EXPECT_TRUE(kvtest::tree_listing("/korvel/usr/lock").empty());
    }
}

TEST_F(FaultTest, InitStageContext) {
    Listing before;
    kv_context_t ctx;
    sweep("kv_init_stage_context",
          {[&] {
               make_store();
               before = live_manifest();
           },
           [&] { return kv_init_stage_context(&ctx, USR, kUid); },
           [&](int r) {
               if (r == TXN_OK) {
                   EXPECT_EQ(kvtest::indexed_packages(ctx.index), names({"a", "b"}));
                   EXPECT_EQ(kvtest::read_file(vdir(ctx.store, "a") + "/bin/a"), "a");
                   EXPECT_EQ(kvtest::read_file(vdir(ctx.store, "b") + "/bin/b"), "b");
                   kv_abort_transaction(&ctx);
               } else {
                   EXPECT_TRUE(r == TXN_LOCK_FAILED || r == TXN_STAGE_FAILED || r == TXN_CHOWN_FAILED) << r;
                   EXPECT_TRUE(empty_or_absent(kStage));
               }
               EXPECT_EQ(live_manifest(), before);
               expect_lock_free();
           }});
}

TEST_F(FaultTest, InstallStaged) {
    Listing before;
    kv_context_t ctx;
    sweep("kv_install_pkg (staged)",
          {[&] {
               make_store();
               before = live_manifest();
               ASSERT_EQ(kv_init_stage_context(&ctx, USR, kUid), TXN_OK);
           },
           [&] { return kv_install_pkg(&ctx, kPkgC.c_str()); },
           [&](int r) {
               if (r == INSTALL_OK) {
                   expect_index_of(ctx, names({"a", "b", "c"}));
                   EXPECT_EQ(kvtest::read_file(vdir(ctx.store, "c") + "/bin/c"), "c");
                   EXPECT_EQ(kvtest::read_file(vdir(ctx.store, "c") + "/share/c.txt"), "text");
               } else {
                   EXPECT_TRUE(r == INSTALL_OPEN_FAILED || r == INSTALL_BAD_MANIFEST ||
                               r == INSTALL_WRITE_FAILED || r == INSTALL_INDEX_FAILED)
                       << r;
               }
               expect_abort_restores(ctx, before);
           }});
}

TEST_F(FaultTest, InstallLive) {
    kv_context_t live;
    kv_init_live_context(&live, USR, kUid);
    sweep("kv_install_pkg (live)",
          {[&] { make_store(); }, [&] { return kv_install_pkg(&live, kPkgC.c_str()); },
           [&](int r) {
               const auto idx = kvtest::indexed_packages(kIndex);
               if (r == INSTALL_OK) {
                   expect_index_of(live, names({"a", "b", "c"}));
                   if (!unreadable_store_dir()) {
                       EXPECT_EQ(kvtest::read_file(kLinks + "/bin/c"), "c");
                       EXPECT_EQ(kvtest::read_file(kLinks + "/share/c.txt"), "text");
                   }
               } else {
                   EXPECT_NE(r, INSTALL_EXISTS);
                   // The old index stays current unless the rebuild made it.
                   EXPECT_TRUE(idx == names({"a", "b"}) || idx == names({"a", "b", "c"}))
                       << testing::PrintToString(idx);
               }
               EXPECT_EQ(kvtest::read_file(kLinks + "/bin/a"), "a");
           }});
}

TEST_F(FaultTest, CommitTransaction) {
    Listing before;
    kv_context_t ctx;
    sweep("kv_commit_transaction",
          {[&] {
               make_store();
               before = live_manifest();
               ASSERT_EQ(kv_init_stage_context(&ctx, USR, kUid), TXN_OK);
               kvtest::remove_tree(std::string(ctx.store) + "/main/b");
               put(vdir(ctx.store, "c") + "/bin/c", "c");
               ASSERT_EQ(kv_rebuild_index(&ctx), 0);
           },
           [&] { return kv_commit_transaction(&ctx); },
           [&](int r) {
               if (r == TXN_OK) {
                   // A relink left incomplete does not fail the commit; the
                   // next relink completes it.
                   EXPECT_EQ(kvtest::indexed_packages(kIndex), names({"a", "c"}));
                   EXPECT_TRUE(exists(vdir(kStore, "c") + "/bin/c"));
                   EXPECT_FALSE(exists(kStore + "/main/b"));
                   if (!empty_or_absent("/korvel/usr/old/1000") || !empty_or_absent(kStage)) {
                       // Their clearing failed and is ignored: the next
                       // transaction finishes it.
                       kv_context_t next;
                       ASSERT_EQ(kv_init_stage_context(&next, USR, kUid), TXN_OK);
                       EXPECT_EQ(kv_commit_transaction(&next), TXN_OK);
                       EXPECT_TRUE(empty_or_absent("/korvel/usr/old/1000"));
                       EXPECT_TRUE(empty_or_absent(kStage));
                       EXPECT_EQ(kvtest::indexed_packages(kIndex), names({"a", "c"}));
                   }
                   kv_context_t live;
                   kv_init_live_context(&live, USR, kUid);
                   EXPECT_EQ(kv_relink_store(&live), 0);
                   EXPECT_EQ(kvtest::read_file(kLinks + "/bin/c"), "c");
                   EXPECT_FALSE(exists(kLinks + "/bin/b"));
                   expect_lock_free();
               } else {
                   EXPECT_EQ(r, TXN_COMMIT_FAILED);
                   expect_abort_restores(ctx, before);
               }
           }});
}

TEST_F(FaultTest, RemovePkg) {
    kv_context_t live;
    kv_init_live_context(&live, USR, kUid);
    Listing before;
    sweep(
        "kv_remove_pkg",
        {[&] {
             make_store();
             before = live_manifest();
         },
         [&] { return kv_remove_pkg(&live, "b", "main"); },
         [&](int r) {
             const auto idx = kvtest::indexed_packages(kIndex);
             if (r == REMOVE_NOT_FOUND) {
                 // b's directory could not be opened: nothing changed.
                 EXPECT_EQ(live_manifest(), before);
             } else if (r == REMOVE_OK) {
                 EXPECT_FALSE(exists(kStore + "/main/b"));
                 expect_index_of(live, names({"a"}));
             } else {
                 EXPECT_TRUE(r == REMOVE_FAILED || r == REMOVE_INDEX_FAILED) << r;
                 if (r == REMOVE_INDEX_FAILED) {
                     EXPECT_FALSE(exists(kStore + "/main/b"));
                 }
                 EXPECT_TRUE(idx == names({"a", "b"}) || idx == names({"a"})) << testing::PrintToString(idx);
             }
             EXPECT_EQ(kvtest::read_file(kLinks + "/bin/a"), "a");
         }});
}

TEST_F(FaultTest, RelinkStore) {
    kv_context_t live;
    kv_init_live_context(&live, USR, kUid);
    sweep("kv_relink_store",
          {[&] {
               make_store();
               kvtest::remove_tree(kLinks);
               kvtest::remove_tree(kStore + "/main/b");  // its link is stale
               ASSERT_EQ(::mkdir(kLinks.c_str(), 0755), 0);
               ASSERT_EQ(::symlink((vdir(kStore, "b") + "/bin/b").c_str(), (kLinks + "/b").c_str()), 0);
           },
           [&] { return kv_relink_store(&live); },
           [&](int r) {
               // A directory it cannot open is passed over without failing;
               // either way a relink without the fault completes the tree.
               EXPECT_TRUE(r == 0 || r == -1) << r;
               EXPECT_EQ(kv_relink_store(&live), 0);
               EXPECT_EQ(kvtest::read_file(kLinks + "/bin/a"), "a");
               EXPECT_FALSE(exists(kLinks + "/b"));
           }});
}

TEST_F(FaultTest, RebuildIndex) {
    kv_context_t live;
    kv_init_live_context(&live, USR, kUid);
    std::string old;
    sweep(
        "kv_rebuild_index",
        {[&] {
             make_store();
             old = kvtest::link_target(kIndex + "/current");
             kvtest::remove_tree(vdir(kStore, "b"));
             kvtest::remove_tree(kStore + "/main/b");
         },
         [&] { return kv_rebuild_index(&live); },
         [&](int r) {
             if (r == 0) {
                 expect_index_of(live, names({"a"}));
             } else {
                 // "current" is kept, but the new file has the same name as
                 // the old one when both are written in the same minute.
                 EXPECT_EQ(r, -1);
                 EXPECT_EQ(kvtest::link_target(kIndex + "/current"), old);
                 const auto idx = kvtest::indexed_packages(kIndex);
                 EXPECT_TRUE(idx == names({"a", "b"}) || idx == names({"a"})) << testing::PrintToString(idx);
             }
         }});
}

TEST_F(FaultTest, InitUser) {
    sweep("kv_init_user",
          {[&] {
               clear_korvel();
               for (const char* d : {"/korvel/usr/index", "/korvel/usr/store", "/korvel/usr/links"})
                   kvtest::mkdirs(d);
           },
           [&] { return kv_init_user(kUid, false); },
           [&](int r) {
               if (r == 0) {
                   EXPECT_EQ(kvtest::indexed_packages(kIndex), std::set<std::string>());
                   EXPECT_TRUE(fs::is_directory(kStore));
                   EXPECT_TRUE(fs::is_directory(kLinks));
               } else {
                   EXPECT_TRUE(r == 1 || r == -1) << r;
               }
           }});
}

// A store big enough for the stage snapshot and the clearing to start their
// threads (100 packages beside a and b), and a transaction (stage, b
// removed, c added, commit) with one library call failing, at calls spread
// over it. The calls are made on several threads, so the n-th is not the
// same from run to run: only outcomes are checked, the result code, the
// live store entirely as before or as after, no descriptor or thread left.
class PooledFaultTest : public FaultTest {
protected:
    static constexpr int kExtra = 100;

    void SetUp() override {
        FaultTest::SetUp();
        unsetenv("KORVEL_TEST_THREADS");
        if (!kvtest::walks_may_use_threads()) GTEST_SKIP() << "the walks keep to one thread here";
    }
    static void make_big_store() {
        make_store();
        ASSERT_TRUE(kvtest::add_packages(kUid, kExtra));
    }

    enum class Step { Stage, Rebuild, Commit, Done };

    // The transaction with the n-th call of the libraries failing with err
    // (none: n = 0); a failed step is aborted.
    static int transaction(unsigned long n, int err, Step& failed) {
        kvfault::arm({.at = n, .err = err, .from = "libkorvel_"});
        const int r = steps(failed);
        kvfault::disarm();
        return r;
    }
    static int steps(Step& failed) {
        kv_context_t ctx;
        failed = Step::Stage;
        int r = kv_init_stage_context(&ctx, USR, kUid);
        if (r != TXN_OK) return r;
        kvtest::remove_tree(std::string(ctx.store) + "/main/b");
        put(vdir(ctx.store, "c") + "/bin/c", "c");
        failed = Step::Rebuild;
        r = kv_rebuild_index(&ctx);
        if (r == 0) {
            failed = Step::Commit;
            r = kv_commit_transaction(&ctx);
            if (r == TXN_OK) failed = Step::Done;
        }
        if (r != 0) kv_abort_transaction(&ctx);
        return r;
    }
};

TEST_F(PooledFaultTest, TransactionWithOneCallFailingLeavesTheStoreBeforeOrAfter) {
    const auto extra = kvtest::added_packages(kExtra);
    auto before = names({"a", "b"}), after = names({"a", "c"});
    before.insert(extra.begin(), extra.end());
    after.insert(extra.begin(), extra.end());
    make_big_store();
    const unsigned long started = kvfault::threads_started();
    Step step;
    ASSERT_EQ(transaction(0, 0, step), 0);
    const unsigned long calls = kvfault::count();
    ASSERT_GT(kvfault::threads_started(), started) << "the walks started no thread";
    std::map<Step, int> seen;
    constexpr unsigned long kPoints = 16;
    for (unsigned long k = 1; k <= kPoints; ++k) {
        const unsigned long n = calls * k / (kPoints + 1);
        for (int e : {EIO, ENOSPC, EMFILE}) {
            SCOPED_TRACE("call " + std::to_string(n) + " of about " + std::to_string(calls) + " fails with " +
                         std::strerror(e));
            make_big_store();
            const Listing live = live_manifest();
            const int fds = kvtest::open_fd_count();
            const size_t threads = kvtest::names_in("/proc/self/task").size();
            const int r = transaction(n, e, step);
            ++seen[step];
            EXPECT_EQ(kvtest::open_fd_count(), fds);
            EXPECT_EQ(kvtest::names_in("/proc/self/task").size(), threads);
            switch (step) {
            case Step::Stage:
                EXPECT_TRUE(r == TXN_LOCK_FAILED || r == TXN_STAGE_FAILED || r == TXN_CHOWN_FAILED) << r;
                break;
            case Step::Rebuild: EXPECT_EQ(r, -1); break;
            case Step::Commit: EXPECT_EQ(r, TXN_COMMIT_FAILED); break;
            case Step::Done: break;
            }
            EXPECT_TRUE(empty_or_absent(kStage) || step == Step::Done);
            expect_lock_free();
            if (step != Step::Done) {
                EXPECT_EQ(live_manifest(), live);
            } else {
                EXPECT_EQ(kvtest::indexed_packages(kIndex), after);
                EXPECT_EQ(kvtest::stored_packages(kStore), after);
            }
            // A clearing that failed is finished by the next transaction.
            kv_context_t next;
            ASSERT_EQ(kv_init_stage_context(&next, USR, kUid), TXN_OK);
            EXPECT_EQ(kv_commit_transaction(&next), TXN_OK);
            EXPECT_TRUE(empty_or_absent("/korvel/usr/old/1000"));
            EXPECT_TRUE(empty_or_absent(kStage));
            EXPECT_EQ(kvtest::stored_packages(kStore), step == Step::Done ? after : before);
            if (HasFailure()) return;
        }
    }
    std::printf(
        "pooled transaction: %lu calls; failed in the stage %d, the rebuild %d, the commit %d; done %d\n",
        calls, seen[Step::Stage], seen[Step::Rebuild], seen[Step::Commit], seen[Step::Done]);
}

class BackupFaultTest : public FaultTest {
protected:
    kvtest::TempDir tmp;
    std::string base = tmp / "base";
    std::string archive = tmp / "backup.tar.gz";
    std::string target = tmp / "restore";

    void make_base() {
        kvtest::remove_tree(base);
        kvtest::remove_tree(target);
        std::remove(archive.c_str());
        put(base + "/index/1000/index-01_01_2026@10:00", "#!uid:1000\n");
        put(base + "/store/1000/main/a/a-1.0.0/bin/a", std::string(3000, 'a'));
        put(base + "/store/1000/main/b/b-1.0.0/doc", "b");
        kvtest::mkdirs(base + "/links/1000/bin");
    }
    // What a restore of the backup of base gives under target.
    Listing source() {
        Listing out = {{"1000", "dir"}};
        for (const char* t : {"index", "store", "links"})
            for (auto& [p, w] : kvtest::listing(base + "/" + t + "/1000", true))
                out["1000/" + std::string(t) + "/" + p] = w;
        for (const char* t : {"index", "store", "links"}) out["1000/" + std::string(t)] = "dir";
        return out;
    }
};

TEST_F(BackupFaultTest, Backup) {
    sweep("kv_backup_istore",
          {[&] { make_base(); }, [&] { return kv_backup_istore(archive.c_str(), base.c_str(), "1000"); },
           [&](int r) {
               if (r != 0) {
                   EXPECT_TRUE(r >= 1 && r <= 6) << r;
                   return;
               }
               // A complete backup restores to the same trees.
               ASSERT_EQ(kv_restore_istore(archive.c_str(), target.c_str(), "1000"), 0);
               EXPECT_EQ(kvtest::listing(target + "/1000", true), source());
           }});
}

TEST_F(BackupFaultTest, Restore) {
    Listing want;
    sweep("kv_restore_istore", {[&] {
                                    make_base();
                                    ASSERT_EQ(kv_backup_istore(archive.c_str(), base.c_str(), "1000"), 0);
                                    want = source();
                                },
                                [&] { return kv_restore_istore(archive.c_str(), target.c_str(), "1000"); },
                                [&](int r) {
                                    if (r != 0) {
                                        EXPECT_TRUE(r == 1 || r == 2) << r;
                                        return;
                                    }
                                    // A directory entry that cannot be made is passed over; every
                                    // file is there with its data.
                                    const Listing got = kvtest::listing(target + "/1000", true);
                                    for (const auto& [path, what] : want) {
                                        if (what == "dir") continue;
                                        EXPECT_EQ(got.count(path) ? got.at(path) : "<missing>", what) << path;
                                    }
                                    for (const auto& [path, what] : got)
                                        EXPECT_TRUE(want.count(path)) << path;
                                }});
}

}  // namespace
