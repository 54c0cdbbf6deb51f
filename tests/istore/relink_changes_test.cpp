// Which package owns a link path that several provide, across transactions:
// the package installed most recently wins, the newest version of a package
// wins, a transaction that does not touch a path never moves its link, and
// the commit's edits leave the same link paths as a relink of the whole
// store. Every test starts with an empty /korvel (sandbox only).
#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include "kvarchive.h"
#include "kvstore.h"
#include "kvtest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using kvtest::exists;
using kvtest::link_target;
using kvtest::vdir;

constexpr unsigned kUid = 1000;

// The ways a change reaches the store: a staged transaction and its commit,
// or the live road under the lock.
enum class Road { Staged, Live };

class SharedPaths : public kvtest::KorvelRootTest, public ::testing::WithParamInterface<Road> {
protected:
    kvtest::TempDir tmp;
    kv_context_t live{};

    void SetUp() override {
        KorvelRootTest::SetUp();
        ASSERT_TRUE(kvtest::make_user_store(kUid, &live));
        kvtest::make_lock_dir();  // the live road takes the lock too
    }

    // The archive of package `name` at `ver` with the files `paths` (each
    // holding "<name> <ver> <path>").
    std::string archive(const std::string& name, const std::vector<std::string>& paths,
                        const std::string& ver = "1.0.0") {
        const std::string out = tmp / (name + "-" + ver + ".tar.gz");
        const std::string top = name + "-" + ver + "/files/";
        std::vector<kvtest::Member> members = {
            kvtest::file("manifest.kpm.cfg", kvtest::manifest(name.c_str(), ver.c_str(), "main", name.c_str()))};
        for (const std::string& p : paths) members.push_back(kvtest::file(top + p, name + " " + ver + " " + p));
        kvtest::write_tar_gz(out, members);
        return out;
    }

    // One change, as a transaction of its own on the road under test.
    struct Step {
        enum { Install, Remove } what;
        std::string arg;  // an archive, or the name of a package to remove
    };
    void apply(const std::vector<Step>& steps, Road road) {
        kv_context_t ctx{};
        if (road == Road::Staged) {
            ASSERT_EQ(kv_init_stage_context(&ctx, USR, kUid), TXN_OK);
        } else {
            ASSERT_EQ(kv_init_live_context(&ctx, USR, kUid), 0);
            ASSERT_EQ(kv_begin_transaction(&ctx), TXN_OK);
        }
        for (const Step& s : steps) {
            if (s.what == Step::Install)
                ASSERT_EQ(kv_install_pkg(&ctx, s.arg.c_str()), INSTALL_OK) << s.arg;
            else
                ASSERT_EQ(kv_remove_pkg(&ctx, s.arg.c_str(), "main"), REMOVE_OK) << s.arg;
        }
        if (road == Road::Staged) {
            std::string out;
            out = kvtest::capture_stdout([&] { ASSERT_EQ(kv_commit_transaction(&ctx), TXN_OK); });
            EXPECT_EQ(out, "");
        } else {
            ASSERT_EQ(kv_abort_transaction(&ctx), TXN_OK);
        }
    }
    void install(const std::string& archive) { apply({{Step::Install, archive}}, GetParam()); }
    void remove(const std::string& name) { apply({{Step::Remove, name}}, GetParam()); }

    std::string links(const std::string& rel) const { return std::string(live.links) + "/" + rel; }
    std::string owner_of(const std::string& rel) const {
        return exists(links(rel)) ? link_target(links(rel)) : "(none)";
    }
    std::string file_of(const std::string& name, const std::string& rel, const std::string& ver = "1.0.0") const {
        return vdir(live.store, name, "main", ver) + "/" + rel;
    }

    // Relinks the whole store: the same owner for `rel`.
    void expect_relink_gives(const std::string& rel, const std::string& owner) {
        ASSERT_EQ(kv_relink_store(&live), 0);
        EXPECT_EQ(owner_of(rel), owner) << "after a relink of the whole store";
    }
};

// a and b both provide bin/x, c and d provide nothing of it: b, installed
// last, owns bin/x; c and d come and go without moving it (its link is not
// even made again); removing b gives it back to a, removing a takes it away.
TEST_P(SharedPaths, UntouchedPathsNeverMove) {
    install(archive("a", {"bin/x", "bin/a"}));
    EXPECT_EQ(owner_of("bin/x"), file_of("a", "bin/x"));
    install(archive("b", {"bin/x", "share/b"}));
    EXPECT_EQ(owner_of("bin/x"), file_of("b", "bin/x"));
    const ino_t link = kvtest::lstat_of(links("bin/x")).st_ino;

    const std::string c = archive("c", {"bin/c", "share/c"}), d = archive("d", {"bin/d"});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        install(c);
        install(d);
        EXPECT_EQ(owner_of("bin/c"), file_of("c", "bin/c"));
        remove("c");
        EXPECT_FALSE(exists(links("bin/c")));
        remove("d");
        install(d);
        remove("d");
        EXPECT_EQ(owner_of("bin/x"), file_of("b", "bin/x"));
        EXPECT_EQ(kvtest::lstat_of(links("bin/x")).st_ino, link) << "the link was made again";
    }
    remove("b");
    EXPECT_EQ(owner_of("bin/x"), file_of("a", "bin/x"));
    EXPECT_FALSE(exists(links("share/b")));
    expect_relink_gives("bin/x", file_of("a", "bin/x"));
    remove("a");
    EXPECT_FALSE(exists(links("bin/x")));
    EXPECT_FALSE(exists(links("bin/a")));
}

// Five packages that all provide bin/x: each one installed takes it; once
// the last is removed it goes to the one installed before it.
TEST_P(SharedPaths, MostRecentlyInstalledWins) {
    for (const char* name : {"e", "d", "c", "b", "a"}) {  // not in listing order
        install(archive(name, {"bin/x"}));
        EXPECT_EQ(owner_of("bin/x"), file_of(name, "bin/x"));
    }
    expect_relink_gives("bin/x", file_of("a", "bin/x"));
    remove("a");
    EXPECT_EQ(owner_of("bin/x"), file_of("b", "bin/x"));
    remove("c");
    EXPECT_EQ(owner_of("bin/x"), file_of("b", "bin/x"));
    remove("b");
    EXPECT_EQ(owner_of("bin/x"), file_of("d", "bin/x"));
    expect_relink_gives("bin/x", file_of("d", "bin/x"));
}

// Of two versions of one package the newest owns the paths they share,
// whichever was installed first; the paths only the older has stay its own.
TEST_P(SharedPaths, NewestVersionOfAPackageWins) {
    install(archive("p", {"bin/p", "bin/new"}, "2.0.0"));
    install(archive("p", {"bin/p", "bin/old"}, "1.10.0"));
    EXPECT_EQ(owner_of("bin/p"), file_of("p", "bin/p", "2.0.0"));
    EXPECT_EQ(owner_of("bin/old"), file_of("p", "bin/old", "1.10.0"));
    expect_relink_gives("bin/p", file_of("p", "bin/p", "2.0.0"));
    install(archive("p", {"bin/p"}, "1.9.0"));
    EXPECT_EQ(owner_of("bin/p"), file_of("p", "bin/p", "2.0.0"));
}

// A version removed and installed again in one transaction has changed: its
// files are those of the new archive, and it is the most recent install.
TEST_P(SharedPaths, ReinstalledInOneTransactionIsNew) {
    install(archive("a", {"bin/x", "bin/gone"}));
    install(archive("b", {"bin/x"}));
    const std::string a2 = archive("a", {"bin/x", "bin/added"});
    apply({{Step::Remove, "a"}, {Step::Install, a2}}, GetParam());
    EXPECT_EQ(owner_of("bin/x"), file_of("a", "bin/x"));
    EXPECT_EQ(owner_of("bin/added"), file_of("a", "bin/added"));
    EXPECT_FALSE(exists(links("bin/gone")));
    EXPECT_EQ(kvtest::read_file(links("bin/x")), "a 1.0.0 bin/x");
    remove("a");
    EXPECT_EQ(owner_of("bin/x"), file_of("b", "bin/x"));
}

// The stamps are the store's: a payload that ships one at its top is
// refused, so it cannot rank itself above later installs; a
// store from before stamps (no sequence, versions without a stamp) gets its
// sequence with the first install, and its old versions rank below it.
TEST_P(SharedPaths, StampsAreTheStores) {
    const std::string store = live.store;
    kvtest::put(vdir(store, "old") + "/bin/x", "old");  // from before stamps
    ASSERT_EQ(kv_relink_store(&live), 0);
    const std::string forged = tmp / "forged.tar.gz";
    kvtest::write_tar_gz(forged, {kvtest::file("manifest.kpm.cfg", kvtest::manifest("f")),
                                  kvtest::file("f-1.0.0/files/.korvel-stamp", "999999\n"),
                                  kvtest::file("f-1.0.0/files/bin/x", "f")});
    {
        kv_context_t ctx{};
        ASSERT_EQ(kv_init_stage_context(&ctx, USR, kUid), TXN_OK);
        EXPECT_EQ(kv_install_pkg(&ctx, forged.c_str()), INSTALL_WRITE_FAILED);
        ASSERT_EQ(kv_abort_transaction(&ctx), TXN_OK);
    }
    EXPECT_FALSE(exists(vdir(store, "f")));
    install(archive("f", {"bin/x"}));
    EXPECT_EQ(kvtest::read_file(vdir(store, "f") + "/.korvel-stamp"), "1\n");
    EXPECT_EQ(kvtest::read_file(store + "/.korvel-seq"), "1\n");
    EXPECT_FALSE(exists(vdir(store, "old") + "/.korvel-stamp"));
    EXPECT_EQ(owner_of("bin/x"), file_of("f", "bin/x"));
    install(archive("g", {"bin/x"}));
    EXPECT_EQ(kvtest::read_file(vdir(store, "g") + "/.korvel-stamp"), "2\n");
    EXPECT_EQ(owner_of("bin/x"), file_of("g", "bin/x"));
    remove("g");
    EXPECT_EQ(owner_of("bin/x"), file_of("f", "bin/x"));
    remove("f");
    EXPECT_EQ(owner_of("bin/x"), file_of("old", "bin/x"));
    EXPECT_FALSE(exists(links(".korvel-stamp")));
}

INSTANTIATE_TEST_SUITE_P(Roads, SharedPaths, ::testing::Values(Road::Staged, Road::Live),
                         [](const auto& info) { return info.param == Road::Staged ? "Staged" : "Live"; });

// Every link path below the links tree, with its target.
std::map<std::string, std::string> link_paths(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& [path, what] : kvtest::tree_listing(root))
        if (what != "dir") out[path] = what;
    return out;
}

// The link paths a relink of the whole store gives: one per file of every
// installed version, hidden names left out.
std::set<std::string> paths_of_store(const kv_context_t& live) {
    std::set<std::string> out;
    const std::string store = live.store;
    for (auto& [path, what] : kvtest::tree_listing(store)) {
        if (what == "dir") continue;
        size_t at = store.size();
        for (int i = 0; i < 3 && at != std::string::npos; ++i) at = path.find('/', at + 1);
        if (at == std::string::npos || path.find("/.", store.size()) != std::string::npos) continue;
        out.insert(std::string(live.links) + path.substr(at));
    }
    return out;
}

// Random transactions of one to three installs and removals of packages that
// share paths, some in several versions. After each commit: the link paths
// are those of a relink of the whole store, every link resolves to a file of
// an installed version, and (now and then, checked by running it) a relink
// of the whole store gives the same paths.
TEST_P(SharedPaths, RandomTransactionsLeaveTheLinksOfARelink) {
    const unsigned seed = 20261222;
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<std::string> shared = {"bin/s0", "bin/s1", "lib/s2", "lib/deep/s3", "share/s4"};
    struct Pkg {
        std::string name, ver, file;
    };
    std::vector<Pkg> pkgs;
    for (int i = 0; i < 8; ++i)
        for (const char* ver : {"1.0.0", "2.0.0"}) {
            if (i % 3 == 0 && ver[0] == '2') continue;
            const std::string name = "p" + std::to_string(i);
            std::vector<std::string> paths = {"bin/" + name};
            for (const std::string& s : shared)
                if (rng() % 2) paths.push_back(s);
            if (ver[0] == '2') paths.push_back("share/" + name + "/only2");
            pkgs.push_back({name, ver, archive(name, paths, ver)});
        }

    std::set<size_t> installed;  // indices into pkgs
    for (int step = 0; step < 120; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        std::vector<Step> steps;
        std::set<std::string> touched;
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < n; ++k) {
            const size_t i = rng() % pkgs.size();
            if (touched.count(pkgs[i].name)) continue;  // one change per package and transaction
            touched.insert(pkgs[i].name);
            if (installed.count(i)) {
                // A removal takes every version of the package.
                steps.push_back({Step::Remove, pkgs[i].name});
                std::erase_if(installed, [&](size_t j) { return pkgs[j].name == pkgs[i].name; });
            } else {
                steps.push_back({Step::Install, pkgs[i].file});
                installed.insert(i);
            }
        }
        apply(steps, GetParam());
        if (HasFatalFailure()) return;

        const auto now = link_paths(live.links);
        std::set<std::string> paths;
        for (const auto& [path, what] : now) {
            paths.insert(path);
            ASSERT_TRUE(what.starts_with("link " + std::string(live.store) + "/")) << path << " " << what;
            const std::string target = what.substr(5);
            struct stat st {};
            EXPECT_EQ(stat(target.c_str(), &st), 0) << path << " -> " << target << " does not resolve";
            bool owner_installed = false;
            for (size_t i : installed)
                owner_installed = owner_installed || target.starts_with(vdir(live.store, pkgs[i].name, "main",
                                                                             pkgs[i].ver) + "/");
            EXPECT_TRUE(owner_installed) << path << " -> " << target;
        }
        EXPECT_EQ(paths, paths_of_store(live));
        if (step % 10 == 9) {
            ASSERT_EQ(kv_relink_store(&live), 0);
            std::set<std::string> relinked;
            for (const auto& [path, what] : link_paths(live.links)) relinked.insert(path);
            EXPECT_EQ(relinked, paths) << "a relink of the whole store gives other paths";
        }
        if (HasFailure()) return;
    }
}

}  // namespace
