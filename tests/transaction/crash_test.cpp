// Crash recovery: a commit killed at any one of its file-system calls, and a
// recovery killed at any one of its own, leave a store that the next
// transaction brings back whole: exactly as before the commit, or exactly as
// after it once all three exchanges were done. An install or a removal in a
// stage killed at any call leaves the live store as it was; a live removal
// killed at any call leaves one the next transaction makes consistent. The
// sweeps keep the walks on one thread (KORVEL_TEST_THREADS=1), so that the
// n-th call is the same in every run; one pooled run checks outcomes alone.
// Every test starts with an empty /korvel (sandbox only).
#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include "kvarchive.h"
#include "kvfault.h"
#include "kvstore.h"
#include "kvtest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using kvtest::exists;
using kvtest::link_target;
using kvtest::put;
using kvtest::vdir;

namespace fs = std::filesystem;

constexpr unsigned kUid = 1000;
const std::string kIndex = "/korvel/usr/index/1000";
const std::string kStore = "/korvel/usr/store/1000";
const std::string kLinks = "/korvel/usr/links/1000";
const std::string kOld = "/korvel/usr/old/1000";
const std::string kStage = "/korvel/usr/stage/1000";

// The transaction under test removes b and installs c; a stays.
const std::set<std::string> kBefore = {"main/a/1.0.0", "main/b/1.0.0"};
const std::set<std::string> kAfter = {"main/a/1.0.0", "main/c/1.0.0"};

enum class State { Before, After, Mixed };

const char* name_of(State s) {
    return s == State::Before ? "before" : s == State::After ? "after" : "mixed";
}

// Builds the transaction's stage and commits it with crash point n armed
// (0: none). 0 when the commit went through.
int transaction(unsigned long n) {
    kv_context_t ctx;
    if (kv_init_stage_context(&ctx, USR, kUid) != TXN_OK) return 10;
    kvtest::remove_tree(std::string(ctx.store) + "/main/b");
    put(vdir(ctx.store, "c") + "/bin/c", "c");
    if (kv_rebuild_index(&ctx) != 0) return 11;
    kvfault::crash_at(n);
    const int r = kv_commit_transaction(&ctx);
    kvfault::disarm();
    return r == TXN_OK ? 0 : 12;
}

std::set<std::string> indexed() {
    return kvtest::indexed_packages(kIndex);
}

std::set<std::string> stored() {
    return kvtest::stored_packages(kStore);
}

// Index and store must agree on one of the two states.
State state_of() {
    const auto i = indexed(), s = stored();
    if (i == kBefore && s == kBefore) return State::Before;
    if (i == kAfter && s == kAfter) return State::After;
    return State::Mixed;
}

// Every package of the state is linked, with its data; no other is.
void expect_linked(State s) {
    const auto& pkgs = s == State::After ? kAfter : kBefore;
    for (const std::string name : {"a", "b", "c"}) {
        SCOPED_TRACE(name);
        const std::string link = kLinks + "/bin/" + name;
        if (pkgs.count("main/" + name + "/1.0.0")) {
            EXPECT_EQ(link_target(link), vdir(kStore, name) + "/bin/" + name);
            EXPECT_EQ(kvtest::read_file(link), name);
        } else {
            EXPECT_FALSE(exists(link));
        }
    }
}

// The next transaction after a crash: building its stage recovers the store,
// and committing it unchanged leaves the same state with nothing left over.
State next_transaction() {
    kv_context_t ctx;
    EXPECT_EQ(kv_init_stage_context(&ctx, USR, kUid), TXN_OK);
    const State s = state_of();
    EXPECT_NE(s, State::Mixed) << "index " << testing::PrintToString(indexed()) << ", store "
                               << testing::PrintToString(stored());
    expect_linked(s);
    EXPECT_EQ(kv_commit_transaction(&ctx), TXN_OK);
    EXPECT_EQ(state_of(), s);
    expect_linked(s);
    EXPECT_TRUE(kvtest::is_empty_dir(kOld));
    EXPECT_TRUE(kvtest::is_empty_dir(kStage));
    return s;
}

class CrashTest : public kvtest::KorvelRootTest {
protected:
    // The live store before the transaction: a and b, indexed and linked.
    static void make_store() {
        clear_korvel();
        ASSERT_TRUE(kvtest::make_ab_store(kUid));
    }

    // The calls of one complete commit, and where its last exchange (of
    // the index and the store) is. The sweeps count calls, so the walks keep
    // to one thread.
    void SetUp() override {
        KorvelRootTest::SetUp();
        setenv("KORVEL_TEST_THREADS", "1", 1);
        make_store();
        ASSERT_EQ(transaction(0), 0);
        trace_ = kvfault::calls();
        last_exchange_ = kvfault::nth("renameat2", 2);
        ASSERT_NE(last_exchange_, 0u);
        ASSERT_EQ(kvfault::nth("renameat2", 3), 0u) << "the links are edited, not exchanged";
    }
    void TearDown() override {
        unsetenv("KORVEL_TEST_THREADS");
        KorvelRootTest::TearDown();
    }
    // A crash at call n (before it is made) leaves the commit to be rolled
    // back unless both exchanges were done.
    State expected(unsigned long n) const { return n <= last_exchange_ ? State::Before : State::After; }

    std::vector<kvfault::Call> trace_;
    unsigned long last_exchange_ = 0;
};

// The sweep below stops the commit before each of these calls, so it passes
// every step: the flush, the marker, each exchange, the flushes, the link
// edits and the clean-up.
TEST_F(CrashTest, TraceCoversEveryStepOfTheCommit) {
    std::vector<std::string> fns;
    for (const auto& c : trace_) fns.push_back(c.fn);
    const auto after = [&](unsigned long pos, const std::string& fn) {
        for (size_t i = pos; i < fns.size(); ++i)
            if (fns[i] == fn) return true;
        return false;
    };
    const unsigned long first = kvfault::nth("renameat2", 1);
    EXPECT_EQ(trace_[first - 1].path, kStage + "/index");
    EXPECT_EQ(trace_[first - 1].to, kIndex);
    EXPECT_EQ(trace_[last_exchange_ - 1].to, kStore);
    EXPECT_NE(kvfault::nth("syncfs", 1), 0u);
    EXPECT_LT(kvfault::nth("syncfs", 1), first) << "the flush comes first";
    EXPECT_TRUE(after(last_exchange_, "fsync"));
    EXPECT_TRUE(after(last_exchange_, "symlinkat")) << "c linked";
    EXPECT_TRUE(after(last_exchange_, "unlinkat")) << "b's link taken";
    EXPECT_TRUE(after(last_exchange_, "syncfs")) << "the links flushed";
    EXPECT_TRUE(after(last_exchange_, "unlinkat")) << "the marker and the clean-up";
}

TEST_F(CrashTest, CommitKilledAtEveryCallIsRecovered) {
    unsigned long n = 1;
    for (;; ++n) {
        SCOPED_TRACE("crash at call " + std::to_string(n) + " of " + std::to_string(trace_.size()));
        make_store();
        const int rc = kvtest::run_in_child([n] { return transaction(n); });
        if (rc == 0) break;
        ASSERT_EQ(rc, kvfault::kCrashExit);
        const State s = next_transaction();
        EXPECT_EQ(s, expected(n)) << name_of(s) << " after a crash at " << trace_[n - 1].fn << " "
                                  << trace_[n - 1].path;
        if (HasFailure()) return;
    }
    EXPECT_EQ(n, trace_.size() + 1) << "the commit made the same calls each time";
    std::printf("kv_commit_transaction: %zu crash points\n", trace_.size());
}

// A commit killed before each of its exchanges, after both, and in the
// middle of its link edits, then the recovery of the next stage killed at
// each of its calls: the recovery runs again from wherever it stopped.
TEST_F(CrashTest, RecoveryKilledAtEveryCallIsRecovered) {
    unsigned long edit = 0;  // the first link made after the exchanges
    for (unsigned long i = last_exchange_; i < trace_.size() && !edit; ++i)
        if (trace_[i].fn == "symlinkat") edit = i + 1;
    ASSERT_NE(edit, 0u);
    const unsigned long points[] = {kvfault::nth("renameat2", 1), last_exchange_, last_exchange_ + 1, edit};
    for (unsigned long n : points) {
        for (unsigned long m = 1;; ++m) {
            SCOPED_TRACE("commit killed at call " + std::to_string(n) + ", recovery at call " +
                         std::to_string(m));
            make_store();
            ASSERT_EQ(kvtest::run_in_child([n] { return transaction(n); }), kvfault::kCrashExit);
            const int rc = kvtest::run_in_child([m] {
                kv_context_t ctx;
                kvfault::crash_at(m);
                const int r = kv_init_stage_context(&ctx, USR, kUid);
                kvfault::disarm();
                return r == TXN_OK ? 0 : 1;
            });
            if (rc != 0) {
                ASSERT_EQ(rc, kvfault::kCrashExit);
            }
            EXPECT_EQ(next_transaction(), expected(n));
            if (HasFailure() || rc == 0) break;
        }
        if (HasFailure()) return;
    }
}

// Sweeps of the steps that come before a commit: an install and a removal in
// a stage, and a removal from the live store under the lock. The process is
// killed at each call of the step in turn, then the next transaction runs in
// a fresh process.
namespace sweeps {

const std::string kPkgC = "/tmp/crash_c.kpkg";
const std::string kPkgD = "/tmp/crash_d.kpkg";

// The index file is named after the minute it was written in: that part of
// its name (in paths and in the target of "current") is left out so that
// listings taken minutes apart compare.
std::string untimed(std::string s) {
    for (size_t at = s.find("index-"); at != std::string::npos; at = s.find("index-", at + 1)) {
        if (at > 0 && s[at - 1] != '/' && s[at - 1] != ' ') continue;
        const auto end = s.find('/', at);
        s.replace(at + 6, (end == std::string::npos ? s.size() : end) - at - 6, "*");
        break;
    }
    return s;
}

// The live index, store and links, with contents and link targets.
std::map<std::string, std::string> live() {
    std::map<std::string, std::string> out;
    for (const std::string& root : {kIndex, kStore, kLinks})
        for (auto& [path, what] : kvtest::tree_listing(root, true)) out[untimed(path)] = untimed(what);
    return out;
}

// Crashed installs leave their unpacked manifest behind in /tmp.
void clear_tmp() {
    for (const std::string& copy : kvtest::manifest_copies()) std::remove(copy.c_str());
}

void expect_lock_free() {
    EXPECT_TRUE(kvtest::lock_is_free(USR, kUid)) << "the lock is held";
}

// The links a relinked store has: one per file of every stored version,
// "<links>/<path in the version>" -> the file; hidden names have none.
std::map<std::string, std::string> links_of_store() {
    std::map<std::string, std::string> out;
    for (auto& [path, what] : kvtest::tree_listing(kStore)) {
        if (what != "file") continue;
        // <store>/<repo>/<name>/<name>-<ver>/<rel>
        size_t at = kStore.size();
        for (int i = 0; i < 3 && at != std::string::npos; ++i) at = path.find('/', at + 1);
        if (at == std::string::npos || path.find("/.", at) != std::string::npos) continue;
        out[kLinks + path.substr(at)] = "link " + path;
    }
    return out;
}

// stored() with a package directory that holds no version (a removal
// killed between the version and the package) as the version "unknown",
// which is how the index lists it.
std::set<std::string> packages() {
    auto out = stored();
    std::error_code ec;
    for (const auto& repo : fs::directory_iterator(kStore, ec))
        for (const auto& pkg : fs::directory_iterator(repo.path(), ec))
            if (fs::is_empty(pkg.path(), ec))
                out.insert(repo.path().filename().string() + "/" + pkg.path().filename().string() +
                           "/unknown");
    return out;
}

std::map<std::string, std::string> links() {
    auto out = kvtest::tree_listing(kLinks);
    std::erase_if(out, [](const auto& e) { return e.second == "dir"; });
    return out;
}

// The next transaction: a stage, one step, a commit. 0 when committed.
int next_transaction(const std::function<int(kv_context_t&)>& step) {
    kv_context_t ctx;
    if (kv_init_stage_context(&ctx, USR, kUid) != TXN_OK) return 20;
    if (step(ctx) != 0) return 21;
    return kv_commit_transaction(&ctx) == TXN_OK ? 0 : 22;
}

int install_d(kv_context_t& ctx) {
    return kv_install_pkg(&ctx, kPkgD.c_str());
}
int install_c(kv_context_t& ctx) {
    return kv_install_pkg(&ctx, kPkgC.c_str());
}

class CrashSweepTest : public CrashTest {
protected:
    static void SetUpTestSuite() {
        kvtest::write_package(kPkgC, "c");
        kvtest::write_package(kPkgD, "d");
    }
    static void TearDownTestSuite() {
        std::remove(kPkgC.c_str());
        std::remove(kPkgD.c_str());
    }
    void TearDown() override {
        clear_tmp();
        CrashTest::TearDown();
    }

    // Kills `op` (run in a child, armed) at each of its calls n = 1, 2, ...
    // until it completes, checking after each kill with `check`. Returns the
    // number of crash points.
    unsigned long sweep(const char* what, const std::function<int(unsigned long)>& op,
                        const std::function<void(unsigned long)>& check) {
        unsigned long n = 1;
        for (;; ++n) {
            SCOPED_TRACE(std::string(what) + " killed at call " + std::to_string(n));
            make_store();
            const int rc = kvtest::run_in_child([&] { return op(n); });
            if (rc == 0) break;
            EXPECT_EQ(rc, kvfault::kCrashExit);
            check(n);
            clear_tmp();
            if (HasFailure()) return n;
        }
        std::printf("%s: %lu crash points\n", what, n - 1);
        return n - 1;
    }

    // A step in a stage is killed: the live store is untouched, and the next
    // transaction (`next`) leaves exactly what it leaves on a store where
    // the step never ran.
    void staged_sweep(const char* what, const std::function<int(kv_context_t&)>& step,
                      const std::function<int(kv_context_t&)>& next) {
        make_store();
        const auto before = live();
        ASSERT_EQ(kvtest::run_in_child([&] { return next_transaction(next); }), 0);
        const auto want = live();
        const unsigned long points = sweep(
            what,
            [&](unsigned long n) {
                kv_context_t ctx;
                if (kv_init_stage_context(&ctx, USR, kUid) != TXN_OK) return 10;
                kvfault::crash_at(n);
                const int r = step(ctx);
                kvfault::disarm();
                return r == 0 ? 0 : 11;
            },
            [&](unsigned long) {
                EXPECT_EQ(live(), before);
                ASSERT_EQ(kvtest::run_in_child([&] { return next_transaction(next); }), 0);
                EXPECT_EQ(live(), want);
                EXPECT_TRUE(kvtest::is_empty_dir(kOld));
                EXPECT_TRUE(kvtest::is_empty_dir(kStage));
                expect_lock_free();
            });
        EXPECT_GT(points, 0u);
    }
};

TEST_F(CrashSweepTest, StagedInstallKilledAtEveryCallLeavesTheLiveStore) {
    staged_sweep("kv_install_pkg (staged)", install_c, install_d);
}

TEST_F(CrashSweepTest, StagedRemovalKilledAtEveryCallLeavesTheLiveStore) {
    staged_sweep(
        "kv_remove_pkg (staged)", [](kv_context_t& ctx) { return kv_remove_pkg(&ctx, "b", "main"); },
        install_d);
}

// A live removal takes the package away link by link and file by file, so a
// kill leaves it partly removed by design. What must hold is that the next
// transaction commits and leaves a consistent store: the index lists exactly
// what the store holds, and the links are exactly those of its files.
TEST_F(CrashSweepTest, LiveRemovalKilledAtEveryCallLeavesAStoreTheNextTransactionMends) {
    const unsigned long points = sweep(
        "kv_remove_pkg (live)",
        [](unsigned long n) {
            // A stage makes the lock directory; a live transaction does not.
            kvtest::make_lock_dir();
            kv_context_t ctx;
            if (kv_init_live_context(&ctx, USR, kUid) != 0 || kv_begin_transaction(&ctx) != TXN_OK) return 10;
            kvfault::crash_at(n);
            const int r = kv_remove_pkg(&ctx, "b", "main");
            kvfault::disarm();
            kv_abort_transaction(&ctx);
            return r == REMOVE_OK ? 0 : 11;
        },
        [&](unsigned long) {
            ASSERT_EQ(kvtest::run_in_child([&] { return next_transaction(install_c); }), 0);
            const auto s = packages();
            EXPECT_TRUE(s.count("main/a/1.0.0") && s.count("main/c/1.0.0")) << testing::PrintToString(s);
            EXPECT_EQ(indexed(), s);
            EXPECT_EQ(links(), links_of_store());
            EXPECT_EQ(kvtest::read_file(kLinks + "/bin/a"), "a");
            EXPECT_EQ(kvtest::read_file(kLinks + "/bin/c"), "c");
            EXPECT_TRUE(kvtest::is_empty_dir(kOld));
            EXPECT_TRUE(kvtest::is_empty_dir(kStage));
            expect_lock_free();
        });
    EXPECT_GT(points, 0u);
}

}  // namespace sweeps

// The same transaction on a store big enough for the stage snapshot and the
// clearing to start their threads (100 packages beside a and b), killed at
// calls spread over its stage and its commit. The calls are made on several
// threads, so the n-th is not the same from run to run: only the outcome is
// checked, a store that the next transaction finds entirely as before or
// entirely as after, with nothing left over.
namespace pooled {

constexpr int kExtra = 100;

// The library's calls alone are counted: the test's own edits of the stage
// are not points to crash at.
int transaction(unsigned long n) {
    kvfault::arm({.at = n, .from = "libkorvel_"});
    kv_context_t ctx;
    if (kv_init_stage_context(&ctx, USR, kUid) != TXN_OK) return 10;
    kvtest::remove_tree(std::string(ctx.store) + "/main/b");
    put(vdir(ctx.store, "c") + "/bin/c", "c");
    if (kv_rebuild_index(&ctx) != 0) return 11;
    const int r = kv_commit_transaction(&ctx);
    kvfault::disarm();
    return r == TXN_OK ? 0 : 12;
}

std::set<std::string> with_extras(std::set<std::string> s) {
    s.merge(kvtest::added_packages(kExtra));
    return s;
}

class PooledCrashTest : public kvtest::KorvelRootTest {
protected:
    void SetUp() override {
        KorvelRootTest::SetUp();
        unsetenv("KORVEL_TEST_THREADS");
        if (!kvtest::walks_may_use_threads()) GTEST_SKIP() << "the walks keep to one thread here";
    }
    static void make_store() {
        clear_korvel();
        ASSERT_TRUE(kvtest::make_ab_store(kUid));
        ASSERT_TRUE(kvtest::add_packages(kUid, kExtra));
    }
};

TEST_F(PooledCrashTest, TransactionKilledAnywhereLeavesTheStoreBeforeOrAfter) {
    const auto before = with_extras(kBefore), after = with_extras(kAfter);
    make_store();
    const unsigned long started = kvfault::threads_started();
    ASSERT_EQ(transaction(0), 0);
    const unsigned long calls = kvfault::count();
    ASSERT_GT(kvfault::threads_started(), started) << "the walks started no thread";
    EXPECT_EQ(indexed(), after);
    constexpr unsigned long kPoints = 24;
    int olds = 0, news = 0;
    for (unsigned long k = 1; k <= kPoints; ++k) {
        const unsigned long n = calls * k / (kPoints + 1);
        SCOPED_TRACE("crash at call " + std::to_string(n) + " of about " + std::to_string(calls));
        make_store();
        const int rc = kvtest::run_in_child([n] { return transaction(n); });
        ASSERT_TRUE(rc == kvfault::kCrashExit || rc == 0) << rc;  // 0: that run made fewer calls
        const int fds = kvtest::open_fd_count();
        const size_t threads = kvtest::names_in("/proc/self/task").size();
        kv_context_t ctx;
        ASSERT_EQ(kv_init_stage_context(&ctx, USR, kUid), TXN_OK);
        const auto i = indexed(), s = stored();
        const bool old = i == before && s == before, now = i == after && s == after;
        EXPECT_TRUE(old || now) << "index " << testing::PrintToString(i) << ", store "
                                << testing::PrintToString(s);
        EXPECT_TRUE(rc != 0 || now) << "a commit that ran to the end";
        ++(now ? news : olds);
        expect_linked(now ? State::After : State::Before);
        EXPECT_EQ(kv_commit_transaction(&ctx), TXN_OK);
        EXPECT_EQ(stored(), s);
        EXPECT_TRUE(kvtest::is_empty_dir(kOld));
        EXPECT_TRUE(kvtest::is_empty_dir(kStage));
        EXPECT_EQ(kvtest::open_fd_count(), fds);
        EXPECT_EQ(kvtest::names_in("/proc/self/task").size(), threads);
        if (HasFailure()) return;
    }
    std::printf("pooled transaction: %lu calls, %d crashes left the store before, %d after\n", calls, olds,
                news);
}

}  // namespace pooled

}  // namespace
