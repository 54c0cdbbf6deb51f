// Backup and restore of a user's store: the entries and attributes a backup
// writes, its result codes and the well-formed archive after a failure; a
// restore's layout, and archives and planted links that try to make it write
// outside its target directory.
#include "kvarchive.h"
#include "kvfault.h"
#include "kvtest.h"

#include <korvel/istoreutils.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using kvtest::dir;
using kvtest::file;
using kvtest::Member;
using kvtest::special;

using kvtest::exists;
using kvtest::listing;
using kvtest::mkdirs;
using kvtest::mode_of;
using kvtest::read_file;
using kvtest::write_file;

// ---- Reading and crafting archives -------------------------------------------

struct Entry {
    std::string name;
    char type;         // 'd', 'f', 'l' or '?'
    std::string link;  // a symbolic link's target
    unsigned perm;
    long long size;
    std::string data;
    bool owned;  // an owner, a group or a time stamp was stored
};

struct Listing {
    std::vector<Entry> entries;
    bool complete = false;  // read through to the end of the archive
};

Listing read_archive(const std::string& path) {
    Listing out;
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
        archive_read_free(a);
        return out;
    }
    archive_entry* e;
    int r;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        Entry x;
        x.name = archive_entry_pathname(e);
        mode_t t = archive_entry_filetype(e);
        // The tar writer marks a directory's name with a trailing "/".
        if (t == AE_IFDIR && x.name.size() > 1 && x.name.back() == '/') x.name.pop_back();
        x.type = t == AE_IFDIR ? 'd' : t == AE_IFREG ? 'f' : t == AE_IFLNK ? 'l' : '?';
        if (const char* l = archive_entry_symlink(e)) x.link = l;
        x.perm = archive_entry_mode(e) & 07777;
        x.size = archive_entry_size(e);
        x.owned = archive_entry_uid(e) != 0 || archive_entry_gid(e) != 0 ||
                  (archive_entry_uname(e) && *archive_entry_uname(e)) ||
                  (archive_entry_gname(e) && *archive_entry_gname(e)) || archive_entry_mtime(e) != 0;
        char buf[4096];
        for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;)
            x.data.append(buf, static_cast<size_t>(n));
        out.entries.push_back(std::move(x));
    }
    out.complete = r == ARCHIVE_EOF;
    archive_read_free(a);
    return out;
}

std::vector<std::string> entry_names(const Listing& l) {
    std::vector<std::string> out;
    for (const Entry& e : l.entries) out.push_back(e.name);
    return out;
}

// ---- Fixture -------------------------------------------------------------------

// A base directory with the three trees of user "1000", a restore target and
// a canary directory outside both that no restore may change.
class BackupTest : public ::testing::Test {
protected:
    kvtest::TempDir tmp;
    std::string base = tmp / "base";
    std::string index = base + "/index/1000";
    std::string store = base + "/store/1000";
    std::string links = base + "/links/1000";
    std::string out = tmp / "backup.tar.gz";
    std::string target = tmp / "restore";  // restores go to target/1000
    std::string top = target + "/1000";
    std::string outside = tmp / "outside";
    std::map<std::string, std::string> outside_before;
    mode_t saved_umask = 0;
    int fds = 0;

    void SetUp() override {
        saved_umask = umask(022);
        for (const std::string& d : {index, store, links}) mkdirs(d);
        mkdirs(outside);
        write_file(outside + "/canary", "canary");
        outside_before = listing(outside, true);
        fds = kvtest::open_fd_count();
    }

    void TearDown() override {
        EXPECT_EQ(kvtest::open_fd_count(), fds) << "a descriptor was left open";
        EXPECT_EQ(listing(outside, true), outside_before) << "something outside the target changed";
        umask(saved_umask);
    }

    int restore(const std::vector<Member>& members) {
        const std::string a = tmp / "crafted.tar.gz";
        kvtest::write_tar_gz(a, members);
        return kv_restore_istore(a.c_str(), target.c_str(), "1000");
    }
};

// ---- Backup --------------------------------------------------------------------

// Only directories and regular files, and the store's symbolic links, depth
// first in listing order, with their permission bits and size and no owner
// or times.
TEST_F(BackupTest, ArchivesDirectoriesFilesAndTheStoresLinksOnly) {
    write_file(index + "/index-01_01_2026@10:00", "#!uid:1000\n", 0600);
    ASSERT_EQ(symlink("index-01_01_2026@10:00", (index + "/current").c_str()), 0);
    mkdirs(store + "/main/foo/foo-1.0.0/files/bin", 0750);
    write_file(store + "/main/foo/foo-1.0.0/files/bin/tool", "#!/bin/sh\necho hi\n", 0755);
    write_file(store + "/main/foo/foo-1.0.0/files/.hidden", "dot", 0640);
    write_file(store + "/main/foo/foo-1.0.0/files/suid", "s", 0644);
    ASSERT_EQ(chmod((store + "/main/foo/foo-1.0.0/files/suid").c_str(), 06755), 0);
    ASSERT_EQ(chmod((store + "/main/foo/foo-1.0.0/files/bin").c_str(), 01750), 0);
    ASSERT_EQ(mkfifo((store + "/main/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/etc", (store + "/main/etc-link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (store + "/linked-dir").c_str()), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", (store + "/main/sock").c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(sock);
    mkdirs(links + "/bin");
    ASSERT_EQ(symlink("/x", (links + "/bin/tool").c_str()), 0);

    ASSERT_EQ(kv_backup_istore(out.c_str(), base.c_str(), "1000"), 0);
    Listing l = read_archive(out);
    ASSERT_TRUE(l.complete);

    // The expected entries, in the order a depth-first walk of the
    // listings gives them.
    std::vector<std::string> want;
    // A package's own links (soname links) are part of the store; the
    // index's "current" and the link tree are made again by the tools.
    std::function<void(const std::string&, const std::string&, bool)> walk =
        [&](const std::string& path, const std::string& name, bool with_links) {
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) return;
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !(with_links && S_ISLNK(st.st_mode))) return;
            want.push_back(name);
            if (!S_ISDIR(st.st_mode)) return;
            for (const std::string& k : kvtest::names_in(path, kvtest::Order::Listing))
                walk(path + "/" + k, name + "/" + k, with_links);
        };
    walk(index, "1000/index", false);
    walk(store, "1000/store", true);
    walk(links, "1000/links", false);
    EXPECT_EQ(entry_names(l), want);

    std::map<std::string, Entry> by_name;
    for (const Entry& e : l.entries) {
        EXPECT_FALSE(e.owned) << e.name;
        by_name[e.name] = e;
    }
    const std::string files = "1000/store/main/foo/foo-1.0.0/files";
    struct {
        std::string name;
        char type;
        unsigned perm;
        std::string data;
    } const cases[] = {
        {"1000/index/index-01_01_2026@10:00", 'f', 0600, "#!uid:1000\n"},
        {files + "/bin", 'd', 0750, ""},
        {files + "/bin/tool", 'f', 0755, "#!/bin/sh\necho hi\n"},
        {files + "/.hidden", 'f', 0640, "dot"},
        {files + "/suid", 'f', 0755, "s"},
        {"1000/links/bin", 'd', 0755, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(by_name.count(c.name), 1u);
        const Entry& e = by_name[c.name];
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.perm, c.perm);
        EXPECT_EQ(e.data, c.data);
        if (c.type == 'f') {
            EXPECT_EQ(e.size, static_cast<long long>(c.data.size()));
        }
    }
    for (const char* gone :
         {"1000/index/current", "1000/store/main/fifo", "1000/store/main/sock", "1000/links/bin/tool"})
        EXPECT_EQ(by_name.count(gone), 0u) << gone;
    // The store's links go in as links with their text, never followed.
    EXPECT_EQ(by_name["1000/store/main/etc-link"].type, 'l');
    EXPECT_EQ(by_name["1000/store/main/etc-link"].link, "/etc");
    EXPECT_EQ(by_name["1000/store/linked-dir"].type, 'l');
    EXPECT_EQ(by_name["1000/store/linked-dir"].link, outside);
    EXPECT_EQ(by_name["1000/store/linked-dir"].size, 0);
}

class BackupRootTest : public kvtest::KorvelRootTest {};

// A new user store: the index directory with its first index file (not
// "current"), then the store and links directories.
TEST_F(BackupRootTest, EmptyUserStore) {
    kvtest::TempDir tmp;
    for (const char* d : {"/korvel/usr", "/korvel/usr/index", "/korvel/usr/store", "/korvel/usr/links"})
        ASSERT_EQ(mkdir(d, 0755), 0) << d;
    ASSERT_EQ(kv_init_user(1000, false), 0);
    const std::string out = tmp / "b.tar.gz";
    ASSERT_EQ(kv_backup_istore(out.c_str(), "/korvel/usr", "1000"), 0);
    Listing l = read_archive(out);
    EXPECT_TRUE(l.complete);
    ASSERT_EQ(l.entries.size(), 4u);
    EXPECT_EQ(l.entries[0].name, "1000/index");
    EXPECT_EQ(l.entries[1].name.rfind("1000/index/index-", 0), 0u) << l.entries[1].name;
    EXPECT_EQ(l.entries[1].type, 'f');
    EXPECT_EQ(l.entries[1].data, read_file("/korvel/usr/index/1000/current"));
    EXPECT_EQ(l.entries[2].name, "1000/store");
    EXPECT_EQ(l.entries[3].name, "1000/links");
    EXPECT_EQ(l.entries[3].type, 'd');
}

// A failure in one tree gives its code and a closed archive holding what
// came before it.
TEST_F(BackupTest, FailingTreeLeavesWellFormedArchive) {
    write_file(index + "/index-a", "i");
    write_file(store + "/s", "s");
    rmdir(links.c_str());
    EXPECT_EQ(kv_backup_istore(out.c_str(), base.c_str(), "1000"), 5);
    Listing l = read_archive(out);
    EXPECT_TRUE(l.complete);
    EXPECT_EQ(entry_names(l),
              (std::vector<std::string>{"1000/index", "1000/index/index-a", "1000/store", "1000/store/s"}));

    // An entry name past 4096 bytes fails the store tree instead of being
    // archived under a cut name.
    mkdirs(links);
    int fd = open(store.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string comp(200, 'd');
    for (int i = 0; i < 21; ++i) {
        ASSERT_EQ(mkdirat(fd, comp.c_str(), 0755), 0);
        int next = openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    close(fd);
    EXPECT_EQ(kv_backup_istore(out.c_str(), base.c_str(), "1000"), 4);
    l = read_archive(out);
    EXPECT_TRUE(l.complete);
    for (const Entry& e : l.entries) EXPECT_LT(e.name.size(), 4096u);
    kvtest::remove_tree(store);
}

TEST_F(BackupTest, SetupAndCloseFailures) {
    // The output file cannot be made: nothing written.
    EXPECT_EQ(kv_backup_istore((tmp / "no/such/dir.tgz").c_str(), base.c_str(), "1000"), 2);
    EXPECT_FALSE(exists(tmp / "no"));
    EXPECT_EQ(kv_backup_istore(nullptr, base.c_str(), "1000"), 2);
    // A source path that does not fit 1024 bytes fails the index tree.
    const std::string long_base = base + std::string(1024, '/');
    EXPECT_EQ(kv_backup_istore(out.c_str(), long_base.c_str(), "1000"), 3);
    EXPECT_TRUE(read_archive(out).complete);
    EXPECT_EQ(kv_backup_istore(out.c_str(), base.c_str(), std::string(600, 'u').c_str()), 3);
    // Every write fails at the close: the small archive is still buffered.
    if (exists("/dev/full")) {
        EXPECT_EQ(kv_backup_istore("/dev/full", base.c_str(), "1000"), 6);
    }
}

// A tar stream of several of the deflater's buffers (about 1.5 MiB) keeps
// every byte, whether it is deflated on the second thread or, when the
// buffers cannot be had, in place.
TEST_F(BackupTest, LargeArchiveWithAndWithoutTheDeflaterThread) {
    write_file(index + "/index-a", "i", 0600);
    const std::string files = store + "/main/foo/foo-1.0.0/files";
    mkdirs(files);
    const std::string big = kvtest::noise(size_t{1} << 20, 3);
    write_file(files + "/big", big);
    for (int i = 0; i < 300; ++i)
        write_file(files + "/f" + std::to_string(i),
                   std::string(static_cast<size_t>(i) * 7, char('a' + i % 26)));
    ASSERT_EQ(kv_backup_istore(out.c_str(), base.c_str(), "1000"), 0);
    const Listing threaded = read_archive(out);

    const std::string out2 = tmp / "in-place.tar.gz";
    kvfault::arm({.at = 1,
                  .err = ENOMEM,
                  .calls = {"malloc"},
                  .from = kvfault::kIstoreutils,
                  .onward = true,
                  .min_size = 128 * 1024});
    const int r = kv_backup_istore(out2.c_str(), base.c_str(), "1000");
    EXPECT_GT(kvfault::disarm(), 0u) << "the deflater's buffers were not asked for";
    EXPECT_EQ(r, 0);
    const Listing in_place = read_archive(out2);

    for (const Listing* l : {&threaded, &in_place}) {
        ASSERT_TRUE(l->complete);
        ASSERT_EQ(entry_names(*l), entry_names(threaded));
        ASSERT_EQ(l->entries.size(), 1u + 1u + 5u + 301u + 1u);  // index, store, dirs, files, links
    }
    for (size_t i = 0; i < threaded.entries.size(); ++i) {
        SCOPED_TRACE(threaded.entries[i].name);
        EXPECT_EQ(in_place.entries[i].data, threaded.entries[i].data);
        EXPECT_EQ(in_place.entries[i].perm, threaded.entries[i].perm);
    }
    size_t found = 0;
    for (const Entry& e : threaded.entries) {
        if (e.name != "1000/store/main/foo/foo-1.0.0/files/big") continue;
        EXPECT_EQ(e.data, big);
        ++found;
    }
    EXPECT_EQ(found, 1u);
}

// An output that fails part-way (a full disk) fails the tree being written,
// and the walk does not wait forever for a deflater that has stopped.
TEST_F(BackupTest, OutputFailingMidwayFailsTheTree) {
    mkdirs(store + "/main");
    write_file(store + "/main/big", kvtest::noise(size_t{2} << 20, 5));
    kvfault::arm({.at = 1, .err = ENOSPC, .calls = {"write"}, .from = "libarchive", .onward = true});
    const int r = kv_backup_istore(out.c_str(), base.c_str(), "1000");
    EXPECT_GT(kvfault::disarm(), 0u);
    EXPECT_EQ(r, 4);
}

// ---- Restore -------------------------------------------------------------------

// A backup restores as <target>/<user>/<user>/{index,store,links} with the
// same contents and modes, never at the live places.
TEST_F(BackupTest, RoundTripLayout) {
    write_file(index + "/index-a", "idx", 0600);
    mkdirs(store + "/main/foo/foo-1.0.0/files/share", 0750);
    write_file(store + "/main/foo/foo-1.0.0/files/share/doc", std::string(20000, 'z'), 0644);
    write_file(store + "/main/foo/foo-1.0.0/files/.dot", "", 0755);
    mkdirs(links + "/share");
    ASSERT_EQ(kv_backup_istore(out.c_str(), base.c_str(), "1000"), 0);
    ASSERT_EQ(kv_restore_istore(out.c_str(), target.c_str(), "1000"), 0);

    EXPECT_EQ(listing(top + "/1000/index", true), listing(index, true));
    EXPECT_EQ(listing(top + "/1000/store", true), listing(store, true));
    EXPECT_EQ(listing(top + "/1000/links", true), listing(links, true));
    const std::string files = "/main/foo/foo-1.0.0/files";
    for (const std::string& rel : {files, files + "/share", files + "/share/doc", files + "/.dot"})
        EXPECT_EQ(mode_of(top + "/1000/store" + rel), mode_of(store + rel)) << rel;
    EXPECT_EQ(mode_of(top + "/1000/index/index-a"), 0600u);
    EXPECT_FALSE(exists(target + "/index"));
    EXPECT_FALSE(exists(target + "/store"));
}

// The store's symbolic links are carried as links: a package's soname and
// development links come back from a round trip with their text. A link
// that would leave <target>/<user> or pass through another link is not
// made.
TEST_F(BackupTest, RoundTripKeepsTheStoresLinks) {
    const std::string lib = store + "/main/foo/foo-1.0.0/files/lib";
    mkdirs(lib);
    write_file(lib + "/libx.so.1.2.3", "elf", 0755);
    const struct {
        const char* name;
        const char* target;
        bool restored;
    } links_[] = {
        {"libx.so.1", "libx.so.1.2.3", true},
        {"libx.so", "libx.so.1", true},
        {"libother.so", "libother.so.1", true},  // another package's library
        {"self", ".", true},
        {"abs", "/etc/passwd", false},
        {"out", "../../../../../../../../x", false},  // one level above <target>/<user>
        {"through", "self/libx.so.1.2.3", false},
    };
    for (const auto& l : links_) ASSERT_EQ(symlink(l.target, (lib + "/" + l.name).c_str()), 0) << l.name;
    ASSERT_EQ(symlink("lib", (store + "/main/foo/foo-1.0.0/files/share").c_str()), 0);
    ASSERT_EQ(kv_backup_istore(out.c_str(), base.c_str(), "1000"), 0);
    ASSERT_EQ(kv_restore_istore(out.c_str(), target.c_str(), "1000"), 0);

    auto want = listing(store, true);
    for (const auto& l : links_)
        if (!l.restored) want.erase(std::string("main/foo/foo-1.0.0/files/lib/") + l.name);
    EXPECT_EQ(listing(top + "/1000/store", true), want);
    const std::string rlib = top + "/1000/store/main/foo/foo-1.0.0/files/lib";
    EXPECT_EQ(read_file(rlib + "/libx.so"), "elf");
    EXPECT_EQ(read_file(top + "/1000/store/main/foo/foo-1.0.0/files/share/libx.so.1"), "elf");
}

// Overwriting keeps the existing file's mode.
TEST_F(BackupTest, OverwriteKeepsModes) {
    mkdirs(top + "/d", 0700);
    write_file(top + "/d/f", "old content that is longer", 0600);
    EXPECT_EQ(restore({dir("d", 0755), file("d/f", "new", 0644), file("d/g", "g", 0640)}), 0);
    EXPECT_EQ(read_file(top + "/d/f"), "new");
    EXPECT_EQ(mode_of(top + "/d/f"), 0600u);
    EXPECT_EQ(mode_of(top + "/d"), 0700u);
    EXPECT_EQ(mode_of(top + "/d/g"), 0640u);
}

// An existing file may have a second name elsewhere (a hard link someone
// made to it): the restore puts a new file at its name, keeping its mode,
// and the other name keeps the old content.
TEST_F(BackupTest, FileWithASecondHardLinkIsReplacedNotWrittenInto) {
    mkdirs(top + "/d");
    write_file(top + "/d/f", "old content", 0600);
    const std::string other = tmp / "other-name";
    ASSERT_EQ(link((top + "/d/f").c_str(), other.c_str()), 0);
    EXPECT_EQ(restore({dir("d", 0755), file("d/f", "new", 0644)}), 0);
    EXPECT_EQ(read_file(other), "old content");
    EXPECT_EQ(kvtest::lstat_of(other).st_nlink, 1u);
    EXPECT_EQ(read_file(top + "/d/f"), "new");
    EXPECT_EQ(mode_of(top + "/d/f"), 0600u);
    EXPECT_EQ(kvtest::names_in(top + "/d"), std::vector<std::string>{"f"}) << "no temporary is left";
}

// <target>/<user> itself is reached without following a link: one planted
// there (the base may be a directory others can write) makes the restore
// fail before anything is written.
TEST_F(BackupTest, LinkAtTheUsersTopIsNotFollowed) {
    for (const std::string& to : {outside, std::string("../outside")}) {
        SCOPED_TRACE(to);
        kvtest::remove_tree(target);
        mkdirs(target);
        ASSERT_EQ(symlink(to.c_str(), top.c_str()), 0);
        EXPECT_EQ(restore({dir("index"), file("index/new", "evil"), file("canary", "evil")}), 2);
        EXPECT_EQ(kvtest::link_target(top), to);
        EXPECT_EQ(listing(outside, true), outside_before);
    }
}

// Crafted archives: what lands under the target, the result, and (checked
// by the fixture) nothing outside it changed.
TEST_F(BackupTest, HostileEntries) {
    const std::string canary = outside + "/canary";
    const std::string rel_out = "../outside/canary";  // from the target's top
    struct Case {
        const char* what;
        std::vector<Member> members;
        int result;
        std::map<std::string, std::string> tree;  // of <target>/1000 afterwards
    };
    const std::vector<Case> cases = {
        {"dot-dot components are skipped",
         {file("../outside/canary", "evil"), file("a/../../outside/canary", "evil"), dir(".."),
          file("after", "ok")},
         0,
         {{"after", "file ok"}}},
        {"absolute names land below the target",
         {file("/abs/f", "a"), dir("//d", 0700), file("/./x", "x")},
         0,
         {{"abs", "dir"}, {"abs/f", "file a"}, {"d", "dir"}, {"x", "file x"}}},
        // Links are made now (they were empty files), but only those that
        // stay below the target.
        {"symbolic-link entries that leave the target are skipped",
         {special(Member::Symlink, "lnk", canary), special(Member::Symlink, "rel", rel_out)},
         0,
         {}},
        {"symbolic-link entries that stay below the target are made last",
         {special(Member::Symlink, "l", "d/f"), special(Member::Symlink, "b", "."),
          special(Member::Symlink, "c", "b/d/f"), dir("d"), file("d/f", "x")},
         0,
         {{"d", "dir"}, {"d/f", "file x"}, {"l", "link d/f"}, {"b", "link ."}}},
        // Links are made last: the file lands in a directory of that name
        // below the target, and the link is never made (it failed before).
        {"a file below a symbolic-link entry stays below the target",
         {special(Member::Symlink, "up", outside), file("up/canary", "evil")},
         0,
         {{"up", "dir"}, {"up/canary", "file evil"}}},
        {"hard-link entries become files, never links",
         {file("real", "r"), special(Member::Hardlink, "h1", "real"),
          special(Member::Hardlink, "h2", rel_out)},
         0,
         {{"real", "file r"}, {"h1", "file "}, {"h2", "file "}}},
        {"device and fifo entries become empty files",
         {special(Member::CharDev, "null"), special(Member::Fifo, "pipe")},
         0,
         {{"null", "file "}, {"pipe", "file "}}},
        {"a file where a directory stands fails", {dir("d"), file("d", "x")}, 2, {{"d", "dir"}}},
        {"special permission bits are dropped (checked below)",
         {dir("s", 01777), file("s/suid", "x", 06755)},
         0,
         {{"s", "dir"}, {"s/suid", "file x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::remove_tree(target);
        EXPECT_EQ(restore(c.members), c.result);
        EXPECT_EQ(listing(top, true), c.tree);
        EXPECT_EQ(listing(outside, true), outside_before);
    }
    EXPECT_EQ(mode_of(top + "/s"), 0755u);
    EXPECT_EQ(mode_of(top + "/s/suid"), 0755u);
}

// Links (and a FIFO) planted below the target before the restore are never
// followed or opened: the restore fails with 2 and the outside is unchanged.
TEST_F(BackupTest, PlantedLinksAreNotFollowed) {
    struct Case {
        const char* what;
        std::vector<Member> members;
    };
    const std::vector<Case> cases = {
        {"file through a linked directory", {file("dirlink/canary", "evil")}},
        {"new file through a linked directory", {file("dirlink/new", "evil")}},
        {"directory through a linked directory", {dir("dirlink/sub")}},
        {"parent made through a linked directory", {file("dirlink/sub/f", "evil")}},
        {"deeper linked directory", {dir("a"), file("a/b/c/f", "evil")}},
        {"directory entry at a link", {dir("dirlink")}},
        {"file at a link to a file", {file("filelink", "evil")}},
        {"file at a FIFO", {file("fifo", "evil")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::remove_tree(target);
        mkdirs(top + "/a/b");
        ASSERT_EQ(symlink(outside.c_str(), (top + "/dirlink").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), (top + "/a/b/c").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/canary").c_str(), (top + "/filelink").c_str()), 0);
        ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0644), 0);
        EXPECT_EQ(restore(c.members), 2);
        EXPECT_EQ(listing(outside, true), outside_before);
        EXPECT_EQ(kvtest::link_target(top + "/dirlink"), outside);
        // Refused, not replaced.
        EXPECT_EQ(kvtest::link_target(top + "/filelink"), outside + "/canary");
        EXPECT_TRUE(S_ISFIFO(kvtest::lstat_of(top + "/fifo").st_mode));
    }
}

// A cut archive restores what lies before the damage and gives 0; a file
// that is no archive gives 1 and creates nothing.
TEST_F(BackupTest, DamagedAndForeignArchives) {
    const std::string a = tmp / "cut.tar.gz";
    kvtest::write_tar_gz(
        a, {file("one", "1"), file("two", "2"), file("big", kvtest::noise(200000, 7)), file("three", "3")});
    std::string bytes = read_file(a);
    write_file(a, bytes.substr(0, bytes.size() / 2));
    EXPECT_EQ(kv_restore_istore(a.c_str(), target.c_str(), "1000"), 0);
    EXPECT_EQ(read_file(top + "/one"), "1");
    EXPECT_EQ(read_file(top + "/two"), "2");
    EXPECT_FALSE(exists(top + "/three"));

    kvtest::remove_tree(target);
    write_file(tmp / "text", "this is not an archive\n");
    EXPECT_EQ(kv_restore_istore((tmp / "text").c_str(), target.c_str(), "1000"), 1);
    EXPECT_EQ(kv_restore_istore((tmp / "missing").c_str(), target.c_str(), "1000"), 1);
    EXPECT_EQ(kv_restore_istore(nullptr, target.c_str(), "1000"), 1);
    EXPECT_FALSE(exists(target));
}

// A target path past 4096 bytes skips that entry rather than cutting it
// (cut, it would name a shorter path); the entries after it are restored.
TEST_F(BackupTest, OverlongTargetIsSkipped) {
    std::string deep;
    while (top.size() + 1 + deep.size() < 4096) deep += std::string(200, 'p') + "/";
    deep += "f";
    EXPECT_EQ(restore({file(deep, "long"), file("after", "ok")}), 0);
    EXPECT_EQ(listing(top, true), (std::map<std::string, std::string>{{"after", "file ok"}}));
}

}  // namespace
