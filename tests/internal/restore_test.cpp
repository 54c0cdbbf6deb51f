// The strict restore of a user's backup into a directory (kstore -r): only
// what a backup holds is taken, a damaged archive is never taken for a
// whole one, and nothing outside the directory changes.
#include "internal/restore.h"

#include "kvarchive.h"
#include "kvtest.h"

#include <korvel/istoreutils.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using kvtest::dir;
using kvtest::file;
using kvtest::hardlink_to;
using kvtest::Member;
using kvtest::symlink_to;

const std::string kV = "1000/store/main/p/p-1.0.0/";

// The restore's peak may be this high. Under AddressSanitizer it holds
// shadow memory and a quarantine of up to 256 MiB of what was freed besides.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kLimitMib = 640;
#else
constexpr long kLimitMib = 320;
#endif

// The three trees every backup of user 1000 starts with.
std::vector<Member> trees(std::vector<Member> more = {}) {
    std::vector<Member> m = {dir("1000/index/", 0700), dir("1000/store/", 0700), dir("1000/links/", 0700)};
    m.insert(m.end(), more.begin(), more.end());
    return m;
}

class StrictRestore : public ::testing::Test {
protected:
    kvtest::TempDir tmp;
    std::string top = tmp / "stage";
    std::string backup = tmp / "backup.tar.gz";
    std::map<std::string, std::string> outside;
    kv::RestoreRefusal why;
    mode_t saved_umask = umask(022);

    void SetUp() override {
        ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
        kvtest::write_file(tmp / "canary", "canary");
        outside = others();
    }
    void TearDown() override {
        EXPECT_EQ(others(), outside) << "something outside the stage changed";
        umask(saved_umask);
    }

    // What lies beside the stage, the archive left out.
    std::map<std::string, std::string> others() const {
        auto all = kvtest::listing(tmp.path(), true);
        std::erase_if(
            all, [](const auto& e) { return e.first.starts_with("stage") || e.first == "backup.tar.gz"; });
        return all;
    }

    int restore_file() {
        const int fd = open(backup.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        const int r = kv::restore_store_fd(fd, top.c_str(), "1000", why);
        close(fd);
        return r;
    }
    int restore(const std::vector<Member>& members) {
        kvtest::write_tar_gz(backup, members);
        return restore_file();
    }
};

TEST_F(StrictRestore, PutsTheTreesOfTheUserBelowTheDirectory) {
    ASSERT_EQ(restore(trees({file("1000/index/index-a", "#!uid:1000\n", 0600), dir(kV, 0755),
                             dir(kV + "lib/", 0555), file(kV + "lib/libp.so.1", "elf", 0755),
                             symlink_to(kV + "lib/libp.so", "libp.so.1"),
                             file(kV + ".korvel-pkg", "rec", 0644), dir("1000/links/bin/", 0700)})),
              RESTORE_OK)
        << why.member << " " << why.why;
    const std::map<std::string, std::string> want = {
        {"index", "dir"},
        {"index/index-a", "file #!uid:1000\n"},
        {"links", "dir"},
        {"links/bin", "dir"},
        {"store", "dir"},
        {"store/main", "dir"},
        {"store/main/p", "dir"},
        {"store/main/p/p-1.0.0", "dir"},
        {"store/main/p/p-1.0.0/lib", "dir"},
        {"store/main/p/p-1.0.0/lib/libp.so", "link libp.so.1"},
        {"store/main/p/p-1.0.0/lib/libp.so.1", "file elf"},
    };
    EXPECT_EQ(kvtest::listing(top, true), want);  // store records are listed apart
    EXPECT_EQ(kvtest::read_file(top + "/store/main/p/p-1.0.0/.korvel-pkg"), "rec");
    // The bits less the umask; a directory its owner could not fill keeps
    // them too.
    EXPECT_EQ(kvtest::mode_of(top + "/index/index-a"), 0600u);
    EXPECT_EQ(kvtest::mode_of(top + "/store/main/p/p-1.0.0/lib/libp.so.1"), 0755u);
    EXPECT_EQ(kvtest::mode_of(top + "/store/main/p/p-1.0.0/lib"), 0555u);
}

// Each archive holds one thing that no backup of user 1000 holds; the
// restore names the member and the rule.
TEST_F(StrictRestore, RefusesWhatNoBackupHolds) {
    const struct {
        const char* what;
        std::vector<Member> members;
        std::string member;
        const char* why;
    } cases[] = {
        {"no links tree", {dir("1000/index/"), dir("1000/store/")}, "", "lacks the user's index"},
        {"nothing at all", {}, "", "lacks the user's index"},
        {"a user whose id begins alike", trees({file("10000/store/x")}), "10000/store/x", "lies outside"},
        {"the user's top", trees({dir("1000/")}), "1000/", "lies outside"},
        {"a \".\" component", trees({file("1000/store/./x")}), "1000/store/./x", "empty or \".\""},
        {"an empty component", trees({file("1000/store//x")}), "1000/store//x", "empty or \".\""},
        {"a tree that is a file",
         {file("1000/index"), dir("1000/store/"), dir("1000/links/")},
         "1000/index",
         "no directory"},
        {"a link in the index", trees({symlink_to("1000/index/current", "index-a")}), "1000/index/current",
         "outside a package"},
        {"a link beside the versions", trees({symlink_to("1000/store/main/p/latest", "p-1.0.0")}),
         "1000/store/main/p/latest", "outside a package"},
        {"a link in a hidden repository", trees({symlink_to("1000/store/.r/p/p-1.0.0/l", "x")}),
         "1000/store/.r/p/p-1.0.0/l", "outside a package"},
        {"a link into the next package", trees({symlink_to(kV + "l", "../../q/q-1.0.0/f")}), kV + "l",
         "leads out of its package"},
        {"a file below a link", trees({symlink_to(kV + "d", "."), file(kV + "d/x")}), kV + "d/x",
         "below a symbolic link"},
        {"a file below a file", trees({file(kV + "f"), file(kV + "f/x")}), kV + "f/x",
         "below a member that is no directory"},
        {"a directory over a file", trees({file(kV + "f"), dir(kV + "f/")}), kV + "f/", "appears twice"},
        {"a link over a file", trees({file(kV + "f"), symlink_to(kV + "f", "g")}), kV + "f", "appears twice"},
        {"a file over a link", trees({symlink_to(kV + "f", "g"), file(kV + "f")}), kV + "f", "appears twice"},
        {"a hard link inside the package", trees({file(kV + "a"), hardlink_to(kV + "b", kV + "a")}), kV + "b",
         "is a hard link"},
        {"a set-group-ID file", trees({file(kV + "g", "x", 02755)}), kV + "g", "set-group-ID"},
        {"a sticky directory", trees({dir(kV + "tmp/", 01777)}), kV + "tmp/", "sticky bit"},
        {"a FIFO", trees({kvtest::special(Member::Fifo, kV + "p")}), kV + "p", "FIFO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::remove_tree(top);
        ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
        EXPECT_EQ(restore(c.members), kv::kRestoreRefused);
        EXPECT_EQ(why.member, c.member);
        EXPECT_NE(std::string(why.why).find(c.why), std::string::npos) << why.why;
    }
}

// A backup that is cut short or changed anywhere is never taken for a
// whole one, however whole the gzip stream around it looks.
TEST_F(StrictRestore, RefusesDamage) {
    const std::string tar = kvtest::tar_bytes(trees({file(kV + "f", kvtest::noise(4096))}));
    // The three trees' headers, then the file's; its data from 2048 on.
    const auto gzip = [&](const std::string& data) {
        kvtest::write_gzip(backup, data);
        return kvtest::read_file(backup);
    };
    const std::string whole = gzip(tar);
    const auto flip = [](std::string s, size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x10);
        return s;
    };
    const struct {
        const char* what;
        std::string bytes;
        int result;
    } cases[] = {
        {"the gzip stream cut short", whole.substr(0, whole.size() / 2), kv::kRestoreDamaged},
        {"a byte of the deflated data", flip(whole, whole.size() / 2), kv::kRestoreDamaged},
        {"the trailer's CRC-32", flip(whole, whole.size() - 8), kv::kRestoreDamaged},
        {"the trailer's length", flip(whole, whole.size() - 1), kv::kRestoreDamaged},
        {"a whole gzip stream of a tar cut in a header", gzip(tar.substr(0, 1536 + 100)),
         kv::kRestoreDamaged},
        {"a whole gzip stream of a tar cut in a member's data", gzip(tar.substr(0, 2048 + 1000)),
         kv::kRestoreDamaged},
        {"a whole gzip stream of a tar whose member has a bad checksum", gzip(flip(tar, 1536 + 150)),
         kv::kRestoreDamaged},
        {"a tar that is not compressed", tar, RESTORE_OPEN_FAILED},
        {"text", "not a backup\n", RESTORE_OPEN_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::remove_tree(top);
        ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
        kvtest::write_file(backup, c.bytes);
        EXPECT_EQ(restore_file(), c.result);
    }
}

// An archive of a great many long links is refused once what the links
// take passes the restore's bound, before it has read them all.
TEST_F(StrictRestore, ManyLinksAreRefusedWithinBoundedMemory) {
    constexpr int kLinks = 40000;
    // Written by a child: what the writer takes (much, under the
    // sanitizers) must not count in the restore's peak.
    const int written = kvtest::run_in_child([&] {
        const std::string target(4000, 'x');  // lexically inside the package: 160 MB of targets
        archive* a = archive_write_new();
        bool ok = archive_write_add_filter_gzip(a) == ARCHIVE_OK &&
                  archive_write_set_filter_option(a, "gzip", "compression-level", "1") == ARCHIVE_OK &&
                  archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
                  archive_write_open_filename(a, backup.c_str()) == ARCHIVE_OK;
        archive_entry* e = archive_entry_new();
        for (const char* tree : {"index", "store", "links"}) {
            archive_entry_clear(e);
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0700);
            archive_entry_copy_pathname(e, (std::string("1000/") + tree).c_str());
            ok = ok && archive_write_header(a, e) == ARCHIVE_OK;
        }
        for (int i = 0; ok && i < kLinks; ++i) {
            archive_entry_clear(e);
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_perm(e, 0777);
            archive_entry_copy_pathname(e, (kV + std::to_string(i)).c_str());
            archive_entry_copy_symlink(e, target.c_str());
            ok = archive_write_header(a, e) == ARCHIVE_OK;
        }
        archive_entry_free(e);
        ok = archive_write_close(a) == ARCHIVE_OK && ok;
        archive_write_free(a);
        return ok ? 0 : 1;
    });
    ASSERT_EQ(written, 0);

    // The links the bound lets in take some 130 MiB.
    const int r = kvtest::run_in_child([&] {
        const int code = restore_file();
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        if (ru.ru_maxrss / 1024 > kLimitMib) return 200;
        if (code != kv::kRestoreRefused || std::string(why.why).find("too many") == std::string::npos)
            return 1;
        const std::string member(why.member);
        return member.starts_with(kV) && std::stoi(member.substr(kV.size())) < kLinks ? 0 : 2;
    });
    EXPECT_EQ(r, 0) << "1: not refused; 2: not the link that passed the bound; 200: the peak passed "
                    << kLimitMib << " MiB";
}

}  // namespace
