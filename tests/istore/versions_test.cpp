// Several versions of one package: the newest owns the link paths they
// share, however the versions came (installed live, committed from a stage,
// relinked) and in whichever order they were made or are listed.
#include "kvarchive.h"
#include "kvstore.h"
#include "kvtest.h"

#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using kvtest::exists;
using kvtest::link_target;
using kvtest::put;

enum class Way { Live, Staged, Relinked };

// How the versions reach the store, and whether the newer one comes first.
using Param = std::tuple<Way, bool>;

class NewestVersion : public kvtest::KorvelRootTest, public ::testing::WithParamInterface<Param> {
protected:
    kvtest::TempDir tmp;
    kv_context_t live{};
    std::string links;

    void SetUp() override {
        KorvelRootTest::SetUp();
        ASSERT_TRUE(kvtest::make_user_store(1000, &live));
        links = live.links;
    }

    std::string vdir(const kv_context_t& c, const std::string& ver) const {
        return kvtest::vdir(c.store, "tool", "main", ver);
    }

    // Every version has bin/tool holding its version, and one file of its own.
    void add(const std::string& ver) {
        const std::string top = "tool-" + ver + "/files/";
        const std::vector<kvtest::Member> payload = {
            kvtest::file("manifest.kpm.cfg", kvtest::manifest("tool", ver.c_str())),
            kvtest::file(top + "bin/tool", ver), kvtest::file(top + "share/only-" + ver, ver)};
        const std::string archive = tmp / ("tool-" + ver + ".tar.gz");
        switch (std::get<0>(GetParam())) {
        case Way::Live:
            kvtest::write_tar_gz(archive, payload);
            ASSERT_EQ(kv_install_pkg(&live, archive.c_str()), INSTALL_OK);
            break;
        case Way::Staged: {
            kvtest::write_tar_gz(archive, payload);
            kv_context_t stage;
            ASSERT_EQ(kv_init_stage_context(&stage, USR, 1000), TXN_OK);
            ASSERT_EQ(kv_install_pkg(&stage, archive.c_str()), INSTALL_OK);
            ASSERT_EQ(kv_commit_transaction(&stage), TXN_OK);
            break;
        }
        case Way::Relinked:
            put(vdir(live, ver) + "/bin/tool", ver);
            put(vdir(live, ver) + "/share/only-" + ver, ver);
            ASSERT_EQ(kv_relink_store(&live), 0);
            break;
        }
    }

    // Takes the version away the way it came; the next relink (or the
    // commit's) gives its shared paths back.
    void drop(const std::string& ver) {
        if (std::get<0>(GetParam()) == Way::Staged) {
            kv_context_t stage;
            ASSERT_EQ(kv_init_stage_context(&stage, USR, 1000), TXN_OK);
            kvtest::remove_tree(vdir(stage, ver));
            ASSERT_EQ(kv_rebuild_index(&stage), 0);
            ASSERT_EQ(kv_commit_transaction(&stage), TXN_OK);
        } else {
            kvtest::remove_tree(vdir(live, ver));
            ASSERT_EQ(kv_relink_store(&live), 0);
        }
    }
};

// 2.10.1 is newer than 2.9.0 by number, older by text. On tmpfs a directory
// lists its newest entry first, so the two orders also give both listing
// orders of the version directories.
TEST_P(NewestVersion, OwnsTheSharedPathsAndGivesThemBackWhenItGoes) {
    // A version directory that carries no version ranks below every other.
    put(vdir(live, "custom") + "/bin/tool", "custom");
    const bool newer_first = std::get<1>(GetParam());
    const std::vector<std::string> order = newer_first ? std::vector<std::string>{"2.10.1", "2.9.0"}
                                                       : std::vector<std::string>{"2.9.0", "2.10.1"};
    for (const std::string& ver : order) {
        add(ver);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(link_target(links + "/bin/tool"), vdir(live, "2.10.1") + "/bin/tool");
    EXPECT_EQ(kvtest::read_file(links + "/bin/tool"), "2.10.1");
    for (const char* ver : {"2.9.0", "2.10.1"})
        EXPECT_EQ(link_target(links + "/share/only-" + ver), vdir(live, ver) + "/share/only-" + ver);

    // A relink of the whole store keeps it so.
    ASSERT_EQ(kv_relink_store(&live), 0);
    EXPECT_EQ(link_target(links + "/bin/tool"), vdir(live, "2.10.1") + "/bin/tool");

    drop("2.10.1");
    if (HasFatalFailure()) return;
    EXPECT_EQ(link_target(links + "/bin/tool"), vdir(live, "2.9.0") + "/bin/tool");
    EXPECT_FALSE(exists(links + "/share/only-2.10.1"));
    EXPECT_EQ(link_target(links + "/share/only-2.9.0"), vdir(live, "2.9.0") + "/share/only-2.9.0");
}

INSTANTIATE_TEST_SUITE_P(Ways, NewestVersion,
                         ::testing::Combine(::testing::Values(Way::Live, Way::Staged, Way::Relinked),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             const Way w = std::get<0>(info.param);
                             return std::string(w == Way::Live     ? "Live"
                                                : w == Way::Staged ? "Staged"
                                                                   : "Relinked") +
                                    (std::get<1>(info.param) ? "NewerFirst" : "OlderFirst");
                         });

class VersionRank : public kvtest::KorvelRootTest {};

// By number, field by field, whatever the text; made in either order.
TEST_F(VersionRank, TheHigherNumberWinsFieldByField) {
    const struct {
        const char* lower;
        const char* higher;
    } cases[] = {
        {"2.9.0", "2.10.1"}, {"1.99.99", "2.0.0"},   {"1.2.9", "1.2.10"},
        {"0.0.0", "0.0.1"},  {"9.0.0", "10.0.0"},    {"1.0", "0.0.1"},  // no version: lowest
        {"rc", "0.0.0"},     {"1.0.0-rc1", "0.0.1"},
    };
    kv_context_t live{};
    ASSERT_EQ(kv_init_live_context(&live, USR, 1000), 0);
    for (const auto& c : cases) {
        for (const bool higher_first : {false, true}) {
            SCOPED_TRACE(std::string(c.lower) + " < " + c.higher +
                         (higher_first ? ", higher made first" : ""));
            clear_korvel();
            for (const char* ver :
                 higher_first ? std::vector{c.higher, c.lower} : std::vector{c.lower, c.higher})
                put(kvtest::vdir(live.store, "p", "main", ver) + "/bin/p", ver);
            ASSERT_EQ(kv_relink_store(&live), 0);
            EXPECT_EQ(kvtest::read_file(std::string(live.links) + "/bin/p"), c.higher);
        }
    }
}

}  // namespace
