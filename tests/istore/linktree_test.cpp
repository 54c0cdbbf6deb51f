// The link tree: where the links of a version directory land, which existing
// paths they may replace, and which stale links a relink prunes.
#include "kvtest.h"

#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

using kvtest::capture_stdout;
using kvtest::exists;
using kvtest::kRefused;
using kvtest::mkdirs;
using kvtest::put;

// Each test starts with a live context for user 1000 and an existing store directory, plants files
// in the store and entries in the link tree, relinks, and then reads back the links. Tests of the
// system store make a second context and call kv_relink_store on it directly.
class LinkTree : public kvtest::KorvelRootTest {
protected:
    kv_context_t ctx{};
    std::string store, links;
    // The base class goes first because it prepares the root that the context is made in. The two
    // strings are copied after the context is filled in; before that ctx is all zeros.
    void SetUp() override {
        KorvelRootTest::SetUp();
        ASSERT_EQ(kv_init_live_context(&ctx, USR, 1000), 0);
        store = ctx.store;
        links = ctx.links;
        mkdirs(store);
    }
    // Returns the library's result and puts what it printed into last_output. Another call
    // overwrites that text, so a check of the output concerns the latest relink.
    int relink() {
        int r = 0;
        last_output = capture_stdout([&] { r = kv_relink_store(&ctx); });
        return r;
    }
    std::string last_output;
};

TEST_F(LinkTree, MapsUsrPrefixOntoTheRootAndLinksFilesAndSymbolicLinksOnly) {
    const std::string v = store + "/main/foo/foo-1.0.0";
    put(v + "/usr/bin/a");
    put(v + "/bin/b");
    // A usr that is not the first component stays: usr/bin/a becomes bin/a, but share/usr/c keeps
    // its whole path.
    put(v + "/share/usr/c");
    put(v + "/.hidden");
    // The dot directory is passed over with all it holds, yet lib itself is still made. That is
    // why links/lib is expected below although it has nothing to link.
    put(v + "/lib/.secret/d");
    ASSERT_EQ(symlink("/etc/passwd", (v + "/bin/link").c_str()), 0);
    ASSERT_EQ(mkfifo((v + "/bin/fifo").c_str(), 0600), 0);

    ASSERT_EQ(relink(), 0);
    EXPECT_EQ(last_output, "");
    EXPECT_EQ(kvtest::link_target(links + "/bin/a"), v + "/usr/bin/a");
    EXPECT_EQ(kvtest::link_target(links + "/bin/b"), v + "/bin/b");
    EXPECT_EQ(kvtest::link_target(links + "/share/usr/c"), v + "/share/usr/c");
    EXPECT_FALSE(exists(links + "/usr")) << "the top-level usr maps onto the root";
    EXPECT_FALSE(exists(links + "/.hidden"));
    EXPECT_FALSE(exists(links + "/lib/.secret"));
    EXPECT_TRUE(exists(links + "/lib")) << "directories of the version are made";
    // A package's own symbolic link is linked like a file: the entry names
    // the store's link, whatever that link points at.
    EXPECT_EQ(kvtest::link_target(links + "/bin/link"), v + "/bin/link");
    EXPECT_FALSE(exists(links + "/bin/fifo"));

    struct stat st;
    // lstat looks at the link itself; stat would report the owner of the store file it leads to.
    ASSERT_EQ(lstat((links + "/bin/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    ASSERT_EQ(stat((links + "/bin").c_str(), &st), 0);
    // The mask 07777 also lets the setuid, setgid and sticky bits through, so a stray one of those
    // fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0700u & ~0u) << "link-tree directories are 0700";
}

TEST_F(LinkTree, ReplacesOnlyPathsThatAreTheStoresOwnLinks) {
    const std::string v = store + "/main/foo/foo-1.0.0";
    // The store offers a file for all five paths, so what already stands at each path in the link
    // tree decides the outcome: four are kept and one is replaced.
    for (const char* f : {"file", "dir", "foreign", "neighbour", "older"}) put(v + "/bin/" + f);
    // This also makes links/bin, which the entries planted next need.
    mkdirs(links + "/bin/dir");
    kvtest::write_file(links + "/bin/file", "mine");
    ASSERT_EQ(symlink("/etc/hostname", (links + "/bin/foreign").c_str()), 0);
    // Another user's store shares the prefix "/korvel/usr/store/1000".
    const std::string neighbour = "/korvel/usr/store/10000/main/foo/foo-1.0.0/bin/neighbour";
    // The file is real, so this link does not dangle. It tests the prefix comparison alone:
    // without a "/" after the store path, store 10000 would pass for store 1000.
    put(neighbour);
    ASSERT_EQ(symlink(neighbour.c_str(), (links + "/bin/neighbour").c_str()), 0);
    // Version 0.9.0 was not put in the store. The link's text lies below the store, and that is
    // enough to make it the store's own.
    ASSERT_EQ(symlink((store + "/main/foo/foo-0.9.0/bin/older").c_str(), (links + "/bin/older").c_str()), 0);

    ASSERT_EQ(relink(), 0);
    EXPECT_EQ(kvtest::read_file(links + "/bin/file"), "mine");
    // The trailing "/." resolves for a directory but not for a file or a link to a file, so it
    // shows that the directory was not replaced.
    EXPECT_TRUE(exists(links + "/bin/dir/."));
    EXPECT_EQ(kvtest::link_target(links + "/bin/foreign"), "/etc/hostname");
    EXPECT_EQ(kvtest::link_target(links + "/bin/neighbour"), neighbour);
    EXPECT_EQ(kvtest::link_target(links + "/bin/older"), v + "/bin/older")
        << "a stale link of the store is replaced";
    // A refusal is a printed line and not a failure, since the relink returned 0. The newline
    // makes the match cover the path to its end.
    for (const char* f : {"file", "dir", "foreign", "neighbour"})
        EXPECT_NE(last_output.find(kRefused + links + "/bin/" + f + "\n"), std::string::npos) << f;
}

TEST_F(LinkTree, PrunesDanglingLinksIntoTheStoreOnly) {
    mkdirs(links + "/bin");
    put(store + "/main/foo/foo-1.0.0/bin/kept");
    ASSERT_EQ(symlink((store + "/main/gone/gone-1.0.0/bin/x").c_str(), (links + "/bin/stale").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/x", (links + "/bin/elsewhere").c_str()), 0);
    ASSERT_EQ(symlink("/korvel/usr/store/10000/x", (links + "/bin/neighbour").c_str()), 0);
    // No package has a file named alive, so the walk does not make this entry again: it is there
    // afterwards because the prune left it.
    ASSERT_EQ(symlink((store + "/main/foo/foo-1.0.0/bin/kept").c_str(), (links + "/bin/alive").c_str()), 0);

    ASSERT_EQ(relink(), 0);
    EXPECT_FALSE(exists(links + "/bin/stale"));
    // The target does not exist, so this check works because exists() looks at the entry without
    // following it.
    EXPECT_TRUE(exists(links + "/bin/elsewhere"));
    EXPECT_TRUE(exists(links + "/bin/neighbour"));
    EXPECT_TRUE(exists(links + "/bin/alive"));
    EXPECT_TRUE(exists(links + "/bin/kept"));
}

// A link-tree entry is stale when its store entry is gone, seen without
// following that entry: a package's own link that dangles (a development
// link to a library of another package) is still the package's file.
TEST_F(LinkTree, PrunesEntriesWhoseStoreEntryIsGoneNotThoseWhoseStoreLinkDangles) {
    const std::string dev = store + "/main/foo-dev/foo-dev-1.0.0";
    put(store + "/main/libfoo/libfoo-1.0.0/lib/libfoo.so.1", "so");
    // The first argument is the link's text and the second its place. The text is relative to
    // dev/lib, which has no libfoo.so.1, so the package's own link dangles.
    kvtest::make_link("libfoo.so.1", dev + "/lib/libfoo.so");
    // From share this leads to the directory dev/lib. It must become one entry in the link tree,
    // not a directory with the contents of lib.
    kvtest::make_link("../lib", dev + "/share/doc");
    ASSERT_EQ(relink(), 0);
    EXPECT_EQ(kvtest::link_target(links + "/lib/libfoo.so"), dev + "/lib/libfoo.so");
    EXPECT_EQ(kvtest::link_target(links + "/share/doc"), dev + "/share/doc") << "never walked into";

    // Entries the walk does not make again show what the prune leaves.
    kvtest::make_link(dev + "/lib/libfoo.so", links + "/lib/alias.so");
    // Unlike alias.so, whose store entry exists as a dangling link, gone.so has no store entry at
    // all. A prune that followed links would remove both.
    kvtest::make_link(dev + "/lib/gone.so", links + "/lib/gone.so");
    ASSERT_EQ(relink(), 0);
    EXPECT_EQ(kvtest::link_target(links + "/lib/alias.so"), dev + "/lib/libfoo.so");
    EXPECT_FALSE(exists(links + "/lib/gone.so"));
    EXPECT_EQ(kvtest::link_target(links + "/lib/libfoo.so"), dev + "/lib/libfoo.so");
}

// A system commit looks only at the paths of what it changed; the relink of
// the whole store prunes /usr by the same rule as the links directory.
TEST_F(LinkTree, SystemRelinkKeepsTheEntriesOfDanglingPackageLinksInUsr) {
    mkdirs("/korvel/sys");
    ASSERT_EQ(kv_init_sys(false), 0);
    kv_context_t sys{};
    ASSERT_EQ(kv_init_live_context(&sys, SYS, 0), 0);
    // A newly made system index has no "current" link until it is rebuilt, and the transaction
    // below works on that index.
    ASSERT_EQ(kv_rebuild_index(&sys), 0);
    const std::string sstore = sys.store;
    const std::string dev = sstore + "/base/kvdev/kvdev-1.0.0";
    put(sstore + "/base/kvlib/kvlib-1.0.0/usr/lib/kvtest/libkv.so.1", "so");
    kvtest::make_link("libkv.so.1", dev + "/usr/lib/kvtest/libkv.so");
    ASSERT_EQ(kv_relink_store(&sys), 0);
    // Both entries are planted by hand after the relink, so neither is renewed by a later walk.
    // Their fate shows what the commit and the second relink prune.
    kvtest::make_link(dev + "/usr/lib/kvtest/libkv.so", "/usr/lib/kvtest/alias.so");
    kvtest::make_link(dev + "/usr/lib/kvtest/gone.so", "/usr/lib/kvtest/gone.so");

    kvtest::make_lock_dir();
    kv_context_t stage;
    ASSERT_EQ(kv_init_stage_context(&stage, SYS, 0), TXN_OK);
    ASSERT_EQ(capture_stdout([&] { EXPECT_EQ(kv_commit_transaction(&stage), TXN_OK); }), "");
    EXPECT_TRUE(exists("/usr/lib/kvtest/gone.so")) << "a commit that changed nothing walks nothing";
    ASSERT_EQ(kv_relink_store(&sys), 0);
    EXPECT_EQ(kvtest::link_target("/usr/lib/kvtest/libkv.so"), dev + "/usr/lib/kvtest/libkv.so");
    EXPECT_EQ(kvtest::link_target("/usr/lib/kvtest/alias.so"), dev + "/usr/lib/kvtest/libkv.so");
    EXPECT_EQ(kvtest::read_file("/usr/lib/kvtest/libkv.so.1"), "so");
    EXPECT_FALSE(exists("/usr/lib/kvtest/gone.so"));
    // These entries lie outside /korvel, so the test takes them away itself.
    kvtest::remove_tree("/usr/lib/kvtest");
}

TEST_F(LinkTree, SystemBaseLinksIntoUsrOthersIntoSystemLinks) {
    kv_context_t sys{};
    ASSERT_EQ(kv_init_live_context(&sys, SYS, 0), 0);
    const std::string sstore = sys.store;
    put(sstore + "/base/kvprobe/kvprobe-1.0.0/usr/lib/kvprobe/libx");
    put(sstore + "/extra/tool/tool-1.0.0/bin/tool");
    ASSERT_EQ(kv_relink_store(&sys), 0);
    EXPECT_EQ(kvtest::link_target("/usr/lib/kvprobe/libx"),
              sstore + "/base/kvprobe/kvprobe-1.0.0/usr/lib/kvprobe/libx");
    EXPECT_FALSE(exists("/usr/usr"));
    EXPECT_EQ(kvtest::link_target("/korvel/sys/links/bin/tool"), sstore + "/extra/tool/tool-1.0.0/bin/tool");

    // In a user's store "base" is an ordinary repository.
    put(store + "/base/foo/foo-1.0.0/bin/foo");
    ASSERT_EQ(relink(), 0);
    EXPECT_TRUE(exists(links + "/bin/foo"));
    // The host may have a /usr/bin/foo of its own, so this fails just for a link that leads into
    // the user's store.
    EXPECT_FALSE(exists("/usr/bin/foo") && kvtest::link_target("/usr/bin/foo").find(store) == 0);

    // A base package's dangling links under /usr are pruned by the system relink.
    kvtest::remove_tree(sstore + "/base/kvprobe");
    ASSERT_EQ(kv_relink_store(&sys), 0);
    EXPECT_FALSE(exists("/usr/lib/kvprobe/libx"));
    kvtest::remove_tree("/usr/lib/kvprobe");
}

TEST_F(LinkTree, MissingStoreStillMakesTheLinksDirectory) {
    kvtest::remove_tree(store);
    ASSERT_EQ(relink(), 0);
    EXPECT_TRUE(exists(links + "/."));
}

TEST_F(LinkTree, NewestVersionWinsASharedPath) {
    put(store + "/main/foo/foo-1.0.0/bin/foo", "1");
    ASSERT_EQ(relink(), 0);
    // The link to 1.0.0 already stands when 2.0.0 arrives. It is the store's own link, so it is
    // replaced without a message.
    put(store + "/main/foo/foo-2.0.0/bin/foo", "2");
    ASSERT_EQ(relink(), 0);
    // The versions are linked lowest first, whatever the listing order.
    EXPECT_EQ(kvtest::link_target(links + "/bin/foo"), store + "/main/foo/foo-2.0.0/bin/foo");
    EXPECT_EQ(last_output, "");
}

TEST_F(LinkTree, DirectoriesBeyondTheWaitingLimitAreNotWalked) {
    const std::string v = store + "/main/wide/wide-1.0.0";
    mkdirs(v);
    // One directory more than the 4096 expected to be walked. Which one is left out depends on the
    // listing order, so the test counts links and names none. The relink still returns 0.
    for (int i = 0; i < 4097; ++i) put(v + "/d" + std::to_string(i) + "/f");
    ASSERT_EQ(relink(), 0);
    int linked = 0;
    for (int i = 0; i < 4097; ++i) linked += exists(links + "/d" + std::to_string(i) + "/f");
    EXPECT_EQ(linked, 4096);
}

TEST_F(LinkTree, FailsWhenALinkCannotBeMadeAndLeaksNothing) {
    put(store + "/main/foo/foo-1.0.0/bin/foo");
    mkdirs(links);
    // The walk needs a directory links/bin for bin/foo, and a file in its place makes the step
    // fail. The descriptor count is taken after this set-up, so a difference comes from the
    // relink.
    kvtest::write_file(links + "/bin", "a file where a directory must go");
    const int fds = kvtest::open_fd_count();
    EXPECT_EQ(relink(), -1);
    EXPECT_EQ(kvtest::open_fd_count(), fds);
    kv_context_t* null_ctx = nullptr;
    EXPECT_EQ(kv_relink_store(null_ctx), -1);
}

}  // namespace
