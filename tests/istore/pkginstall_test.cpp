// Installation from a package archive: the store tree it writes, the index
// and links that follow, its result codes, and archives that try to write
// somewhere else, exhaust /tmp or leak descriptors.
#include "kvarchive.h"
#include "kvfault.h"
#include "kvstore.h"
#include "kvtest.h"

#include "internal/fd.h"
#include "internal/layout.h"
#include "internal/pkgrecord.h"

#include <korvel/istoreutils.h>
#include <korvel/sha256.h>
#include <korvel/transaction.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using kvtest::dir;
using kvtest::exists;
using kvtest::file;
using kvtest::hardlink_to;
using kvtest::indexed;
using kvtest::manifest_copies;
using kvtest::Member;
using kvtest::mode_of;
using kvtest::noise;
using kvtest::read_file;
using kvtest::special;
using kvtest::symlink_to;
using kvtest::write_file;
using kvtest::write_tar_gz;

// ---- Building archives -------------------------------------------------------

// The manifest of foo 1.0.0 of main unless told otherwise; a null field is
// left out.
std::string manifest(const char* name = "foo", const char* ver = "1.0.0", const char* repo = "main") {
    // The last text is the same in all these manifests, so they differ in name, version and
    // repository alone.
    return kvtest::manifest(name, ver, repo, "test package");
}

// Overwrites bytes at `off` of the ustar header that names `path`, and
// recomputes the header's checksum.
void patch_header(std::string& tar, const std::string& path, size_t off, const std::string& value) {
    // Steps through the tar in blocks of 512 bytes until one starts with the path. Comparing
    // size() + 1 bytes takes in the NUL after the name, so a longer name with the same beginning
    // does not match.
    size_t h = 0;
    while (h < tar.size() && tar.compare(h, path.size() + 1, path.c_str(), path.size() + 1) != 0) h += 512;
    // A failed ASSERT returns from this function only. A caller that must not go on has to ask
    // HasFatalFailure() itself.
    ASSERT_LT(h, tar.size()) << path;
    tar.replace(h + off, value.size(), value);
    // The ustar checksum is taken over the whole header with its own field, the eight bytes from
    // 148, read as spaces. The blanks must therefore be in place before the sum is made.
    tar.replace(h + 148, 8, 8, ' ');
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[h + i]);
    char field[8];
    // Six octal digits always suffice: 512 bytes of 255 add up to 130560, which is 377000 in
    // octal. snprintf adds the NUL, seven bytes are copied, and the eighth stays the space set
    // above.
    std::snprintf(field, sizeof field, "%06o", sum);
    tar.replace(h + 148, 7, field, 7);
}

// ---- Looking at the file system -----------------------------------------------

bool below(const std::string& path, const std::string& dir) {
    // True for paths strictly inside dir: "/a/b/c" is below "/a/b", while "/a/b" itself and
    // "/a/bc" are not. The size test comes first so that path[dir.size()] is a valid index.
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Where the payload of the default manifest begins in the archive. What follows this prefix is the
// path in the version directory: foo-1.0.0/files/bin/foo becomes bin/foo there.
const std::string kVerPrefix = "foo-1.0.0/files/";

// ---- Fixture ---------------------------------------------------------------

class Install : public kvtest::KorvelRootTest {
protected:
    // Archives and canary files live here, apart from /korvel, so a test can compare the two trees
    // separately.
    kvtest::TempDir tmp;
    kv_context_t ctx{};
    std::string store, links, archive_path;

    void SetUp() override {
        KorvelRootTest::SetUp();
        // Gives user 1000 a live store whose index already has its "current" link. Without that
        // link an installation stops at the index step.
        ASSERT_TRUE(kvtest::make_user_store(1000, &ctx));
        store = ctx.store;
        links = ctx.links;
        archive_path = tmp / "pkg.tar.gz";
    }

    std::string vdir(const std::string& repo = "main", const std::string& name = "foo",
                     const std::string& ver = "1.0.0") const {
        // With the defaults this is store + "/main/foo/foo-1.0.0". The package name occurs twice,
        // as the package directory and in the name of the version directory.
        return kvtest::vdir(store, name, repo, ver);
    }

    // Goes through the given context, so the same helper serves the live, stage and system stores.
    // What the library prints is kept in last_output until the next call.
    int install(kv_context_t& c, const std::string& path) {
        int r = -1;
        last_output = kvtest::capture_stdout([&] { r = kv_install_pkg(&c, path.c_str()); });
        return r;
    }
    int install(const std::vector<Member>& members) {
        // The archive goes to archive_path and replaces the one before it, so a later install(ctx,
        // archive_path) repeats the members given last.
        write_tar_gz(archive_path, members);
        return install(ctx, archive_path);
    }

    // Nothing below /korvel is gone, and what was added is the version
    // directory v and what lies in it, its package and repository
    // directories, index files, and link-tree directories and links into v.
    void expect_added_only_for(const std::string& v, const std::map<std::string, std::string>& before) {
        // Cutting at the last slash twice gives the two parents: store/main/foo/foo-1.0.0 leads to
        // store/main/foo and then to store/main.
        const std::string pkgdir = v.substr(0, v.rfind('/'));
        const std::string repodir = pkgdir.substr(0, pkgdir.rfind('/'));
        const auto after = kvtest::tree_listing("/korvel");
        // This loop checks that the old paths are still there. It does not compare what they hold,
        // so tests that need this read the canary files or compare whole listings.
        for (const auto& [path, what] : before) EXPECT_EQ(after.count(path), 1u) << path << " is gone";
        for (const auto& [path, what] : after) {
            if (before.count(path)) continue;
            // Below the index new files are accepted but no directories. Below the links a
            // directory is accepted, or a link whose text starts with v and a slash, so a link to
            // another version or another place fails.
            const bool allowed =
                path == v || below(path, v) || path == repodir || path == pkgdir ||
                (below(path, ctx.index) && what == "file") ||
                (below(path, links) && (what == "dir" || what.rfind("link " + v + "/", 0) == 0));
            EXPECT_TRUE(allowed) << path << " (" << what << ")";
        }
    }

    std::string last_output;
};

// ---- Where things land -------------------------------------------------------------

TEST_F(Install, LiveContextWritesTheStoreTreeIndexesAndLinks) {
    const std::string big = noise(300000);
    // The installation must leave the process in the working directory it found, so the directory
    // is read before and after.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // lib/deep and share/usr have no directory members, so the installer has to make them as
    // missing parents. The last two members lie outside foo-1.0.0/files/ and must leave no trace
    // in the version directory.
    ASSERT_EQ(install({file("manifest.kpm.cfg", manifest()), dir("foo-1.0.0/files/"),
                       dir("foo-1.0.0/files/usr/", 0750), dir("foo-1.0.0/files/usr/bin/"),
                       file("foo-1.0.0/files/usr/bin/tool", "#!/bin/sh\n", 0755),
                       file("foo-1.0.0/files/lib/deep/libfoo.so", big, 0640),
                       file("foo-1.0.0/files/share/usr/doc", "doc"), file("elsewhere/file", "not payload"),
                       file("foo-1.0.0/other", "not payload")}),
              INSTALL_OK);
    EXPECT_EQ(last_output, "");
    char after[4096];
    ASSERT_TRUE(getcwd(after, sizeof after));
    EXPECT_STREQ(after, cwd);

    const std::string v = vdir();
    EXPECT_EQ(read_file(v + "/usr/bin/tool"), "#!/bin/sh\n");
    EXPECT_EQ(read_file(v + "/lib/deep/libfoo.so"), big);
    EXPECT_EQ(mode_of(v + "/usr/bin/tool"), 0755u);
    EXPECT_EQ(mode_of(v + "/lib/deep/libfoo.so"), 0640u);
    EXPECT_EQ(mode_of(v + "/usr"), 0750u) << "a directory member keeps its permission bits";
    EXPECT_EQ(mode_of(v + "/lib"), 0700u) << "a file's missing parents are made 0700";
    EXPECT_EQ(mode_of(v + "/lib/deep"), 0700u);
    for (const std::string& d : {store + "/main", store + "/main/foo", v}) EXPECT_EQ(mode_of(d), 0700u) << d;
    EXPECT_FALSE(exists(v + "/other"));
    EXPECT_FALSE(exists(v + "/manifest.kpm.cfg"));
    // Nine entries are the payload and its parents. The record that the installation writes beside
    // them is not part of this count.
    EXPECT_EQ(kvtest::tree_listing(v).size(), 9u)
        << "usr usr/bin usr/bin/tool lib lib/deep lib/deep/libfoo.so share share/usr share/usr/doc";

    EXPECT_EQ(indexed(ctx), std::vector<std::string>{"main::foo::1.0.0"});
    EXPECT_EQ(kvtest::link_target(links + "/bin/tool"), v + "/usr/bin/tool");
    EXPECT_EQ(kvtest::link_target(links + "/lib/deep/libfoo.so"), v + "/lib/deep/libfoo.so");
    EXPECT_EQ(kvtest::link_target(links + "/share/usr/doc"), v + "/share/usr/doc");
    EXPECT_FALSE(exists(links + "/usr")) << "the top-level usr maps onto the link root";
}

TEST_F(Install, ArchiveMadeByTarWithDotSlashNames) {
    const std::string src = tmp / "src";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    write_file(src + "/manifest.kpm.cfg", manifest("bar", "2.1.0"));
    ASSERT_EQ(system(("mkdir -p " + src + "/bar-2.1.0/files/bin").c_str()), 0);
    write_file(src + "/bar-2.1.0/files/bin/bar", "bar", 0755);
    // Archiving "." makes tar store names such as ./manifest.kpm.cfg and
    // ./bar-2.1.0/files/bin/bar. The leading "./" must not hide the manifest or the payload
    // prefix.
    ASSERT_EQ(system(("tar -czf " + archive_path + " -C " + src + " .").c_str()), 0);

    ASSERT_EQ(install(ctx, archive_path), INSTALL_OK);
    EXPECT_EQ(read_file(vdir("main", "bar", "2.1.0") + "/bin/bar"), "bar");
    EXPECT_EQ(kvtest::link_target(links + "/bin/bar"), vdir("main", "bar", "2.1.0") + "/bin/bar");
}

TEST_F(Install, VersionDirectoryNamesTheParsedVersion) {
    // The second column is what the version parser makes of the first: a leading zero is dropped,
    // a missing version counts as 0.0.0, and the text after 3.1.4 is cut off.
    const struct {
        const char* ver;
        const char* dir;
    } cases[] = {{"1.02.3", "1.2.3"}, {nullptr, "0.0.0"}, {"3.1.4-rc1", "3.1.4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        // The payload is looked up under the parsed version, so the archive has to use
        // foo-1.2.3/files/ although its manifest says 1.02.3.
        const std::string prefix = std::string("foo-") + c.dir + "/files/";
        ASSERT_EQ(install({file("manifest.kpm.cfg", manifest("foo", c.ver)), file(prefix + "f", c.dir)}),
                  INSTALL_OK);
        EXPECT_EQ(read_file(vdir("main", "foo", c.dir) + "/f"), c.dir);
    }
}

// The manifest is the first regular file named manifest.kpm.cfg that lies
// below no "files" directory. Members that merely carry the name are passed
// over (a substring test took the first of them before).
TEST_F(Install, ManifestMemberIsAPlainFileOfThatNameOutsideAnyPayload) {
    // The link cases need a member to point at. This one holds a full manifest, so following the
    // link would install a package named decoy.
    const std::vector<Member> decoy = {file("decoy.cfg", manifest("decoy"))};
    const struct {
        const char* what;
        std::vector<Member> ahead;  // before the real manifest
    } cases[] = {
        {"a sample whose name begins with it", {file("doc/manifest.kpm.cfg.sample", manifest("sample"))}},
        {"a name that ends with it", {file("old-manifest.kpm.cfg", manifest("old"))}},
        {"a payload file of that name", {file("decoy-1.0.0/files/doc/manifest.kpm.cfg", manifest("decoy"))}},
        {"a file of that name at the top of the payload",
         {file("real-1.0.0/files/manifest.kpm.cfg", manifest("decoy"))}},
        {"a directory of that name",
         {dir("manifest.kpm.cfg/"), file("manifest.kpm.cfg/x", manifest("decoy"))}},
        {"a hard link of that name", {decoy[0], hardlink_to("manifest.kpm.cfg", "decoy.cfg")}},
        {"a symbolic link of that name", {decoy[0], symlink_to("manifest.kpm.cfg", "decoy.cfg")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Member> m = c.ahead;
        // The real manifest lies in a subdirectory, which is allowed, and comes after the decoys.
        // The order of these two lines matters: the erase below takes the last member but one,
        // which must be this manifest.
        m.push_back(file("meta/manifest.kpm.cfg", manifest("real")));
        m.push_back(file("real-1.0.0/files/r", "r"));
        ASSERT_EQ(install(m), INSTALL_OK);
        EXPECT_EQ(kvtest::stored_packages(store), std::set<std::string>{"main/real/1.0.0"});
        EXPECT_EQ(read_file(vdir("main", "real") + "/r"), "r");
        // The second half of the round expects an empty store, and the next case expects the
        // package real to be absent.
        EXPECT_EQ(kv_remove_pkg(&ctx, "real", "main"), REMOVE_OK);
        // Without the real one there is no manifest at all.
        m.erase(m.end() - 2);
        // Only the decoys and the payload are left now, so picking one of the decoys would show as
        // another result or as a stored package.
        EXPECT_EQ(install(m), INSTALL_BAD_MANIFEST);
        EXPECT_TRUE(kvtest::stored_packages(store).empty());
    }
    // A payload file of that name is an ordinary file of the package.
    ASSERT_EQ(
        install({file("manifest.kpm.cfg", manifest()), file(kVerPrefix + "share/manifest.kpm.cfg", "doc")}),
        INSTALL_OK);
    EXPECT_EQ(read_file(vdir() + "/share/manifest.kpm.cfg"), "doc");
}

TEST_F(Install, EmptyPayloadGivesAnEmptyIndexedVersion) {
    ASSERT_EQ(install({file("manifest.kpm.cfg", manifest()), dir("foo-1.0.0/files/")}), INSTALL_OK);
    // An empty payload is still a complete installation: the version directory and the index line
    // exist, and as there is nothing to link, the link tree gets no directories either.
    EXPECT_TRUE(kvtest::tree_listing(vdir()).empty());
    EXPECT_EQ(indexed(ctx), std::vector<std::string>{"main::foo::1.0.0"});
    EXPECT_TRUE(kvtest::tree_listing(links).empty());
}

TEST_F(Install, SameVersionAgainIsRefusedAnotherOneIsAdded) {
    ASSERT_EQ(install({file("manifest.kpm.cfg", manifest()), file("foo-1.0.0/files/bin/foo", "one")}),
              INSTALL_OK);
    const auto before = kvtest::tree_listing("/korvel");
    EXPECT_EQ(install({file("manifest.kpm.cfg", manifest()), file("foo-1.0.0/files/bin/foo", "changed"),
                       file("foo-1.0.0/files/bin/new")}),
              INSTALL_EXISTS);
    // The listing of the whole tree is the same as before, so neither the changed file nor the
    // additional one was written.
    EXPECT_EQ(kvtest::tree_listing("/korvel"), before);
    EXPECT_EQ(read_file(vdir() + "/bin/foo"), "one");

    ASSERT_EQ(
        install({file("manifest.kpm.cfg", manifest("foo", "1.1.0")), file("foo-1.1.0/files/bin/foo", "two")}),
        INSTALL_OK);
    EXPECT_EQ(read_file(vdir() + "/bin/foo"), "one");
    EXPECT_EQ(kvtest::link_target(links + "/bin/foo"), vdir("main", "foo", "1.1.0") + "/bin/foo")
        << "the newer version takes the shared link";
}

TEST_F(Install, SystemScopeLinksBaseIntoUsrAndOthersIntoSystemLinks) {
    ASSERT_EQ(kv_init_sys(false), 0);
    kv_context_t sys{};
    ASSERT_EQ(kv_init_live_context(&sys, SYS, 0), 0);
    const std::string sstore = sys.store;

    // Right after kv_init_sys the index has no "current": the payload is
    // written, then the index step fails.
    write_tar_gz(archive_path, {file("manifest.kpm.cfg", manifest("kvprobe", "1.0.0", "base")),
                                file("kvprobe-1.0.0/files/usr/lib/kvprobe/libx", "x")});
    // The steps run in the order payload, index, links. The failure in the middle therefore leaves
    // the files in the store and nothing under /usr.
    ASSERT_EQ(install(sys, archive_path), INSTALL_INDEX_FAILED);
    EXPECT_EQ(read_file(sstore + "/base/kvprobe/kvprobe-1.0.0/usr/lib/kvprobe/libx"), "x");
    EXPECT_FALSE(exists("/usr/lib/kvprobe"));

    ASSERT_EQ(kv_rebuild_index(&sys), 0);
    // The failed attempt left its version directory behind, and with it a second attempt would be
    // refused with INSTALL_EXISTS.
    kvtest::remove_tree(sstore + "/base");
    ASSERT_EQ(install(sys, archive_path), INSTALL_OK);
    EXPECT_EQ(kvtest::link_target("/usr/lib/kvprobe/libx"),
              sstore + "/base/kvprobe/kvprobe-1.0.0/usr/lib/kvprobe/libx");
    EXPECT_FALSE(exists("/usr/usr"));

    write_tar_gz(archive_path, {file("manifest.kpm.cfg", manifest("tool", "1.0.0", "extra")),
                                file("tool-1.0.0/files/bin/tool", "t")});
    ASSERT_EQ(install(sys, archive_path), INSTALL_OK);
    EXPECT_EQ(kvtest::link_target("/korvel/sys/links/bin/tool"), sstore + "/extra/tool/tool-1.0.0/bin/tool");
    // The host may have a /usr/bin/tool of its own. The check fails only if that path is a link
    // into this store.
    EXPECT_NE(kvtest::link_target("/usr/bin/tool").rfind(sstore, 0), 0u);

    // In a user's store "base" is an ordinary repository.
    write_tar_gz(archive_path, {file("manifest.kpm.cfg", manifest("ubase", "1.0.0", "base")),
                                file("ubase-1.0.0/files/lib/kvubase")});
    ASSERT_EQ(install(ctx, archive_path), INSTALL_OK);
    EXPECT_EQ(kvtest::link_target(links + "/lib/kvubase"), vdir("base", "ubase") + "/lib/kvubase");
    EXPECT_FALSE(exists("/usr/lib/kvubase"));
}

TEST_F(Install, StageContextGetsNoLinksUntilTheCommit) {
    // Taken before the stage context exists, so the comparison after the installation shows that
    // the live store is untouched while the package waits in the stage.
    const auto live_before = kvtest::tree_listing("/korvel/usr/store/1000");
    kv_context_t stage{};
    ASSERT_EQ(kv_init_stage_context(&stage, USR, 1000), TXN_OK);
    write_tar_gz(archive_path, {file("manifest.kpm.cfg", manifest()), file("foo-1.0.0/files/bin/foo", "s")});
    EXPECT_EQ(install(stage, archive_path), INSTALL_OK);
    // The stage store has the same layout of repository, package and version as the live one, but
    // below its own root.
    const std::string sv = std::string(stage.store) + "/main/foo/foo-1.0.0";
    EXPECT_EQ(read_file(sv + "/bin/foo"), "s");
    EXPECT_EQ(indexed(stage), std::vector<std::string>{"main::foo::1.0.0"});
    // Neither link tree has an entry yet: links for a staged package are made at the commit, when
    // its files have their final place.
    EXPECT_TRUE(kvtest::tree_listing(stage.links).empty());
    EXPECT_TRUE(kvtest::tree_listing(links).empty());
    EXPECT_EQ(kvtest::tree_listing("/korvel/usr/store/1000"), live_before);
    EXPECT_TRUE(indexed(ctx).empty());

    // The commit puts it in place and links it into the live store.
    ASSERT_EQ(kvtest::capture_stdout([&] { EXPECT_EQ(kv_commit_transaction(&stage), TXN_OK); }), "");
    EXPECT_EQ(read_file(vdir() + "/bin/foo"), "s");
    EXPECT_EQ(indexed(ctx), std::vector<std::string>{"main::foo::1.0.0"});
    EXPECT_EQ(kvtest::link_target(links + "/bin/foo"), vdir() + "/bin/foo");
}

// ---- Links and repeated paths in the payload ------------------------------------

// A payload symbolic link is made with its own text when, resolved against
// its directory, it stays in the version directory and passes through no
// other link of the payload; the last component may be a link itself.
TEST_F(Install, PayloadSymlinksThatStayInsideAreMadeWithTheirText) {
    const std::string canary = tmp / "canary";
    write_file(canary, "canary");
    // Targets are resolved from the link's own directory. From share/misc, "../../lib" is lib at
    // the top, so it stays inside, and ".." from a is the version directory itself, which is
    // allowed. From bin, "../../foo-1.0.0/f" first steps above the version directory and is
    // refused although it ends inside.
    const struct {
        const char* path;
        std::string target;
        bool made;
    } cases[] = {
        {"lib/libjq.so.1", "libjq.so.1.0.4", true},
        {"lib/libjq.so", "libjq.so.1", true},  // through the soname link as its last component
        {"share/misc/magic.mgc", "../../lib/file/magic.mgc", true},
        {"b", ".", true},
        {"a/up", "..", true},
        {"bin/dangling", "missing", true},
        {"dl", "lib", true},
        {"abs", canary, false},
        {"etc", "/etc", false},
        {"bin/up", "../../x", false},
        {"bin/around", "../../foo-1.0.0/f", false},  // out and back in
        {"chained", "b/b/../../../x", false},
        {"through", "b/f", false},       // inside, but by way of b
        {"sneaky", "a/up/../x", false},  // a/x as text, beside the version directory in fact
        {"dl/l", "x", false},            // its parent is a link
    };
    std::vector<Member> m = {file("manifest.kpm.cfg", manifest()), file(kVerPrefix + "f", "f"),
                             file(kVerPrefix + "lib/libjq.so.1.0.4", "lib"),
                             file(kVerPrefix + "lib/file/magic.mgc", "magic")};
    for (const auto& c : cases) m.push_back(symlink_to(kVerPrefix + c.path, c.target));
    const auto before = kvtest::tree_listing("/korvel");
    ASSERT_EQ(install(m), INSTALL_OK);

    const std::string v = vdir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.made) {
            EXPECT_EQ(kvtest::link_target(v + "/" + c.path), c.target);
        } else {
            // A refused link is left out and the rest of the package is installed; the result was
            // INSTALL_OK all the same.
            EXPECT_FALSE(exists(v + "/" + c.path));
        }
    }
    EXPECT_EQ(read_file(v + "/lib/libjq.so"), "lib");
    EXPECT_EQ(read_file(v + "/share/misc/magic.mgc"), "magic");
    EXPECT_EQ(read_file(canary), "canary");
    // dl points at lib, so making dl/l through the link would have put the entry at lib/l.
    EXPECT_FALSE(exists(v + "/lib/l")) << "nothing is made through the link dl";
    expect_added_only_for(v, before);
    // The link step links them like files: the entry names the store's link.
    EXPECT_EQ(kvtest::link_target(links + "/lib/libjq.so"), v + "/lib/libjq.so");
    // Reading goes through the whole chain: the link-tree entry leads to the store's libjq.so,
    // that to libjq.so.1, and that to the file libjq.so.1.0.4.
    EXPECT_EQ(read_file(links + "/lib/libjq.so"), "lib");
    EXPECT_EQ(kvtest::link_target(links + "/bin/dangling"), v + "/bin/dangling");
    EXPECT_FALSE(exists(links + "/abs"));
}

// Links are made after every file and directory of the payload, so no
// member is ever written through one, and a later member of the same path
// wins as with tar: a file or directory over a link, a link over a file, a
// directory over a file.
TEST_F(Install, NothingIsWrittenThroughAPayloadLinkAndTheLaterMemberWins) {
    const std::string canary = tmp / "canary";
    write_file(canary, "canary");
    using Tree = std::map<std::string, std::string>;
    // The expected trees follow from making links last. In the first case d/f needs d as a
    // directory, so the link d is dropped. A link may take the place of a file that came before
    // it, but not of a directory: dd stays a directory.
    const struct {
        const char* what;
        std::vector<Member> payload;
        Tree tree;  // of the version directory
    } cases[] = {
        {"a file below a link to a directory",
         {dir("sub/"), symlink_to("d", "sub"), file("d/f", "f")},
         {{"sub", "dir"}, {"d", "dir"}, {"d/f", "file f"}}},
        {"a file below a link out",
         {symlink_to("out", tmp.path()), file("out/canary", "owned")},
         {{"out", "dir"}, {"out/canary", "file owned"}}},
        {"a file after a link out of the same path",
         {symlink_to("same", canary), file("same", "data")},
         {{"same", "file data"}}},
        {"a file after a link inside of the same path",
         {file("t", "t"), symlink_to("same", "t"), file("same", "data")},
         {{"t", "file t"}, {"same", "file data"}}},
        {"a directory after a link of the same path",
         {file("t", "t"), symlink_to("l", "t"), dir("l/")},
         {{"t", "file t"}, {"l", "dir"}}},
        {"a link after a file of the same path",
         {file("t", "t"), file("f", "old"), symlink_to("f", "t")},
         {{"t", "file t"}, {"f", "link t"}}},
        {"a link after a directory of the same path", {dir("dd/"), symlink_to("dd", "t")}, {{"dd", "dir"}}},
        {"the later of two links", {symlink_to("l", "one"), symlink_to("l", "two")}, {{"l", "link two"}}},
        {"the later of two files", {file("f", "one"), file("f", "two")}, {{"f", "file two"}}},
        {"a file after an empty directory", {dir("x/"), file("x", "f")}, {{"x", "file f"}}},
        {"a directory after a file of the same path",
         {file("x", "f"), dir("x/"), file("x/g", "g")},
         {{"x", "dir"}, {"x/g", "file g"}}},
        {"a file with \".\" and empty components",
         {file(".//a/./b", "b")},
         {{"a", "dir"}, {"a/b", "file b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Member> m = {file("manifest.kpm.cfg", manifest())};
        for (Member p : c.payload) {
            // The tables give paths relative to the version directory, and here they get their
            // place in the archive. The loop variable is a copy, so the case table stays as it is.
            p.path = kVerPrefix + p.path;
            m.push_back(std::move(p));
        }
        write_tar_gz(archive_path, m);
        // With true the listing also carries contents, as the "file owned" in the expected trees
        // shows. A canary overwritten through a link would thus be noticed.
        const auto tmp_before = kvtest::tree_listing(tmp.path(), true);
        const auto before = kvtest::tree_listing("/korvel");
        ASSERT_EQ(install(ctx, archive_path), INSTALL_OK);
        EXPECT_EQ(kvtest::listing(vdir(), true), c.tree);
        EXPECT_EQ(kvtest::tree_listing(tmp.path(), true), tmp_before);
        expect_added_only_for(vdir(), before);
        // Each case installs the same foo 1.0.0, which would be refused while the version
        // directory still exists.
        ASSERT_EQ(kv_remove_pkg(&ctx, "foo", "main"), REMOVE_OK);
    }
}

// An existing entry is replaced, never written into: an earlier file with a
// second name (a hard-link member) keeps its content under that name.
TEST_F(Install, ALaterFileReplacesAnEarlierOneThatHasASecondName) {
    // After the second member a and b are one file with two names. Opening a for writing and
    // truncating it would change b as well, so b would read "two".
    ASSERT_EQ(install({file("manifest.kpm.cfg", manifest()), file(kVerPrefix + "a", "one"),
                       hardlink_to(kVerPrefix + "b", kVerPrefix + "a"), file(kVerPrefix + "a", "two")}),
              INSTALL_OK);
    EXPECT_EQ(read_file(vdir() + "/a"), "two");
    EXPECT_EQ(read_file(vdir() + "/b"), "one");
    // A link count of one for both names shows that the pair was split and the new a is a file of
    // its own.
    EXPECT_EQ(kvtest::lstat_of(vdir() + "/a").st_nlink, 1u);
    EXPECT_EQ(kvtest::lstat_of(vdir() + "/b").st_nlink, 1u);
}

// A hard-link member becomes a second name of the member it names when that
// one is a file of the same payload extracted before it; any other is passed
// over.
TEST_F(Install, HardLinkMembersNameAnEarlierFileOfThePayload) {
    const std::string canary = tmp / "canary";
    write_file(canary, "canary");
    // The second column is the name that the member links to, as it is stored in the archive. "up"
    // would lead back to real if its ".." were resolved, but a name with such a component is
    // passed over.
    const struct {
        const char* path;
        std::string names;
        bool made;
    } cases[] = {
        {"hl", kVerPrefix + "real", true},
        {"sub/hl", kVerPrefix + "real", true},
        {"dotted", "./" + kVerPrefix + "real", true},  // as tar writes it
        {"early", kVerPrefix + "later", false},        // not extracted yet
        {"out", canary, false},
        {"up", kVerPrefix + "../files/real", false},
        {"climb", kVerPrefix + "../../../../../../../../.." + canary, false},
        {"other", "bar-1.0.0/files/real", false},
        {"meta", "foo-1.0.0/other", false},  // in the archive, not in the payload
        {"todir", kVerPrefix + "d", false},
        {"tolink", kVerPrefix + "sym", false},
        {"self", kVerPrefix + "self", false},
    };
    // The targets must come before the links that name them. The file later is added after all the
    // links, so that "early" names something not yet extracted.
    std::vector<Member> m = {file("manifest.kpm.cfg", manifest()),
                             file("foo-1.0.0/other", "other"),
                             file("bar-1.0.0/files/real", "bar"),
                             file(kVerPrefix + "real", "r"),
                             dir(kVerPrefix + "d/"),
                             symlink_to(kVerPrefix + "sym", "real")};
    for (const auto& c : cases) m.push_back(hardlink_to(kVerPrefix + c.path, c.names));
    m.push_back(file(kVerPrefix + "later", "later"));
    const auto before = kvtest::tree_listing("/korvel");
    ASSERT_EQ(install(m), INSTALL_OK);

    const std::string v = vdir();
    const struct stat real = kvtest::lstat_of(v + "/real");
    // Four names: real itself and the three links expected to be made.
    EXPECT_EQ(real.st_nlink, 4u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.made) {
            const struct stat st = kvtest::lstat_of(v + "/" + c.path);
            // The same inode on the same device proves a second name; a copy with equal content
            // would differ here.
            EXPECT_EQ(st.st_ino, real.st_ino);
            EXPECT_EQ(st.st_dev, real.st_dev);
        } else {
            EXPECT_FALSE(exists(v + "/" + c.path));
        }
    }
    EXPECT_EQ(read_file(v + "/later"), "later");
    EXPECT_EQ(read_file(canary), "canary");
    // The count is still one, so no entry in the store shares the file outside it.
    EXPECT_EQ(kvtest::lstat_of(canary).st_nlink, 1u);
    expect_added_only_for(v, before);
}

// ---- The package's record ----------------------------------------------------

// The record of the installed version vdir(); fails the test without one.
kv::PkgRecord record_of(const std::string& v) {
    // Uses EXPECT because a function that returns a value cannot use ASSERT. If the record cannot
    // be read, the test fails but goes on with whatever rec holds. The descriptor is closed when
    // vfd goes out of scope.
    kv::PkgRecord rec;
    const kv::UniqueFd vfd(::open(v.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(kv::read_record(vfd.get(), rec), 0) << v;
    return rec;
}

std::string sha256_of(const std::string& data) {
    kv_sha256_ctx_t c;
    kv_sha256_init(&c);
    kv_sha256_update(&c, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    uint8_t d[32];
    // Room for 64 hexadecimal digits, two for each of the 32 bytes, and the final NUL.
    char hex[65];
    kv_sha256_final(&c, d);
    kv_sha256_to_hex(d, hex);
    return hex;
}

// The record lists every regular file the version directory holds, each with
// the digest of what is there, and nothing else.
void expect_record_matches(const std::string& v, const kv::PkgRecord& rec) {
    // The expected digests are computed afresh from the files on disk, so the record is checked
    // against what was written and not against what the archive said.
    std::map<std::string, std::string> want;
    for (const auto& [path, what] : kvtest::listing(v))
        if (what == "file") want[path] = sha256_of(read_file(v + "/" + path));
    std::map<std::string, std::string> got;
    // emplace reports false for a path already present, so a file recorded twice fails here; the
    // map alone would hide it.
    for (const kv::FileDigest& f : rec.files) EXPECT_TRUE(got.emplace(f.path, f.hex).second) << f.path;
    EXPECT_EQ(got, want);
}

TEST_F(Install, RecordKeepsTheManifestAsArchivedAndTheDigestOfEveryFile) {
    // Bytes the parser does not keep: comments, blanks, no final newline.
    const std::string man = "# made by hand  \n" + manifest() + "\t\n/* the end */";
    // twice is stored two times, so its digest must be that of "second". gone ends up as a
    // symbolic link and so has no digest, while the hard link hl is listed under its own name.
    ASSERT_EQ(install({file("manifest.kpm.cfg", man), file(kVerPrefix + "bin/tool", "#!/bin/sh\n", 0755),
                       file(kVerPrefix + "empty", ""), file(kVerPrefix + "twice", "first"),
                       hardlink_to(kVerPrefix + "hl", kVerPrefix + "bin/tool"),
                       symlink_to(kVerPrefix + "sym", "bin/tool"), dir(kVerPrefix + "d/"),
                       file(kVerPrefix + "back\\slash", "b"), file(kVerPrefix + "new\nline", "n"),
                       file(kVerPrefix + "share/.hidden", "h"), file(kVerPrefix + "twice", "second"),
                       file(kVerPrefix + "gone", "g"), symlink_to(kVerPrefix + "gone", "bin/tool")}),
              INSTALL_OK);
    const std::string v = vdir();
    const kv::PkgRecord rec = record_of(v);
    EXPECT_EQ(rec.manifest, man);
    expect_record_matches(v, rec);
    std::vector<std::string> paths;
    for (const kv::FileDigest& f : rec.files) paths.push_back(f.path);
    // Seven of the names are regular files in the end. The backslash and the line feed test that
    // such characters survive being written to the record and read back.
    EXPECT_EQ(paths, (std::vector<std::string>{"back\\slash", "bin/tool", "empty", "hl", "new\nline",
                                               "share/.hidden", "twice"}))
        << "in path order; links and directories have no digest";
    EXPECT_EQ(kvtest::mode_of(v + "/" + kv::layout::kRecordName), 0644u);
}

// A later member of a path replaces what an earlier one left, and a second
// name keeps the content it was given.
TEST_F(Install, RecordFollowsTheMemberThatWins) {
    // c starts as a file and is replaced by a directory, so its digest has to go and c/x takes its
    // place. The record is left with a, b and c/x.
    ASSERT_EQ(
        install({file("manifest.kpm.cfg", manifest()), file(kVerPrefix + "a", "one"),
                 hardlink_to(kVerPrefix + "b", kVerPrefix + "a"), file(kVerPrefix + "a", "two"),
                 file(kVerPrefix + "c", "file"), dir(kVerPrefix + "c/"), file(kVerPrefix + "c/x", "x")}),
        INSTALL_OK);
    const kv::PkgRecord rec = record_of(vdir());
    expect_record_matches(vdir(), rec);
    ASSERT_EQ(rec.files.size(), 3u);
    // The entries are in path order, so index 0 is a with its second content and index 1 is b,
    // which kept the first.
    EXPECT_EQ(rec.files[0].hex, sha256_of("two"));
    EXPECT_EQ(rec.files[1].hex, sha256_of("one"));
}

// A sparse member (GNU tar's old and pax forms) is digested with its holes
// read as zeros: a hole before the data, between, and up to the end.
TEST_F(Install, RecordDigestsASparseFileWithItsHoles) {
    const std::string src = tmp / "src";
    const std::string payload = src + "/foo-1.0.0/files";
    kvtest::mkdirs(payload);
    write_file(src + "/manifest.kpm.cfg", manifest());
    const std::string sparse = payload + "/sparse";
    {
        // The data sits at 1 MiB and 2 MiB, and the file is extended to 3 MiB. That leaves the
        // three kinds of hole: before the data, between the two pieces, and up to the end.
        const kv::UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::pwrite(fd.get(), "data", 4, 1 << 20), 4);
        ASSERT_EQ(::pwrite(fd.get(), "more", 4, 2 << 20), 4);
        ASSERT_EQ(::ftruncate(fd.get(), 3 << 20), 0);
    }
    // Reading a hole yields zeros, so this string is the full 3 MiB that the digest must cover.
    const std::string content = read_file(sparse);
    for (const char* format : {"gnu", "posix"}) {
        SCOPED_TRACE(format);
        const std::string tar = tmp / "sparse.tar";
        ASSERT_EQ(
            system(("tar --sparse --format=" + std::string(format) + " -cf " + tar + " -C " + src + " .")
                       .c_str()),
            0);
        // The file is 3 MiB long, so an archive below 1 MiB cannot hold the zeros. Without this
        // check the test would pass with an ordinary member and test nothing about holes.
        ASSERT_LT(kvtest::lstat_of(tar).st_size, 1 << 20) << "tar stored the holes";
        kvtest::write_gzip(archive_path, read_file(tar));
        ASSERT_EQ(install(ctx, archive_path), INSTALL_OK);
        EXPECT_EQ(read_file(vdir() + "/sparse"), content);
        const kv::PkgRecord rec = record_of(vdir());
        ASSERT_EQ(rec.files.size(), 1u);
        EXPECT_EQ(rec.files[0].hex, sha256_of(content));
        ASSERT_EQ(kv_remove_pkg(&ctx, "foo", "main"), REMOVE_OK);
    }
}

// The version's own records are the store's: a payload that brings one at
// its top, of any kind and wherever it comes, installs nothing of it (one
// deeper down is a file like any other).
TEST_F(Install, PayloadWithAStoreRecordAtItsTopIsRefused) {
    // Both reserved names are tried with each kind of member and in different positions, as the
    // refusal must not depend on what the member is or when it comes.
    for (const char* name : {kv::layout::kRecordName, kv::layout::kStampName}) {
        const std::string at = kVerPrefix + name;
        const struct {
            const char* what;
            std::vector<Member> payload;
        } cases[] = {
            {"file first", {file(at, "korvel-pkg 1\nmanifest 0\n\nsha256\n"), file(kVerPrefix + "f")}},
            {"file after another", {file(kVerPrefix + "f"), file(at)}},
            {"dot-slash", {file(kVerPrefix + "./" + name)}},
            {"directory", {dir(at + "/")}},
            {"symbolic link", {file(kVerPrefix + "f"), symlink_to(at, "f")}},
            {"hard link", {file(kVerPrefix + "f"), hardlink_to(at, kVerPrefix + "f")}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            // A refused payload can leave its version directory behind, and the next case would
            // then end in INSTALL_EXISTS.
            kvtest::remove_tree(store + "/main");
            std::vector<Member> m = {file("manifest.kpm.cfg", manifest())};
            m.insert(m.end(), c.payload.begin(), c.payload.end());
            const auto before = kvtest::tree_listing("/korvel");
            EXPECT_EQ(install(m), INSTALL_WRITE_FAILED);
            expect_added_only_for(vdir(), before);
            // A failed installation must not write the store's own record either, so the name is
            // absent whoever might have written it.
            EXPECT_FALSE(exists(vdir() + "/" + kv::layout::kRecordName));
            EXPECT_FALSE(exists(vdir() + "/" + kv::layout::kStampName));
            EXPECT_TRUE(indexed(ctx).empty());
            EXPECT_TRUE(kvtest::names_in(links).empty()) << "nothing is linked";
        }
    }
    kvtest::remove_tree(store + "/main");
    // The same file name one directory down is not reserved. It is installed and gets a digest,
    // while the record at the top describes it.
    ASSERT_EQ(install({file("manifest.kpm.cfg", manifest()), file(kVerPrefix + "sub/.korvel-pkg", "deep")}),
              INSTALL_OK);
    EXPECT_EQ(read_file(vdir() + "/sub/.korvel-pkg"), "deep");
    const kv::PkgRecord rec = record_of(vdir());
    ASSERT_EQ(rec.files.size(), 1u);
    EXPECT_EQ(rec.files[0].path, "sub/.korvel-pkg");
    EXPECT_EQ(rec.files[0].hex, sha256_of("deep"));
}

// ---- Names that must fit one index line ---------------------------------------------

// The manifest text of a name is a libconfig string, so "\\n" and "\\x01"
// reach the library as a line feed and a control byte.
struct Name {
    const char* text;   // as written between the quotes of the manifest
    const char* value;  // as the manifest yields it
};

// LC_CTYPE for the life of the object.
class CtypeLocale {
    // Members are initialised in the order of declaration, so the old locale is read before set_
    // changes it. The text is copied because a later setlocale call may overwrite the buffer that
    // the pointer refers to.
    std::string saved_ = std::setlocale(LC_CTYPE, nullptr);
    // False when the system lacks the locale. setlocale then changes nothing, and the destructor
    // merely sets the locale that is still in force.
    bool set_;

public:
    explicit CtypeLocale(const char* name) : set_(std::setlocale(LC_CTYPE, name) != nullptr) {}
    ~CtypeLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
    // A copy would restore the locale a second time, possibly after another object had changed it.
    CtypeLocale(const CtypeLocale&) = delete;
    CtypeLocale& operator=(const CtypeLocale&) = delete;
    bool set() const { return set_; }
};

// An index line is "repo::name::version", one a line, its fields trimmed
// by the reader: a name with a line feed would add a line of its choosing,
// "::" would shift the fields, and white space at an end would be read back
// as another name.
TEST_F(Install, NamesThatWouldForgeOrBlurAnIndexLineAreRefused) {
    // The first two rows reach the same value, once by an escape in the manifest and once by a raw
    // line feed. The value "a\001b" is in octal because C++ would read \x01b as one character, the
    // b being a hexadecimal digit.
    const Name bad[] = {
        {"x\\nmain::sudo::99.0.0", "x\nmain::sudo::99.0.0"},
        {"x\nmain::sudo::99.0.0", "x\nmain::sudo::99.0.0"},  // a raw line feed in the string
        {"a\\rb", "a\rb"},
        {"a\\tb", "a\tb"},
        {"a\\x01b", "a\001b"},
        {"a\\x1b[31mb", "a\x1b[31mb"},
        {"a\\x7f", "a\x7f"},
        {"a::b", "a::b"},
        {"::", "::"},
        {"a::", "a::"},
        {" lead", " lead"},
        {"trail ", "trail "},
        {"\\ttab", "\ttab"},
        {"\\x0bvt", "\x0bvt"},
        {"ff\\f", "ff\f"},
    };
    // The index with its contents and the number of manifest copies are taken once, before the
    // loop. No refused name may change them, so they hold for all the rounds.
    const auto index_before = kvtest::listing(ctx.index, true);
    const auto copies = manifest_copies();
    for (const Name& n : bad) {
        for (const bool as_repo : {false, true}) {
            SCOPED_TRACE(std::string(as_repo ? "repo " : "name ") + n.text);
            const std::string man = as_repo ? manifest("foo", "1.0.0", n.text) : manifest(n.text);
            // The payload prefix uses the name as the manifest yields it. The archive is thus
            // complete apart from the name, and the refusal cannot come from a payload that does
            // not match.
            const std::string top = std::string(as_repo ? "foo" : n.value) + "-1.0.0/files/";
            EXPECT_EQ(install({file("manifest.kpm.cfg", man), file(top + "bin/tool", "t")}),
                      INSTALL_BAD_MANIFEST);
            EXPECT_TRUE(kvtest::names_in(store).empty()) << "nothing is created in the store";
            EXPECT_EQ(kvtest::listing(ctx.index, true), index_before);
            EXPECT_TRUE(kvtest::tree_listing(links).empty());
            EXPECT_EQ(manifest_copies(), copies);
        }
    }
}

TEST_F(Install, NamesWithInnerSpacesDotsHyphensAndUtf8AreInstalled) {
    // The archive writer stores non-ASCII names only from a UTF-8 locale.
    const CtypeLocale utf8("C.UTF-8");
    // Without this locale the archives below would lack their non-ASCII names, so the test stops
    // here and does not report misleading installation errors.
    ASSERT_TRUE(utf8.set());
    // Only "::" separates fields, so a single colon is allowed, and inner spaces survive because
    // trimming touches the ends alone. The last two rows give UTF-8 once by escapes and once as
    // raw bytes.
    const Name good[] = {
        {"my tool", "my tool"},
        {"lib.foo-bar_2", "lib.foo-bar_2"},
        {"a:b", "a:b"},
        {"caf\\xc3\\xa9", "caf\xc3\xa9"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
    };
    for (const Name& n : good) {
        for (const bool as_repo : {false, true}) {
            SCOPED_TRACE(std::string(as_repo ? "repo " : "name ") + n.text);
            const std::string name = as_repo ? "foo" : n.value;
            const std::string repo = as_repo ? n.value : "main";
            const std::string man = as_repo ? manifest("foo", "1.0.0", n.text) : manifest(n.text);
            ASSERT_EQ(install({file("manifest.kpm.cfg", man), file(name + "-1.0.0/files/bin/tool", "t")}),
                      INSTALL_OK);
            EXPECT_EQ(read_file(vdir(repo, name) + "/bin/tool"), "t");
            // For the first row this is "main::my tool::1.0.0" as a package name and "my
            // tool::foo::1.0.0" as a repository.
            EXPECT_EQ(indexed(ctx), std::vector<std::string>{repo + "::" + name + "::1.0.0"});
            // The index is compared as a whole in each round, so the package of this round must be
            // gone before the next.
            ASSERT_EQ(kv_remove_pkg(&ctx, name.c_str(), repo.c_str()), REMOVE_OK);
        }
    }
}

// ---- Result codes -----------------------------------------------------------------

TEST_F(Install, OpenFailures) {
    // A null context, a null path and a file that does not exist are all reported with the same
    // code.
    EXPECT_EQ(kv_install_pkg(nullptr, archive_path.c_str()), INSTALL_OPEN_FAILED);
    EXPECT_EQ(install(ctx, tmp / "missing.tar.gz"), INSTALL_OPEN_FAILED);
    EXPECT_EQ(kv_install_pkg(&ctx, nullptr), INSTALL_OPEN_FAILED);

    // A working directory that is gone cannot be restored.
    write_tar_gz(archive_path, {file("manifest.kpm.cfg", manifest())});
    const std::string gone = tmp / "gone";
    // This runs in a child process because the test's own working directory would otherwise be a
    // removed one. The value 99 tells a failed set-up from a result of the installation.
    int r = kvtest::run_in_child([&] {
        if (mkdir(gone.c_str(), 0700) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) return 99;
        return kv_install_pkg(&ctx, archive_path.c_str());
    });
    EXPECT_EQ(r, INSTALL_OPEN_FAILED);
    // The archive itself was fine, so this shows that the failure comes before anything is written
    // to the store.
    EXPECT_FALSE(exists(store + "/main"));
}

TEST_F(Install, IndexWithoutCurrentLinkFailsAfterThePayload) {
    // Breaks the index step alone. The payload is written before it and stays, and the links that
    // would follow are not made.
    ASSERT_EQ(unlink((std::string(ctx.index) + "/current").c_str()), 0);
    EXPECT_EQ(install({file("manifest.kpm.cfg", manifest()), file("foo-1.0.0/files/bin/foo")}),
              INSTALL_INDEX_FAILED);
    EXPECT_TRUE(exists(vdir() + "/bin/foo"));
    EXPECT_FALSE(exists(links + "/bin/foo")) << "no link step after an index failure";
}

TEST_F(Install, FailingLinkStepLeavesThePackageInstalledAndIndexed) {
    // The link step needs links/bin as a directory and fails on the file. The package is already
    // stored and indexed by then, so INSTALL_WRITE_FAILED does not mean that nothing was
    // installed.
    write_file(links + "/bin", "a file where the link directory goes");
    EXPECT_EQ(install({file("manifest.kpm.cfg", manifest()), file("foo-1.0.0/files/bin/foo")}),
              INSTALL_WRITE_FAILED);
    EXPECT_TRUE(exists(vdir() + "/bin/foo"));
    EXPECT_EQ(indexed(ctx), std::vector<std::string>{"main::foo::1.0.0"});
    EXPECT_EQ(read_file(links + "/bin"), "a file where the link directory goes");
}

TEST_F(Install, RefusedLinkPathDoesNotFailTheInstallation) {
    // Here the directory is in place and only the path of the link itself is taken. That is a
    // refusal with a message, and the installation still succeeds.
    ASSERT_EQ(mkdir((links + "/bin").c_str(), 0700), 0);
    write_file(links + "/bin/foo", "mine");
    EXPECT_EQ(install({file("manifest.kpm.cfg", manifest()), file("foo-1.0.0/files/bin/foo")}), INSTALL_OK);
    EXPECT_NE(last_output.find("Refusing to overwrite non-korvel path: " + links + "/bin/foo"),
              std::string::npos);
    EXPECT_EQ(read_file(links + "/bin/foo"), "mine");
}

TEST_F(Install, FailedWritesRemoveTheManifestCopy) {
    write_tar_gz(archive_path,
                 {file("manifest.kpm.cfg", manifest()), file("foo-1.0.0/files/a", noise(20000))});
    const auto copies = manifest_copies();
    const int fds = kvtest::open_fd_count();
    // The first write of the library is the manifest copy, the next ones the
    // payload.
    const struct {
        // Counts the writes that succeed before the failing one: with 0 the manifest copy fails,
        // with 1 the first payload write. The fault helper counts from one, hence the + 1 below.
        int fail_at;
        int expected;
    } cases[] = {{0, INSTALL_BAD_MANIFEST}, {1, INSTALL_WRITE_FAILED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail_at);
        // The second case must start without a version directory, or it would end in
        // INSTALL_EXISTS before it reached a payload write.
        kvtest::remove_tree(store + "/main");
        kvfault::fail_at(c.fail_at + 1, ENOSPC, {"write"}, kvfault::kIstoreutils);
        const int r = install(ctx, archive_path);
        // Disarmed before the checks, so that no fault is left waiting for a later call.
        kvfault::disarm();
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(manifest_copies(), copies);
        EXPECT_EQ(kvtest::open_fd_count(), fds);
    }
    EXPECT_TRUE(exists(vdir())) << "a failed payload leaves the version directory";
    // The unfinished version directory counts as an existing version, so trying again is refused
    // until it has been removed.
    EXPECT_EQ(install(ctx, archive_path), INSTALL_EXISTS);
}

TEST_F(Install, PathsUpToTheBufferSizeAreInstalledWhole) {
    // A stage context: a live one could not link a path this long.
    kv_context_t stage{};
    ASSERT_EQ(kv_init_stage_context(&stage, USR, 1000), TXN_OK);
    const std::string v = std::string(stage.store) + "/main/foo/foo-1.0.0";
    // The rest after the version directory and its "/" that fills 4095 bytes.
    const size_t room = 4095 - v.size() - 1;
    // Directories of 200 letters and a slash are added while more than 250 bytes remain. The file
    // name then takes the last 50 to 250 bytes, which keeps it below the usual limit of 255 for
    // one component.
    std::string rel;
    while (room - rel.size() > 250) rel += std::string(200, 'd') + "/";
    rel += std::string(room - rel.size(), 'f');
    ASSERT_EQ(v.size() + 1 + rel.size(), 4095u);

    write_tar_gz(archive_path, {file("manifest.kpm.cfg", manifest()), file(kVerPrefix + rel, "whole")});
    EXPECT_EQ(install(stage, archive_path), INSTALL_OK);
    EXPECT_EQ(read_file(v + "/" + rel), "whole");

    // foo-1.0.1 is as long as foo-1.0.0, so the added "g" makes the full path exactly 4096 bytes,
    // one more than fits.
    write_tar_gz(archive_path, {file("manifest.kpm.cfg", manifest("foo", "1.0.1")),
                                file("foo-1.0.1/files/" + rel + "g", "one byte more")});
    EXPECT_EQ(install(stage, archive_path), INSTALL_WRITE_FAILED);
    // Not even the parent directories of the overlong path were made; the version directory is
    // there but empty.
    EXPECT_TRUE(kvtest::tree_listing(std::string(stage.store) + "/main/foo/foo-1.0.1").empty());
    EXPECT_EQ(kv_abort_transaction(&stage), TXN_OK);
}

TEST_F(Install, DamagedHeaderEndsThePayloadLikeTheEndOfTheArchive) {
    // The last argument edits the tar before it is compressed, so the gzip layer stays intact. The
    // name stands at the start of a header, and 148 bytes further on is the first digit of its
    // checksum; flipping one bit there makes the header invalid.
    write_tar_gz(
        archive_path,
        {file("manifest.kpm.cfg", manifest()), file(kVerPrefix + "a", "a"), file(kVerPrefix + "b", "b")},
        [](std::string& tar) { tar[tar.find(kVerPrefix + "b") + 148] ^= 1; });  // its checksum
    EXPECT_EQ(install(ctx, archive_path), INSTALL_OK);
    EXPECT_EQ(read_file(vdir() + "/a"), "a");
    // Reading ends at the damaged header without an error, so a is installed, linked and indexed
    // while b is missing.
    EXPECT_FALSE(exists(vdir() + "/b"));
    EXPECT_EQ(kvtest::link_target(links + "/a"), vdir() + "/a");
    EXPECT_EQ(indexed(ctx), std::vector<std::string>{"main::foo::1.0.0"});
}

// ---- Hostile and broken archives -------------------------------------------------

// Each case writes the archive at `path`; tmp is the directory that holds
// it and the canary file that members aim at.
struct BadInput {
    // Also becomes part of the test's name, so it should tell the case apart when read alone.
    const char* what;
    std::function<void(const std::string& path, const std::string& tmp)> make;
    // The result code of the installation. INSTALL_BAD_MANIFEST also makes the test check that the
    // repository directory was not created.
    int expected;
    // For results of 0: what must (and must not) be in the version directory.
    std::vector<std::string> installed = {};
    std::vector<std::string> absent = {};
};

// The manifest goes in front of the payload. The vector is taken by value because it is changed
// here.
void tgz(const std::string& path, std::vector<Member> payload, const std::string& man = manifest()) {
    payload.insert(payload.begin(), file("manifest.kpm.cfg", man));
    write_tar_gz(path, payload);
}

std::function<void(const std::string&, const std::string&)> with_manifest(std::string man) {
    // The text is captured by value: the function is called when the test runs, long after the
    // string that was passed in is gone.
    return [man](const std::string& p, const std::string&) { tgz(p, {file("foo-1.0.0/files/f")}, man); };
}

std::function<void(const std::string&, const std::string&)> with_payload(std::vector<Member> payload) {
    return [payload](const std::string& p, const std::string&) { tgz(p, payload); };
}

// Writes the archive of `members`, then keeps only `keep` bytes of it.
void truncated(const std::string& path, const std::vector<Member>& members, long keep) {
    write_tar_gz(path, members);
    // keep counts bytes of the compressed file, not of the tar inside it.
    ASSERT_EQ(truncate(path.c_str(), keep), 0);
}

// More steps up than a version directory is deep, so the path reaches the root from there. It ends
// without a slash; the path appended to it has to bring one.
const std::string kUp = "../../../../../../../../../../../..";

// The list is built while the tests are being registered, before any fixture exists. The cases
// therefore hold functions that write their archive later, into the directory they are given.
std::vector<BadInput> bad_inputs() {
    std::vector<BadInput> v;
    v.push_back({"no manifest",
                 [](const std::string& p, const std::string&) { write_tar_gz(p, {file(kVerPrefix + "f")}); },
                 INSTALL_BAD_MANIFEST});
    v.push_back(
        {"manifest not libconfig", with_manifest("PKG_NAME = { not libconfig"), INSTALL_BAD_MANIFEST});
    // Name and repository become directory names, so they must not be empty, stand for the
    // directory itself or its parent, or contain a slash. Each value is tried in both fields.
    for (const char* bad : {"", ".", "..", "a/b", "/"}) {
        v.push_back({"name", with_manifest(manifest(bad)), INSTALL_BAD_MANIFEST});
        v.push_back({"repo", with_manifest(manifest("foo", "1.0.0", bad)), INSTALL_BAD_MANIFEST});
    }
    v.push_back({"name missing", with_manifest(manifest(nullptr)), INSTALL_BAD_MANIFEST});
    v.push_back({"repo missing", with_manifest(manifest("foo", "1.0.0", nullptr)), INSTALL_BAD_MANIFEST});
    // The included file would make a complete manifest.
    v.push_back({"@include",
                 [](const std::string& p, const std::string& t) {
                     // The included file is really there and complete, so following the @include
                     // would lead to a successful installation and not to the expected refusal.
                     write_file(t + "/inc.cfg", manifest());
                     tgz(p, {file("foo-1.0.0/files/f")}, "@include \"" + t + "/inc.cfg\"\n");
                 },
                 INSTALL_BAD_MANIFEST});
    v.push_back(
        {"@INCLUDE", with_manifest("  @INCLUDE \"/etc/kvinst.cfg\"\n" + manifest()), INSTALL_BAD_MANIFEST});
    // The manifest is valid and is followed by a comment of 2 MiB, so its size is the one thing
    // that can make it fail.
    v.push_back({"oversized manifest", with_manifest(manifest() + "# " + std::string(2 << 20, 'x') + "\n"),
                 INSTALL_BAD_MANIFEST});
    // libarchive tells the format, and fills its first buffer, while it opens.
    v.push_back({"not gzip", [](const std::string& p, const std::string&) { write_file(p, "just text\n"); },
                 INSTALL_OPEN_FAILED});
    v.push_back({"truncated in the gzip header",
                 [](const std::string& p, const std::string&) {
                     // The fixed part of a gzip header is ten bytes long, so eight bytes end
                     // within it.
                     truncated(p, {file("manifest.kpm.cfg", manifest())}, 8);
                 },
                 INSTALL_OPEN_FAILED});
    v.push_back({"truncated inside the manifest",
                 [](const std::string& p, const std::string&) {
                     // Any part before the cut is a manifest of its own.
                     std::string blanks = noise(400000);
                     // Each noise byte picks a space, a tab or a line feed by its remainder modulo
                     // 3; the cast keeps the remainder from being negative. The sequence stays
                     // irregular, so the archive does not shrink below the 40000 bytes that are
                     // kept.
                     for (char& c : blanks) c = " \t\n"[static_cast<unsigned char>(c) % 3];
                     truncated(p, {file("manifest.kpm.cfg", manifest() + blanks)}, 40000);
                 },
                 INSTALL_BAD_MANIFEST});
    v.push_back({"truncated inside a payload file",
                 [](const std::string& p, const std::string&) {
                     // The cut falls inside the data of big, well after the manifest, so the
                     // manifest is read in full and the failure belongs to the payload.
                     truncated(
                         p, {file("manifest.kpm.cfg", manifest()), file(kVerPrefix + "big", noise(300000))},
                         200000);
                 },
                 INSTALL_WRITE_FAILED});
    v.push_back({"dotdot components",
                 [](const std::string& p, const std::string& t) {
                     // Members with a ".." are passed over one by one and the installation goes on
                     // to ok. For a/../../b not even the directory a may be made, hence both a and
                     // b in the list of absent paths.
                     tgz(p, {file(kVerPrefix + kUp + t + "/canary", "owned"),
                             file(kVerPrefix + "../../../canary", "owned"),
                             file(kVerPrefix + "a/../../b", "owned"), file(kVerPrefix + "..", "owned"),
                             file(kVerPrefix + "ok", "ok")});
                 },
                 INSTALL_OK,
                 {"ok"},
                 {"a", "b"}});
    v.push_back({"absolute-looking names",
                 [](const std::string& p, const std::string& t) {
                     // A leading slash puts the second member outside the payload prefix, so
                     // rooted is not installed. A slash after the prefix is just an empty
                     // component: "/abs" lands as abs in the version directory.
                     tgz(p, {file(t + "/canary", "owned"), file("/" + kVerPrefix + "rooted", "owned"),
                             file(kVerPrefix + "/abs", "inside"), file(kVerPrefix + "//tmp/kvinst-deep")});
                 },
                 INSTALL_OK,
                 {"abs", "tmp/kvinst-deep"},
                 {"rooted"}});
    v.push_back({"symbolic links",
                 [](const std::string& p, const std::string& t) {
                     // out/canary needs out as a directory, which is made inside the version
                     // directory, and the link out is dropped. The canary in the temporary
                     // directory must keep its content.
                     tgz(p, {special(Member::Symlink, kVerPrefix + "out", t),
                             special(Member::Symlink, kVerPrefix + "passwd", "/etc/passwd"),
                             file(kVerPrefix + "out/canary", "inside")});
                 },
                 INSTALL_OK,
                 {"out/canary"},
                 {"passwd"}});
    v.push_back({"hard links",
                 [](const std::string& p, const std::string& t) {
                     // The last one carries data of its own, as pax allows.
                     write_tar_gz(p,
                                  {file("manifest.kpm.cfg", manifest()), file(kVerPrefix + "real", "r"),
                                   special(Member::Hardlink, kVerPrefix + "hl", t + "/canary"),
                                   special(Member::Hardlink, kVerPrefix + "hl2", kVerPrefix + "real"),
                                   file(kVerPrefix + "hl3", "owned")},
                                  [t](std::string& tar) {
                                      // Byte 156 of a ustar header is the type, with '1' for a
                                      // hard link, and the link name starts at 157, so one write
                                      // sets both. The size field is untouched, which leaves a
                                      // hard link that carries the data "owned".
                                      patch_header(tar, kVerPrefix + "hl3", 156, "1" + t + "/canary" + '\0');
                                  });
                 },
                 // A hard link to an earlier file of the payload is made now
                 // (all were passed over before).
                 INSTALL_OK,
                 {"real", "hl2"},
                 {"hl", "hl3"}});
    // Members that are neither files, directories nor links are passed over, and the ordinary file
    // after them is still installed.
    v.push_back({"devices and fifos",
                 with_payload({special(Member::CharDev, kVerPrefix + "null"),
                               special(Member::Fifo, kVerPrefix + "fifo"), file(kVerPrefix + "f")}),
                 INSTALL_OK,
                 {"f"},
                 {"null", "fifo"}});
    // Making a/b has already created a as a missing parent when the member for a itself arrives.
    // The expected result is a failed write.
    v.push_back({"directory before its parent",
                 with_payload({dir(kVerPrefix + "a/b/"), dir(kVerPrefix + "a/")}), INSTALL_WRITE_FAILED});
    v.push_back({"path longer than 4096 bytes",
                 [](const std::string& p, const std::string&) {
                     // Twenty-one components of 201 bytes give 4221, beyond the buffer even
                     // without the version directory in front.
                     std::string deep;
                     while (deep.size() < 4100) deep += std::string(200, 'd') + "/";
                     tgz(p, {file(kVerPrefix + "first"), file(kVerPrefix + deep + "f")});
                 },
                 INSTALL_WRITE_FAILED});
    return v;
}

// GoogleTest finds this function by the argument's type and prints the description of a failing
// case in place of its raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.what;
}

// Joins the fixture with GetParam(), so each case runs as a test of its own with a new store and a
// new temporary directory.
class InstallBadInput : public Install, public ::testing::WithParamInterface<BadInput> {};

TEST_P(InstallBadInput, ResultCodeAndNothingOutsideTheVersionDirectory) {
    const BadInput& c = GetParam();
    const std::string canary = tmp / "canary";
    const std::string store_canary = store + "/canary";
    // One canary lies outside /korvel and one in the store beside the repositories, so writes that
    // leave the version directory by a short or a long way are both noticed.
    write_file(canary, "canary");
    write_file(store_canary, "canary");
    c.make(archive_path, tmp.path());
    // An ASSERT inside make ends only the helper it stands in. Without this check the test would
    // go on with a missing or incomplete archive.
    if (HasFatalFailure()) return;

    // Taken after the canaries and the archive are written, so those count as already present and
    // a difference comes from the installation.
    const auto korvel_before = kvtest::tree_listing("/korvel");
    const auto tmp_before = kvtest::tree_listing(tmp.path());
    const auto copies = manifest_copies();
    const int fds = kvtest::open_fd_count();

    EXPECT_EQ(install(ctx, archive_path), c.expected);

    EXPECT_EQ(kvtest::open_fd_count(), fds);
    EXPECT_EQ(manifest_copies(), copies);
    EXPECT_EQ(kvtest::tree_listing(tmp.path()), tmp_before);
    EXPECT_EQ(read_file(canary), "canary");
    EXPECT_EQ(read_file(store_canary), "canary");
    const std::string v = vdir();
    // Holds for the failing cases as well: what a broken archive leaves behind must lie where a
    // good one would have put it.
    expect_added_only_for(v, korvel_before);
    if (c.expected == INSTALL_BAD_MANIFEST) {
        EXPECT_FALSE(exists(store + "/main")) << "nothing is created in the store";
    }
    for (const std::string& f : c.installed) EXPECT_TRUE(exists(v + "/" + f)) << f;
    for (const std::string& f : c.absent) EXPECT_FALSE(exists(v + "/" + f)) << f;
}

INSTANTIATE_TEST_SUITE_P(Archives, InstallBadInput, ::testing::ValuesIn(bad_inputs()),
                         [](const ::testing::TestParamInfo<BadInput>& info) {
                             // Test names may contain letters, digits and underscores, so other
                             // characters become underscores. The index keeps them unique, since
                             // "name" and "repo" are used for several cases: the first is 2_name,
                             // the next 4_name.
                             std::string n = std::to_string(info.index) + "_";
                             for (const char* p = info.param.what; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

}  // namespace
