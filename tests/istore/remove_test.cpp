// Package removal: which versions and links go, which paths stay, and that
// nothing outside the store is removed through a symbolic link.
#include "kvfault.h"
#include "kvstore.h"
#include "kvtest.h"

#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using kvtest::exists;
using kvtest::make_link;
using kvtest::mkdirs;
using kvtest::put;
using kvtest::read_file;
using kvtest::write_file;

// Builds small package stores in a sandboxed /korvel, removes packages from them and checks what
// is left on disk. The tests follow one path: files are put into version directories, relink makes
// the link tree and the index from them, remove runs the removal with its output captured, and
// then store, links and index are examined. The helpers share the fixture's live context for user
// 1000; stage and system contexts are made by the tests that need them. A removal in a stage
// reaches the live trees with the commit, so those tests look at the state before and after it.
bool is_dir(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first entry of a directory, in listing order, not beginning with ".".
std::string first_entry(const std::string& path) {
    for (const std::string& name : kvtest::names_in(path, kvtest::Order::Listing))
        if (name[0] != '.') return name;
    // Also the result when just hidden names are left, so a comparison with "" says nothing about
    // those.
    return {};
}

// The packages the index lists, without the versions: the tests put more
// than one version of a package in the store.
std::vector<std::string> indexed(const kv_context_t& ctx) {
    return kvtest::indexed(ctx, false);
}

// The fixture holds one live user context and copies of its store and link paths as strings, ready
// to be joined with relative names.
class Remove : public kvtest::KorvelRootTest {
protected:
    kvtest::TempDir tmp;
    kv_context_t ctx{};
    std::string store, links;

    void SetUp() override {
        KorvelRootTest::SetUp();
        // Has to come before the two copies below: ctx starts out zeroed and gets its paths here.
        ASSERT_TRUE(kvtest::make_user_store(1000, &ctx));
        store = ctx.store;
        links = ctx.links;
    }

    std::string vdir(const std::string& name, const std::string& ver = "1.0.0",
                     const std::string& repo = "main") const {
        // The qualification is needed, since the member hides the kvtest function of the same
        // name. The order differs too: the member takes the version before the repository because
        // tests vary it more often.
        return kvtest::vdir(store, name, repo, ver);
    }

    // Links and indexes what the test has put in the store; the warnings of
    // refused paths are expected and not shown.
    void relink(kv_context_t& c) {
        int r = -1;
        kvtest::capture_stdout([&] { r = kv_relink_store(&c); });
        // A failed ASSERT returns from this helper alone; the calling test goes on with the
        // failure recorded.
        ASSERT_EQ(r, 0);
        ASSERT_EQ(kv_rebuild_index(&c), 0);
    }
    void relink() { relink(ctx); }

    int remove(const char* name, const char* repo = "main") { return remove(ctx, name, repo); }
    // Both overloads end here, so each removal made through them is also checked for printing
    // nothing, whether it succeeds or is refused.
    int remove(kv_context_t& c, const char* name, const char* repo) {
        int r = -1;
        EXPECT_EQ(kvtest::capture_stdout([&] { r = kv_remove_pkg(&c, name, repo); }), "")
            << "removal prints nothing";
        return r;
    }
};

TEST_F(Remove, TakesThePackageAndItsLinksAndLeavesTheTreesAround) {
    put(vdir("foo") + "/usr/bin/foo");
    put(vdir("foo") + "/share/foo/data");
    put(vdir("foo") + "/.hidden");
    put(vdir("foo") + "/lib/.cache/x");
    // Lies beside the version directory, not in it. If the removal left it, rmdir of main/foo
    // would fail on a directory that is not empty.
    put(store + "/main/foo/.lock");
    put(vdir("bar") + "/bin/bar");
    // More names than one directory read returns.
    for (int i = 0; i < 3000; ++i)
        put(vdir("foo") + "/share/many/a-rather-long-file-name-" + std::to_string(i));
    relink();
    // The leading usr/ of a package path is dropped in the link tree: usr/bin/foo is linked as
    // bin/foo.
    ASSERT_EQ(kvtest::link_target(links + "/bin/foo"), vdir("foo") + "/usr/bin/foo");
    ASSERT_TRUE(exists(links + "/share/many/a-rather-long-file-name-2999"));
    // Counted after the setup, so a difference after the removal is a descriptor that the removal
    // left open.
    const int fds = kvtest::open_fd_count();

    EXPECT_EQ(remove("foo"), REMOVE_OK);
    EXPECT_EQ(kvtest::open_fd_count(), fds);
    EXPECT_FALSE(exists(store + "/main/foo")) << "hidden entries go with the rest";
    EXPECT_TRUE(is_dir(store + "/main")) << "the repository stays";
    EXPECT_FALSE(exists(links + "/bin/foo"));
    EXPECT_FALSE(exists(links + "/share/foo/data"));
    EXPECT_TRUE(is_dir(links + "/share/foo")) << "link-tree directories stay, even empty";
    // One leftover among the 3000 links would be returned here as the first entry.
    EXPECT_EQ(first_entry(links + "/share/many"), "");
    EXPECT_EQ(kvtest::link_target(links + "/bin/bar"), vdir("bar") + "/bin/bar");
    EXPECT_EQ(indexed(ctx), std::vector<std::string>{"main::bar"});

    EXPECT_EQ(remove("foo"), REMOVE_NOT_FOUND) << "gone already";
}

// The whole sandbox is listed once and compared after each refused call, so a refusal that changes
// something fails under the trace of its own case.
TEST_F(Remove, RefusesBadNamesAndMissingPackagesChangingNothing) {
    put(vdir("foo") + "/bin/foo");
    // Neither this directory, which holds a hidden name and no version, nor the plain file below
    // counts as a package.
    put(store + "/main/hidden-only/.keep");
    put(store + "/main/plainfile");
    relink();
    const auto before = kvtest::tree_listing("/korvel", true);
    // Called directly because the helper takes the context by reference and cannot pass a null
    // one.
    EXPECT_EQ(kv_remove_pkg(nullptr, "foo", "main"), REMOVE_NOT_FOUND);
    // The malformed names would reach other directories if they were joined to the path: main/..
    // is the store itself, and main/. the whole repository. The last four rows are well formed but
    // name no package.
    const struct {
        const char* name;
        const char* repo;
    } cases[] = {
        {"", "main"},  {".", "main"},   {"..", "main"},   {"a/b", "main"},         {nullptr, "main"},
        {"foo", ""},   {"foo", "."},    {"foo", ".."},    {"foo", "a/b"},          {"foo", nullptr},
        {"/", "main"}, {"bar", "main"}, {"foo", "other"}, {"hidden-only", "main"}, {"plainfile", "main"}};
    for (const auto& c : cases) {
        // A null pointer must be replaced before it reaches std::string, which cannot be built
        // from one.
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " in " + (c.repo ? c.repo : "(null)"));
        EXPECT_EQ(remove(c.name, c.repo), REMOVE_NOT_FOUND);
        EXPECT_EQ(kvtest::tree_listing("/korvel", true), before);
    }
    EXPECT_TRUE(exists(store + "/main/hidden-only/.keep"));
}

TEST_F(Remove, AllVersionsGoWithTheirLinks) {
    put(vdir("foo", "1.0.0") + "/bin/only-old");
    put(vdir("foo", "2.0.0") + "/bin/only-new");
    put(vdir("foo", "1.0.0") + "/bin/shared");
    put(vdir("foo", "2.0.0") + "/bin/shared");
    relink();
    // The shared link points into 2.0.0, so a walk of 1.0.0 that took just the links into its own
    // directory would pass it by.
    ASSERT_EQ(kvtest::link_target(links + "/bin/shared"), vdir("foo", "2.0.0") + "/bin/shared");

    EXPECT_EQ(remove("foo"), REMOVE_OK);
    EXPECT_FALSE(exists(store + "/main/foo"));
    // Every version's links go at once: none is left dangling until a relink
    // (only the first version's went before).
    for (const char* f : {"only-old", "only-new", "shared"}) EXPECT_FALSE(exists(links + "/bin/" + f)) << f;
}

// A package's own symbolic links are linked like its files, and go with
// them, dangling or not.
TEST_F(Remove, TakesTheEntriesOfThePackagesSymbolicLinks) {
    // The same package is made, linked and removed in both rounds, first through the live context,
    // then through a stage and its commit.
    for (const bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "live");
        put(vdir("foo") + "/lib/libfoo.so.1", "so");
        // make_link takes the target first, as symlink does. This target is relative and resolves
        // within lib; the target of libbar.so does not exist, so that link dangles.
        make_link("libfoo.so.1", vdir("foo") + "/lib/libfoo.so");
        make_link("libbar.so.1", vdir("foo") + "/lib/libbar.so");  // another package's library
        // A link to a directory gets a single link of its own at share/lib; the link tree does not
        // gain the contents of lib a second time below it.
        make_link("../lib", vdir("foo") + "/share/lib");
        relink();
        for (const char* e : {"/lib/libfoo.so", "/lib/libbar.so", "/share/lib"})
            ASSERT_EQ(kvtest::link_target(links + e), vdir("foo") + e) << e;
        // Stands for a link that somebody else put into the link tree; its target lies outside the
        // store.
        make_link("/etc/hostname", links + "/lib/mine");
        if (staged) {
            kvtest::make_lock_dir();
            kv_context_t stage;
            ASSERT_EQ(kv_init_stage_context(&stage, USR, 1000), TXN_OK);
            EXPECT_EQ(remove(stage, "foo", "main"), REMOVE_OK);
            ASSERT_EQ(kv_rebuild_index(&stage), 0);
            ASSERT_EQ(kvtest::capture_stdout([&] { EXPECT_EQ(kv_commit_transaction(&stage), TXN_OK); }), "");
        } else {
            EXPECT_EQ(remove("foo"), REMOVE_OK);
        }
        for (const char* e : {"/lib/libfoo.so.1", "/lib/libfoo.so", "/lib/libbar.so", "/share/lib"})
            EXPECT_FALSE(exists(links + e)) << e;
        EXPECT_FALSE(exists(store + "/main/foo"));
        if (!staged) {
            EXPECT_EQ(kvtest::link_target(links + "/lib/mine"), "/etc/hostname") << "not the store's";
        }
        // Cleared for the next round, as a symbolic link cannot be made over an existing path.
        kvtest::remove_tree(links + "/lib/mine");
    }
}

TEST_F(Remove, LinkPathsThatAreNotTheStoresOwnStay) {
    // All five are paths that foo would be linked to. Four are occupied beforehand by something
    // that is not a link into this store, and both the relink and the removal have to leave them
    // as they are.
    for (const char* f : {"file", "dir", "foreign", "neighbour", "shared"}) put(vdir("foo") + "/bin/" + f);
    put(links + "/bin/file", "mine");
    mkdirs(links + "/bin/dir");
    make_link("/etc/hostname", links + "/bin/foreign");
    // Store 10000 shares the text "/korvel/usr/store/1000" but is not ours.
    make_link("/korvel/usr/store/10000/main/foo/foo-1.0.0/bin/neighbour", links + "/bin/neighbour");
    // Another package's file, linked later, holds the shared path: it is the
    // store's own, so it goes too, and comes back as the remaining
    // provider's.
    put(vdir("bar") + "/bin/shared");
    relink();
    // Sets bar as the holder of the path whichever of the two packages the relink preferred.
    ASSERT_EQ(unlink((links + "/bin/shared").c_str()), 0);
    make_link(vdir("bar") + "/bin/shared", links + "/bin/shared");

    EXPECT_EQ(remove("foo"), REMOVE_OK);
    EXPECT_EQ(read_file(links + "/bin/file"), "mine");
    EXPECT_TRUE(is_dir(links + "/bin/dir"));
    EXPECT_EQ(kvtest::link_target(links + "/bin/foreign"), "/etc/hostname");
    EXPECT_EQ(kvtest::link_target(links + "/bin/neighbour"),
              "/korvel/usr/store/10000/main/foo/foo-1.0.0/bin/neighbour");
    EXPECT_EQ(kvtest::link_target(links + "/bin/shared"), vdir("bar") + "/bin/shared");
}

TEST_F(Remove, SystemBaseLinksLeaveUsrAUserBaseIsOrdinary) {
    ASSERT_EQ(kv_init_sys(false), 0);
    kv_context_t sys{};
    ASSERT_EQ(kv_init_live_context(&sys, SYS, 0), 0);
    const std::string sstore = sys.store;
    // A package in the system's base is linked into /usr itself, while kvtool in the repository
    // extra goes to /korvel/sys/links.
    put(sstore + "/base/kvrm/kvrm-1.0.0/usr/lib/kvrm/libsys");
    put(sstore + "/extra/kvtool/kvtool-1.0.0/bin/kvtool");
    relink(sys);
    put(vdir("kvrm", "1.0.0", "base") + "/lib/kvrm/libuser");
    relink();
    ASSERT_EQ(kvtest::link_target("/usr/lib/kvrm/libsys"),
              sstore + "/base/kvrm/kvrm-1.0.0/usr/lib/kvrm/libsys");
    ASSERT_EQ(kvtest::link_target(links + "/lib/kvrm/libuser"),
              vdir("kvrm", "1.0.0", "base") + "/lib/kvrm/libuser");

    // The user's package goes first, while the system package of the same name and repository is
    // still installed: if the repository name alone decided, this call would take the link in
    // /usr.
    EXPECT_EQ(remove("kvrm", "base"), REMOVE_OK);
    EXPECT_FALSE(exists(links + "/lib/kvrm/libuser"));
    EXPECT_TRUE(exists("/usr/lib/kvrm/libsys")) << "a user's base has nothing to do with /usr";

    EXPECT_EQ(remove(sys, "kvrm", "base"), REMOVE_OK);
    EXPECT_FALSE(exists("/usr/lib/kvrm/libsys"));
    EXPECT_TRUE(is_dir("/usr/lib/kvrm"));
    EXPECT_EQ(remove(sys, "kvtool", "extra"), REMOVE_OK);
    EXPECT_FALSE(exists("/korvel/sys/links/bin/kvtool"));
    EXPECT_TRUE(indexed(sys).empty());
}

TEST_F(Remove, StageContextTouchesNoLinkUntilTheCommit) {
    put(vdir("foo") + "/bin/foo");
    relink();
    // Both listings are taken before the stage exists and must still match after the removal in
    // it.
    const auto live = kvtest::tree_listing("/korvel/usr/store/1000", true);
    const auto live_links = kvtest::tree_listing(links, true);
    kv_context_t stage{};
    ASSERT_EQ(kv_init_stage_context(&stage, USR, 1000), TXN_OK);
    // Even a link that the stage's store owns stays: links are the commit's.
    const std::string staged_link = std::string(stage.links) + "/bin/foo";
    make_link(std::string(stage.store) + "/main/foo/foo-1.0.0/bin/foo", staged_link);
    EXPECT_EQ(remove(stage, "foo", "main"), REMOVE_OK);
    EXPECT_TRUE(exists(staged_link));
    // The test made this link, so the test takes it out again and the commit finds the stage as
    // the removal left it.
    ASSERT_EQ(unlink(staged_link.c_str()), 0);
    EXPECT_FALSE(exists(std::string(stage.store) + "/main/foo"));
    EXPECT_TRUE(indexed(stage).empty());
    EXPECT_EQ(kvtest::tree_listing("/korvel/usr/store/1000", true), live);
    EXPECT_EQ(kvtest::tree_listing(links, true), live_links);
    // Stage and live store have separate indexes: the stage's is already empty while the live one
    // still lists foo.
    EXPECT_EQ(indexed(ctx), std::vector<std::string>{"main::foo"});

    ASSERT_EQ(kvtest::capture_stdout([&] { EXPECT_EQ(kv_commit_transaction(&stage), TXN_OK); }), "");
    EXPECT_FALSE(exists(store + "/main/foo"));
    EXPECT_FALSE(exists(links + "/bin/foo"));
    EXPECT_TRUE(indexed(ctx).empty());
}

TEST_F(Remove, CommittedSystemRemovalPrunesTheLinksInUsr) {
    ASSERT_EQ(kv_init_sys(false), 0);
    kv_context_t sys{};
    ASSERT_EQ(kv_init_live_context(&sys, SYS, 0), 0);
    put(std::string(sys.store) + "/base/kvrm/kvrm-1.0.0/usr/lib/kvrm/libsys");
    relink(sys);
    ASSERT_TRUE(exists("/usr/lib/kvrm/libsys"));

    // Made after the live relink, so the stage starts with the package that the next line removes
    // from it.
    kv_context_t stage{};
    ASSERT_EQ(kv_init_stage_context(&stage, SYS, 0), TXN_OK);
    EXPECT_EQ(remove(stage, "kvrm", "base"), REMOVE_OK);
    EXPECT_TRUE(exists("/usr/lib/kvrm/libsys")) << "untouched until the commit";
    ASSERT_EQ(kvtest::capture_stdout([&] { EXPECT_EQ(kv_commit_transaction(&stage), TXN_OK); }), "");
    EXPECT_FALSE(exists("/usr/lib/kvrm/libsys"));
    EXPECT_FALSE(exists(std::string(sys.store) + "/base/kvrm"));
}

// Puts a symbolic link at three depths in turn: as the package, as a version directory and inside
// a version. The outside tree is compared once at the end, for all three removals together.
TEST_F(Remove, SymbolicLinksAreRemovedNeverFollowed) {
    // Outside the store: a tree whose paths match link paths of another
    // package, so that a walk through it would take that package's links.
    const std::string outside = tmp / "outside";
    // The names match on purpose. Followed from the package path, the tree offers
    // foo-9.0.0/bin/bar, and from a version entry bin/bar; either would lead to links/bin/bar,
    // which belongs to package bar.
    put(outside + "/bin/bar", "outside");
    put(outside + "/foo-9.0.0/bin/bar", "outside");
    put(vdir("bar") + "/bin/bar");
    relink();
    const auto outside_before = kvtest::tree_listing(outside, true);

    // The package path itself is a link.
    mkdirs(store + "/main");
    make_link(outside, store + "/main/foo");
    ASSERT_EQ(kv_rebuild_index(&ctx), 0);
    EXPECT_EQ(remove("foo"), REMOVE_OK);
    EXPECT_FALSE(exists(store + "/main/foo"));
    EXPECT_EQ(indexed(ctx), std::vector<std::string>{"main::bar"}) << "the index is rebuilt";

    // The first version entry is a link: no link walk through it.
    make_link(outside, store + "/main/foo/foo-1.0.0");
    EXPECT_EQ(remove("foo"), REMOVE_OK);

    // Links deep inside a version directory.
    put(vdir("foo") + "/bin/foo");
    make_link(outside, vdir("foo") + "/bin/out");
    make_link(outside + "/bin/bar", vdir("foo") + "/share/bar");
    EXPECT_EQ(remove("foo"), REMOVE_OK);
    EXPECT_FALSE(exists(store + "/main/foo"));

    EXPECT_EQ(kvtest::tree_listing(outside, true), outside_before);
    EXPECT_EQ(kvtest::link_target(links + "/bin/bar"), vdir("bar") + "/bin/bar");
}

// Fails the two steps that come after the links are gone, first the removal of the directories and
// then the rebuild of the index; each has its own result.
TEST_F(Remove, FailuresAfterTheLinksAreReported) {
    put(vdir("foo") + "/bin/foo");
    put(vdir("bar") + "/bin/bar");
    relink();

    // Every rmdir of the library fails.
    kvfault::arm({.at = 1, .err = EBUSY, .calls = {"rmdir"}, .from = kvfault::kIstoreutils, .onward = true});
    const int r = remove("foo");
    // Disarmed before the second part, where the removal of bar needs an rmdir that works.
    kvfault::disarm();
    EXPECT_EQ(r, REMOVE_FAILED);
    EXPECT_FALSE(exists(links + "/bin/foo"));
    EXPECT_EQ(indexed(ctx).size(), 2u) << "not rebuilt: the index still lists the package";

    // No index directory: the package goes, the rebuild fails.
    const std::string index = ctx.index;
    // With the directory moved aside the rebuild has nowhere to write.
    ASSERT_EQ(rename(index.c_str(), (index + ".away").c_str()), 0);
    // This result differs from REMOVE_FAILED in what it tells the caller: package and links are
    // gone, and the index alone is behind.
    EXPECT_EQ(remove("bar"), REMOVE_INDEX_FAILED);
    EXPECT_FALSE(exists(store + "/main/bar"));
    EXPECT_FALSE(exists(links + "/bin/bar"));
}

}  // namespace
