// Crash recovery: a commit killed at any one of its file-system calls, and a
// recovery killed at any one of its own, leave a store that the next
// transaction brings back whole: exactly as before the commit, or exactly as
// after it once all six renames were done. Every test starts with an empty
// /korvel (sandbox only).
#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include "crashpoint.h"
#include "kvtest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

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

const char* name_of(State s) { return s == State::Before ? "before" : s == State::After ? "after" : "mixed"; }

std::string vdir(const std::string& store, const std::string& name) {
    return store + "/main/" + name + "/" + name + "-1.0.0";
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string link_text(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

void put(const std::string& path, const std::string& data) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    kvtest::write_file(path, data);
}

// Builds the transaction's stage and commits it with crash point n armed
// (0: none). 0 when the commit went through.
int transaction(unsigned long n) {
    kv_context_t ctx;
    if (kv_init_stage_context(&ctx, USR, kUid) != TXN_OK) return 10;
    kvtest::remove_tree(std::string(ctx.store) + "/main/b");
    put(vdir(ctx.store, "c") + "/bin/c", "c");
    if (kv_rebuild_index(&ctx) != 0) return 11;
    crashpoint::arm(n);
    const int r = kv_commit_transaction(&ctx);
    crashpoint::disarm();
    return r == TXN_OK ? 0 : 12;
}

std::set<std::string> indexed() {
    FILE* f = std::fopen((kIndex + "/current").c_str(), "r");
    if (!f) return {"<no index>"};
    kv_index_t idx;
    kv_parse_index(&idx, f);
    std::fclose(f);
    std::set<std::string> out;
    for (size_t i = 0; i < idx.count; ++i)
        out.insert(std::string(idx.entries[i].repo) + "/" + idx.entries[i].name + "/" + idx.entries[i].version);
    kv_free_index(&idx);
    return out;
}

std::set<std::string> stored() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& repo : fs::directory_iterator(kStore, ec))
        for (const auto& pkg : fs::directory_iterator(repo.path(), ec))
            for (const auto& ver : fs::directory_iterator(pkg.path(), ec)) {
                const std::string name = pkg.path().filename().string();
                out.insert(repo.path().filename().string() + "/" + name + "/" +
                           ver.path().filename().string().substr(name.size() + 1));
            }
    if (ec) out.insert("<" + ec.message() + ">");
    return out;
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
            EXPECT_EQ(link_text(link), vdir(kStore, name) + "/bin/" + name);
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
    EXPECT_FALSE(exists(kOld));
    EXPECT_FALSE(exists(kStage));
    return s;
}

class CrashTest : public kvtest::KorvelRootTest {
protected:
    // The live store before the transaction: a and b, indexed and linked.
    static void make_store() {
        clear_korvel();
        std::error_code ec;
        fs::create_directories(kIndex, ec);
        fs::create_directories(kLinks, ec);
        put(vdir(kStore, "a") + "/bin/a", "a");
        put(vdir(kStore, "b") + "/bin/b", "b");
        kv_context_t live;
        kv_init_live_context(&live, USR, kUid);
        ASSERT_EQ(kv_rebuild_index(&live), 0);
        ASSERT_EQ(kv_relink_store(&live), 0);
    }

    // The calls of one complete commit, and where its sixth rename is.
    void SetUp() override {
        KorvelRootTest::SetUp();
        make_store();
        ASSERT_EQ(transaction(0), 0);
        trace_ = crashpoint::calls();
        sixth_rename_ = crashpoint::nth("rename", 6);
        ASSERT_NE(sixth_rename_, 0u);
    }
    // A crash at call n (before it is made) leaves the commit to be rolled
    // back unless all six renames were done.
    State expected(unsigned long n) const { return n <= sixth_rename_ ? State::Before : State::After; }

    std::vector<crashpoint::Call> trace_;
    unsigned long sixth_rename_ = 0;
};

// The sweep below stops the commit before each of these calls, so it passes
// every step: each rename, the flushes, the relink and the clean-up.
TEST_F(CrashTest, TraceCoversEveryStepOfTheCommit) {
    std::vector<std::string> fns;
    for (const auto& c : trace_) fns.push_back(c.fn);
    const auto after = [&](unsigned long pos, const std::string& fn) {
        for (size_t i = pos; i < fns.size(); ++i)
            if (fns[i] == fn) return true;
        return false;
    };
    EXPECT_EQ(trace_[crashpoint::nth("rename", 1) - 1].path, kIndex);
    EXPECT_EQ(trace_[sixth_rename_ - 1].to, kLinks);
    EXPECT_TRUE(after(sixth_rename_, "fsync"));
    EXPECT_TRUE(after(sixth_rename_, "symlinkat")) << "the relink";
    EXPECT_TRUE(after(sixth_rename_, "unlinkat")) << "the marker and the clean-up";
}

TEST_F(CrashTest, CommitKilledAtEveryCallIsRecovered) {
    unsigned long n = 1;
    for (;; ++n) {
        SCOPED_TRACE("crash at call " + std::to_string(n) + " of " + std::to_string(trace_.size()));
        make_store();
        const int rc = kvtest::run_in_child([n] { return transaction(n); });
        if (rc == 0) break;
        ASSERT_EQ(rc, crashpoint::kCrashExit);
        const State s = next_transaction();
        EXPECT_EQ(s, expected(n)) << name_of(s) << " after a crash at " << trace_[n - 1].fn << " "
                                  << trace_[n - 1].path;
        if (HasFailure()) return;
    }
    EXPECT_EQ(n, trace_.size() + 1) << "the commit made the same calls each time";
}

// A commit killed before its second, fourth and sixth rename or after all
// six, then the recovery of the next stage killed at each of its calls: the
// recovery runs again from wherever it stopped.
TEST_F(CrashTest, RecoveryKilledAtEveryCallIsRecovered) {
    const unsigned long points[] = {crashpoint::nth("rename", 2), crashpoint::nth("rename", 4), sixth_rename_,
                                    sixth_rename_ + 1};
    for (unsigned long n : points) {
        for (unsigned long m = 1;; ++m) {
            SCOPED_TRACE("commit killed at call " + std::to_string(n) + ", recovery at call " + std::to_string(m));
            make_store();
            ASSERT_EQ(kvtest::run_in_child([n] { return transaction(n); }), crashpoint::kCrashExit);
            const int rc = kvtest::run_in_child([m] {
                kv_context_t ctx;
                crashpoint::arm(m);
                const int r = kv_init_stage_context(&ctx, USR, kUid);
                crashpoint::disarm();
                return r == TXN_OK ? 0 : 1;
            });
            if (rc != 0) {
                ASSERT_EQ(rc, crashpoint::kCrashExit);
            }
            EXPECT_EQ(next_transaction(), expected(n));
            if (HasFailure() || rc == 0) break;
        }
        if (HasFailure()) return;
    }
}

}  // namespace
