// Link paths below a link root that lead through a symbolic link: the host's
// /usr has such links, and a user can plant one in a links directory that a
// commit run as root then fills. Such a path is refused with a warning and
// nothing is made or removed through the link, whether the kernel resolves
// the path with openat2 or the library walks it one component at a time
// (openat2 missing or refused by a seccomp filter, as this binary fakes).
#include "kvarchive.h"
#include "kvstore.h"
#include "kvtest.h"

#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// What SYS_openat2 fails with (0: the kernel's answer), and how often the
// libraries asked for it.
std::atomic<int> g_openat2_errno{0};
std::atomic<unsigned long> g_openat2_calls{0};

}  // namespace

// The libraries reach syscall through the PLT, so this definition wins.
// Every other number goes on with all six argument registers, as libc's own
// wrapper passes them.
#pragma GCC visibility push(default)
extern "C" long syscall(long number, ...) __THROW {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& x : a) x = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_openat2) {
        ++g_openat2_calls;
        if (const int e = g_openat2_errno.load()) {
            errno = e;
            return -1;
        }
    }
    static const auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
#pragma GCC visibility pop

namespace {

using kvtest::exists;
using kvtest::file;
using kvtest::kRefused;
using kvtest::link_target;
using kvtest::listing;
using kvtest::make_link;
using kvtest::mkdirs;
using kvtest::put;
using kvtest::read_file;

struct Resolver {
    const char* name;
    int openat2_errno;  // 0: openat2 as the kernel has it
};

void PrintTo(const Resolver& r, std::ostream* os) {
    *os << r.name;
}

const Resolver kResolvers[] = {{"openat2", 0}, {"ENOSYS", ENOSYS}, {"EPERM", EPERM}};

// The lines of captured output, in any order.
std::multiset<std::string> lines_of(const std::string& out) {
    std::multiset<std::string> lines;
    for (size_t pos = 0; pos < out.size();) {
        const size_t end = out.find('\n', pos);
        lines.insert(out.substr(pos, end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return lines;
}

// The package kvcerts 1.0.0: two files below lib/kvtest-certs, where the
// link stands, and one elsewhere.
const std::vector<std::string> kBlocked = {"lib/kvtest-certs/a.pem", "lib/kvtest-certs/sub/b.pem"};
const std::string kElsewhere = "share/kvtest-certs/README";

// A store whose link tree a link leads out of: the system store links
// "base" into /usr, a user's store into its links directory.
struct Scope {
    const char* name;
    kv_scope_t scope;
    unsigned uid;
    const char* repo;
};

const Scope kScopes[] = {{"system base into /usr", SYS, 0, "base"}, {"user links", USR, 1000, "main"}};

std::string link_root(const kv_context_t& live, const Scope& s) {
    return s.scope == SYS ? "/usr" : live.links;
}

// The host's /usr ships the link; a user's is planted in the links
// directory the step is about to fill (for a commit: the stage's).
void plant(const kv_context_t& filled, const Scope& s, const std::string& outside) {
    const std::string at =
        (s.scope == SYS ? std::string("/usr") : std::string(filled.links)) + "/lib/kvtest-certs";
    make_link(outside, at);
}

// Both stores exist, each with an index; the system one, the user 1000's
// and a directory outside /usr and /korvel that the planted links name.
class Beneath : public kvtest::KorvelRootTest, public ::testing::WithParamInterface<Resolver> {
protected:
    kvtest::TempDir tmp;
    kv_context_t usr{}, sys{};
    std::string outside, archive;

    void SetUp() override {
        KorvelRootTest::SetUp();
        g_openat2_errno = GetParam().openat2_errno;
        g_openat2_calls = 0;
        ASSERT_TRUE(kvtest::make_user_store(1000, &usr));
        ASSERT_EQ(kv_init_sys(false), 0);
        ASSERT_EQ(kv_init_live_context(&sys, SYS, 0), 0);
        ASSERT_EQ(kv_rebuild_index(&sys), 0);
        outside = tmp / "outside";
        reset_outside();
        archive = tmp / "kvcerts.tar.gz";
    }

    void TearDown() override {
        // The resolver must have been asked; a fallback never reached would
        // make the faked runs test openat2 again.
        if (GetParam().openat2_errno != 0) {
            EXPECT_GT(g_openat2_calls.load(), 0u);
        }
        g_openat2_errno = 0;
        for (const char* p : {"/usr/lib/kvtest-certs", "/usr/share/kvtest-certs"}) kvtest::remove_tree(p);
        KorvelRootTest::TearDown();
    }

    void write_archive(const char* repo) {
        std::vector<kvtest::Member> m = {
            file("manifest.kpm.cfg", kvtest::manifest("kvcerts", "1.0.0", repo))};
        for (const std::string& f : kBlocked) m.push_back(file("kvcerts-1.0.0/files/usr/" + f, f));
        m.push_back(file("kvcerts-1.0.0/files/usr/" + kElsewhere, "readme"));
        kvtest::write_tar_gz(archive, m);
    }

    // The warning of each file below the link, under the live link root.
    static std::multiset<std::string> refusals(const std::string& root) {
        std::multiset<std::string> out;
        for (const std::string& f : kBlocked) out.insert(kRefused + root + "/" + f);
        return out;
    }

    kv_context_t& live_of(const Scope& s) { return s.scope == SYS ? sys : usr; }

    // Back to the one file it starts with.
    void reset_outside() {
        kvtest::remove_tree(outside);
        put(outside + "/keep", "keep");
    }

    // Store-owned links in the outside directory at the places the package's
    // links would take through the planted link: a removal or a pruning that
    // followed it would take them.
    void plant_owned_links(const std::string& vdir) {
        for (const std::string& f : kBlocked)
            make_link(vdir + "/usr/" + f, outside + "/" + f.substr(std::strlen("lib/kvtest-certs/")));
    }
};

TEST_P(Beneath, LiveInstallAndRemovalRefuseTheLinkAndLinkTheRest) {
    for (const Scope& s : kScopes) {
        SCOPED_TRACE(s.name);
        kv_context_t& live = live_of(s);
        const std::string root = link_root(live, s);
        const std::string v = kvtest::vdir(live.store, "kvcerts", s.repo);
        plant(live, s, outside);
        const auto outside_before = listing(outside, true);
        write_archive(s.repo);

        int r = -1;
        const std::string out = kvtest::capture_stdout([&] { r = kv_install_pkg(&live, archive.c_str()); });
        EXPECT_EQ(r, INSTALL_OK);
        EXPECT_EQ(lines_of(out), refusals(root));
        EXPECT_EQ(listing(outside, true), outside_before);
        EXPECT_EQ(link_target(root + "/lib/kvtest-certs"), outside);
        EXPECT_EQ(link_target(root + "/" + kElsewhere), v + "/usr/" + kElsewhere);
        EXPECT_EQ(read_file(v + "/usr/" + kBlocked[1]), kBlocked[1]);
        EXPECT_EQ(kvtest::indexed(live), std::vector<std::string>{std::string(s.repo) + "::kvcerts::1.0.0"});

        plant_owned_links(v);
        const auto planted = listing(outside, true);
        EXPECT_EQ(kvtest::capture_stdout([&] { r = kv_remove_pkg(&live, "kvcerts", s.repo); }), "");
        EXPECT_EQ(r, REMOVE_OK);
        EXPECT_EQ(listing(outside, true), planted);
        EXPECT_FALSE(exists(root + "/" + kElsewhere));
        EXPECT_FALSE(exists(v));
        reset_outside();
    }
}

TEST_P(Beneath, CommittedInstallAndRemovalRefuseTheLinkAndLinkTheRest) {
    for (const Scope& s : kScopes) {
        SCOPED_TRACE(s.name);
        kv_context_t& live = live_of(s);
        const std::string root = link_root(live, s);
        const std::string v = kvtest::vdir(live.store, "kvcerts", s.repo);
        write_archive(s.repo);

        kv_context_t stage{};
        ASSERT_EQ(kv_init_stage_context(&stage, s.scope, s.uid), TXN_OK);
        plant(live, s, outside);  // the commit edits the live links tree
        const auto outside_before = listing(outside, true);
        int r = -1;
        EXPECT_EQ(kvtest::capture_stdout([&] { r = kv_install_pkg(&stage, archive.c_str()); }), "");
        EXPECT_EQ(r, INSTALL_OK);
        EXPECT_EQ(listing(outside, true), outside_before);
        std::string out = kvtest::capture_stdout([&] { r = kv_commit_transaction(&stage); });
        ASSERT_EQ(r, TXN_OK);
        EXPECT_EQ(lines_of(out), refusals(root));
        EXPECT_EQ(listing(outside, true), outside_before);
        EXPECT_EQ(link_target(root + "/" + kElsewhere), v + "/usr/" + kElsewhere);
        EXPECT_EQ(kvtest::indexed(live), std::vector<std::string>{std::string(s.repo) + "::kvcerts::1.0.0"});

        // The commit takes the links of the removed files; the planted ones
        // dangle then and are the store's own, but lie beyond a link.
        plant_owned_links(v);
        const auto planted = listing(outside, true);
        ASSERT_EQ(kv_init_stage_context(&stage, s.scope, s.uid), TXN_OK);
        ASSERT_EQ(link_target(link_root(live, s) + "/lib/kvtest-certs"), outside) << "still planted";
        EXPECT_EQ(kvtest::capture_stdout([&] { r = kv_remove_pkg(&stage, "kvcerts", s.repo); }), "");
        EXPECT_EQ(r, REMOVE_OK);
        out = kvtest::capture_stdout([&] { r = kv_commit_transaction(&stage); });
        ASSERT_EQ(r, TXN_OK);
        EXPECT_EQ(out, "");
        EXPECT_EQ(listing(outside, true), planted);
        EXPECT_FALSE(exists(root + "/" + kElsewhere));
        EXPECT_FALSE(exists(v));
        reset_outside();
    }
}

// A regular file is no symbolic link: it stands where a directory must go
// and fails the link step, the package staying installed.
TEST_P(Beneath, RegularFileOnTheWayFailsTheLinkStep) {
    for (const Scope& s : kScopes) {
        SCOPED_TRACE(s.name);
        kv_context_t& live = live_of(s);
        const std::string at = link_root(live, s) + "/lib/kvtest-certs";
        put(at, "not a directory");
        write_archive(s.repo);
        int r = -1;
        kvtest::capture_stdout([&] { r = kv_install_pkg(&live, archive.c_str()); });
        EXPECT_EQ(r, INSTALL_WRITE_FAILED);
        EXPECT_EQ(read_file(at), "not a directory");
        EXPECT_EQ(kvtest::indexed(live), std::vector<std::string>{std::string(s.repo) + "::kvcerts::1.0.0"});
        EXPECT_EQ(listing(outside, true), (std::map<std::string, std::string>{{"keep", "file keep"}}));
    }
}

// The restore reaches <base>/<user> by the same resolution.
TEST_P(Beneath, RestoreRefusesALinkAtTheUsersTop) {
    const std::string base = tmp / "base";
    mkdirs(base);
    make_link(outside, base + "/1000");
    kvtest::write_tar_gz(archive, {kvtest::dir("index"), file("index/x", "evil"), file("keep", "evil")});
    const auto before = listing(outside, true);
    EXPECT_EQ(kv_restore_istore(archive.c_str(), base.c_str(), "1000"), RESTORE_WRITE_FAILED);
    EXPECT_EQ(listing(outside, true), before);
    EXPECT_EQ(link_target(base + "/1000"), outside);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, Beneath, ::testing::ValuesIn(kResolvers),
                         [](const ::testing::TestParamInfo<Resolver>& info) { return info.param.name; });

}  // namespace

namespace {

// The links directory of a user's store lies in a directory every user may
// write: a link (or another user's directory) put in its place is never
// filled, emptied or pruned through.
class LinkRoot : public kvtest::KorvelRootTest {};

TEST_F(LinkRoot, ALinksDirectoryThatIsNotTheUsersOwnIsNeverUsed) {
    kvtest::TempDir tmp;
    const std::string outside = tmp / "victim";
    kv_context_t usr{};
    ASSERT_TRUE(kvtest::make_user_store(1000, &usr));
    const std::string archive = tmp / "tool.tar.gz";
    kvtest::write_tar_gz(archive, {file("manifest.kpm.cfg", kvtest::manifest("tool", "1.0.0", "main")),
                                   file("tool-1.0.0/files/bin/tool", "t")});
    struct Case {
        const char* what;
        bool as_link;
    };
    for (const Case& c : {Case{"a link to another directory", true}, Case{"another user's directory", false}}) {
        SCOPED_TRACE(c.what);
        kvtest::remove_tree(usr.links);
        kvtest::remove_tree(outside);
        put(outside + "/bin/old", "old");
        if (c.as_link) {
            make_link(outside, usr.links);
        } else {
            mkdirs(usr.links);
            ASSERT_EQ(chown(usr.links, 1001, 1001), 0);
        }
        const auto before = listing(outside, true);
        int r = -1;
        std::string out = kvtest::capture_stdout([&] { r = kv_install_pkg(&usr, archive.c_str()); });
        EXPECT_EQ(r, INSTALL_WRITE_FAILED);
        EXPECT_NE(out.find(std::string(usr.links) + " is not UID 1000's own"), std::string::npos) << out;
        out = kvtest::capture_stdout([&] { EXPECT_EQ(kv_relink_store(&usr), -1); });
        EXPECT_EQ(kv_remove_pkg(&usr, "tool", "main"), REMOVE_OK);
        EXPECT_EQ(listing(outside, true), before) << "nothing made or removed through it";
        if (!c.as_link) {
            EXPECT_TRUE(kvtest::is_empty_dir(usr.links));
        }
    }
}

}  // namespace
