// The modes of what the libraries create: the system store is for every user
// to read and run (directories 0755, index files 0644), a user's store stays
// private (0700 and 0600). Under the umask 022; sandbox only.
#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include "kvarchive.h"
#include "kvstore.h"
#include "kvtest.h"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using kvtest::mode_of;

class StoreModes : public kvtest::KorvelRootTest, public ::testing::WithParamInterface<kv_scope_t> {
protected:
    kvtest::TempDir tmp;
    kv_context_t live{};
    bool sys() const { return GetParam() == SYS; }
    unsigned dir_mode() const { return sys() ? 0755u : 0700u; }
    unsigned file_mode() const { return sys() ? 0644u : 0600u; }

    void SetUp() override {
        KorvelRootTest::SetUp();
        if (sys()) {
            kvtest::mkdirs("/korvel/sys");
            ASSERT_EQ(kv_init_sys(false), 0);
            ASSERT_EQ(kv_init_live_context(&live, SYS, 0), 0);
            ASSERT_EQ(kv_rebuild_index(&live), 0);
        } else {
            ASSERT_TRUE(kvtest::make_user_store(1000, &live));
        }
    }

    // A package of `repo` whose files need parents that no member names:
    // the installer makes them.
    std::string package(const std::string& name, const std::string& repo) {
        const std::string top = name + "-1.0.0/files/";
        const std::string out = tmp / (name + ".tar.gz");
        kvtest::write_tar_gz(
            out, {kvtest::file("manifest.kpm.cfg", kvtest::manifest(name.c_str(), "1.0.0", repo.c_str())),
                  kvtest::file(top + "usr/lib/kvmodes-" + name + "/deep/lib.so", "so"),
                  kvtest::file(top + "bin/kvmodes-" + name, "tool")});
        return out;
    }

    // The directories of the version of `name`, and the index file.
    void expect_store_modes(const kv_context_t& c, const std::string& name, const std::string& repo) {
        const std::string v = kvtest::vdir(c.store, name, repo);
        for (const std::string& d :
             {std::string(c.store) + "/" + repo, std::string(c.store) + "/" + repo + "/" + name, v,
              v + "/usr", v + "/usr/lib", v + "/usr/lib/kvmodes-" + name,
              v + "/usr/lib/kvmodes-" + name + "/deep", v + "/bin"})
            EXPECT_EQ(mode_of(d), dir_mode()) << d;
        const std::string current = std::string(c.index) + "/current";
        EXPECT_EQ(mode_of(std::string(c.index) + "/" + kvtest::link_target(current)), file_mode());
    }

    // The link-tree directories the link step made for `name`.
    void expect_link_modes(const std::string& root, const std::string& name) {
        for (const std::string& d : {root + "/lib/kvmodes-" + name, root + "/lib/kvmodes-" + name + "/deep"})
            EXPECT_EQ(mode_of(d), dir_mode()) << d;
    }
};

TEST_P(StoreModes, StageInstallationAndLinkStep) {
    const unsigned uid = sys() ? 0 : 1000;
    const std::string stage = sys() ? "/korvel/sys/stage" : "/korvel/usr/stage/1000";
    const std::string old = sys() ? "/korvel/sys/old" : "/korvel/usr/old/1000";
    if (sys()) {
        for (const char* d : {"/korvel/sys/index", "/korvel/sys/store", "/korvel/sys/links"})
            EXPECT_EQ(mode_of(d), 0755u) << d;
    }

    kv_context_t ctx;
    ASSERT_EQ(kv_init_stage_context(&ctx, GetParam(), uid), TXN_OK);
    for (const std::string& d : {stage, stage + "/index", stage + "/store", stage + "/links"})
        EXPECT_EQ(mode_of(d), dir_mode()) << d;
    // base goes below /usr in the system scope; extra to its links.
    ASSERT_EQ(kv_install_pkg(&ctx, package("staged", "base").c_str()), INSTALL_OK);
    expect_store_modes(ctx, "staged", "base");
    ASSERT_EQ(kv_commit_transaction(&ctx), TXN_OK);
    expect_store_modes(live, "staged", "base");
    EXPECT_EQ(mode_of(old), dir_mode());
    EXPECT_EQ(mode_of(stage), dir_mode());

    ASSERT_EQ(kv_install_pkg(&live, package("direct", "extra").c_str()), INSTALL_OK);
    expect_store_modes(live, "direct", "extra");

    const std::string links = live.links;
    expect_link_modes(sys() ? "/usr" : links, "staged");
    expect_link_modes(links, "direct");
    EXPECT_EQ(kvtest::read_file((sys() ? "/usr" : links) + "/bin/kvmodes-staged"), "tool");
    if (sys()) {
        kvtest::remove_tree("/usr/lib/kvmodes-staged");
        kvtest::remove_tree("/usr/bin/kvmodes-staged");
    }
}

INSTANTIATE_TEST_SUITE_P(Scopes, StoreModes, ::testing::Values(USR, SYS),
                         [](const auto& info) { return info.param == USR ? "User" : "System"; });

}  // namespace
