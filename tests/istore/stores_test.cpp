// User and system stores: creation with its messages and results, the
// existence tests and the deletion of a user's directories.
#include <korvel/istoreutils.h>

#include "kvfault.h"
#include "kvtest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using kvtest::capture_stdout;
using kvtest::exists;
using kvtest::kError;
using kvtest::kInfo;
using kvtest::kStar;  // success in the C locale
using kvtest::mkdirs;
using kvtest::names_in;

// Runs the calls that create, look for and delete the index, store and links directories of a user
// or of the system, and compares their printed text, their result and the directories left behind.
// The failure tests are tables: each row starts from an empty /korvel, shapes the tree or arms a
// failing system call, makes one call and states what must exist afterwards. Directories are made
// and removed in a fixed order, so the set that is left shows where a call stopped. An armed fault
// lasts until it is disarmed, which the tests do right after the call and TearDown does once more.
const char kIndex[] = "/korvel/usr/index/1234";
const char kStore[] = "/korvel/usr/store/1234";
const char kLinks[] = "/korvel/usr/links/1234";
// Has to agree with the three paths above, which spell the id out as text.
constexpr unsigned kUid = 1234;

// The C locale for the success marker (the base fixture gives an empty
// /korvel and the umask 022).
class StoresTest : public kvtest::KorvelRootTest {
protected:
    void SetUp() override {
        KorvelRootTest::SetUp();
        // The value is copied because the setenv below may invalidate the pointer that getenv
        // returned.
        if (const char* all = getenv("LC_ALL")) saved_lc_all_ = all;
        setenv("LC_ALL", "C", 1);
    }
    void TearDown() override {
        // A test that stopped early may have left a fault armed; it must not carry over into the
        // next test.
        kvfault::disarm();
        // An LC_ALL that was empty is unset here like one that was missing; both mean the same
        // when a locale is chosen.
        if (saved_lc_all_.empty())
            unsetenv("LC_ALL");
        else
            setenv("LC_ALL", saved_lc_all_.c_str(), 1);
        KorvelRootTest::TearDown();
    }

    // kv_init_user reports a missing parent instead of making it, so a test that wants it to get
    // further calls this first.
    static void make_parents() {
        for (const char* d : {"/korvel/usr/index", "/korvel/usr/store", "/korvel/usr/links", "/korvel/sys"})
            mkdirs(d);
    }

    std::string saved_lc_all_;
};

// ---- kv_init_user ----------------------------------------------------------

TEST_F(StoresTest, InitUserRefusesIdsBelow1000) {
    // With the parents in place a refusal cannot be confused with a missing directory, and the
    // index parent must still be empty afterwards.
    make_parents();
    const std::string refused = kInfo + "Checking if UID is within acceptable bounds...\n" + kError +
                                "Attempted to create index and store for UID < 1000. Quitting...\n";
    // 999 is the highest id refused; 1000 is accepted at the end of the next test. Here verbose
    // governs even the error line: without it 999 prints nothing, and the result 2 is all the
    // caller gets.
    struct Case {
        unsigned uid;
        bool verbose;
        std::string out;
    } cases[] = {{999, true, refused}, {999, false, ""}, {0, true, refused}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        int r = 0;
        EXPECT_EQ(capture_stdout([&] { r = kv_init_user(c.uid, c.verbose); }), c.out);
        EXPECT_EQ(r, 2);
        EXPECT_TRUE(names_in("/korvel/usr/index").empty());
    }
}

TEST_F(StoresTest, InitUserCreatesAStoreThatBelongsToTheUser) {
    make_parents();
    const int fds = kvtest::open_fd_count();
    // A value outside the expected results, so a call that was not made cannot pass for a success.
    int r = -9;
    std::string out = capture_stdout([&] { r = kv_init_user(kUid, true); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(kvtest::open_fd_count(), fds);
    // The text is compared as a whole, which also fixes the order of the steps: bounds, paths,
    // index, store, links, owner.
    EXPECT_EQ(out, kInfo + "Checking if UID is within acceptable bounds...\n" + kInfo +
                       "Constructing paths for index and store...\n" + kInfo +
                       "Paths constructed:\n/korvel/usr/index/1234\n/korvel/usr/store/1234\n" + kInfo +
                       "Attempting to create index directory at /korvel/usr/index/1234\n" + kInfo +
                       "Attempting to create store directory at /korvel/usr/store/1234\n" + kInfo +
                       "Attempting to create links directory at /korvel/usr/links/1234\n" + kInfo +
                       "Changing ownership of index and store to UID 1234\n");

    for (const char* dir : {kIndex, kStore, kLinks}) {
        SCOPED_TRACE(dir);
        struct stat st;
        ASSERT_EQ(lstat(dir, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a
        // stray one would fail the comparison too.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, kUid);
        // Only the user is changed; the group remains that of the process that made the directory.
        EXPECT_EQ(st.st_gid, getegid());
    }
    EXPECT_TRUE(names_in(kStore).empty());
    EXPECT_TRUE(names_in(kLinks).empty());

    // The test does not prescribe the name of the index file. It expects two entries with
    // "current" listed first and takes the other as the file's name.
    std::vector<std::string> names = names_in(kIndex);
    ASSERT_EQ(names.size(), 2u);
    ASSERT_EQ(names[0], "current");
    const std::string file = std::string(kIndex) + "/" + names[1];
    // The target is a bare name, relative to the index directory, so the link still resolves when
    // the directory is reached by another path.
    EXPECT_EQ(kvtest::link_target(std::string(kIndex) + "/current"), names[1]);
    EXPECT_EQ(kvtest::read_file(file), "uid = 1234\nlisted = 0\n\n");
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 less the umask
    EXPECT_EQ(st.st_uid, kUid);
    // lstat reads the owner of the link itself; stat would read that of the file again.
    ASSERT_EQ(lstat((std::string(kIndex) + "/current").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUid);

    // Opened through the link, so one read shows that "current" resolves and that the parser
    // accepts the file as it was written.
    FILE* f = fopen((std::string(kIndex) + "/current").c_str(), "r");
    ASSERT_NE(f, nullptr);
    kv_index_t idx;
    EXPECT_EQ(kv_parse_index(&idx, f), 0);
    fclose(f);
    EXPECT_EQ(idx.uid, 1234);
    EXPECT_EQ(idx.listed, 0);
    EXPECT_EQ(idx.count, 0u);
    kv_free_index(&idx);

    // Quiet for the lowest accepted id.
    EXPECT_EQ(capture_stdout([&] { r = kv_init_user(1000, false); }), "");
    EXPECT_EQ(r, 0);
}

TEST_F(StoresTest, InitUserReportsDirectoriesItCannotCreate) {
    // Printed for errors that have no wording of their own, such as ELOOP or EIO, together with
    // the result -1. The errors with a stated reason give 1.
    const std::string plain = "libkorvel: mkdir error in function kv_init_user\n";
    auto index_msg = [](const char* why) { return kError + "Cannot create index: " + why + "\n"; };
    // Failures of the links directory are expected with this text as well; it has no message of
    // its own.
    auto store_msg = [](const char* why) { return kError + "Cannot create store: " + why + "\n"; };
    // A row uses either setup or mkdir_fails with err to bring about the failure. made lists the
    // directories that must exist afterwards, whether the call or the setup made them: in "links
    // exist" the setup makes links and the call the other two.
    struct Case {
        const char* what;
        std::function<void()> setup;  // after the three parents are made
        int mkdir_fails = -1;         // index 0, store 1, links 2
        int err = 0;
        std::string out;
        int result;
        std::vector<std::string> made;
    } cases[] = {
        {"no parents",
         [] { kvtest::remove_tree("/korvel/usr"); },
         -1,
         0,
         index_msg("parent directory does not exist"),
         1,
         {}},
        {"index exists", [] { mkdirs(kIndex); }, -1, 0, index_msg("directory already exists"), 1, {kIndex}},
        {"store exists",
         [] { mkdirs(kStore); },
         -1,
         0,
         store_msg("directory already exists"),
         1,
         {kIndex, kStore}},
        {"links exist",
         [] { mkdirs(kLinks); },
         -1,
         0,
         store_msg("directory already exists"),
         1,
         {kIndex, kStore, kLinks}},
        {"no store parent",
         [] { kvtest::remove_tree("/korvel/usr/store"); },
         -1,
         0,
         store_msg("parent directory does not exist"),
         1,
         {kIndex}},
        {"no links parent",
         [] { kvtest::remove_tree("/korvel/usr/links"); },
         -1,
         0,
         store_msg("parent directory does not exist"),
         1,
         {kIndex, kStore}},
        {"index parent is a file",
         [] {
             // A plain file in place of the parent makes mkdir fail with ENOTDIR, one of the
             // errors without a wording.
             kvtest::remove_tree("/korvel/usr/index");
             kvtest::write_file("/korvel/usr/index", "");
         },
         -1,
         0,
         plain,
         -1,
         {}},
        {"links parent is a file",
         [] {
             // The links directory comes last, so index and store have been made by the time this
             // fails, and they are not taken back.
             kvtest::remove_tree("/korvel/usr/links");
             kvtest::write_file("/korvel/usr/links", "");
         },
         -1,
         0,
         plain,
         -1,
         {kIndex, kStore}},
        {"index EACCES", {}, 0, EACCES, index_msg("permission denied"), 1, {}},
        {"index ENOSPC", {}, 0, ENOSPC, index_msg("no space left on device"), 1, {}},
        {"index EROFS", {}, 0, EROFS, index_msg("read only filesystem"), 1, {}},
        {"index ELOOP", {}, 0, ELOOP, plain, -1, {}},
        {"store EACCES", {}, 1, EACCES, store_msg("permission denied"), 1, {kIndex}},
        {"store ENOSPC", {}, 1, ENOSPC, store_msg("no space left on device"), 1, {kIndex}},
        {"links EROFS", {}, 2, EROFS, store_msg("read only filesystem"), 1, {kIndex, kStore}},
        {"links EIO", {}, 2, EIO, plain, -1, {kIndex, kStore}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed for each row, as the directories left by an earlier one would be reported as
        // already existing.
        clear_korvel();
        make_parents();
        // Rows written with {} hold an empty std::function, and calling that would throw.
        if (c.setup) c.setup();
        // The table counts mkdir calls from 0 and fail_at from 1: a row with 1 fails the second
        // call, the store's. The default -1 becomes 0, which leaves the outcome to the real file
        // system.
        kvfault::fail_at(c.mkdir_fails + 1, c.err, {"mkdir"}, kvfault::kIstoreutils);
        // Starts as success, which no row expects.
        int r = 0;
        EXPECT_EQ(capture_stdout([&] { r = kv_init_user(kUid, false); }), c.out);
        kvfault::disarm();
        EXPECT_EQ(r, c.result);
        for (const char* d : {kIndex, kStore, kLinks}) {
            // made holds strings, so the paths are compared by their text and not by pointer.
            bool want = std::find(c.made.begin(), c.made.end(), d) != c.made.end();
            EXPECT_EQ(exists(d), want) << d;
        }
        // In each row the call stops at a mkdir, before the first index file is written, so an
        // index directory that exists must be empty.
        if (exists(kIndex)) {
            EXPECT_TRUE(names_in(kIndex).empty());
        }
    }
}

TEST_F(StoresTest, InitUserFailsOnOwnersAndTheFirstIndexFile) {
    const std::string cannot = kError + "Cannot create initial index file\n";
    // fail_at counts the calls of the named function alone, from 0. fchown runs for store, index
    // and links and then for the index file, so 3 is the file's, and it is the first fchown
    // failure with a message.
    struct Case {
        const char* call;
        int fail_at;
        std::string out;  // a failed directory owner is reported by the result only
    } cases[] = {
        {"fchown", 0, ""},                                // store
        {"fchown", 1, ""},                                // index
        {"fchown", 2, ""},                                // links
        {"openat", 0, cannot},                            // the index file
        {"write", 0, cannot},     {"fchown", 3, cannot},  // the index file
        {"symlinkat", 0, cannot}, {"fchownat", 0, cannot}, {"renameat", 0, cannot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.fail_at));
        clear_korvel();
        make_parents();
        const int fds = kvtest::open_fd_count();
        kvfault::fail_at(c.fail_at + 1, EIO, {c.call}, kvfault::kIstoreutils);
        int r = 0;
        EXPECT_EQ(capture_stdout([&] { r = kv_init_user(kUid, false); }), c.out);
        // Shows that the armed call was reached and was the last of its kind: for fail_at 2 the
        // count is 3, so nothing went on to a fourth.
        EXPECT_EQ(kvfault::count(), c.fail_at + 1u);
        kvfault::disarm();
        EXPECT_EQ(r, 1);
        EXPECT_EQ(kvtest::open_fd_count(), fds);
        // What was made stays; no temporary link is left.
        EXPECT_TRUE(exists(kLinks));
        for (const std::string& n : names_in(kIndex)) EXPECT_NE(n[0], '.') << n;
        // The rename is what gives the link this name, so a failure in that last step leaves no
        // "current" either.
        EXPECT_FALSE(exists(std::string(kIndex) + "/current"));
    }

    // The id that fchown reads as "leave the owner" cannot be given a store.
    clear_korvel();
    make_parents();
    int r = 0;
    EXPECT_EQ(capture_stdout([&] { r = kv_init_user(4294967295u, false); }), "");
    EXPECT_EQ(r, 1);
    // The id is refused when the owner is to be set, which is after the directories were made;
    // they stay, and nothing is printed, as in the fchown rows above.
    EXPECT_TRUE(exists("/korvel/usr/store/4294967295"));
}

// ---- kv_init_sys -----------------------------------------------------------

TEST_F(StoresTest, InitSysCreatesAndAcceptsTheSystemDirectories) {
    const std::string creating = kInfo + "Creating /korvel/sys/index\n" + kInfo +
                                 "Creating /korvel/sys/store\n" + kInfo + "Creating /korvel/sys/links\n";
    // This parent has to be there already: kv_init_sys makes the three directories below it but
    // not /korvel/sys itself.
    mkdirs("/korvel/sys");
    int r = -9;
    EXPECT_EQ(capture_stdout([&] { r = kv_init_sys(false); }), "");
    EXPECT_EQ(r, 0);
    for (const char* d : {"/korvel/sys/index", "/korvel/sys/store", "/korvel/sys/links"}) {
        struct stat st;
        ASSERT_EQ(lstat(d, &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Every user reads and runs the system store.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    EXPECT_TRUE(names_in("/korvel/sys/index").empty());  // no index file, no "current"

    // Again on the complete tree.
    EXPECT_EQ(capture_stdout([&] { r = kv_init_sys(true); }), creating);
    EXPECT_EQ(r, 0);
}

TEST_F(StoresTest, InitSysReportsAndStops) {
    // ENOENT is treated differently than in kv_init_user: it gets the general "mkdir failed" and
    // -1 here, but a stated reason and 1 there.
    struct Case {
        const char* what;
        int mkdir_fails;  // -1: the real file system decides
        int err;
        std::string out;
        int result;
        std::vector<std::string> made;
    } cases[] = {
        {"no /korvel/sys", -1, 0, kError + "Cannot create /korvel/sys/index: mkdir failed\n", -1, {}},
        {"EACCES",
         1,
         EACCES,
         kError + "Cannot create /korvel/sys/store: permission denied\n",
         1,
         {"/korvel/sys/index"}},
        {"ENOSPC", 0, ENOSPC, kError + "Cannot create /korvel/sys/index: no space left on device\n", 1, {}},
        {"EROFS",
         2,
         EROFS,
         kError + "Cannot create /korvel/sys/links: read-only filesystem\n",
         1,
         {"/korvel/sys/index", "/korvel/sys/store"}},
        {"ENOENT",
         1,
         ENOENT,
         kError + "Cannot create /korvel/sys/store: mkdir failed\n",
         -1,
         {"/korvel/sys/index"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_korvel();
        // The row with -1 goes without /korvel/sys, so its first mkdir fails with a genuine
        // ENOENT; the others need the parent so that the injected error decides.
        if (c.mkdir_fails >= 0) mkdirs("/korvel/sys");
        kvfault::fail_at(c.mkdir_fails + 1, c.err, {"mkdir"}, kvfault::kIstoreutils);
        int r = 0;
        EXPECT_EQ(capture_stdout([&] { r = kv_init_sys(false); }), c.out);
        kvfault::disarm();
        EXPECT_EQ(r, c.result);
        // All three are looked at, so a call that went on after a failure would show: when the
        // store fails, links must be absent.
        for (const char* d : {"/korvel/sys/index", "/korvel/sys/store", "/korvel/sys/links"}) {
            bool want = std::find(c.made.begin(), c.made.end(), d) != c.made.end();
            EXPECT_EQ(exists(d), want) << d;
        }
    }
}

// ---- existence tests -------------------------------------------------------

TEST_F(StoresTest, ExistenceTestsFollowLinksAndWantADirectory) {
    // One id for each kind of entry: 1000 is a directory, 1001 a plain file, 1002 a link to a
    // directory, 1003 a dangling link, and 1004 exists in the store but not in the index.
    mkdirs("/korvel/usr/index/1000");
    kvtest::write_file("/korvel/usr/index/1001", "");
    mkdirs("/korvel/elsewhere");
    ASSERT_EQ(symlink("/korvel/elsewhere", "/korvel/usr/index/1002"), 0);
    ASSERT_EQ(symlink("/korvel/nowhere", "/korvel/usr/index/1003"), 0);
    mkdirs("/korvel/usr/store/1004");
    // The name that -1 takes when it is printed as an unsigned 32-bit number.
    mkdirs("/korvel/usr/index/4294967295");
    struct Case {
        int selector, uid, want;
    } cases[] = {
        {INDEX, 1000, 1}, {INDEX, 1001, 0}, {INDEX, 1002, 1}, {INDEX, 1003, 0}, {INDEX, 1005, 0},
        {STORE, 1000, 0}, {STORE, 1004, 1}, {INDEX, 1004, 0}, {INDEX, -1, 1},  // the id is read unsigned, as
                                                                               // every store path names it
    };
    std::string out = capture_stdout([&] {
        for (const Case& c : cases) EXPECT_EQ(kv_usr_istore_exists(c.selector, c.uid), c.want) << c.uid;
    });
    // A missing directory is an ordinary answer and not an error, so nothing is printed for it.
    EXPECT_EQ(out, "");

    EXPECT_EQ(kv_sys_istore_exists(INDEX), 0);
    mkdirs("/korvel/sys/store");
    // The path exists now, but as a plain file, so the answer for INDEX stays 0.
    kvtest::write_file("/korvel/sys/index", "");
    EXPECT_EQ(kv_sys_istore_exists(STORE), 1);
    EXPECT_EQ(kv_sys_istore_exists(INDEX), 0);
}

TEST_F(StoresTest, ExistenceTestsRefuseOtherSelectors) {
    // These directories exist so that a bad selector taken for INDEX would answer 1; the 0
    // expected below can then come from the refusal alone.
    mkdirs("/korvel/usr/index/1000");
    mkdirs("/korvel/usr/store/1000");
    mkdirs("/korvel/sys/index");
    for (int selector : {2, -1}) {
        SCOPED_TRACE(selector);
        int r = -9;
        EXPECT_EQ(
            capture_stdout([&] { r = kv_usr_istore_exists(selector, 1000); }),
            "libkorvel: argument index_or_store of function kv_usr_istore_exists must be INDEX or STORE\n");
        EXPECT_EQ(r, 0);
        EXPECT_EQ(
            capture_stdout([&] { r = kv_sys_istore_exists(selector); }),
            "libkorvel: argument index_or_store of function kv_sys_istore_exists must be INDEX or STORE\n");
        EXPECT_EQ(r, 0);
    }
}

// ---- kv_delete_user --------------------------------------------------------

TEST_F(StoresTest, DeleteUserRemovesEverythingWithoutFollowingLinks) {
    make_parents();
    ASSERT_EQ(capture_stdout([] { kv_init_user(kUid, false); }), "");
    // Hidden names at two levels: a deletion that skipped them would find the directories above
    // them not empty.
    mkdirs(std::string(kStore) + "/main/foo/foo-1.0/.hidden/deep");
    kvtest::write_file(std::string(kStore) + "/main/foo/foo-1.0/.profile", "p");
    // Has the form of a temporary index file left behind; it must go with the directory and not
    // block its removal.
    kvtest::write_file(std::string(kIndex) + "/.index_tmp_abcdef", "");
    mkdirs("/korvel/outside/dir");
    kvtest::write_file("/korvel/outside/dir/keep", "keep");
    // One link to a directory and one to a file, both leading out of the user's trees. Deleting
    // through either of them would take "keep", which is read back below.
    ASSERT_EQ(symlink("/korvel/outside/dir", (std::string(kLinks) + "/dir").c_str()), 0);
    ASSERT_EQ(symlink("/korvel/outside/dir/keep", (std::string(kStore) + "/main/foo/keep").c_str()), 0);
    // Not part of the user's store.
    mkdirs("/korvel/usr/lock");
    kvtest::write_file("/korvel/usr/lock/1234.lock", "");
    mkdirs("/korvel/usr/stage/1234/index");

    const int fds = kvtest::open_fd_count();
    int r = -9;
    EXPECT_EQ(capture_stdout([&] { r = kv_delete_user(kUid, true); }),
              kInfo + "Removing Korvel directories for UID 1234...\n" + kStar +
                  "Successfully removed Korvel directories for UID 1234.\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(kvtest::open_fd_count(), fds);
    for (const char* d : {kIndex, kStore, kLinks}) EXPECT_FALSE(exists(d)) << d;
    EXPECT_EQ(kvtest::read_file("/korvel/outside/dir/keep"), "keep");
    EXPECT_TRUE(exists("/korvel/usr/lock/1234.lock"));
    EXPECT_TRUE(exists("/korvel/usr/stage/1234/index"));

    // The success line does not depend on verbose.
    for (const char* d : {kIndex, kStore, kLinks}) mkdirs(d);
    EXPECT_EQ(capture_stdout([&] { r = kv_delete_user(kUid, false); }),
              kStar + "Successfully removed Korvel directories for UID 1234.\n");
    EXPECT_EQ(r, 0);
}

TEST_F(StoresTest, DeleteUserStopsAtTheFirstDirectoryItCannotRemove) {
    // Deletion goes through index, store and links in that order and ends at the first failure.
    // left names what must still stand: without a store the index is already gone, while links has
    // not been reached.
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::string out;
        std::vector<std::string> left;
    } cases[] = {
        {"no directories", [] {}, kError + "Failed to remove index for UID 1234\n", {}},
        {"no store",
         [] {
             mkdirs(kIndex);
             mkdirs(kLinks);
         },
         kError + "Failed to remove store for UID 1234\n",
         {kLinks}},
        {"links is a file",
         [] {
             // Index and store are removed before the call meets the plain file, which it reports
             // and leaves in place.
             mkdirs(kIndex);
             mkdirs(kStore);
             kvtest::write_file(kLinks, "");
         },
         kError + "Failed to remove links for UID 1234\n",
         {kLinks}},
        // A link in place of the directory is neither followed nor removed.
        {"index is a link",
         [] {
             mkdirs(kStore);
             // The subdirectory makes a walk through the link visible: it would be missing
             // afterwards.
             mkdirs("/korvel/elsewhere/sub");
             symlink("/korvel/elsewhere", kIndex);
         },
         kError + "Failed to remove index for UID 1234\n",
         {kIndex, kStore, "/korvel/elsewhere/sub"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_korvel();
        make_parents();
        c.setup();
        int r = 0;
        EXPECT_EQ(capture_stdout([&] { r = kv_delete_user(kUid, false); }), c.out);
        EXPECT_EQ(r, 1);
        // The fourth path is made by the last row alone; for the others it is expected to be
        // absent.
        for (const char* d : {kIndex, kStore, kLinks, "/korvel/elsewhere/sub"}) {
            bool want = std::find(c.left.begin(), c.left.end(), d) != c.left.end();
            EXPECT_EQ(exists(d), want) << d;
        }
    }
}

}  // namespace
