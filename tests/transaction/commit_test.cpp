// Tests of the commit: what it refuses, how a failed exchange is undone, in
// which order data is flushed, and what a committed store looks like (live
// directories, links, flushes, lock).
// Every test starts with an empty /korvel (sandbox only).
#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include "kvfault.h"
#include "kvstore.h"
#include "kvtest.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using kvtest::exists;
using kvtest::is_empty_dir;
using kvtest::kError;
using kvtest::link_target;
using kvtest::lock_is_free;
using kvtest::mkdirs;
using kvtest::open_fd_count;
using kvtest::put;
using kvtest::vdir;

ino_t inode(const std::string& path) {
    return kvtest::lstat_of(path).st_ino;
}

// Every path below /korvel with its inode: a commit that "changes nothing"
// leaves this exactly as it was.
std::map<std::string, ino_t> korvel_tree() {
    std::map<std::string, ino_t> out;
    for (const auto& [rel, st] : kvtest::stat_tree("/korvel")) out["/korvel/" + rel] = st.st_ino;
    return out;
}

// A live store triple made by hand, with an index of what its store holds.
void make_live(kv_scope_t scope, unsigned uid) {
    kv_context_t live;
    ASSERT_EQ(kv_init_live_context(&live, scope, uid), 0);
    for (const char* d : {live.index, live.store, live.links}) mkdirs(d);
    ASSERT_EQ(kv_rebuild_index(&live), 0);
}

// The commit exchanges the index and the store; the links stay live.
constexpr unsigned long kExchanges = 2;

// The first n fsync targets after the last exchange, in order.
std::vector<std::string> flushes_after_exchanges(size_t n) {
    const auto& calls = kvfault::calls();
    std::vector<std::string> out;
    for (size_t i = kvfault::nth("renameat2", kExchanges); i < calls.size() && out.size() < n; ++i)
        if (calls[i].fn == "fsync") out.push_back(calls[i].path);
    return out;
}

// The identities of the live triple and of the stage's three directories.
struct Triples {
    ino_t live[3], staged[3];
};
Triples identities(const kv_context_t& stage) {
    kv_context_t live;
    kv_init_live_context(&live, stage.scope, stage.uid);
    return {{inode(live.index), inode(live.store), inode(live.links)},
            {inode(stage.index), inode(stage.store), inode(stage.links)}};
}
bool same(const Triples& a, const Triples& b) {
    return std::equal(a.live, a.live + 3, b.live) && std::equal(a.staged, a.staged + 3, b.staged);
}

class CommitTest : public kvtest::KorvelRootTest {};

// ---------------------------------------------------------------------------
// Refusals

TEST_F(CommitTest, InvalidContextsChangeNothing) {
    make_live(USR, 1000);
    put(vdir("/korvel/usr/store/1000", "a") + "/bin/a");
    struct Case {
        const char* what;
        std::function<void(kv_context_t&)> make;  // leaves the lock in the caller's hands
    };
    const uint32_t bad_scope = 2;
    const Case cases[] = {
        {"live context holding its lock",
         [](kv_context_t& c) {
             kvtest::make_lock_dir();
             kv_init_live_context(&c, USR, 1000);
             ASSERT_EQ(kv_begin_transaction(&c), TXN_OK);
         }},
        {"stage after abort",
         [](kv_context_t& c) {
             ASSERT_EQ(kv_init_stage_context(&c, USR, 1000), TXN_OK);
             ASSERT_EQ(kv_abort_transaction(&c), TXN_OK);
         }},
        {"stage with a scope that is neither USR nor SYS",
         [&](kv_context_t& c) {
             ASSERT_EQ(kv_init_stage_context(&c, USR, 1000), TXN_OK);
             std::memcpy(&c.scope, &bad_scope, sizeof bad_scope);
         }},
        {"stage whose index names another directory",
         [](kv_context_t& c) {
             ASSERT_EQ(kv_init_stage_context(&c, USR, 1000), TXN_OK);
             mkdirs("/korvel/elsewhere");
             std::strcpy(c.index, "/korvel/elsewhere");
         }},
    };
    EXPECT_EQ(kv_commit_transaction(nullptr), TXN_INVALID);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kv_context_t ctx;
        c.make(ctx);
        const auto before = korvel_tree();
        const int fd = ctx.lock_fd;
        EXPECT_EQ(kv_commit_transaction(&ctx), TXN_INVALID);
        EXPECT_EQ(korvel_tree(), before);
        EXPECT_EQ(ctx.lock_fd, fd);
        if (fd >= 0) {
            EXPECT_FALSE(lock_is_free(USR, 1000));
            close(fd);
        }
        kvtest::remove_tree("/korvel/usr/stage");
        kvtest::remove_tree("/korvel/elsewhere");
    }
}

TEST_F(CommitTest, StageOnAnotherFileSystemIsRefusedBeforeAnythingMoves) {
    make_live(USR, 1000);
    mkdirs("/korvel/usr/stage");
    if (mount("kvtest", "/korvel/usr/stage", "tmpfs", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    kv_context_t ctx;
    // The live index file cannot be hard-linked across, so it goes first.
    kvtest::remove_tree("/korvel/usr/index/1000");
    mkdirs("/korvel/usr/index/1000");
    ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
    const auto before = korvel_tree();
    const int fd = ctx.lock_fd;

    EXPECT_EQ(kv_commit_transaction(&ctx), TXN_CROSS_DEVICE);
    EXPECT_EQ(korvel_tree(), before);
    EXPECT_TRUE(is_empty_dir("/korvel/usr/old/1000")) << "no intent marker";
    EXPECT_EQ(ctx.lock_fd, fd);
    EXPECT_FALSE(lock_is_free(USR, 1000));

    EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK);
    EXPECT_EQ(umount("/korvel/usr/stage"), 0) << strerror(errno);
}

// ---------------------------------------------------------------------------
// Failures before and during the exchanges

// A commit needs the whole live triple; it looks before it exchanges.
TEST_F(CommitTest, MissingLiveStoreFailsBeforeAnythingMoves) {
    make_live(USR, 1000);
    kv_context_t ctx;
    ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
    ASSERT_EQ(rmdir("/korvel/usr/store/1000"), 0);
    const auto before = korvel_tree();
    const int fds = open_fd_count();

    kvfault::arm({});
    EXPECT_EQ(kv_commit_transaction(&ctx), TXN_COMMIT_FAILED);
    kvfault::disarm();
    EXPECT_EQ(kvfault::nth("renameat2", 1), 0u) << "nothing is exchanged";
    EXPECT_EQ(korvel_tree(), before);
    EXPECT_GE(ctx.lock_fd, 0);
    EXPECT_FALSE(lock_is_free(USR, 1000));
    EXPECT_EQ(open_fd_count(), fds);

    EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK);
    EXPECT_TRUE(lock_is_free(USR, 1000));
}

// A failed exchange is undone newest first; what is left is the state before
// the commit, with no intent marker, and the lock still held.
TEST_F(CommitTest, FailedExchangeIsUndone) {
    for (unsigned failing = 1; failing <= kExchanges; ++failing) {
        SCOPED_TRACE("exchange " + std::to_string(failing) + " fails");
        clear_korvel();
        make_live(USR, 1000);
        kv_context_t ctx;
        ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
        const Triples before = identities(ctx);
        kvfault::fail_at(failing, EIO, {"renameat2"});
        EXPECT_EQ(kv_commit_transaction(&ctx), TXN_COMMIT_FAILED);
        kvfault::disarm();
        EXPECT_TRUE(same(identities(ctx), before));
        EXPECT_TRUE(is_empty_dir("/korvel/usr/old/1000")) << "the marker is dropped";
        EXPECT_FALSE(lock_is_free(USR, 1000));
        EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK);
    }
}

// Where the file system cannot exchange two directories, the commit fails
// closed: it never falls back to renames that leave a live name free.
TEST_F(CommitTest, NoExchangeOnTheFileSystemFailsClosed) {
    make_live(USR, 1000);
    kv_context_t ctx;
    ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
    const Triples before = identities(ctx);
    kvfault::fail_at(1, EINVAL, {"renameat2"});
    int r = -1;
    const std::string out = kvtest::capture_stdout([&] { r = kv_commit_transaction(&ctx); });
    kvfault::disarm();
    EXPECT_EQ(r, TXN_COMMIT_FAILED);
    EXPECT_EQ(out, kError + "The file system of /korvel cannot exchange two directories atomically\n");
    // Nothing moved: no rename stood in for the exchange.
    EXPECT_TRUE(same(identities(ctx), before));
    EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK);
}

// The stage's data is on disk before any of it becomes live: one checked
// flush of the file system, then the intent marker, then the exchanges. A
// flush that fails aborts with the store as it was.
TEST_F(CommitTest, FailedFlushAbortsWithTheStoreUnchanged) {
    make_live(USR, 1000);
    kv_context_t ctx;
    ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
    put(vdir(ctx.store, "a") + "/bin/a");
    ASSERT_EQ(kv_rebuild_index(&ctx), 0);
    const auto before = korvel_tree();
    kvfault::fail_at(1, EIO, {"syncfs"});
    EXPECT_EQ(kv_commit_transaction(&ctx), TXN_COMMIT_FAILED);
    kvfault::disarm();
    EXPECT_EQ(korvel_tree(), before);
    EXPECT_FALSE(lock_is_free(USR, 1000));
    EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK);
}

// A live directory that is not the user's own is never exchanged.
TEST_F(CommitTest, ForeignLiveDirectoryFailsTheCommit) {
    make_live(USR, 1000);
    kv_context_t ctx;
    ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
    ASSERT_EQ(chown("/korvel/usr/links/1000", 1001, 1001), 0);
    const Triples before = identities(ctx);
    int r = -1;
    const std::string out = kvtest::capture_stdout([&] { r = kv_commit_transaction(&ctx); });
    EXPECT_EQ(r, TXN_COMMIT_FAILED);
    EXPECT_NE(out.find("/korvel/usr/links/1000 is not UID 1000's own"), std::string::npos) << out;
    EXPECT_TRUE(same(identities(ctx), before));
    EXPECT_EQ(kv_abort_transaction(&ctx), TXN_OK);
}

// ---------------------------------------------------------------------------
// Successful commits

// The old directory of a run that ended without its marker (before the
// first rename, or while clearing up) holds nothing of the live store.
TEST_F(CommitTest, UnmarkedLeftOverOldDirectoryIsClearedFirst) {
    make_live(USR, 1000);
    const std::string old = "/korvel/usr/old/1000";
    for (const char* f :
         {"/index/current", "/store/main/x/x-1.0.0/bin/x", "/links/bin/x", "/.hidden", "/.dir/.deeper"})
        put(old + f);
    kv_context_t ctx;
    ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
    const ino_t stage_index = inode(ctx.index);

    ASSERT_EQ(kv_commit_transaction(&ctx), TXN_OK);
    EXPECT_TRUE(is_empty_dir(old));
    EXPECT_EQ(inode("/korvel/usr/index/1000"), stage_index);
    EXPECT_FALSE(exists("/korvel/usr/links/1000/bin/x"));
}

TEST_F(CommitTest, UserCommitPutsTheStageInPlace) {
    make_live(USR, 1000);
    const std::string store = "/korvel/usr/store/1000", links = "/korvel/usr/links/1000";
    const std::string a = vdir(store, "a") + "/bin/a";
    const std::string b = vdir(store, "b") + "/bin/b";
    put(a, "a");
    put(b, "b");
    kv_context_t live;
    kv_init_live_context(&live, USR, 1000);
    ASSERT_EQ(kv_rebuild_index(&live), 0);
    ASSERT_EQ(kv_relink_store(&live), 0);
    const ino_t a_ino = inode(a);
    const int fds = open_fd_count();

    kv_context_t ctx;
    ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
    kvtest::remove_tree(std::string(ctx.store) + "/main/b");
    put(vdir(ctx.store, "c") + "/bin/c", "c");
    ASSERT_EQ(kv_rebuild_index(&ctx), 0);
    const ino_t index = inode(ctx.index), stage_store = inode(ctx.store), live_links = inode(links);
    struct stat st {};
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << "the stage shares the file";

    kvfault::arm({});
    const std::string out = kvtest::capture_stdout([&] { EXPECT_EQ(kv_commit_transaction(&ctx), TXN_OK); });
    kvfault::disarm();
    EXPECT_EQ(out, "");

    EXPECT_EQ(inode("/korvel/usr/index/1000"), index);
    EXPECT_EQ(inode(store), stage_store);
    EXPECT_EQ(inode(links), live_links) << "the live links are edited in place";
    for (const std::string& d : {std::string("/korvel/usr/index/1000"), store}) {
        ASSERT_EQ(lstat(d.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
        EXPECT_EQ(st.st_uid, getuid()) << d;
    }
    // Both stay the user's, emptied: the stage held the previous live state.
    EXPECT_TRUE(is_empty_dir("/korvel/usr/old/1000"));
    EXPECT_TRUE(is_empty_dir("/korvel/usr/stage/1000"));

    EXPECT_EQ(link_target(links + "/bin/a"), a);
    EXPECT_EQ(link_target(links + "/bin/c"), vdir(store, "c") + "/bin/c");
    EXPECT_FALSE(exists(links + "/bin/b"));
    EXPECT_FALSE(exists(b));
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, a_ino);
    EXPECT_EQ(st.st_nlink, 1u) << "one link fewer once the old store is gone";
    EXPECT_EQ(kvtest::read_file(links + "/bin/a"), "a");

    EXPECT_EQ(flushes_after_exchanges(3),
              (std::vector<std::string>{"/korvel/usr/index", "/korvel/usr/store", "/korvel/usr/links"}));
    // The order that makes a power cut harmless: the data, then the
    // marker, then the exchanges; the links on disk before the marker goes.
    const unsigned long flush = kvfault::nth("syncfs", 1), first = kvfault::nth("renameat2", 1);
    ASSERT_NE(flush, 0u);
    ASSERT_NE(first, 0u);
    EXPECT_LT(flush, first);
    unsigned long marker = 0;
    for (unsigned long i = flush; i < first; ++i)
        if (kvfault::calls()[i - 1].fn == "renameat" &&
            kvfault::calls()[i - 1].to == "/korvel/usr/old/1000/.commit")
            marker = i;
    EXPECT_NE(marker, 0u) << "the marker is placed between the flush and the first exchange";
    unsigned long dropped = 0;
    for (unsigned long i = first; i <= kvfault::calls().size(); ++i)
        if (kvfault::calls()[i - 1].fn == "unlinkat" &&
            kvfault::calls()[i - 1].path == "/korvel/usr/old/1000/.commit")
            dropped = i;
    ASSERT_NE(dropped, 0u);
    const unsigned long links_flushed = kvfault::nth("syncfs", 2);
    EXPECT_NE(links_flushed, 0u);
    EXPECT_LT(links_flushed, dropped) << "the links are on disk before the marker goes";

    EXPECT_EQ(ctx.lock_fd, -1);
    EXPECT_TRUE(lock_is_free(USR, 1000));
    EXPECT_TRUE(exists("/korvel/usr/lock/1000.lock"));
    EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(CommitTest, SystemCommitLinksBaseUnderUsrAndFlushesIt) {
    make_live(SYS, 0);
    const std::string tool = "/usr/bin/kvcommit-test-tool";
    kv_context_t ctx;
    ASSERT_EQ(kv_init_stage_context(&ctx, SYS, 0), TXN_OK);
    put(vdir(ctx.store, "tool", "base") + "/usr/bin/kvcommit-test-tool");
    put(vdir(ctx.store, "x", "extra") + "/bin/x");
    ASSERT_EQ(kv_rebuild_index(&ctx), 0);

    kvfault::arm({});
    EXPECT_EQ(kv_commit_transaction(&ctx), TXN_OK);
    kvfault::disarm();

    EXPECT_EQ(link_target(tool), vdir("/korvel/sys/store", "tool", "base") + "/usr/bin/kvcommit-test-tool");
    EXPECT_EQ(link_target("/korvel/sys/links/bin/x"), vdir("/korvel/sys/store", "x", "extra") + "/bin/x");
    EXPECT_EQ(flushes_after_exchanges(2), (std::vector<std::string>{"/korvel/sys", "/korvel/sys/stage"}));
    EXPECT_TRUE(is_empty_dir("/korvel/sys/old"));
    EXPECT_TRUE(is_empty_dir("/korvel/sys/stage"));
    EXPECT_TRUE(lock_is_free(SYS, 0));
    unlink(tool.c_str());
}

// A regular file where the live links tree needs a directory makes the link
// edits fail, and the relink of the whole store that follows them; the
// commit stands and says so, naming the context's uid.
TEST_F(CommitTest, IncompleteRelinkIsReportedAndTheCommitStands) {
    struct Case {
        kv_scope_t scope;
        unsigned uid;
    };
    for (const Case& c : {Case{USR, 1000}, Case{SYS, 1234}}) {
        SCOPED_TRACE(c.scope == USR ? "USR" : "SYS");
        clear_korvel();
        make_live(c.scope, c.uid);
        kv_context_t ctx;
        ASSERT_EQ(kv_init_stage_context(&ctx, c.scope, c.uid), TXN_OK);
        put(vdir(ctx.store, "tool") + "/bin/tool");
        kv_context_t live;
        kv_init_live_context(&live, c.scope, c.uid);
        kvtest::write_file(std::string(live.links) + "/bin", "in the way");
        ASSERT_EQ(kv_rebuild_index(&ctx), 0);
        const ino_t index = inode(ctx.index);

        int r = -1;
        const std::string out = kvtest::capture_stdout([&] { r = kv_commit_transaction(&ctx); });
        EXPECT_EQ(r, TXN_OK);
        EXPECT_EQ(out, kError + "Post-commit relink incomplete for uid " + std::to_string(c.uid) + "\n");
        EXPECT_EQ(inode(live.index), index);
        EXPECT_EQ(ctx.lock_fd, -1);
        EXPECT_TRUE(lock_is_free(c.scope, c.uid));
    }
}

// The commit recovers before it clears the old directory: a marked old
// directory may hold the only copy of a live directory, here the live index
// as a commit of the earlier, rename-based protocol killed after its first
// rename leaves it (an empty marker). Cleared, the index would be lost.
TEST_F(CommitTest, MarkedOldDirectoryIsRecoveredNotCleared) {
    make_live(USR, 1000);
    kv_context_t ctx;
    ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
    const ino_t stage_index = inode(ctx.index);
    const std::string live_index = "/korvel/usr/index/1000", old_index = "/korvel/usr/old/1000/index";
    mkdirs("/korvel/usr/old/1000");
    kvtest::write_file("/korvel/usr/old/1000/.commit", "");
    ASSERT_EQ(rename(live_index.c_str(), old_index.c_str()), 0);

    kvfault::arm({});
    EXPECT_EQ(kv_commit_transaction(&ctx), TXN_OK);
    kvfault::disarm();
    const unsigned long first = kvfault::nth("renameat", 1);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(kvfault::calls()[first - 1].path, old_index);
    EXPECT_EQ(kvfault::calls()[first - 1].to, live_index);
    EXPECT_EQ(inode(live_index), stage_index);
    EXPECT_TRUE(is_empty_dir("/korvel/usr/old/1000"));
    EXPECT_TRUE(lock_is_free(USR, 1000));
}

// Before Linux 5.8 syncfs could return 0 over lost data, so the commit
// fsyncs every file and directory of the stage instead (uname is interposed
// below to report such a kernel).
const char* g_release = nullptr;

TEST_F(CommitTest, OnOlderKernelsEveryStagedFileIsFlushedInstead) {
    make_live(USR, 1000);
    kv_context_t ctx;
    ASSERT_EQ(kv_init_stage_context(&ctx, USR, 1000), TXN_OK);
    const std::string file = vdir(ctx.store, "a") + "/bin/a";
    put(file, "a");
    ASSERT_EQ(kv_rebuild_index(&ctx), 0);
    g_release = "5.4.0";
    kvfault::arm({.calls = {"syncfs", "fsync", "renameat2"}});
    EXPECT_EQ(kv_commit_transaction(&ctx), TXN_OK);
    kvfault::disarm();
    g_release = nullptr;
    const unsigned long first = kvfault::nth("renameat2", 1);
    ASSERT_NE(first, 0u);
    EXPECT_TRUE(kvfault::nth("syncfs", 1) == 0 || kvfault::nth("syncfs", 1) > first)
        << "no syncfs stands in for the stage's flush";
    bool flushed = false;
    for (unsigned long i = 1; i < first; ++i)
        flushed = flushed || kvfault::calls()[i - 1].path == file;
    EXPECT_TRUE(flushed) << "the staged file is fsynced before the first exchange";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int uname(struct utsname* u) noexcept {
    static const auto real = reinterpret_cast<int (*)(struct utsname*)>(dlsym(RTLD_NEXT, "uname"));
    const int r = real(u);
    if (r == 0 && g_release) std::snprintf(u->release, sizeof u->release, "%s", g_release);
    return r;
}
