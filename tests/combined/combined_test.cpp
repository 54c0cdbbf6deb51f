// The combined library's earlier link tree and stage, side by side with the
// module libraries: this source is built once against libkorvel alone and
// once (KORVEL_TEST_MODULE_LIBS) against the transaction and index/store
// libraries, each in its own process since both export the same names.
// Combined: one link root for every package, no ownership test, a links
// directory rebuilt by every relink, and a stage that copies it.
#include "kvtest.h"

#include <korvel/istoreutils.h>
#include <korvel/log.h>
#include <korvel/pkg.h>
#include <korvel/transaction.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

#ifdef KORVEL_TEST_MODULE_LIBS
constexpr bool kCombined = false;
#else
constexpr bool kCombined = true;
#endif

using kvtest::capture_stdout;
using kvtest::exists;
using kvtest::kError;
using kvtest::kRefused;
using kvtest::link_target;
using kvtest::listing;
using kvtest::mkdirs;
using kvtest::put;

class LinkForms : public kvtest::KorvelRootTest {
protected:
    kvtest::TempDir work;
    kv_context_t live{};

    void SetUp() override {
        KorvelRootTest::SetUp();
        // The parents of the per-user directories come with the system.
        for (const char* d : {"/korvel/usr/index", "/korvel/usr/store", "/korvel/usr/links", "/korvel/sys"})
            mkdirs(d);
        std::string out = capture_stdout([] { ASSERT_EQ(kv_init_user(1000, false), 0); });
        ASSERT_EQ(kv_init_live_context(&live, USR, 1000), 0);
    }

    // A package archive made with tar from manifest.kpm.cfg and
    // <name>-1.0.0/files/<path> for each file.
    std::string package(const std::string& name, const std::string& repo,
                        const std::map<std::string, std::string>& files) {
        const std::string dir = work / ("src-" + name + "-" + repo);
        mkdirs(dir);
        kvtest::write_file(dir + "/manifest.kpm.cfg", kvtest::manifest(name.c_str(), "1.0.0", repo.c_str()));
        for (const auto& [path, data] : files) put(dir + "/" + name + "-1.0.0/files/" + path, data);
        const std::string archive = work / (name + "-" + repo + ".tar.gz");
        const std::string cmd = "tar -czf '" + archive + "' -C '" + dir + "' .";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return archive;
    }

    std::string vdir(const kv_context_t& ctx, const std::string& repo, const std::string& name) {
        return kvtest::vdir(ctx.store, name, repo);
    }

    int install(kv_context_t& ctx, const std::string& archive, std::string* out = nullptr) {
        int r = -1;
        std::string o = capture_stdout([&] { r = kv_install_pkg(&ctx, archive.c_str()); });
        if (out) *out = o;
        return r;
    }
};

// Combined: replaced silently. Modules: refused with a warning.
TEST_F(LinkForms, ForeignFileAtTheLinkPathOfALiveInstall) {
    const std::string links = live.links;
    struct Case {
        const char* what;
        void (*place)(const std::string& path);
        std::string kept;  // what the module libraries leave there
    } cases[] = {
        {"regular file", [](const std::string& p) { put(p, "foreign"); }, ""},
        {"foreign link", [](const std::string& p) { ASSERT_EQ(symlink("/etc/passwd", p.c_str()), 0); },
         "/etc/passwd"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "tool" + std::to_string(n++);
        const std::string path = links + "/bin/" + name;
        mkdirs(links + "/bin");
        c.place(path);
        std::string out;
        ASSERT_EQ(install(live, package(name, "main", {{"usr/bin/" + name, "#!/bin/sh\n"}}), &out),
                  INSTALL_OK);
        if (kCombined) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(link_target(path), vdir(live, "main", name) + "/usr/bin/" + name);
        } else {
            EXPECT_EQ(out, kRefused + path + "\n");
            EXPECT_EQ(link_target(path), c.kept);
        }
    }
}

// Combined: the link cannot replace a directory, and the install fails.
TEST_F(LinkForms, DirectoryAtTheLinkPathOfALiveInstall) {
    mkdirs(std::string(live.links) + "/bin/tool");
    ASSERT_EQ(install(live, package("tool", "main", {{"bin/tool", "t"}})),
              kCombined ? INSTALL_WRITE_FAILED : INSTALL_OK);
    EXPECT_TRUE(exists(vdir(live, "main", "tool") + "/bin/tool"));
    const std::string index = kvtest::read_file(std::string(live.index) + "/current");
    EXPECT_NE(index.find("tool"), std::string::npos) << index;
}

// Combined: "base" is linked below /korvel/sys/links like any repository.
TEST_F(LinkForms, SystemBasePackage) {
    std::string ignored = capture_stdout([] { ASSERT_EQ(kv_init_sys(false), 0); });
    kv_context_t sys{};
    ASSERT_EQ(kv_init_live_context(&sys, SYS, 0), 0);
    ASSERT_EQ(kv_rebuild_index(&sys), 0);  // the first "current"
    mkdirs("/usr/bin");
    put("/usr/bin/kvbase-other", "host");
    ASSERT_EQ(install(sys, package("kvbase", "base",
                                   {{"usr/bin/kvbase-tool", "b"}, {"usr/bin/kvbase-other", "p"}})),
              INSTALL_OK);
    const std::string tool = vdir(sys, "base", "kvbase") + "/usr/bin/kvbase-tool";
    const std::string linked = kCombined ? "/korvel/sys/links/bin/kvbase-tool" : "/usr/bin/kvbase-tool";
    const std::string unused = kCombined ? "/usr/bin/kvbase-tool" : "/korvel/sys/links/bin/kvbase-tool";
    EXPECT_EQ(link_target(linked), tool);
    EXPECT_FALSE(exists(unused));
    EXPECT_EQ(kvtest::read_file("/usr/bin/kvbase-other"), "host");

    ASSERT_EQ(capture_stdout([&] { EXPECT_EQ(kv_relink_store(&sys), 0); }),
              kCombined ? "" : kRefused + "/usr/bin/kvbase-other\n");
    EXPECT_EQ(link_target(linked), tool);
    ASSERT_EQ(kv_remove_pkg(&sys, "kvbase", "base"), REMOVE_OK);
    EXPECT_FALSE(exists("/korvel/sys/links/bin/kvbase-tool"));
    EXPECT_FALSE(exists("/usr/bin/kvbase-tool"));
    EXPECT_EQ(kvtest::read_file("/usr/bin/kvbase-other"), "host");
}

// Combined: the links directory holds the store's links and nothing else.
// Modules: foreign entries stay, only stale links into the store are pruned.
TEST_F(LinkForms, RelinkOfALinksDirectory) {
    const std::string links = live.links;
    ASSERT_EQ(install(live, package("foo", "main", {{"bin/foo", "f"}, {"share/foo/doc", "d"}})), INSTALL_OK);
    using Listing = std::map<std::string, std::string>;
    const Listing foreign = {{"etc", "dir"}, {"etc/hand-made", "file"}, {"bin/foreign", "link /etc/passwd"}};
    struct Case {
        const char* what;
        void (*prepare)(const std::string& links);
        Listing kept_by_modules;  // the cases run one after the other
    } cases[] = {
        {"links directory missing", [](const std::string& l) { kvtest::remove_tree(l); }, {}},
        {"hand-made file and foreign link",
         [](const std::string& l) {
             put(l + "/etc/hand-made");
             ASSERT_EQ(symlink("/etc/passwd", (l + "/bin/foreign").c_str()), 0);
         },
         foreign},
        {"dangling link of a removed package",
         [](const std::string& l) {
             ASSERT_EQ(symlink("/korvel/usr/store/1000/main/gone/x", (l + "/bin/gone").c_str()), 0);
         },
         foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare(links);
        std::string out = capture_stdout([&] { EXPECT_EQ(kv_relink_store(&live), 0); });
        EXPECT_EQ(out, "");
        Listing want = {
            {"bin", "dir"},
            {"bin/foo", "link " + vdir(live, "main", "foo") + "/bin/foo"},
            {"share", "dir"},
            {"share/foo", "dir"},
            {"share/foo/doc", "link " + vdir(live, "main", "foo") + "/share/foo/doc"},
        };
        if (!kCombined) want.insert(c.kept_by_modules.begin(), c.kept_by_modules.end());
        EXPECT_EQ(listing(links), want);
    }
}

TEST_F(LinkForms, RelinkFailsWhenTheLinksDirectoryIsAFile) {
    ASSERT_EQ(install(live, package("foo", "main", {{"bin/foo", "f"}})), INSTALL_OK);
    const std::string links = live.links;
    kvtest::remove_tree(links);
    kvtest::write_file(links, "not a directory");
    EXPECT_EQ(kv_relink_store(&live), -1);
    EXPECT_EQ(kvtest::read_file(links), "not a directory");
}

// Combined: whatever is at a mapped path goes. Modules: only the store's links.
TEST_F(LinkForms, RemovalAtMappedPathsHoldingForeignEntries) {
    const std::string links = live.links;
    ASSERT_EQ(install(live, package("foo", "main", {{"bin/foo", "f"}, {"bin/bar", "b"}})), INSTALL_OK);
    ASSERT_EQ(unlink((links + "/bin/foo").c_str()), 0);
    put(links + "/bin/foo", "hand-made");
    ASSERT_EQ(unlink((links + "/bin/bar").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (links + "/bin/bar").c_str()), 0);
    put(links + "/bin/other", "stays");

    ASSERT_EQ(kv_remove_pkg(&live, "foo", "main"), REMOVE_OK);
    if (kCombined) {
        EXPECT_FALSE(exists(links + "/bin/foo"));
        EXPECT_FALSE(exists(links + "/bin/bar"));
    } else {
        EXPECT_EQ(kvtest::read_file(links + "/bin/foo"), "hand-made");
        EXPECT_EQ(link_target(links + "/bin/bar"), "/etc/passwd");
    }
    EXPECT_TRUE(exists(links + "/bin/other"));
    EXPECT_TRUE(exists(links + "/bin")) << "link directories stay";
}

// Combined: the stage begins with a copy of the live links tree, which the
// commit makes live and relinks from nothing. Modules: the commit keeps the
// live links tree and edits it for what changed.
TEST_F(LinkForms, StageLinksAndTheRelinkAfterTheCommit) {
    const std::string links = live.links;
    ASSERT_EQ(install(live, package("old", "main", {{"bin/old", "o"}})), INSTALL_OK);
    put(links + "/etc/hand-made", "h");

    kv_context_t stage{};
    ASSERT_EQ(kv_init_stage_context(&stage, USR, 1000), TXN_OK);
    if (kCombined) {
        EXPECT_EQ(listing(stage.links, true), listing(links, true));
    } else {
        EXPECT_EQ(listing(stage.links), (std::map<std::string, std::string>{}));
    }
    ASSERT_EQ(kv_remove_pkg(&stage, "old", "main"), REMOVE_OK);
    ASSERT_EQ(install(stage, package("new", "main", {{"bin/new", "n"}})), INSTALL_OK);
    if (kCombined) {
        EXPECT_TRUE(exists(std::string(stage.links) + "/bin/old")) << "a stage gets no link changes";
    }

    std::string out = capture_stdout([&] { ASSERT_EQ(kv_commit_transaction(&stage), TXN_OK); });
    EXPECT_EQ(out, "");
    std::map<std::string, std::string> expected = {
        {"bin", "dir"},
        {"bin/new", "link " + vdir(live, "main", "new") + "/bin/new"},
    };
    if (!kCombined) expected.insert({{"etc", "dir"}, {"etc/hand-made", "file"}});
    EXPECT_EQ(listing(links), expected);
}

// Combined: the stage's links directory would become the live one; a file
// in its place is not a directory of the user's, so the commit refuses it
// before anything is exchanged. Modules: the stage's links directory is
// never used; the commit links into the live tree.
TEST_F(LinkForms, StageLinksThatAreNoDirectory) {
    kv_context_t stage{};
    ASSERT_EQ(kv_init_stage_context(&stage, USR, 1000), TXN_OK);
    ASSERT_EQ(install(stage, package("foo", "main", {{"bin/foo", "f"}})), INSTALL_OK);
    kvtest::remove_tree(stage.links);
    kvtest::write_file(stage.links, "in the way");
    int r = -1;
    std::string out = capture_stdout([&] { r = kv_commit_transaction(&stage); });
    if (kCombined) {
        EXPECT_EQ(r, TXN_COMMIT_FAILED);
        EXPECT_NE(out.find(std::string(stage.links) + " is not UID 1000's own"), std::string::npos) << out;
        EXPECT_TRUE(kvtest::is_empty_dir(live.links)) << "the live links stay";
        EXPECT_EQ(kv_abort_transaction(&stage), TXN_OK);
    } else {
        EXPECT_EQ(r, TXN_OK);
        EXPECT_EQ(out, "");
        EXPECT_EQ(link_target(std::string(live.links) + "/bin/foo"), vdir(live, "main", "foo") + "/bin/foo");
        EXPECT_FALSE(exists(stage.links));
    }
}

}  // namespace

#ifndef KORVEL_TEST_MODULE_LIBS
namespace {

// The road program is linked against libkorvel and nothing else of Korvel.
TEST(CombinedLinkage, ARoadProgramNeedsNoModuleLibrary) {
    std::string korvel;
    for (const std::string& name : kvtest::needed_entries(KORVEL_COMBINED_ROAD))
        if (name.starts_with("libkorvel")) korvel += name + " ";
    EXPECT_EQ(korvel, "libkorvel.so.0 ");
}

}  // namespace
#endif
