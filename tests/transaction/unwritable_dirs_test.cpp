// Directories that their owner may not write (0555 is common in packages),
// handled by an ordinary user without root's help: installed, copied into a
// stage, emptied by an abort, committed away, removed, and restored from a
// backup. Each ends with the members' bits less the umask. Sandbox only.
#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include "kvarchive.h"
#include "kvstore.h"
#include "kvtest.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using kvtest::exists;
using kvtest::file;
using kvtest::is_empty_dir;
using kvtest::mode_of;
using kvtest::read_file;

constexpr unsigned kUid = 1000;
constexpr mode_t kUmask = 027;

// The payload's tree below the version directory, and the bits each entry
// ends with under kUmask.
const std::vector<kvtest::Member> kPayload = {
    kvtest::dir("ro/", 0555),           file("ro/f", "f", 0644),
    kvtest::dir("ro/sub/", 0511),       file("ro/sub/g", "g", 0755),
    kvtest::dir("ro/sub/empty/", 0500), kvtest::dir("open/", 0777),
    file("open/h", "h", 0666),
};
const std::map<std::string, unsigned> kModes = {
    {"ro", 0550},           {"ro/f", 0640}, {"ro/sub", 0510}, {"ro/sub/g", 0750},
    {"ro/sub/empty", 0500}, {"open", 0750}, {"open/h", 0640},
};

// The permission bits of every entry below top, by relative path.
std::map<std::string, unsigned> modes_below(const std::string& top) {
    std::map<std::string, unsigned> out;
    for (const auto& [rel, st] : kvtest::stat_tree(top)) out[rel] = st.st_mode & 07777;
    return out;
}

// f run as uid and gid 1000 with no other groups and the umask kUmask;
// its result, 99 when the identity cannot be taken.
int as_user(const std::function<int()>& f) {
    return kvtest::run_in_child([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(kUid, kUid, kUid) != 0 ||
            setresuid(kUid, kUid, kUid) != 0)
            return 99;
        umask(kUmask);
        return f();
    });
}

class UnwritableDirs : public kvtest::KorvelRootTest {
protected:
    kvtest::TempDir tmp;
    kv_context_t live{};
    std::string archive, v;

    void SetUp() override {
        KorvelRootTest::SetUp();
        ASSERT_TRUE(kvtest::make_user_store(kUid, &live));
        // The shared directories, as the tools make them: a user's
        // transaction makes and exchanges its own entries there.
        for (const char* d : {"/korvel/usr/lock", "/korvel/usr/stage", "/korvel/usr/old"})
            ASSERT_EQ(mkdir(d, 0755), 0) << d;
        for (const char* d : {"/korvel/usr/index", "/korvel/usr/store", "/korvel/usr/links",
                              "/korvel/usr/lock", "/korvel/usr/stage", "/korvel/usr/old"})
            ASSERT_EQ(chmod(d, 01777), 0) << d;
        // The user reads the archive.
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        archive = tmp / "foo.tar.gz";
        std::vector<kvtest::Member> m = {file("manifest.kpm.cfg", kvtest::manifest("foo"))};
        for (kvtest::Member p : kPayload) {
            p.path = "foo-1.0.0/files/" + p.path;
            m.push_back(std::move(p));
        }
        kvtest::write_tar_gz(archive, m);
        v = kvtest::vdir(live.store, "foo");
    }

    int install_as_user() {
        return as_user([&] { return kv_install_pkg(&live, archive.c_str()); });
    }
};

TEST_F(UnwritableDirs, InstallSnapshotAbortCommitAndRemovalAsTheUser) {
    ASSERT_EQ(install_as_user(), INSTALL_OK);
    EXPECT_EQ(modes_below(v), kModes);
    EXPECT_EQ(read_file(v + "/ro/sub/g"), "g");
    EXPECT_EQ(read_file(std::string(live.links) + "/ro/sub/g"), "g");

    // The stage is a copy with the same bits, its files the live inodes.
    const std::string stage = "/korvel/usr/stage/1000";
    const std::string sv = kvtest::vdir(stage + "/store", "foo");
    ASSERT_EQ(as_user([] {
                  kv_context_t s;
                  return kv_init_stage_context(&s, USR, kUid);  // left filled: the lock goes with the process
              }),
              TXN_OK);
    EXPECT_EQ(modes_below(sv), kModes);
    EXPECT_EQ(kvtest::lstat_of(sv + "/ro/sub/g").st_ino, kvtest::lstat_of(v + "/ro/sub/g").st_ino);

    // The next stage empties the one left over; the abort empties it again.
    ASSERT_EQ(as_user([] {
                  kv_context_t s;
                  if (kv_init_stage_context(&s, USR, kUid) != TXN_OK) return 1;
                  return kv_abort_transaction(&s) == TXN_OK ? 0 : 2;
              }),
              0);
    EXPECT_TRUE(is_empty_dir(stage));

    // Removed in a stage and committed: the old store, with its copies of
    // the directories, is cleared.
    ASSERT_EQ(as_user([] {
                  kv_context_t s;
                  if (kv_init_stage_context(&s, USR, kUid) != TXN_OK) return 1;
                  if (kv_remove_pkg(&s, "foo", "main") != REMOVE_OK) return 2;
                  if (kv_rebuild_index(&s) != 0) return 3;
                  return kv_commit_transaction(&s) == TXN_OK ? 0 : 4;
              }),
              0);
    EXPECT_FALSE(exists(std::string(live.store) + "/main/foo"));
    EXPECT_TRUE(is_empty_dir("/korvel/usr/old/1000"));
    EXPECT_TRUE(is_empty_dir(stage));
    EXPECT_FALSE(exists(std::string(live.links) + "/ro/sub/g"));

    // Installed and removed live.
    ASSERT_EQ(install_as_user(), INSTALL_OK);
    ASSERT_EQ(as_user([&] { return kv_remove_pkg(&live, "foo", "main"); }), REMOVE_OK);
    EXPECT_FALSE(exists(std::string(live.store) + "/main/foo"));
    EXPECT_FALSE(exists(std::string(live.links) + "/ro/sub/g"));
}

// A directory its owner could not list or enter would keep every later
// stage from copying the store, and the removal from emptying it.
TEST_F(UnwritableDirs, DirectoriesTheOwnerCouldNotListLockNothing) {
    for (const unsigned mode : {0000u, 0100u, 0300u, 0311u, 0444u}) {
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        kvtest::write_tar_gz(archive,
                             {file("manifest.kpm.cfg", kvtest::manifest("foo")),
                              kvtest::dir("foo-1.0.0/files/d/", mode), file("foo-1.0.0/files/d/f", "f")});
        EXPECT_EQ(install_as_user(), INSTALL_OK);
        EXPECT_EQ(as_user([] {
                      kv_context_t s;
                      if (kv_init_stage_context(&s, USR, kUid) != TXN_OK) return 1;
                      return kv_abort_transaction(&s) == TXN_OK ? 0 : 2;
                  }),
                  0);
        EXPECT_EQ(as_user([&] { return kv_remove_pkg(&live, "foo", "main"); }), REMOVE_OK);
        EXPECT_FALSE(exists(std::string(live.store) + "/main/foo"));
        kvtest::remove_tree(std::string(live.store) + "/main/foo");
    }
}

TEST_F(UnwritableDirs, BackupAndRestoreAsTheUser) {
    ASSERT_EQ(install_as_user(), INSTALL_OK);
    const std::string mine = tmp / "mine";  // the user's, for the backup and the restores
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    ASSERT_EQ(chown(mine.c_str(), kUid, kUid), 0);
    const std::string backup = mine + "/backup.tar.gz";
    ASSERT_EQ(as_user([&] { return kv_backup_istore(backup.c_str(), "/korvel/usr", "1000"); }), 0);

    ASSERT_EQ(as_user([&] { return kv_restore_istore(backup.c_str(), mine.c_str(), "1000"); }), 0);
    const std::string rv = kvtest::vdir(mine + "/1000/1000/store", "foo");
    EXPECT_EQ(modes_below(rv), kModes);
    EXPECT_EQ(read_file(rv + "/ro/sub/g"), "g");

    // A crafted archive: the members' own bits, less the umask.
    const std::string crafted = mine + "/crafted.tar.gz";
    kvtest::write_tar_gz(crafted, kPayload);
    ASSERT_EQ(chown(crafted.c_str(), kUid, kUid), 0);
    ASSERT_EQ(as_user([&] { return kv_restore_istore(crafted.c_str(), mine.c_str(), "other"); }), 0);
    EXPECT_EQ(modes_below(mine + "/other"), kModes);
    EXPECT_EQ(read_file(mine + "/other/ro/f"), "f");
}

}  // namespace
