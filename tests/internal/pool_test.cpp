// The thread pool of the big walks, alone and under the stage snapshot
// (kv::txn::hardlink_tree) and the clearing (kv::remove_children): a pooled
// walk leaves what the single-threaded one leaves, also when threads cannot
// be had, returns the first error by task order, and leaves no thread and
// no descriptor behind. The trees live in the sandbox's /korvel, a tmpfs,
// whose listings follow the order in which entries were made.
#include "internal/fd.h"
#include "internal/fs.h"
#include "internal/pool.h"
#include "transaction/snapshot.h"

#include "kvfault.h"
#include "kvtest.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvtest::mkdirs;
using kvtest::put;

constexpr uid_t kNobody = 65534;

int thread_count() {
    return static_cast<int>(kvtest::names_in("/proc/self/task").size());
}

// KORVEL_TEST_THREADS for the scope: "1" turns the pool off, null leaves
// the walks their threads.
class ThreadsEnv {
public:
    explicit ThreadsEnv(const char* value) {
        if (value)
            setenv("KORVEL_TEST_THREADS", value, 1);
        else
            unsetenv("KORVEL_TEST_THREADS");
    }
    ~ThreadsEnv() { unsetenv("KORVEL_TEST_THREADS"); }
    ThreadsEnv(const ThreadsEnv&) = delete;
    ThreadsEnv& operator=(const ThreadsEnv&) = delete;
};

// Runs f in a child, as root for uid 0, else as `uid` without any
// capability; f's result is the exit status, 99 when the capabilities
// could not be dropped.
int run_as(uid_t uid, const std::function<int()>& f) {
    return kvtest::run_in_child([&] {
        if (uid == 0) return f();
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            return 99;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("CapEff:") && line.find_first_not_of("0\t ", 7) != std::string::npos)
                return 99;
        return f();
    });
}

void chown_tree(const std::string& root, uid_t uid) {
    ASSERT_EQ(lchown(root.c_str(), uid, uid), 0);
    for (const auto& [path, what] : kvtest::tree_listing(root))
        ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

// ---- The pool alone --------------------------------------------------------

// What the tasks of a test did, by task index.
struct Record {
    std::vector<std::atomic<int>> ran;
    std::atomic<int> on_other_threads{0};
    std::atomic<int> unblocked{0};  // tasks that ran on another thread with a signal open
    pthread_t caller = pthread_self();
    std::function<int(size_t)> body = [](size_t) { return 0; };
    explicit Record(size_t n) : ran(n) {}
};

int record_task(void* arg, std::string_view, size_t index) noexcept {
    Record& r = *static_cast<Record*>(arg);
    ++r.ran[index];
    if (!pthread_equal(pthread_self(), r.caller)) {
        ++r.on_other_threads;
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2})
            if (!sigismember(&mask, sig)) ++r.unblocked;
    }
    return r.body(index);
}

TEST(TaskPool, RunsEveryTaskOnceOnThreadsWithEverySignalBlockedAndJoinsThemAll) {
    constexpr size_t kTasks = 400;
    Record rec(kTasks);
    rec.body = [](size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // so that every thread gets some
        return 0;
    };
    sigset_t before, after;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    const int threads = thread_count();
    const unsigned long started = kvfault::threads_started();
    int r;
    {
        kv::TaskPool pool(kv::kMaxWalkThreads, record_task, &rec);
        for (size_t i = 0; i < kTasks; ++i) {
            ASSERT_TRUE(pool.offer()) << "the pool takes every task";
            ASSERT_EQ(pool.add("t"), 0);
            EXPECT_EQ(kvfault::threads_started() - started, i + 1 < kv::kPoolThreshold ? 0 : kv::kMaxWalkThreads - 1)
                << "threads start once the threshold is reached";
        }
        r = pool.finish();
        EXPECT_EQ(thread_count(), threads) << "every thread is joined by finish";
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(kvfault::threads_started() - started, kv::kMaxWalkThreads - 1);
    for (size_t i = 0; i < kTasks; ++i) EXPECT_EQ(rec.ran[i].load(), 1) << "task " << i;
    EXPECT_GT(rec.on_other_threads.load(), 0);
    EXPECT_EQ(rec.unblocked.load(), 0) << "a signal was open on a pool thread";
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    for (int sig = 1; sig < SIGRTMIN; ++sig)
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
}

// Waits (at most ten seconds) until task `index` of pool has failed.
void await_failure_of(const kv::TaskPool& pool, size_t index) {
    for (int i = 0; i < 10000 && !pool.stop_before(index + 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(TaskPool, ReturnsTheFirstErrorByTaskOrderWhateverFailsFirst) {
    struct Case {
        const char* what;
        std::vector<std::pair<size_t, int>> fails;  // task, errno (queued tasks, from 0)
        size_t late = 0;      // when nonzero, the first of `fails` waits until this task has failed
        int coordinator = 0;  // the coordinator fails after adding every task
        int want;
    };
    const Case cases[] = {
        {"one task", {{40, EIO}}, 0, 0, -EIO},
        {"two tasks, the later failing first", {{20, EACCES}, {90, EIO}}, 90, 0, -EACCES},
        {"a task before the coordinator", {{70, ENOSPC}}, 0, EROFS, -ENOSPC},
        {"the coordinator alone", {}, 0, EROFS, -EROFS},
        {"none", {}, 0, 0, 0},
    };
    constexpr size_t kQueued = 120;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Record rec(kQueued);
        kv::TaskPool pool(kv::kMaxWalkThreads, record_task, &rec);
        rec.body = [&](size_t i) {
            for (size_t k = 0; k < c.fails.size(); ++k) {
                if (c.fails[k].first != i) continue;
                if (k == 0 && c.late) await_failure_of(pool, c.late);
                return -c.fails[k].second;
            }
            return 0;
        };
        size_t queued = 0;
        for (size_t i = 0; queued < kQueued; ++i) {
            if (!pool.offer()) continue;
            ASSERT_EQ(pool.add("t"), 0);
            ++queued;
        }
        if (c.coordinator) pool.fail(-c.coordinator);
        EXPECT_EQ(pool.finish(), c.want);
        // Every task before the first failing one ran, whatever happened after.
        const size_t first = c.fails.empty() ? kQueued : c.fails[0].first;
        for (size_t i = 0; i < first; ++i) EXPECT_EQ(rec.ran[i].load(), 1) << "task " << i;
    }
}

TEST(TaskPool, AFailedTaskStopsTheTasksAfterItAndTheCoordinator) {
    Record rec(200);
    kv::TaskPool pool(kv::kMaxWalkThreads, record_task, &rec);
    rec.body = [](size_t i) { return i == 30 ? -EIO : 0; };
    for (size_t queued = 0; queued < 100;) {
        if (!pool.offer()) continue;
        ASSERT_EQ(pool.add("t"), 0);
        ++queued;
    }
    await_failure_of(pool, 30);
    ASSERT_TRUE(pool.stop_before(kv::TaskPool::kCoordinator)) << "the coordinator is told to stop";
    for (size_t queued = 100; queued < 200; ++queued) ASSERT_EQ(pool.add("t"), 0);
    EXPECT_EQ(pool.finish(), -EIO);
    for (size_t i = 100; i < 200; ++i)
        EXPECT_EQ(rec.ran[i].load(), 0) << "task " << i << " ran after the failure";
}

// pthread_create fails (EAGAIN) from its at-th call on: the threads that
// started, or the caller alone, do every task.
TEST(TaskPool, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
    for (unsigned long at : {1ul, 2ul, 3ul}) {
        SCOPED_TRACE("pthread_create fails from call " + std::to_string(at));
        constexpr size_t kTasks = 300;
        Record rec(kTasks);
        const int threads = thread_count();
        const unsigned long started = kvfault::threads_started();
        kvfault::arm({.at = at, .err = EAGAIN, .calls = {"pthread_create"}, .onward = true});
        size_t queued = 0, own = 0;
        int r;
        {
            kv::TaskPool pool(kv::kMaxWalkThreads, record_task, &rec);
            for (size_t i = 0; i < kTasks; ++i) {
                if (!pool.offer()) {
                    ++own;
                    continue;
                }
                ASSERT_EQ(pool.add("t"), 0);
                ++queued;
            }
            r = pool.finish();
        }
        kvfault::disarm();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(kvfault::threads_started() - started, at - 1);
        EXPECT_EQ(thread_count(), threads);
        EXPECT_EQ(own + queued, kTasks);
        // Queued up to the threshold; past it only when a thread started.
        EXPECT_EQ(queued, at == 1 ? kv::kPoolThreshold - 1 : kTasks);
        for (size_t i = 0; i < queued; ++i) EXPECT_EQ(rec.ran[i].load(), 1) << "task " << i;
    }
}

TEST(WalkThreads, TheSwitchAndALowDescriptorLimitLowerTheCountAndNothingRaisesIt) {
    unsetenv("KORVEL_TEST_THREADS");
    const unsigned all = kv::walk_threads();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, kv::kMaxWalkThreads);
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&set)));
    const struct {
        const char* value;
        unsigned want;
    } cases[] = {{"1", 1}, {"2", std::min(all, 2u)}, {"64", all}, {"0", all}, {"x", all}, {"2x", all}};
    for (const auto& c : cases) {
        ThreadsEnv env(c.value);
        EXPECT_EQ(kv::walk_threads(), c.want) << c.value;
    }
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (const rlim_t soft : {rlim_t{kv::kPoolMinFiles - 1}, rlim_t{kv::kPoolMinFiles}}) {
        if (soft > saved.rlim_max) continue;
        rlimit lowered = {soft, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        EXPECT_EQ(kv::walk_threads(), soft < kv::kPoolMinFiles ? 1u : all) << soft << " descriptors";
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// ---- The snapshot and the clearing ------------------------------------------

std::vector<std::string> entries_below(const std::vector<std::string>& lines, const std::string& top) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.starts_with(top + "/") || l.starts_with(top + " ")) out.push_back(l);
    return out;
}

class WalkTest : public kvtest::KorvelRootTest {
protected:
    const std::string src = "/korvel/src";

    // The single-threaded snapshot's listing is what every other walk must
    // give. (A copy does not list as its source: a tmpfs lists a directory
    // newest first.)
    void SetUp() override {
        KorvelRootTest::SetUp();
        if (kv::walk_threads() < 2) GTEST_SKIP() << "the walks keep to one thread here";
        kvtest::make_store_like_tree(src);
        {
            ThreadsEnv env("1");
            ASSERT_EQ(snapshot(src, "/korvel/ref"), 0);
        }
        want_ = kvtest::ordered_listing("/korvel/ref");
        auto sorted = want_, source = kvtest::ordered_listing(src);
        std::sort(sorted.begin(), sorted.end());
        std::sort(source.begin(), source.end());
        ASSERT_EQ(sorted, source);
        kvtest::remove_tree("/korvel/ref");
    }

    // hardlink_tree of src into a new directory dst.
    static int snapshot(const std::string& from, const std::string& dst) {
        if (mkdir(dst.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
        kv::UniqueFd s(open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        kv::UniqueFd d(open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!s || !d) return -errno;
        return kv::txn::hardlink_tree(std::move(s), d.get());
    }

    // The same, checking that it started threads (or not) and that every
    // thread and descriptor is gone after it.
    int counted_snapshot(const std::string& dst, bool pooled) {
        const int fds = kvtest::open_fd_count(), threads = thread_count();
        const unsigned long started = kvfault::threads_started();
        const int r = snapshot(src, dst);
        EXPECT_EQ(kvfault::threads_started() > started, pooled);
        EXPECT_EQ(kvtest::open_fd_count(), fds);
        EXPECT_EQ(thread_count(), threads);
        return r;
    }

    std::vector<std::string> want_;
};

TEST_F(WalkTest, APooledSnapshotListsExactlyAsTheSingleThreadedOne) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string one = "/korvel/one" + std::to_string(round),
                          pool = "/korvel/pool" + std::to_string(round);
        {
            ThreadsEnv env("1");
            ASSERT_EQ(counted_snapshot(one, false), 0);
        }
        ASSERT_EQ(counted_snapshot(pool, true), 0);
        EXPECT_EQ(kvtest::ordered_listing(one), want_);
        EXPECT_EQ(kvtest::ordered_listing(pool), want_);
        if (HasFailure()) return;
    }
}

TEST_F(WalkTest, ASnapshotWhoseThreadsCannotStartIsTheSame) {
    for (unsigned long at : {1ul, 2ul}) {
        SCOPED_TRACE("pthread_create fails from call " + std::to_string(at));
        const std::string dst = "/korvel/dst" + std::to_string(at);
        const unsigned long started = kvfault::threads_started();
        kvfault::arm({.at = at, .err = EAGAIN, .calls = {"pthread_create"}, .onward = true});
        const int r = snapshot(src, dst);
        kvfault::disarm();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(kvfault::threads_started() - started, at - 1);
        EXPECT_EQ(kvtest::ordered_listing(dst), want_);
    }
}

// The kernel's own refusal: an ordinary user whose RLIMIT_NPROC allows no
// more tasks than it has gets EAGAIN from pthread_create.
TEST_F(WalkTest, ASnapshotUnderRlimitNprocIsTheSame) {
    const std::string dst = "/korvel/dst";
    chown_tree(src, kNobody);
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    ASSERT_EQ(chown(dst.c_str(), kNobody, kNobody), 0);
    const int rc = run_as(kNobody, [&] {
        const rlimit none = {0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0) return 10;
        kvfault::arm({.calls = {"pthread_create"}});
        const unsigned long started = kvfault::threads_started();
        const int r = snapshot(src, dst);
        const unsigned long tried = kvfault::disarm();
        if (r != 0) return 11;
        if (tried == 0) return 12;  // the pool never tried
        return kvfault::threads_started() == started ? 0 : 13;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(kvtest::ordered_listing(dst), want_);
}

// A failure injected at some call of some task (whichever thread makes it)
// fails the snapshot with that error, with no thread or descriptor left,
// and the caller's clearing empties what is left.
TEST_F(WalkTest, AFaultInATaskFailsTheSnapshotAndLeavesNoThreadOrDescriptor) {
    const struct {
        const char* call;
        unsigned long at;
        int err;
    } cases[] = {
        // Past the calls of the tasks done before the threshold (about 570
        // links, 450 directories, 130 symbolic links).
        {"linkat", 800, EIO},
        {"linkat", 1500, ENOSPC},
        {"mkdirat", 700, EMFILE},
        {"symlinkat", 250, EROFS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.at));
        const std::string dst = "/korvel/dst";
        kvfault::fail_at(c.at, c.err, {c.call});
        const int r = counted_snapshot(dst, true);
        kvfault::disarm();
        EXPECT_EQ(r, -c.err);
        kv::UniqueFd d(open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        kv::remove_children(d.get());
        EXPECT_TRUE(kvtest::is_empty_dir(dst));
        ASSERT_EQ(rmdir(dst.c_str()), 0);
    }
}

// Failures of an ordinary user's snapshot in two packages past the
// threshold: a directory it may not read (EACCES) and a file of another
// user it may not link (EPERM under fs.protected_hardlinks). Pooled or not,
// and whichever thread meets its failure first, the one first in listing
// order is returned; its top-level directory is gone and those before it
// are whole.
TEST_F(WalkTest, AnOrdinaryUsersSnapshotReturnsTheFirstFailureInListingOrder) {
    std::ifstream protect("/proc/sys/fs/protected_hardlinks");
    int protected_links = 0;
    protect >> protected_links;
    if (protected_links != 1)
        GTEST_SKIP() << "fs.protected_hardlinks is off: another user's file can be linked";
    chown_tree(src, kNobody);
    // The top level in listing order; the second and third repositories in
    // it (the first holds the tasks done before the threshold), a package
    // far into each.
    const auto top = kvtest::names_in(src, kvtest::Order::Listing);
    std::vector<std::string> repos, pkgs;
    for (const std::string& name : top)
        if (name == "main" || name == "zeta" || name == "extra") repos.push_back(name);
    ASSERT_EQ(repos.size(), 3u);
    for (const std::string& repo : {repos[1], repos[2]})
        pkgs.push_back(repo + "/" + kvtest::names_in(src + "/" + repo, kvtest::Order::Listing)[40]);
    const auto version_of = [&](const std::string& pkg) {
        const auto vs = kvtest::names_in(src + "/" + pkg, kvtest::Order::Listing);
        for (const std::string& v : vs)
            if (v != "current") return src + "/" + pkg + "/" + v;
        return std::string();
    };
    const auto plant = [&](const std::string& pkg, int err) {
        const std::string ver = version_of(pkg);
        if (err == EACCES) {
            mkdirs(ver + "/secret");
            ASSERT_EQ(chown((ver + "/secret").c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(chmod((ver + "/secret").c_str(), 0), 0);
        } else {
            put(ver + "/roots", "r");
            ASSERT_EQ(chmod((ver + "/roots").c_str(), 0600), 0);
        }
    };
    const auto unplant = [&](const std::string& pkg) {
        const std::string ver = version_of(pkg);
        kvtest::remove_tree(ver + "/secret");
        kvtest::remove_tree(ver + "/roots");
    };
    const struct { int first, second; } cases[] = {{EACCES, EPERM}, {EPERM, EACCES}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("first ") + strerror(c.first) + ", then " + strerror(c.second));
        plant(pkgs[0], c.first);
        plant(pkgs[1], c.second);
        for (const char* threads :
             {"1", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)}) {
            SCOPED_TRACE(threads ? "single-threaded" : "pooled");
            ThreadsEnv env(threads);
            const std::string dst = "/korvel/dst";
            kvtest::remove_tree(dst);
            ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
            ASSERT_EQ(chown(dst.c_str(), kNobody, kNobody), 0);
            const int rc = run_as(kNobody, [&] {
                const int threads_before = thread_count();
                const int r = snapshot(src, dst);
                if (thread_count() != threads_before) return 100;
                return -r;
            });
            EXPECT_EQ(rc, c.first);
            const auto got = kvtest::ordered_listing(dst);
            EXPECT_TRUE(entries_below(got, repos[1]).empty()) << "the failed top-level directory is left";
            for (const std::string& name : top) {
                if (name == repos[1]) break;
                EXPECT_EQ(entries_below(got, name), entries_below(want_, name));
            }
        }
        unplant(pkgs[0]);
        unplant(pkgs[1]);
    }
}

// remove_children of a stage-like directory (index, store/<repositories>,
// links) with 0555 directories at every level, by root and by the owner.
TEST_F(WalkTest, ThePooledClearingEmptiesALargeTree) {
    for (const uid_t uid : {uid_t{0}, kNobody}) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        const std::string stage = "/korvel/stage";
        mkdirs(stage);
        ASSERT_EQ(snapshot(src, stage + "/store"), 0);
        for (int i = 0; i < 20; ++i) put(stage + "/index/i" + std::to_string(i), "i");
        put(stage + "/links/bin/tool", "t");
        chown_tree(stage, uid);
        ASSERT_EQ(chmod((stage + "/store").c_str(), 0555), 0);
        const int rc = run_as(uid, [&] {
            const int fds = kvtest::open_fd_count(), threads = thread_count();
            const unsigned long started = kvfault::threads_started();
            kv::UniqueFd d(open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!d) return 10;
            kv::remove_children(d.get());
            d.reset();
            if (kvfault::threads_started() == started) return 11;
            if (thread_count() != threads) return 12;
            return kvtest::open_fd_count() == fds ? 0 : 13;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(kvtest::is_empty_dir(stage)) << testing::PrintToString(kvtest::names_in(stage));
        ASSERT_EQ(rmdir(stage.c_str()), 0);
    }
}

}  // namespace
