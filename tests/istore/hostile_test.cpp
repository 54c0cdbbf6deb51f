// Package and backup archives built to do harm: a link out followed by a file
// through it, links that leave the tree or chain out through another, hard
// links to names outside, nesting 10,000 levels deep, and a gzip bomb of 10
// GiB of zeros. Nothing may be written outside the target tree, no link made
// may lead out of it, memory must stay bounded and each ends with its result
// code.
#include "kvarchive.h"
#include "kvstore.h"
#include "kvtest.h"

#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using kvtest::dir;
using kvtest::file;
using kvtest::Member;
using kvtest::read_file;
using kvtest::special;
using kvtest::write_file;

const std::string kManifest = kvtest::manifest("foo");
const std::string kFiles = "foo-1.0.0/files/";

// ---- The gzip bomb ------------------------------------------------------------

// One ustar header block; size goes into a pax record before it.
std::string ustar_header(const std::string& name, char type, size_t size) {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    std::snprintf(&h[100], 8, "%07o", 0644u);
    std::snprintf(&h[108], 8, "%07o", 0u);
    std::snprintf(&h[116], 8, "%07o", 0u);
    std::snprintf(&h[124], 12, "%011zo", size);
    std::snprintf(&h[136], 12, "%011o", 0u);
    h[156] = type;
    h.replace(257, 6, "ustar\0", 6);
    h.replace(263, 2, "00");
    h.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    std::snprintf(&h[148], 8, "%06o", sum);
    return h;
}

std::string gzip_member(const std::string& data, const std::string& scratch) {
    kvtest::write_gzip(scratch, data);
    return read_file(scratch);
}

constexpr uint64_t kBombSize = uint64_t{10} << 30;
constexpr size_t kBombChunk = size_t{1} << 20;

// A tar.gz of `before` followed by one member `name` of 10 GiB of zeros. The
// gzip stream is a chain of members (one per MiB of zeros), so it is written
// in about 10 MB without the zeros ever being held or compressed whole.
void write_bomb(const std::string& out, const std::vector<Member>& before, const std::string& name,
                const std::string& scratch) {
    std::string head = kvtest::tar_bytes(before);
    // Drop the end-of-archive blocks and the record padding.
    while (head.size() >= 512 && head.find_first_not_of('\0', head.size() - 512) == std::string::npos)
        head.resize(head.size() - 512);
    const std::string record = "20 size=" + std::to_string(kBombSize) + "\n";
    ASSERT_EQ(record.size(), 20u);
    head += ustar_header("PaxHeader/zeros", 'x', record.size());
    head += record + std::string(512 - record.size(), '\0');
    head += ustar_header(name, '0', 0);

    FILE* f = std::fopen(out.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string first = gzip_member(head, scratch);
    const std::string zeros = gzip_member(std::string(kBombChunk, '\0'), scratch);
    const std::string tail = gzip_member(std::string(1024, '\0'), scratch);
    std::fwrite(first.data(), 1, first.size(), f);
    for (uint64_t i = 0; i < kBombSize / kBombChunk; ++i) std::fwrite(zeros.data(), 1, zeros.size(), f);
    std::fwrite(tail.data(), 1, tail.size(), f);
    ASSERT_EQ(std::fclose(f), 0);
}

// Runs f in a child and gives its result, or 200 when the child's peak
// resident size passed `limit_mib`.
int bounded_child(const std::function<int()>& f, long limit_mib) {
    return kvtest::run_in_child([&] {
        const int r = f();
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return ru.ru_maxrss / 1024 > limit_mib ? 200 : r;
    });
}

// Under the sanitizers the peak includes their shadow memory and quarantine.
constexpr long kRssLimitMib = 512;

// A small tmpfs, so that the bomb runs out of room fast.
class SmallTmpfs {
public:
    explicit SmallTmpfs(std::string path) : path_(std::move(path)) {
        mounted_ = mount("kvhostile", path_.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

std::string deep_path(size_t levels) {
    std::string p;
    p.reserve(levels * 2);
    for (size_t i = 0; i < levels; ++i) p += "d/";
    return p;
}

// ---- Fixture --------------------------------------------------------------------

// A user store and a temp dir holding the archive and a canary beside it.
class Hostile : public kvtest::KorvelRootTest {
protected:
    kvtest::TempDir tmp;
    kv_context_t ctx{};
    std::string archive, canary;

    void SetUp() override {
        KorvelRootTest::SetUp();
        ASSERT_TRUE(kvtest::make_user_store(1000, &ctx));
        archive = tmp / "in.tar.gz";
        canary = tmp / "canary";
        write_file(canary, "canary");
    }

    // The listing of tmp without the archive, to compare before and after.
    std::map<std::string, std::string> outside() const {
        auto l = kvtest::tree_listing(tmp.path(), true);
        l.erase(archive);
        l.erase(tmp / "scratch");
        return l;
    }

    std::string vdir() const { return kvtest::vdir(ctx.store, "foo"); }
};

// ---- Installation --------------------------------------------------------------

TEST_F(Hostile, InstallNeverWritesThroughALinkItMade) {
    // Either order of link and directory, and a relative link climbing out.
    const std::vector<std::vector<Member>> cases = {
        {special(Member::Symlink, kFiles + "out", tmp.path()), file(kFiles + "out/canary", "owned")},
        {special(Member::Symlink, kFiles + "a/up", "../../../../../../../../.." + tmp.path()),
         file(kFiles + "a/up/canary", "owned")},
        {dir(kFiles + "sub/"), special(Member::Symlink, kFiles + "sub/x", tmp.path()), dir(kFiles + "sub/x/"),
         file(kFiles + "sub/x/canary", "owned")},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<Member> m = cases[i];
        m.insert(m.begin(), file("manifest.kpm.cfg", kManifest));
        kvtest::write_tar_gz(archive, m);
        const auto before = outside();
        int r = -1;
        kvtest::capture_stdout([&] { r = kv_install_pkg(&ctx, archive.c_str()); });
        // The links are not made, so the file lands inside, as a plain file.
        EXPECT_EQ(r, INSTALL_OK);
        EXPECT_EQ(read_file(vdir() + "/" + m.back().path.substr(kFiles.size())), "owned");
        EXPECT_EQ(outside(), before);
        EXPECT_EQ(read_file(canary), "canary");
        EXPECT_EQ(kv_remove_pkg(&ctx, "foo", "main"), REMOVE_OK);
    }
}

// Every symbolic link below top resolves below it (or dangles there): the
// path it names, its links followed as the kernel would, lies in top.
void expect_links_resolve_below(const std::string& top) {
    namespace fs = std::filesystem;
    const fs::path root = fs::canonical(top);
    for (const auto& [path, what] : kvtest::tree_listing(top)) {
        if (what.rfind("link ", 0) != 0) continue;
        std::error_code ec;
        const fs::path to = fs::weakly_canonical(path, ec);
        const auto rel = to.lexically_relative(root);
        EXPECT_TRUE(!ec && !rel.empty() && *rel.begin() != "..")
            << path << " (" << what << ") reaches " << to;
    }
}

// Links out of the version directory, links that chain out through another,
// links followed by members of the same path, and hard links to names
// outside: none is made, nothing outside changes, and the files land inside.
TEST_F(Hostile, InstallLinksNeverReachOutsideTheVersionDirectory) {
    using Tree = std::map<std::string, std::string>;
    const std::string up = "../../../../../../../../../.." + tmp.path();
    const struct {
        const char* what;
        std::vector<Member> payload;
        Tree tree;  // of the version directory
    } cases[] = {
        {"absolute links", {kvtest::symlink_to("abs", canary), kvtest::symlink_to("root", "/")}, {}},
        {"relative links that climb out",
         {kvtest::symlink_to("up", up + "/canary"), kvtest::symlink_to("a/b/up", "../../.."),
          kvtest::symlink_to("top", "..")},
         {}},
        {"links that chain out through another",
         {kvtest::symlink_to("b", "."), kvtest::symlink_to("l", "b/b/../../../x"),
          kvtest::symlink_to("a/up", ".."),
          kvtest::symlink_to("sneaky", "a/up/../.." + tmp.path() + "/canary"),
          kvtest::symlink_to("deep", "a/up/../foo-1.0.0/f")},
         {{"b", "link ."}, {"a", "dir"}, {"a/up", "link .."}}},
        // "." and empty components of a member's path are no level of
        // their own: counted as one, each would let a link climb one more.
        {"links whose paths have dot and empty components",
         {kvtest::symlink_to("./e", ".."), kvtest::symlink_to("a/./e", "../.."),
          kvtest::symlink_to("a//f", "../.."),
          kvtest::symlink_to("./././././././././././././././g",
                             "../../../../../../../../../../../../../../../etc")},
         {}},
        {"a file below a link out, and at its path",
         {kvtest::symlink_to("out", tmp.path()), file("out/canary", "owned"),
          kvtest::symlink_to("same", canary), file("same", "owned")},
         {{"out", "dir"}, {"out/canary", "file owned"}, {"same", "file owned"}}},
        {"a file at the path of a link that chains out",
         {kvtest::symlink_to("b", "."), kvtest::symlink_to("l", "b/b/../../../canary"), file("l", "owned")},
         {{"b", "link ."}, {"l", "file owned"}}},
        {"hard links to outside names",
         {file("real", "r"), kvtest::hardlink_to("abs", canary),
          kvtest::hardlink_to("up", kFiles + up + "/canary"),
          kvtest::hardlink_to("dotdot", kFiles + "../files/real"), kvtest::hardlink_to("parent", "../canary"),
          kvtest::hardlink_to("sibling", "foo-1.0.0/../../canary")},
         {{"real", "file r"}}},
        {"a hard link to a name below a link out",
         {kvtest::symlink_to("l", tmp.path()), kvtest::hardlink_to("h", kFiles + "l/canary")},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Member> m = {file("manifest.kpm.cfg", kManifest)};
        for (Member p : c.payload) {
            p.path = kFiles + p.path;
            m.push_back(std::move(p));
        }
        kvtest::write_tar_gz(archive, m);
        const auto before = outside();
        int r = -1;
        kvtest::capture_stdout([&] { r = kv_install_pkg(&ctx, archive.c_str()); });
        EXPECT_EQ(r, INSTALL_OK);
        EXPECT_EQ(kvtest::listing(vdir(), true), c.tree);
        EXPECT_EQ(outside(), before);
        EXPECT_EQ(read_file(canary), "canary");
        EXPECT_EQ(kvtest::lstat_of(canary).st_nlink, 1u);
        expect_links_resolve_below(vdir());
        ASSERT_EQ(kv_remove_pkg(&ctx, "foo", "main"), REMOVE_OK);
    }
}

TEST_F(Hostile, InstallOfDeepNesting) {
    // 10,000 levels cannot be named within a path; 2,000 can and are
    // installed, indexed and removed again without deep recursion.
    kvtest::write_tar_gz(archive,
                         {file("manifest.kpm.cfg", kManifest), file(kFiles + deep_path(10000) + "f")});
    int r = -1;
    kvtest::capture_stdout([&] { r = kv_install_pkg(&ctx, archive.c_str()); });
    EXPECT_EQ(r, INSTALL_WRITE_FAILED);
    EXPECT_EQ(kv_remove_pkg(&ctx, "foo", "main"), REMOVE_OK);

    const std::string deep = deep_path(2000);
    kvtest::write_tar_gz(archive, {file("manifest.kpm.cfg", kManifest), file(kFiles + deep + "f", "leaf")});
    kvtest::capture_stdout([&] { r = kv_install_pkg(&ctx, archive.c_str()); });
    EXPECT_EQ(r, INSTALL_OK);
    EXPECT_EQ(read_file(vdir() + "/" + deep + "f"), "leaf");
    EXPECT_EQ(kv_remove_pkg(&ctx, "foo", "main"), REMOVE_OK);
    struct stat st;
    EXPECT_NE(lstat(vdir().c_str(), &st), 0);
    EXPECT_EQ(read_file(canary), "canary");
}

TEST_F(Hostile, InstallOfAGzipBombFailsOnAFullStoreWithBoundedMemory) {
    // A payload file may be legitimately large: no size cap, the store's file
    // system running out is the end of it.
    write_bomb(archive, {file("manifest.kpm.cfg", kManifest)}, kFiles + "zeros", tmp / "scratch");
    if (HasFatalFailure()) return;
    SmallTmpfs fs(ctx.store);
    ASSERT_TRUE(fs.mounted());
    const auto before = outside();
    const int r = bounded_child(
        [&] {
            int res = -1;
            kvtest::capture_stdout([&] { res = kv_install_pkg(&ctx, archive.c_str()); });
            return res;
        },
        kRssLimitMib);
    EXPECT_EQ(r, INSTALL_WRITE_FAILED);
    EXPECT_EQ(outside(), before);
}

// ---- Restore --------------------------------------------------------------------

// The same for a restore: its links are made last, only when they stay in
// <base>/<user> without passing through another, with "." and empty
// components dropped before the check.
TEST_F(Hostile, RestoreLinksNeverReachOutsideTheUsersDirectory) {
    using Tree = std::map<std::string, std::string>;
    const std::string base = tmp / "base";
    const std::string top = base + "/1000";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    const struct {
        const char* what;
        std::vector<Member> members;
        int result;
        Tree tree;  // of <base>/<user>
    } cases[] = {
        {"links out",
         {kvtest::symlink_to("abs", canary), kvtest::symlink_to("store/up", "../../canary"),
          kvtest::symlink_to("top", "..")},
         0,
         {}},
        {"links that chain out through another",
         {kvtest::symlink_to("b", "."), kvtest::symlink_to("l", "b/b/../../canary"),
          kvtest::symlink_to("a/up", ".."), kvtest::symlink_to("sneaky", "a/up/../canary")},
         0,
         {{"a", "dir"}, {"a/up", "link .."}, {"b", "link ."}}},
        {"links with dot and empty components",
         {kvtest::symlink_to("./e", ".."), kvtest::symlink_to("a/./e", "../.."),
          kvtest::symlink_to("a//f", "../..")},
         0,
         {}},
        {"a file below a link out, and at its path",
         {kvtest::symlink_to("out", tmp.path()), file("out/canary", "owned"),
          kvtest::symlink_to("same", canary), file("same", "owned")},
         0,
         {{"out", "dir"}, {"out/canary", "file owned"}, {"same", "file owned"}}},
        {"hard links to outside names",
         {kvtest::hardlink_to("abs", canary), kvtest::hardlink_to("up", "../canary")},
         0,
         {{"abs", "file "}, {"up", "file "}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::remove_tree(top);
        kvtest::write_tar_gz(archive, c.members);
        const auto before = outside();
        EXPECT_EQ(kv_restore_istore(archive.c_str(), base.c_str(), "1000"), c.result);
        EXPECT_EQ(kvtest::listing(top, true), c.tree);
        auto after = outside();
        for (auto it = after.begin(); it != after.end();)
            it = it->first.rfind(base + "/", 0) == 0 ? after.erase(it) : std::next(it);
        EXPECT_EQ(after, before);
        EXPECT_EQ(read_file(canary), "canary");
        EXPECT_EQ(kvtest::lstat_of(canary).st_nlink, 1u);
        expect_links_resolve_below(top);
    }
}

// A second restore over the first: a link the first made is on disk, not
// in the archive, and steers a link of the second out just the same.
TEST_F(Hostile, RestoreOverAnEarlierOneNeverLinksThroughItsLinks) {
    const std::string base = tmp / "base";
    const std::string top = base + "/1000";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    kvtest::write_tar_gz(archive, {dir("a/"), kvtest::symlink_to("a/x", "..")});
    ASSERT_EQ(kv_restore_istore(archive.c_str(), base.c_str(), "1000"), 0);
    ASSERT_EQ(kvtest::link_target(top + "/a/x"), "..");
    kvtest::write_tar_gz(archive, {kvtest::symlink_to("y", "a/x/../../canary"), kvtest::symlink_to("z", "a/x")});
    EXPECT_EQ(kv_restore_istore(archive.c_str(), base.c_str(), "1000"), 0);
    EXPECT_FALSE(kvtest::exists(top + "/y"));
    EXPECT_EQ(kvtest::link_target(top + "/z"), "a/x") << "a link may name one";
    expect_links_resolve_below(top);
}

TEST_F(Hostile, RestoreOfDeepNesting) {
    // An entry too long for a path is skipped; 1,500 levels fit and are made.
    const std::string base = tmp / "base";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    kvtest::write_tar_gz(archive, {dir("store/"), file("store/" + deep_path(10000) + "f")});
    EXPECT_EQ(kv_restore_istore(archive.c_str(), base.c_str(), "1000"), 0);
    struct stat st;
    EXPECT_NE(lstat((base + "/1000/store/d").c_str(), &st), 0) << "an overlong entry is skipped whole";

    const std::string deep = deep_path(1500);
    kvtest::write_tar_gz(archive, {dir("store/"), file("store/" + deep + "f", "leaf")});
    EXPECT_EQ(kv_restore_istore(archive.c_str(), base.c_str(), "1000"), 0);
    EXPECT_EQ(read_file(base + "/1000/store/" + deep + "f"), "leaf");
    EXPECT_EQ(read_file(canary), "canary");
}

TEST_F(Hostile, RestoreOfAGzipBombFailsOnAFullTargetWithBoundedMemory) {
    const std::string base = tmp / "base";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    write_bomb(archive, {dir("store/")}, "store/zeros", tmp / "scratch");
    if (HasFatalFailure()) return;
    const auto before = outside();
    SmallTmpfs fs(base);
    ASSERT_TRUE(fs.mounted());
    EXPECT_EQ(
        bounded_child([&] { return kv_restore_istore(archive.c_str(), base.c_str(), "1000"); }, kRssLimitMib),
        2);
    EXPECT_EQ(read_file(canary), "canary");
    auto after = outside();
    for (auto it = after.begin(); it != after.end();)
        it = it->first.rfind(base + "/", 0) == 0 ? after.erase(it) : std::next(it);
    EXPECT_EQ(after, before);
}

}  // namespace
