// Tests of the transaction library: contexts, the lock, the hard-link stage
// (on one thread and on several) and its abort. Every test starts with an
// empty /korvel (sandbox only).
#include <korvel/transaction.h>

#include "kvstore.h"
#include "kvtest.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

// How a C caller passes a scope that is neither USR nor SYS: as the plain
// 32-bit integer the ABI carries. C++ cannot form such a kv_scope_t.
extern "C" int init_live_raw(kv_context_t*, uint32_t, unsigned) __asm__("kv_init_live_context");
// The asm label ties this declaration straight to the symbol kv_init_stage_context, so the call
// enters the same function as the typed declaration, with no wrapper in between.
extern "C" int init_stage_raw(kv_context_t*, uint32_t, unsigned) __asm__("kv_init_stage_context");

namespace {

using kvtest::exists;
using kvtest::is_empty_dir;
using kvtest::link_target;
using kvtest::lock_is_free;
using kvtest::lstat_of;
using kvtest::make_link;
using kvtest::make_lock_dir;
using kvtest::mkdirs;
using kvtest::open_fd_count;
using kvtest::stat_tree;

// Makes one directory whose parent must already exist. A failed assertion returns from this helper
// only, so the calling test is marked as failed but runs on.
void make_dir(const std::string& path, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;  // past the umask, set-id bits too
}

// Gives a context full of known garbage. A field that later reads 0 or -1 was then set by the call
// under test and did not merely happen to hold that value, and a context that must stay untouched
// can be compared byte for byte.
kv_context_t filled_with(unsigned char byte) {
    kv_context_t c;
    std::memset(&c, byte, sizeof c);
    return c;
}

// Adds nothing to the base fixture but a suite name. The parameterised and the large-store
// fixtures below derive from it.
class TxnTest : public kvtest::KorvelRootTest {};

// ---------------------------------------------------------------------------
// Contexts and arguments

TEST_F(TxnTest, LiveContextPaths) {
    struct Case {
        kv_scope_t scope;
        unsigned uid;
        const char *index, *store, *links;
    };
    // 4294967295 is the largest 32-bit uid and gives the longest paths, with ten digits. The SYS
    // row passes uid 1000 to show that the uid does not enter the system paths, although the
    // context still records it.
    const Case cases[] = {
        {USR, 1000, "/korvel/usr/index/1000", "/korvel/usr/store/1000", "/korvel/usr/links/1000"},
        {USR, 0, "/korvel/usr/index/0", "/korvel/usr/store/0", "/korvel/usr/links/0"},
        {USR, 4294967295u, "/korvel/usr/index/4294967295", "/korvel/usr/store/4294967295",
         "/korvel/usr/links/4294967295"},
        {SYS, 1000, "/korvel/sys/index", "/korvel/sys/store", "/korvel/sys/links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store);
        // The fill keeps the checks of staged and lock_fd honest: 0 and -1 cannot be left over
        // from the 0x5a bytes.
        kv_context_t ctx = filled_with(0x5a);
        ASSERT_EQ(kv_init_live_context(&ctx, c.scope, c.uid), 0);
        EXPECT_EQ(ctx.uid, c.uid);
        EXPECT_EQ(ctx.scope, c.scope);
        EXPECT_STREQ(ctx.root, "/korvel");
        EXPECT_STREQ(ctx.index, c.index);
        EXPECT_STREQ(ctx.store, c.store);
        EXPECT_STREQ(ctx.links, c.links);
        EXPECT_EQ(ctx.staged, 0);
        EXPECT_EQ(ctx.lock_fd, -1);
    }
    EXPECT_TRUE(is_empty_dir("/korvel")) << "a live context is made without touching the disk";
}

TEST_F(TxnTest, NullContextsAreRefused) {
    // The live initialiser reports failure as plain -1, while the other three calls return a
    // transaction code.
    EXPECT_EQ(kv_init_live_context(nullptr, USR, 1000), -1);
    EXPECT_EQ(kv_begin_transaction(nullptr), TXN_INVALID);
    EXPECT_EQ(kv_init_stage_context(nullptr, USR, 1000), TXN_INVALID);
    EXPECT_EQ(kv_abort_transaction(nullptr), TXN_INVALID);
    EXPECT_TRUE(is_empty_dir("/korvel"));
}

TEST_F(TxnTest, ScopesOtherThanUsrAndSysAreRefusedUntouched) {
    const int fds = open_fd_count();
    // The last two values are negative when read as a signed 32-bit integer, so a signed check
    // against an upper bound alone would let them through.
    for (uint32_t bad : {2u, 7u, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(bad);
        const kv_context_t pattern = filled_with(0xa5);
        kv_context_t ctx = pattern;
        // Both initialisers must refuse before their first write, hence the comparison of the
        // whole context after each of them.
        EXPECT_EQ(init_live_raw(&ctx, bad, 1000), -1);
        EXPECT_EQ(std::memcmp(&ctx, &pattern, sizeof ctx), 0);
        EXPECT_EQ(init_stage_raw(&ctx, bad, 1000), TXN_INVALID);
        EXPECT_EQ(std::memcmp(&ctx, &pattern, sizeof ctx), 0);

        // A context whose scope field holds the bad value, with a real
        // descriptor in lock_fd: neither operation may act on it.
        kv_init_live_context(&ctx, USR, 1000);
        // The raw bits are copied in because an assignment would first need a kv_scope_t of that
        // value, which C++ cannot properly form.
        std::memcpy(&ctx.scope, &bad, sizeof bad);
        // A duplicate of standard output is a real open descriptor that the test can afford to
        // lose. Had either call closed it, the fcntl below would return -1.
        ctx.lock_fd = dup(1);
        const kv_context_t before = ctx;
        EXPECT_EQ(kv_begin_transaction(&ctx), TXN_INVALID);
        EXPECT_EQ(kv_abort_transaction(&ctx), TXN_INVALID);
        EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
        EXPECT_NE(fcntl(ctx.lock_fd, F_GETFD), -1) << "the descriptor was closed";
        // The test closes the duplicate itself, since neither refused call may, and the descriptor
        // count at the end has to match the one at the start.
        close(ctx.lock_fd);
    }
    EXPECT_TRUE(is_empty_dir("/korvel"));
    EXPECT_EQ(open_fd_count(), fds);
}

// ---------------------------------------------------------------------------
// Building the stage

TEST_F(TxnTest, LockDirectoryIsCreatedWithItsParentsOnce) {
    kv_context_t ctx;
    ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
    for (const char* d : {"/korvel/usr", "/korvel/usr/lock"}) {
        struct stat st = lstat_of(d);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }
    // The inode number identifies the directory. If the second stage removed and remade it, or put
    // another in its place, the comparison below would show a different number.
    const ino_t lock_dir = lstat_of("/korvel/usr/lock").st_ino;
    struct stat lock = lstat_of("/korvel/usr/lock/1000.lock");
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    ASSERT_EQ(kv_abort_transaction(&ctx), TXN_OK);

    // Again, with everything in place: nothing is re-created.
    ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
    EXPECT_EQ(lstat_of("/korvel/usr/lock").st_ino, lock_dir);
    EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK);
    EXPECT_TRUE(exists("/korvel/usr/lock/1000.lock")) << "lock files are never removed";
}

// Something in the way of the lock directory or the stage: the call fails
// without leaving a stage or a held lock, and leaves the obstacle alone.
TEST_F(TxnTest, ObstaclesFailCleanly) {
    struct Case {
        const char* what;
        // The setup is stored as a function so that it runs inside the loop, after the tree was
        // cleared, and not while the table is built.
        std::function<void()> setup;
        int expect;
        std::string survivor;  // must still exist afterwards
    };
    // The expected code shows which step met the obstacle. A file at the lock directory or a link
    // at the lock file gives TXN_LOCK_FAILED, and a file at /korvel/usr itself already counts as a
    // stage failure.
    const Case cases[] = {
        {"file at /korvel/usr", [] { kvtest::write_file("/korvel/usr", "x"); }, TXN_STAGE_FAILED,
         "/korvel/usr"},
        {"file at the lock directory",
         [] {
             mkdirs("/korvel/usr");
             kvtest::write_file("/korvel/usr/lock", "x");
         },
         TXN_LOCK_FAILED, "/korvel/usr/lock"},
        {"link at the lock file",
         [] {
             make_lock_dir();
             // The target does not exist, so an open that creates files and follows the link would
             // make /korvel/elsewhere. The loop below checks that it stays absent.
             make_link("/korvel/elsewhere", "/korvel/usr/lock/1000.lock");
         },
         TXN_LOCK_FAILED, "/korvel/usr/lock/1000.lock"},
        {"file at /korvel/usr/stage",
         [] {
             mkdirs("/korvel/usr");
             kvtest::write_file("/korvel/usr/stage", "x");
         },
         TXN_STAGE_FAILED, "/korvel/usr/stage"},
        {"file at the stage",
         [] {
             mkdirs("/korvel/usr/stage");
             kvtest::write_file("/korvel/usr/stage/1000", "x");
         },
         TXN_STAGE_FAILED, "/korvel/usr/stage/1000"},
        {"link at the stage",
         [] {
             mkdirs("/korvel/outside");
             // If clearing the old stage went through the link, this file would be deleted. It is
             // therefore the survivor of the case.
             kvtest::write_file("/korvel/outside/keep", "x");
             mkdirs("/korvel/usr/stage");
             make_link("/korvel/outside", "/korvel/usr/stage/1000");
         },
         TXN_STAGE_FAILED, "/korvel/outside/keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::KorvelRootTest::clear_korvel();
        c.setup();
        const int fds = open_fd_count();
        kv_context_t ctx;
        EXPECT_EQ(kv_init_stage_context(&ctx, USR, 1000), c.expect);
        // The context was never initialised here, so -1 must come from the failing call itself. A
        // caller can then pass the context on without closing a stray descriptor.
        EXPECT_EQ(ctx.lock_fd, -1);
        // The context is already marked as staged although the call failed, so this field alone
        // does not tell that a stage exists.
        EXPECT_EQ(ctx.staged, 1);
        EXPECT_EQ(open_fd_count(), fds);
        EXPECT_TRUE(exists(c.survivor));
        EXPECT_FALSE(exists("/korvel/elsewhere")) << "the lock file link was followed";
        EXPECT_FALSE(exists("/korvel/outside/index")) << "the stage link was followed";
        // The lock is probed only where it can exist: with a plain file at /korvel/usr there is no
        // lock directory, and in the TXN_LOCK_FAILED cases the lock path is itself the obstacle.
        if (c.expect == TXN_STAGE_FAILED && exists("/korvel/usr/lock")) {
            EXPECT_TRUE(lock_is_free(USR, 1000)) << "the lock was not released";
        }
    }
}

// Runs each of its tests once per scope, with the fixture of TxnTest supplying the empty /korvel.
class StageScopeTest : public TxnTest, public ::testing::WithParamInterface<kv_scope_t> {};

TEST_P(StageScopeTest, MissingLiveStoreGivesEmptyStage) {
    const kv_scope_t scope = GetParam();
    const std::string stage = scope == USR ? "/korvel/usr/stage/1000" : "/korvel/sys/stage";
    // The system lock lies under /korvel/usr/lock as well, beside the users' locks. Only its file
    // name, sys.lock, sets it apart.
    const std::string lock = scope == USR ? "/korvel/usr/lock/1000.lock" : "/korvel/usr/lock/sys.lock";
    const int fds = open_fd_count();

    kv_context_t ctx = filled_with(0x11);
    ASSERT_EQ(kv_init_stage_context(&ctx, scope, 1000), TXN_OK);
    EXPECT_EQ(ctx.uid, 1000u);
    EXPECT_EQ(ctx.scope, scope);
    EXPECT_EQ(ctx.staged, 1);
    EXPECT_STREQ(ctx.root, "/korvel");
    EXPECT_EQ(ctx.index, stage + "/index");
    EXPECT_EQ(ctx.store, stage + "/store");
    EXPECT_EQ(ctx.links, stage + "/links");
    ASSERT_GE(ctx.lock_fd, 0);
    // The single extra descriptor is the lock. Directories opened while the stage was built must
    // be closed again by now.
    EXPECT_EQ(open_fd_count(), fds + 1);
    // Without the close-on-exec flag a program started during the transaction would carry a copy
    // of the descriptor and could keep the lock alive after the abort.
    EXPECT_TRUE(fcntl(ctx.lock_fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(exists(lock));

    struct stat st = lstat_of(stage);
    EXPECT_EQ(st.st_uid, 1000u) << "the stage belongs to the context's user";
    EXPECT_EQ(st.st_gid, getgid()) << "its group is left as created";
    // The system store is for every user to read; a user's stays private.
    const unsigned mode = scope == SYS ? 0755u : 0700u;
    EXPECT_EQ(st.st_mode & 07777, mode);
    for (const char* sub : {"/index", "/store", "/links"}) {
        struct stat s = lstat_of(stage + sub);
        EXPECT_TRUE(is_empty_dir(stage + sub)) << sub;
        // Only the top of the stage is given to uid 1000. The three directories in it stay with
        // the user the process runs as.
        EXPECT_EQ(s.st_uid, getuid()) << sub;
        EXPECT_EQ(s.st_mode & 07777, mode) << sub;
    }
    EXPECT_FALSE(lock_is_free(scope, 1000));

    // The abort also has to reset lock_fd, so that the closed number cannot be closed a second
    // time after the system has handed it out again.
    ASSERT_EQ(kv_abort_transaction(&ctx), TXN_OK);
    EXPECT_EQ(ctx.lock_fd, -1);
    // The stage stays the user's, emptied, so that no one else can take its name.
    EXPECT_TRUE(is_empty_dir(stage));
    EXPECT_TRUE(exists(lock));
    EXPECT_TRUE(lock_is_free(scope, 1000));
    EXPECT_EQ(open_fd_count(), fds);
}

// The lambda replaces the numeric suffix, so the tests are listed as
// Scopes/StageScopeTest.MissingLiveStoreGivesEmptyStage/Usr and /Sys.
INSTANTIATE_TEST_SUITE_P(Scopes, StageScopeTest, ::testing::Values(USR, SYS),
                         [](const auto& info) { return info.param == USR ? "Usr" : "Sys"; });

// The snapshot of a live store with every kind of entry: files and the fifo
// are the live inodes under a second name, directories and links are new.
TEST_F(TxnTest, SnapshotOfLiveIndexAndStore) {
    // A zero umask lets the live tree get exactly the modes asked for. The stage is built later
    // under 027, so the effect of the umask on the copy stands out.
    umask(0);
    const std::string index = "/korvel/usr/index/1000", store = "/korvel/usr/store/1000";
    const std::string ver = store + "/main/tool/tool-1.0.0";
    mkdirs(index);
    mkdirs(ver);
    kvtest::write_file(index + "/index-20240101", "uid=1000\n");
    make_link("index-20240101", index + "/current");
    // A half-written index file is copied like any other entry. The snapshot does not filter by
    // name, and the comparison of name lists below relies on that.
    kvtest::write_file(index + "/.index_tmp_Ab12Cd", "partial");
    make_dir(ver + "/bin", 0755);
    kvtest::write_file(ver + "/bin/tool", "#!/bin/sh\n", 0755);
    make_link("tool", ver + "/bin/alias");
    // The target does not exist, so a copy that opened or followed the link would fail here. Only
    // reading the link text and making a new link works.
    make_link("/nonexistent/target", ver + "/dangling");
    make_dir(ver + "/share", 0755);
    make_dir(ver + "/setuid", 04755);
    make_dir(ver + "/sticky", 01777);
    make_dir(ver + "/private", 0700);
    kvtest::write_file(ver + "/share/doc", "doc", 0644);
    ASSERT_EQ(mkfifo((ver + "/fifo").c_str(), 0600), 0);
    kvtest::write_file(ver + "/.profile", "export A=1\n", 0600);
    make_dir(ver + "/.hidden", 0755);
    kvtest::write_file(ver + "/.hidden/.x", "");
    make_dir(ver + "/many", 0755);  // more names than one directory read returns
    for (int i = 0; i < 3000; ++i)
        kvtest::write_file(ver + "/many/a-rather-long-file-name-" + std::to_string(i), "");
    mkdirs("/korvel/usr/links/1000/bin");
    // Puts an entry into the live links tree, without which the check that the staged links
    // directory is empty would prove nothing.
    make_link(ver + "/bin/tool", "/korvel/usr/links/1000/bin/tool");
    // The live entries get an owner other than the running user, so the owner check on the staged
    // directories can tell a new directory from one that took over its source's owner. lchown
    // changes a link itself and not its target.
    for (const std::string& top : {index, store})
        for (const auto& [rel, st] : stat_tree(top))
            ASSERT_EQ(lchown((top + "/" + rel).c_str(), 1000, 1000), 0) << rel;

    // Recorded after the ownership change and before the stage, because the stage raises the link
    // count of every regular file it takes over.
    const auto live_index = stat_tree(index), live_store = stat_tree(store);
    const int fds = open_fd_count();
    // From here on new directories lose the group's write bit and all bits of others: 0755 becomes
    // 0750, while 0700 stays as it is.
    umask(027);
    kv_context_t ctx;
    ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
    EXPECT_EQ(open_fd_count(), fds + 1);

    struct Pair {
        // Only a reference is held. Both maps are locals of the test and outlive the loop, so
        // nothing is copied.
        const std::map<std::string, struct stat>& live;
        std::string live_top, stage;
    };
    for (const Pair& p : {Pair{live_index, index, ctx.index}, Pair{live_store, store, ctx.store}}) {
        const auto staged = stat_tree(p.stage);
        std::vector<std::string> live_names, staged_names;
        for (const auto& e : p.live) live_names.push_back(e.first);
        for (const auto& e : staged) staged_names.push_back(e.first);
        // Both lists come from maps sorted by name, so they compare equal exactly when the two
        // trees have the same entries, and a mismatch prints the missing or extra names.
        EXPECT_EQ(staged_names, live_names);
        for (const auto& [rel, src] : p.live) {
            SCOPED_TRACE(rel);
            auto it = staged.find(rel);
            // A missing entry has already been reported by the comparison of names, so the loop
            // moves on to the entries it can still check.
            if (it == staged.end()) continue;
            const struct stat& dst = it->second;
            const std::string live_path = p.live_top + "/" + rel;
            ASSERT_EQ(dst.st_mode & S_IFMT, src.st_mode & S_IFMT);
            if (S_ISDIR(src.st_mode)) {
                EXPECT_NE(dst.st_ino, src.st_ino);
                // The first mask drops the set-id and sticky bits, the second applies the umask.
                // For 01777 that is 0777 and then 0750.
                EXPECT_EQ(dst.st_mode & 07777, src.st_mode & 0777 & ~027u);
                EXPECT_EQ(dst.st_uid, getuid());
            } else if (S_ISLNK(src.st_mode)) {
                EXPECT_NE(dst.st_ino, src.st_ino) << "links are re-created, not hard-linked";
                EXPECT_EQ(link_target(p.stage + "/" + rel), link_target(live_path));
            } else {
                // The same inode means the data was not copied. Its link count grows by exactly
                // one, for example from 1 to 2, because the stage adds one name.
                EXPECT_EQ(dst.st_ino, src.st_ino);
                EXPECT_EQ(dst.st_nlink, src.st_nlink + 1);
            }
        }
    }
    // States the result as a fixed number, independent of the formula above: both 04755 and 01777
    // must end as 0750.
    for (const char* d : {"/setuid", "/sticky"})
        EXPECT_EQ(lstat_of(ctx.store + std::string("/main/tool/tool-1.0.0") + d).st_mode & 07777, 0750u) << d;
    EXPECT_TRUE(is_empty_dir(ctx.links)) << "the live links tree is not copied";

    // The abort drops the second names, never the live files.
    ASSERT_EQ(kv_abort_transaction(&ctx), TXN_OK);
    EXPECT_TRUE(is_empty_dir("/korvel/usr/stage/1000"));
    // The link count is back at its value from before the stage, so the abort removed its own name
    // and no other.
    EXPECT_EQ(lstat_of(ver + "/bin/tool").st_nlink, live_store.at("main/tool/tool-1.0.0/bin/tool").st_nlink);
    EXPECT_EQ(stat_tree(store).size(), live_store.size());
    EXPECT_EQ(stat_tree(index).size(), live_index.size());
    EXPECT_EQ(open_fd_count(), fds);
}

// A file that cannot be hard-linked (it lies on another file system) fails
// the snapshot; what was built of the stage goes with it.
TEST_F(TxnTest, SnapshotFailureLeavesAnEmptyStage) {
    const std::string mnt = "/korvel/usr/store/1000/main/mnt";
    mkdirs(mnt);
    // This file lies on the same file system as the stage and can be linked. If the walk meets it
    // before the mount, its second name has to be removed again, which the link count of 1 below
    // confirms.
    kvtest::write_file("/korvel/usr/store/1000/main/before", "x");
    // Mounting needs a privilege the sandbox may not grant, so the test is skipped and not failed
    // when it is refused.
    if (mount("kvtest", mnt.c_str(), "tmpfs", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    kvtest::write_file(mnt + "/elsewhere", "x");
    const int fds = open_fd_count();
    kv_context_t ctx;
    EXPECT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_STAGE_FAILED);
    EXPECT_EQ(ctx.lock_fd, -1);
    EXPECT_TRUE(is_empty_dir("/korvel/usr/stage/1000"));
    EXPECT_TRUE(lock_is_free(USR, 1000));
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(lstat_of("/korvel/usr/store/1000/main/before").st_nlink, 1u);
    // The mount has to go before the tree under /korvel can be removed, since a mount point cannot
    // be deleted.
    umount(mnt.c_str());
}

// ---------------------------------------------------------------------------
// The snapshot of a large store, spread over threads

// KORVEL_TEST_THREADS=1 (single-threaded) or unset (the walks' threads) for
// the scope.
class Threads {
public:
    // The library reads the choice from the environment, so the object must exist before the call
    // that builds the stage.
    explicit Threads(bool pooled) {
        if (pooled)
            unsetenv("KORVEL_TEST_THREADS");
        else
            setenv("KORVEL_TEST_THREADS", "1", 1);
    }
    // Unsets the variable whatever it held before, so the code after the scope runs with the
    // default number of threads.
    ~Threads() { unsetenv("KORVEL_TEST_THREADS"); }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
};

// The kernel keeps one entry per live thread in this directory. Equal counts before and after a
// call show that each thread it started has ended.
size_t thread_count() {
    return kvtest::names_in("/proc/self/task").size();
}

// Threads started in this process (pthread_create below counts them).
std::atomic<unsigned long> g_threads_started{0};

// Provides a live store large enough to make the walk start threads, along with an index of 30
// files. The tests hand both to uid 1000 through give_to_user before they build a stage.
class LargeStoreTest : public TxnTest {
protected:
    const std::string index = "/korvel/usr/index/1000", store = "/korvel/usr/store/1000";

    void SetUp() override {
        TxnTest::SetUp();
        // A skip during SetUp returns from it and also keeps the test body from running, so no
        // test sees a half-built store.
        if (!kvtest::walks_may_use_threads()) GTEST_SKIP() << "the walks keep to one thread here";
        kvtest::make_store_like_tree(store);
        mkdirs(index);
        // As 7 and 30 share no factor, i * 7 % 30 yields each number from 0 to 29 once, but out of
        // order: 0, 7, 14, 21, 28, 5 and so on. The directory is thus not filled in sorted order.
        for (int i = 0; i < 30; ++i) kvtest::write_file(index + "/index-" + std::to_string(i * 7 % 30), "x");
    }
    // Changes the top directory first and then the entries listed below it. A failed assertion
    // ends only this method, so the calling test would continue with a partly changed tree.
    void give_to_user() {
        for (const std::string& top : {index, store}) {
            ASSERT_EQ(lchown(top.c_str(), 1000, 1000), 0);
            for (const auto& [rel, st] : stat_tree(top))
                ASSERT_EQ(lchown((top + "/" + rel).c_str(), 1000, 1000), 0) << rel;
        }
    }
};

// The stage of a store of 180 packages lists exactly alike, entry for entry
// and in each directory's order, whether the snapshot ran on one thread or
// on several.
TEST_F(LargeStoreTest, APooledStageListsAsASingleThreadedOne) {
    give_to_user();
    std::vector<std::string> want[2];
    // The single-threaded round comes first and sets the reference. The pooled one runs twice, as
    // thread timing may differ from run to run.
    for (const bool pooled : {false, true, true}) {
        SCOPED_TRACE(pooled ? "pooled" : "single-threaded");
        Threads threads(pooled);
        const int fds = open_fd_count();
        const size_t tasks = thread_count();
        const unsigned long started = g_threads_started;
        kv_context_t ctx;
        ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
        // Checked in both directions: the single-threaded round must start no thread at all and a
        // pooled round at least one. Otherwise the comparison could pass without threads having
        // taken part.
        EXPECT_EQ(g_threads_started > started, pooled);
        EXPECT_EQ(thread_count(), tasks);
        const std::vector<std::string> got[2] = {kvtest::ordered_listing(ctx.index),
                                                 kvtest::ordered_listing(ctx.store)};
        // True in the first round only, since the index holds 30 files and its listing is not
        // empty afterwards.
        if (want[0].empty()) {
            want[0] = got[0];
            want[1] = got[1];
            // Ties the reference to the live store by its number of entries. Without this, stages
            // that all lack the same entry would agree with each other unnoticed.
            EXPECT_EQ(want[1].size(), kvtest::ordered_listing(store).size());
        } else {
            EXPECT_EQ(got[0], want[0]);
            EXPECT_EQ(got[1], want[1]);
        }
        ASSERT_EQ(kv_abort_transaction(&ctx), TXN_OK);
        EXPECT_TRUE(is_empty_dir("/korvel/usr/stage/1000"));
        EXPECT_EQ(open_fd_count(), fds);
    }
}

// A package that cannot be hard-linked (a file system mounted in it), among
// the first packages (copied before the threads start) or far into the
// store: the stage fails and is left empty, with no thread, descriptor or
// second name of a live file left.
TEST_F(LargeStoreTest, APooledSnapshotFailureLeavesAnEmptyStage) {
    // The names are taken in the order the directory returns them, not sorted, because the
    // position of a package in the walk depends on that order.
    const auto repos = kvtest::names_in(store, kvtest::Order::Listing);
    std::vector<std::string> order;  // the packages in the order the walk meets them
    for (const std::string& repo : repos)
        if (repo == "main" || repo == "zeta" || repo == "extra")
            for (const std::string& pkg : kvtest::names_in(store + "/" + repo, kvtest::Order::Listing))
                order.push_back(repo + "/" + pkg);
    // Guards the fixed positions 5 and 150 used below, which are indexes into this list.
    ASSERT_EQ(order.size(), 180u);
    give_to_user();
    for (const size_t at : {size_t{5}, size_t{150}}) {
        SCOPED_TRACE("the mount in package " + std::to_string(at) + ", " + order[at]);
        const std::string pkg = store + "/" + order[at];
        ASSERT_EQ(chmod(pkg.c_str(), 0755), 0);
        const std::string mnt = pkg + "/mnt";
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        if (mount("kvtest", mnt.c_str(), "tmpfs", 0, nullptr) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
        kvtest::write_file(mnt + "/elsewhere", "x");
        // Gives the root of the mount the same owner as the rest of the store, so that ownership
        // does not set it apart.
        ASSERT_EQ(chown(mnt.c_str(), 1000, 1000), 0);
        // Taken after the mount was filled, so the lookup by name further down finds each entry.
        // It would throw for a name that is not in this map.
        const auto live = stat_tree(store);
        const int fds = open_fd_count();
        const size_t tasks = thread_count();
        const unsigned long started = g_threads_started;
        kv_context_t ctx;
        EXPECT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_STAGE_FAILED);
        // Holds for both positions: even a failure among the first packages does not keep the
        // threads from starting.
        EXPECT_GT(g_threads_started, started) << "a store of 180 packages starts the threads";
        EXPECT_EQ(thread_count(), tasks);
        EXPECT_EQ(open_fd_count(), fds);
        EXPECT_TRUE(is_empty_dir("/korvel/usr/stage/1000"));
        EXPECT_TRUE(lock_is_free(USR, 1000));
        // Directories are exempt because they cannot be hard-linked. For the other entries a
        // higher link count would mean that a staged name was left behind.
        for (const auto& [rel, st] : stat_tree(store))
            EXPECT_TRUE(S_ISDIR(st.st_mode) || st.st_nlink == live.at(rel).st_nlink) << rel;
        // The mount and its directory are removed before the next round, which places its own
        // mount in another package.
        ASSERT_EQ(umount(mnt.c_str()), 0);
        ASSERT_EQ(rmdir(mnt.c_str()), 0);
    }
}

// (uid_t)-1 means "owner unchanged" to the kernel, so no stage can be given
// to it; a stage left to root would pass for the user's.
TEST_F(TxnTest, LargestUidCannotOwnAStage) {
    const int fds = open_fd_count();
    kv_context_t ctx;
    // This failure has its own code. The lock was taken and the directory made by then, so both
    // the lock and the descriptor have to be given back, while the empty directory remains.
    EXPECT_EQ(kv_init_stage_context(&ctx, USR, 4294967295u), TXN_CHOWN_FAILED);
    EXPECT_EQ(ctx.lock_fd, -1);
    EXPECT_TRUE(is_empty_dir("/korvel/usr/stage/4294967295"));
    EXPECT_EQ(lstat_of("/korvel/usr/stage/4294967295").st_uid, 0u) << "root's, as only root can make one";
    EXPECT_TRUE(lock_is_free(USR, 4294967295u));
    EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(TxnTest, StaleStageIsReplaced) {
    const std::string stage = "/korvel/usr/stage/1000";
    mkdirs(stage + "/store/main/old/old-0.1.0/deep/deeper");
    kvtest::write_file(stage + "/store/main/old/old-0.1.0/deep/deeper/f", "old");
    kvtest::write_file(stage + "/.junk", "");
    // Mode 0 denies reading and searching to its owner, yet the leftover directory has to be
    // removed like the others.
    make_dir(stage + "/locked", 0);
    kvtest::write_file("/korvel/keep", "outside");
    make_link("/korvel/keep", stage + "/index");  // stale link in place of a directory
    // A removal that followed this link would come back to /korvel and delete the live store along
    // with the stage.
    make_link("/korvel", stage + "/store/main/root");
    mkdirs("/korvel/usr/store/1000/main");
    kvtest::write_file("/korvel/usr/store/1000/main/new", "new");

    const int fds = open_fd_count();
    kv_context_t ctx;
    ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
    std::vector<std::string> names;
    for (const auto& e : stat_tree(stage)) names.push_back(e.first);
    // Only the three fixed directories and the live entries remain. The index is empty because no
    // live index was set up, and a leftover such as .junk or locked would show up in this list.
    EXPECT_EQ(names, (std::vector<std::string>{"index", "links", "store", "store/main", "store/main/new"}));
    EXPECT_EQ(kvtest::read_file("/korvel/keep"), "outside");
    EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK);
    EXPECT_EQ(open_fd_count(), fds);
}

// ---------------------------------------------------------------------------
// The lock

// A process that builds a stage of (scope, uid), puts a marker file into its
// index and holds the lock until the object goes away.
class StageHolder {
public:
    // Returns only once the child has reported over the first pipe, so by then the lock is held or
    // result() tells why not. The second pipe carries no data: its closing is the signal to let
    // go.
    StageHolder(kv_scope_t scope, unsigned uid) {
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
        // Output still buffered here would be copied into the child by the fork and could then be
        // written twice.
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child must drop its own copy of the write end, or its read below would never see
            // the end of the pipe and it would wait forever.
            close(release[1]);
            kv_context_t c;
            char r = static_cast<char>(kv_init_stage_context(&c, scope, uid));
            if (r == TXN_OK) kvtest::write_file(std::string(c.index) + "/marker", "held");
            if (write(ready[1], &r, 1) != 1) _exit(1);
            // An interrupted read is repeated, since leaving early would release the lock while
            // the test still counts on it. No byte is ever sent, so the loop ends when the parent
            // closes its end.
            char b;
            while (read(release[0], &b, 1) < 0 && errno == EINTR) {
            }  // EOF: let go
            // Leaves without running the test framework's exit handlers or destructors. No abort
            // is needed, as the kernel closes the descriptor and with it drops the lock.
            _exit(0);
        }
        // With the parent's copy of the write end closed, a child that dies before it reports ends
        // the read below instead of blocking it, and result_ stays at -1.
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char r = -1;
        if (pid_ > 0 && read(ready[0], &r, 1) == 1) result_ = r;
        close(ready[0]);
    }
    // Closing the pipe lets the child go, and waiting for it ensures that the lock is gone before
    // the next holder is built.
    ~StageHolder() {
        if (release_ >= 0) close(release_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // The object owns a descriptor and a child process, and a copy would close and wait for both a
    // second time.
    StageHolder(const StageHolder&) = delete;
    StageHolder& operator=(const StageHolder&) = delete;
    int result() const { return result_; }

private:
    // The value -1 marks what was never obtained, so the destructor skips it when a pipe or the
    // fork failed.
    pid_t pid_ = -1;
    int release_ = -1;
    int result_ = -1;
};

TEST_F(TxnTest, LockContentionAcrossProcesses) {
    struct Who {
        kv_scope_t scope;
        unsigned uid;
    };
    struct Case {
        Who holder, other;
        int expect;
    };
    // Locks collide only when they use the same file. Two uids, or a user and the system, have
    // separate ones, while SYS with 0 and SYS with 1000 both mean sys.lock.
    const Case cases[] = {
        {{USR, 1000}, {USR, 1000}, TXN_LOCK_FAILED}, {{USR, 1000}, {USR, 1001}, TXN_OK},
        {{USR, 1000}, {SYS, 1000}, TXN_OK},          {{SYS, 0}, {USR, 0}, TXN_OK},
        {{SYS, 0}, {SYS, 1000}, TXN_LOCK_FAILED},
    };
    auto stage_of = [](Who w) {
        return w.scope == USR ? "/korvel/usr/stage/" + std::to_string(w.uid)
                              : std::string("/korvel/sys/stage");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(stage_of(c.holder) + " held, " + stage_of(c.other) + " wanted");
        kvtest::KorvelRootTest::clear_korvel();
        StageHolder holder(c.holder.scope, c.holder.uid);
        ASSERT_EQ(holder.result(), TXN_OK);
        const std::string marker = stage_of(c.holder) + "/index/marker";
        const ino_t marker_ino = lstat_of(marker).st_ino;
        // Counted after the holder was made, because this process keeps the write end of its pipe
        // open for as long as the holder lives.
        const int fds = open_fd_count();

        kv_context_t ctx;
        EXPECT_EQ(kv_init_stage_context(&ctx, c.other.scope, c.other.uid), c.expect);
        if (c.expect == TXN_LOCK_FAILED) {
            EXPECT_EQ(ctx.lock_fd, -1);
            EXPECT_EQ(ctx.staged, 1);
            EXPECT_EQ(open_fd_count(), fds);
            // A live context asking for the same lock fails the same way.
            kv_context_t live;
            kv_init_live_context(&live, c.other.scope, c.other.uid);
            EXPECT_EQ(kv_begin_transaction(&live), TXN_LOCK_FAILED);
            EXPECT_EQ(live.lock_fd, -1);
        } else {
            EXPECT_GE(ctx.lock_fd, 0);
            EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK);
        }
        // The refused call must not have cleared the stage before it asked for the lock. A marker
        // that was deleted and written anew would probably have another inode, and a deleted one
        // would be missing.
        EXPECT_EQ(lstat_of(marker).st_ino, marker_ino) << "the holder's stage was touched";
        EXPECT_EQ(open_fd_count(), fds);
    }
}

TEST_F(TxnTest, LockIsNotInheritedByStartedPrograms) {
    // Beginning a transaction on a live context does not create the lock directory, so the test
    // has to.
    make_lock_dir();
    kv_context_t ctx;
    kv_init_live_context(&ctx, USR, 1000);
    ASSERT_EQ(kv_begin_transaction(&ctx), TXN_OK);

    int sync[2];
    // The child's write end is marked close-on-exec, so the read below returns 0 at the moment the
    // new program replaces the child. Until then the child still has its copy of the lock
    // descriptor, and a check would come too early.
    ASSERT_EQ(pipe2(sync, O_CLOEXEC), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(sync[0]);
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    close(sync[1]);
    char b;
    EXPECT_EQ(read(sync[0], &b, 1), 0) << "the pipe closes when the program starts";
    close(sync[0]);

    EXPECT_FALSE(lock_is_free(USR, 1000));
    EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK);
    // A lock made by flock belongs to the open file, which a fork shares. If sleep still had the
    // descriptor, closing it here would not free the lock.
    EXPECT_TRUE(lock_is_free(USR, 1000)) << "the started program holds the lock";
    // The program would otherwise sleep for a minute, and the wait collects it so that no zombie
    // is left.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST_F(TxnTest, BeginNeedsTheLockDirectory) {
    const int fds = open_fd_count();
    kv_context_t ctx;
    kv_init_live_context(&ctx, USR, 1000);
    // In contrast to building a stage, which makes the directory with its parents, this call fails
    // and leaves /korvel empty.
    EXPECT_EQ(kv_begin_transaction(&ctx), TXN_LOCK_FAILED);
    EXPECT_EQ(ctx.lock_fd, -1);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_TRUE(is_empty_dir("/korvel"));
}

TEST_F(TxnTest, BeginTwiceKeepsTheFirstLock) {
    make_lock_dir();
    const int fds = open_fd_count();
    kv_context_t ctx;
    kv_init_live_context(&ctx, SYS, 0);
    ASSERT_EQ(kv_begin_transaction(&ctx), TXN_OK);
    const int first = ctx.lock_fd;
    // The second call must leave lock_fd alone. Overwriting it would lose the first descriptor,
    // and the abort could then no longer release that lock.
    EXPECT_EQ(kv_begin_transaction(&ctx), TXN_LOCK_FAILED);
    EXPECT_EQ(ctx.lock_fd, first);
    EXPECT_EQ(open_fd_count(), fds + 1);
    EXPECT_FALSE(lock_is_free(SYS, 0));
    EXPECT_TRUE(exists("/korvel/usr/lock/sys.lock"));
    EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK);
    EXPECT_TRUE(lock_is_free(SYS, 0));
}

// ---------------------------------------------------------------------------
// Abort

TEST_F(TxnTest, AbortWithoutStageReleasesTheLock) {
    make_lock_dir();
    const int fds = open_fd_count();
    kv_context_t ctx;
    // A live context is not staged, so aborting it has only the lock to release and no directory
    // to empty.
    kv_init_live_context(&ctx, USR, 1000);
    ASSERT_EQ(kv_begin_transaction(&ctx), TXN_OK);
    EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK);
    EXPECT_EQ(ctx.lock_fd, -1);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_TRUE(lock_is_free(USR, 1000));
    EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK) << "a second abort has nothing left to do";
}

TEST_F(TxnTest, AbortWithoutLockEmptiesTheStageAndClosesNothing) {
    kv_context_t holder;
    ASSERT_EQ(kv_init_stage_context(&holder, USR, 1000), TXN_OK);
    kvtest::write_file(std::string(holder.store) + "/f", "x");
    const int fds = open_fd_count();

    // The copy shares the paths of the stage but not the lock, so its abort has to empty the
    // directory and leave the holder's descriptor open.
    kv_context_t ctx = holder;
    ctx.lock_fd = -1;
    EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK);
    EXPECT_TRUE(is_empty_dir("/korvel/usr/stage/1000"));
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_NE(fcntl(holder.lock_fd, F_GETFD), -1);
    EXPECT_FALSE(lock_is_free(USR, 1000)) << "the holder's lock went";

    EXPECT_EQ(kv_abort_transaction(&holder), TXN_OK);
    EXPECT_TRUE(lock_is_free(USR, 1000));
}

// ---------------------------------------------------------------------------
// Trees whose paths do not fit a path buffer

// Descriptor limit for the current process while the object lives.
class FdLimit {
public:
    // Changes only the soft limit, which can be restored later. It is capped at the hard limit
    // because setrlimit refuses more: with a hard limit of 4096, a request for 16384 gives 4096.
    explicit FdLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit r = saved_;
        r.rlim_cur = std::min(soft, saved_.rlim_max);
        setrlimit(RLIMIT_NOFILE, &r);
    }
    ~FdLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    FdLimit(const FdLimit&) = delete;
    FdLimit& operator=(const FdLimit&) = delete;

private:
    rlimit saved_{};
};

// `levels` nested directories named `name` below `top`, made through
// descriptors, and a file "leaf" in the last; returns the leaf's inode.
ino_t make_chain(const std::string& top, const std::string& name, int levels) {
    mkdirs(top);
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Goes down one level at a time, relative to the descriptor of the level above, and closes
    // that one afterwards. No call sees more than a single name, so the chain may grow past the
    // longest path the kernel accepts, with two descriptors open at most for the walk.
    for (int i = 0; i < levels && fd >= 0; ++i) {
        mkdirat(fd, name.c_str(), 0755);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    // Also catches a chain that broke on the way: the descriptor is then -1, the leaf cannot be
    // opened and fstat fails.
    EXPECT_EQ(fstat(leaf, &st), 0);
    close(leaf);
    close(fd);
    return st.st_ino;
}

// The inode of "leaf" at the bottom of the chain, 0 when the chain is broken.
ino_t chain_leaf(const std::string& top, const std::string& name, int levels) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        // Refusing links makes sure that each level is a real directory, as a link back up the
        // tree could otherwise pass for depth.
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    struct stat st {};
    // A negative descriptor means that a level was missing. It is tested first so that fstatat is
    // not called with it.
    bool ok = fd >= 0 && fstatat(fd, "leaf", &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (fd >= 0) close(fd);
    return ok ? st.st_ino : 0;
}

TEST_F(TxnTest, DeepTreesAreCopiedWholeOrNotAtAll) {
    struct Case {
        const char* what;
        size_t name_len;
        int levels;
        rlim_t fd_limit;
        int expect;
    };
    // Twenty names of 250 characters with their slashes take 5020 bytes, more than the 4096 of
    // PATH_MAX. The 300 short levels need only 600 bytes, so the two cases with them differ in
    // nothing but the descriptor limit, and 64 is too few for that depth.
    const Case cases[] = {
        {"20 long names, 5000 bytes of path", 250, 20, 1024, TXN_OK},
        {"300 levels within the descriptor limit", 1, 300, 1024, TXN_OK},
        {"300 levels past the descriptor limit", 1, 300, 64, TXN_STAGE_FAILED},
        {"3000 levels past the descriptor limit", 1, 3000, 256, TXN_STAGE_FAILED},
        {"3000 levels within the descriptor limit", 1, 3000, 16384, TXN_STAGE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::KorvelRootTest::clear_korvel();
        const std::string name(c.name_len, 'd');
        const ino_t leaf = make_chain("/korvel/usr/store/1000/main", name, c.levels);
        const int fds = open_fd_count();
        kv_context_t ctx;
        int r;
        {
            // The limit covers the one call only, so that the checks, the abort and the clearing
            // for the next case run under the normal one.
            FdLimit limit(c.fd_limit);
            r = kv_init_stage_context(&ctx, USR, 1000);
        }
        EXPECT_EQ(r, c.expect);
        if (r == TXN_OK) {
            // The same inode at the bottom shows that the whole chain was rebuilt and that the
            // leaf is a hard link to the live file.
            EXPECT_EQ(chain_leaf(std::string(ctx.store) + "/main", name, c.levels), leaf);
            EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK);
        } else {
            EXPECT_EQ(ctx.lock_fd, -1);
            EXPECT_TRUE(is_empty_dir("/korvel/usr/stage/1000")) << "a partial stage was left";
            EXPECT_TRUE(lock_is_free(USR, 1000));
        }
        EXPECT_EQ(open_fd_count(), fds);
        // Success or failure, the live chain must still be complete down to the same leaf.
        EXPECT_EQ(chain_leaf("/korvel/usr/store/1000/main", name, c.levels), leaf);
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Entries that another user made under the user's names

// What a second user (1001) can plant under a name in the shared
// directories, which are world-writable.
enum class Plant { ForeignDir, OpenDir, File, Link, Fifo };

void plant(const std::string& path, Plant how) {
    // Cuts the path at its last slash, so that for /korvel/usr/stage/1000 the parent
    // /korvel/usr/stage is made and only the last component is planted.
    mkdirs(path.substr(0, path.rfind('/')));
    switch (how) {
    case Plant::ForeignDir:
    case Plant::OpenDir:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        if (how == Plant::OpenDir) {
            // The mode is set separately because the umask would take bits out of 0777 if it were
            // given to mkdir.
            ASSERT_EQ(chmod(path.c_str(), 0777), 0);
        }
        break;
    case Plant::File: kvtest::write_file(path, "planted", 0600); break;
    case Plant::Link:
        mkdirs("/korvel/attacker");
        ASSERT_EQ(symlink("/korvel/attacker", path.c_str()), 0) << path;
        break;
    case Plant::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; break;
    }
    // Root-owned entries are trusted (only root can make them); the open
    // directory is wrong by its mode alone.
    if (how != Plant::OpenDir) {
        // lchown gives away the link itself. A plain chown would follow it and change the
        // directory it points at.
        ASSERT_EQ(lchown(path.c_str(), 1001, 1001), 0) << path;
    }
}

TEST_F(TxnTest, PlantedStageOldOrLiveDirectoryFailsTheTransaction) {
    struct Case {
        const char* path;
        Plant how;
    };
    // Covers the stage, the old directory and the live store and index. A bad entry at the old
    // directory already stops the building of a stage and is not left for a later step to find.
    const Case cases[] = {
        {"/korvel/usr/stage/1000", Plant::ForeignDir}, {"/korvel/usr/stage/1000", Plant::OpenDir},
        {"/korvel/usr/stage/1000", Plant::File},       {"/korvel/usr/stage/1000", Plant::Link},
        {"/korvel/usr/stage/1000", Plant::Fifo},       {"/korvel/usr/old/1000", Plant::ForeignDir},
        {"/korvel/usr/old/1000", Plant::OpenDir},      {"/korvel/usr/old/1000", Plant::Link},
        {"/korvel/usr/old/1000", Plant::Fifo},         {"/korvel/usr/store/1000", Plant::Link},
        {"/korvel/usr/store/1000", Plant::ForeignDir}, {"/korvel/usr/index/1000", Plant::OpenDir},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " planted as kind " + std::to_string(static_cast<int>(c.how)));
        plant(c.path, c.how);
        // The planted entry, and the attacker's tree a link points at.
        const auto planted = [&] {
            // The listing is cut down to these two prefixes because the call may create its lock
            // directory and lock file elsewhere in /korvel, which would spoil a comparison of the
            // whole tree.
            auto all = kvtest::tree_listing("/korvel");
            std::erase_if(all, [&](const auto& e) {
                return !e.first.starts_with(c.path) && !e.first.starts_with("/korvel/attacker");
            });
            return all;
        };
        const auto before = planted();
        kv_context_t ctx;
        int r = -1;
        // The message to the user goes to standard output, so it is captured and searched for the
        // path and the command that helps.
        const std::string out = kvtest::capture_stdout([&] { r = kv_init_stage_context(&ctx, USR, 1000); });
        EXPECT_EQ(r, TXN_STAGE_FAILED);
        EXPECT_EQ(ctx.lock_fd, -1);
        EXPECT_TRUE(lock_is_free(USR, 1000));
        EXPECT_NE(out.find(kvtest::kError + c.path + " is not UID 1000's own"), std::string::npos) << out;
        EXPECT_NE(out.find("'kstore -s 1000' clears it"), std::string::npos) << out;
        // Nothing of the attacker's is used or changed.
        EXPECT_EQ(planted(), before);
        // The fixture empties /korvel before a test and not between the rounds of this loop, and
        // the next entry may need the same name.
        clear_korvel();
    }
}

TEST_F(TxnTest, OnlyTheUsersOwnLockFileIsUsed) {
    const std::string lock = "/korvel/usr/lock/1000.lock";
    // OpenDir is left out, as it differs from the others in being root's and wrong by its mode
    // alone.
    for (Plant how : {Plant::ForeignDir, Plant::File, Plant::Link, Plant::Fifo}) {
        SCOPED_TRACE(static_cast<int>(how));
        make_lock_dir();
        plant(lock, how);
        kv_context_t ctx;
        int r = -1;
        // A FIFO must not hang the open.
        const std::string out = kvtest::capture_stdout([&] { r = kv_init_stage_context(&ctx, USR, 1000); });
        EXPECT_EQ(r, TXN_LOCK_FAILED);
        EXPECT_EQ(ctx.lock_fd, -1);
        EXPECT_FALSE(exists("/korvel/usr/stage/1000")) << "the stage is the lock holder's to touch";
        clear_korvel();
    }
    // A second hard link to the lock file would let whoever owns the other
    // name hold the lock.
    make_lock_dir();
    kvtest::write_file(lock, "", 0600);
    // The file is otherwise of the kind the next test expects to be accepted: regular, root's and
    // of mode 0600. Its link count of 2 is the only difference.
    ASSERT_EQ(link(lock.c_str(), "/korvel/usr/lock/other"), 0);
    kv_context_t ctx;
    kvtest::capture_stdout([&] { EXPECT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_LOCK_FAILED); });
}

// After the flock, the lock must still be the file of that name: a lock
// taken on a file that was replaced meanwhile would not exclude the next
// holder, who opens the new one. The interposed flock below replaces the
// file once, between the open and the flock.
bool g_replace_before_flock = false;

TEST_F(TxnTest, LockOnAReplacedFileIsTakenAgainOnTheNewOne) {
    make_lock_dir();
    const std::string lock = "/korvel/usr/lock/1000.lock";
    kvtest::write_file(lock, "", 0600);
    const ino_t first = lstat_of(lock).st_ino;
    kv_context_t ctx;
    kv_init_live_context(&ctx, USR, 1000);
    // Set only after the preparations, so that the first flock to follow is the one inside
    // kv_begin_transaction.
    g_replace_before_flock = true;
    ASSERT_EQ(kv_begin_transaction(&ctx), TXN_OK);
    // The interposed flock clears the flag. If it were still set, the replacement never took place
    // and the checks below would prove nothing.
    EXPECT_FALSE(g_replace_before_flock) << "the flock was not reached";
    struct stat held;
    // Asks the descriptor and not the name which file is locked, and then compares it with the
    // file that now has the name.
    ASSERT_EQ(fstat(ctx.lock_fd, &held), 0);
    EXPECT_EQ(held.st_ino, lstat_of(lock).st_ino);
    EXPECT_NE(held.st_ino, first);
    close(ctx.lock_fd);
}

}  // namespace

// A definition in the program comes before the C library's in symbol lookup, so dynamically bound
// calls from the libraries land here. Default visibility keeps it exported even in a build that
// hides symbols.
extern "C" __attribute__((visibility("default"))) int flock(int fd, int op) noexcept {
    static const auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
    if (g_replace_before_flock) {
        // Cleared before the replacement, so that it happens once. Otherwise each new attempt
        // would find its file replaced again and the retry could not succeed.
        g_replace_before_flock = false;
        kvtest::write_file("/korvel/usr/lock/new", "", 0600);
        // The rename swaps the file in one step, so the name is never absent. The descriptor
        // passed in still refers to the old file, and the real flock below locks that one.
        if (rename("/korvel/usr/lock/new", "/korvel/usr/lock/1000.lock") != 0) return -1;
    }
    return real(fd, op);
}

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attr,
                                                                     void* (*start)(void*),
                                                                     void* arg) __THROWNL {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the next definition after this one, which is the real function. Looking the
    // name up in the ordinary way could find this wrapper again and recurse.
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const int r = real(thread, attr, start, arg);
    // Only successful starts count. The counter is atomic because threads may be started from more
    // than one thread at a time.
    if (r == 0) ++g_threads_started;
    return r;
}
