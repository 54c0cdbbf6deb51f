// Index files: the scan of a store, the file format, atomic replacement of
// the file and of "current", ownership, and reading an index back.
#include <korvel/istoreutils.h>

#include "kvfault.h"
#include "kvtest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

using Entry = std::vector<std::string>;  // repo, name, version

using kvtest::make_link;
using kvtest::mkdirs;
using kvtest::names_in;

constexpr unsigned kUid = 1234;

std::string minute_name(time_t t) {
    return kvtest::local_time(t, "index-%m_%d_%Y@%H:%M");
}

// "index-%m_%d_%Y@%H:%M" in shape: '9' stands for a digit.
bool looks_like_index_name(const std::string& name) {
    const std::string shape = "index-99_99_9999@99:99";
    if (name.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i])
            return false;
    return true;
}

// Tests that need two writes within one minute start clear of its end.
void stay_within_one_minute() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    if (tm.tm_sec >= 55) sleep(static_cast<unsigned>(61 - tm.tm_sec));
}

void fill_context(kv_context_t& ctx, const std::string& base) {
    ctx = {};
    ctx.uid = kUid;
    std::snprintf(ctx.root, sizeof ctx.root, "/korvel");
    std::snprintf(ctx.index, sizeof ctx.index, "%s/index", base.c_str());
    std::snprintf(ctx.store, sizeof ctx.store, "%s/store", base.c_str());
    std::snprintf(ctx.links, sizeof ctx.links, "%s/links", base.c_str());
    ctx.scope = USR;
    ctx.lock_fd = -1;
}

// Parsed lines of an index file, the header checked against them.
std::vector<Entry> parse_text(const std::string& text, int32_t* uid = nullptr, int32_t* listed = nullptr) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!f) {
        ADD_FAILURE() << "fmemopen";
        return {};
    }
    kv_index_t idx;
    EXPECT_EQ(kv_parse_index(&idx, f), 0);
    fclose(f);
    std::vector<Entry> out;
    for (size_t i = 0; i < idx.count; ++i)
        out.push_back({idx.entries[i].repo, idx.entries[i].name, idx.entries[i].version});
    if (uid) *uid = idx.uid;
    if (listed) *listed = idx.listed;
    kv_free_index(&idx);
    return out;
}

std::vector<std::string> sorted_entry_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t body = text.find("\n\n");
    if (body == std::string::npos) return lines;
    for (size_t pos = body + 2; pos < text.size();) {
        size_t end = text.find('\n', pos);
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A store triple below base ("/korvel/t" by default) with its index and
// store directories made.
class IndexTest : public kvtest::KorvelRootTest {
protected:
    void SetUp() override {
        KorvelRootTest::SetUp();
        fill_context(ctx_, "/korvel/t");
        mkdirs(ctx_.index);
        mkdirs(ctx_.store);
    }
    void TearDown() override {
        kvfault::disarm();
        KorvelRootTest::TearDown();
    }

    std::string index(const std::string& name = "") const { return std::string(ctx_.index) + "/" + name; }
    std::string store(const std::string& rel = "") const { return std::string(ctx_.store) + "/" + rel; }

    // store/<repo>/<pkg>/<entry>/file
    void add(const std::string& repo, const std::string& pkg, const std::string& entry) {
        mkdirs(store(repo + "/" + pkg + "/" + entry));
        kvtest::write_file(store(repo + "/" + pkg + "/" + entry + "/file"), "x");
    }

    std::string current() const { return kvtest::read_file(index("current")); }

    kv_context_t ctx_;
};

// ---- the scan and the file format ------------------------------------------

TEST_F(IndexTest, EmptyStoreGivesTheHeaderAlone) {
    time_t before = time(nullptr);
    ASSERT_EQ(kv_rebuild_index(&ctx_), 0);
    time_t after = time(nullptr);
    const std::string empty = "uid = 1234\nlisted = 0\n\n";
    EXPECT_EQ(current(), empty);

    std::vector<std::string> names = names_in(ctx_.index);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "current");
    const std::string& file = names[1];
    EXPECT_TRUE(looks_like_index_name(file)) << file;
    EXPECT_TRUE(file == minute_name(before) || file == minute_name(after)) << file;
    EXPECT_EQ(kvtest::link_target(index("current")), file);  // bare name: the directory may move

    // Repositories without packages list nothing either.
    mkdirs(store("main"));
    mkdirs(store("extra"));
    ASSERT_EQ(kv_rebuild_index(&ctx_), 0);
    EXPECT_EQ(current(), empty);
}

TEST_F(IndexTest, ExactBytesOfOneEntry) {
    add("main", "foo", "foo-1.2.3");
    ASSERT_EQ(kv_rebuild_index(&ctx_), 0);
    EXPECT_EQ(current(), "uid = 1234\nlisted = 1\n\nmain::foo::1.2.3\n");
}

TEST_F(IndexTest, ListsPackageDirectoriesWithTheVersionOfTheirFirstEntry) {
    const std::string v70(70, 'v');
    add("main", "foo", "foo-1.2.3");
    add("main", "short", "short-");    // one longer than the name
    add("extra", "foo", "bar-9.9.9");  // the prefix is not compared
    mkdirs(store("main/empty"));
    add("main", "hidden", ".cache");  // only dot names
    kvtest::write_file(store("main/hidden/.x"), "");
    add("main", "mixed", ".cache");
    add("main", "mixed", "mixed-2.0");
    add("main", "long", "long-" + v70);                 // cut to 63 characters
    kvtest::write_file(store("main/filever-5.0"), "");  // a file in a repository
    mkdirs(store("main/filever"));
    kvtest::write_file(store("main/filever/filever-5.0"), "");  // the entry itself is not examined
    kvtest::write_file(store("README"), "");                    // a file in the store
    add(".hidden", "pkg", "pkg-1.0");
    add("main", ".private", ".private-1.0");
    add("main", "pkg", ".pkg-0.1");
    kvtest::write_file(store("main/pkg/pkg-0.2"), "");

    // Links to directories are scanned like directories, others are not.
    mkdirs("/korvel/t/elsewhere/ext/ext-3.1");
    make_link("/korvel/t/elsewhere", store("linked"));
    mkdirs("/korvel/t/elsewhere/aliased/alias-4.4");  // "4" as "aliased", "4.4" as "alias"
    make_link("/korvel/t/elsewhere/aliased", store("main/alias"));
    make_link("/korvel/t/nowhere", store("main/dangling"));
    make_link("/korvel/t/store/README", store("main/filelink"));
    make_link("/korvel/t/store/README", store("filerepo"));

    ASSERT_EQ(kv_rebuild_index(&ctx_), 0);
    const std::string text = current();
    std::vector<std::string> want = {
        "main::foo::1.2.3",
        "main::short::unknown",
        "extra::foo::9.9.9",
        "main::empty::unknown",
        "main::hidden::unknown",
        "main::mixed::2.0",
        "main::long::" + v70.substr(0, 63),
        "main::filever::5.0",
        "main::pkg::0.2",
        "linked::ext::3.1",
        "linked::aliased::4",
        "main::alias::4.4",
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(text.substr(0, text.find("\n\n") + 2), "uid = 1234\nlisted = 12\n\n");
    EXPECT_EQ(sorted_entry_lines(text), want);

    // Reading it back gives the same entries.
    int32_t uid = 0, listed = 0;
    std::vector<Entry> parsed = parse_text(text, &uid, &listed);
    EXPECT_EQ(uid, 1234);
    EXPECT_EQ(listed, 12);
    std::vector<std::string> joined;
    for (const Entry& e : parsed) joined.push_back(e[0] + "::" + e[1] + "::" + e[2]);
    std::sort(joined.begin(), joined.end());
    EXPECT_EQ(joined, want);
}

TEST_F(IndexTest, FileAndLinkHaveMode0600AndBelongToTheUser) {
    add("main", "foo", "foo-1.0");
    for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        umask(mask);
        ASSERT_EQ(kv_rebuild_index(&ctx_), 0);
        struct stat file, link;
        ASSERT_EQ(stat(index("current").c_str(), &file), 0);
        ASSERT_EQ(lstat(index("current").c_str(), &link), 0);
        EXPECT_EQ(file.st_mode & 07777, 0600u);
        EXPECT_EQ(file.st_uid, kUid);
        EXPECT_EQ(file.st_gid, getegid());  // group unchanged
        ASSERT_TRUE(S_ISLNK(link.st_mode));
        EXPECT_EQ(link.st_uid, kUid);
        EXPECT_EQ(link.st_gid, getegid());
    }
}

// ---- replacement -----------------------------------------------------------

TEST_F(IndexTest, TwoRebuildsInOneMinuteLeaveOneFileWithTheLaterContent) {
    stay_within_one_minute();
    add("main", "foo", "foo-1.0");
    ASSERT_EQ(kv_rebuild_index(&ctx_), 0);
    add("main", "bar", "bar-2.0");
    ASSERT_EQ(kv_rebuild_index(&ctx_), 0);
    std::vector<std::string> names = names_in(ctx_.index);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(kvtest::link_target(index("current")), names[1]);
    EXPECT_EQ(sorted_entry_lines(kvtest::read_file(index(names[1]))),
              (std::vector<std::string>{"main::bar::2.0", "main::foo::1.0"}));
}

TEST_F(IndexTest, StageSharingTheLiveFileByAHardLinkLeavesTheLiveFileUnchanged) {
    stay_within_one_minute();
    add("main", "foo", "foo-1.0");
    ASSERT_EQ(kv_rebuild_index(&ctx_), 0);
    const std::string name = kvtest::link_target(index("current"));
    const std::string live = kvtest::read_file(index(name));

    kv_context_t stage;
    fill_context(stage, "/korvel/stage");
    mkdirs(stage.index);
    const std::string staged = std::string(stage.index) + "/" + name;
    ASSERT_EQ(link(index(name).c_str(), staged.c_str()), 0);
    mkdirs(stage.store + std::string("/main/bar/bar-2.0"));

    ASSERT_EQ(kv_rebuild_index(&stage), 0);
    ASSERT_EQ(kvtest::link_target(std::string(stage.index) + "/current"), name);  // the same minute
    EXPECT_EQ(kvtest::read_file(index(name)), live);
    EXPECT_EQ(kvtest::read_file(staged), "uid = 1234\nlisted = 1\n\nmain::bar::2.0\n");
    struct stat st;
    ASSERT_EQ(stat(index(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(IndexTest, FailuresLeaveCurrentAndNoTemporaryFile) {
    kvtest::write_file(index("index-old"), "old");
    make_link("index-old", index("current"));
    const std::vector<std::string> before = names_in(ctx_.index);

    EXPECT_EQ(kv_rebuild_index(nullptr), -1);

    kv_context_t missing = ctx_;
    std::snprintf(missing.store, sizeof missing.store, "/korvel/t/nostore");
    EXPECT_EQ(kv_rebuild_index(&missing), -1);
    EXPECT_EQ(names_in(ctx_.index), before);

    missing = ctx_;
    std::snprintf(missing.index, sizeof missing.index, "/korvel/t/noindex");
    EXPECT_EQ(kv_rebuild_index(&missing), -1);
    EXPECT_EQ(access("/korvel/t/noindex", F_OK), -1);

    // (uid_t)-1 would leave the file to root: no index for it.
    kv_context_t nobody = ctx_;
    nobody.uid = 4294967295u;
    EXPECT_EQ(kv_rebuild_index(&nobody), -1);
    EXPECT_EQ(names_in(ctx_.index), before);
}

// The calls of a rebuild that the sweep below fails: those that open,
// write, own and name the files (the opens of the store and index
// directories and the closes are left alone).
const std::vector<std::string> kRebuildCalls = {"openat",    "write",    "fchmod",  "fchown",
                                                "symlinkat", "fchownat", "renameat"};

// Fails each of those calls of a rebuild in turn. Whatever fails, the
// index directory holds the old "current" or a complete new one, never a
// temporary, and no descriptor is left open.
TEST_F(IndexTest, EveryFailingCallLeavesTheOldOrTheNewIndex) {
    add("main", "foo", "foo-1.0");
    add("main", "bar", "bar-2.0");
    auto reset_index = [&] {
        kvtest::remove_tree(ctx_.index);
        mkdirs(ctx_.index);
        kvtest::write_file(index("index-old"), "old");
        make_link("index-old", index("current"));
    };

    reset_index();
    kvfault::fail_at(0, EIO, kRebuildCalls, kvfault::kIstoreutils);
    ASSERT_EQ(kv_rebuild_index(&ctx_), 0);
    const int calls = static_cast<int>(kvfault::disarm());
    // The scan opens the repository and the two packages; a directory
    // nobody may read there only drops or shortens an entry, but an I/O
    // error fails the rebuild like every later step: an index that lacks a
    // package must not pass for the store's.
    constexpr int kScanOpens = 3;
    ASSERT_GT(calls, kScanOpens + 8);

    for (int k = 0; k < calls + kScanOpens; ++k) {
        const int err = k < calls ? EIO : EACCES;
        const int at = k < calls ? k : k - calls;
        SCOPED_TRACE("failing call " + std::to_string(at) + " with " + std::strerror(err));
        reset_index();
        const int fds = kvtest::open_fd_count();
        kvfault::fail_at(at + 1, err, kRebuildCalls, kvfault::kIstoreutils);
        const int r = kv_rebuild_index(&ctx_);
        kvfault::disarm();
        EXPECT_EQ(kvtest::open_fd_count(), fds);

        for (const std::string& n : names_in(ctx_.index)) EXPECT_NE(n[0], '.') << n;
        const std::string target = kvtest::link_target(index("current"));
        EXPECT_EQ(r, err == EACCES ? 0 : -1);
        if (r != 0) {
            EXPECT_EQ(target, "index-old");
            EXPECT_EQ(kvtest::read_file(index("index-old")), "old");
        } else {
            EXPECT_NE(target, "index-old");
            int32_t uid = 0, listed = 0;
            std::vector<Entry> entries = parse_text(current(), &uid, &listed);
            EXPECT_EQ(uid, 1234);
            EXPECT_EQ(listed, static_cast<int32_t>(entries.size()));
        }
        for (const std::string& n : names_in(ctx_.index)) {
            if (n != "current" && n != "index-old") {
                EXPECT_EQ(kvtest::read_file(index(n)).rfind("uid = 1234\nlisted = ", 0), 0u) << n;
            }
        }
    }
}

TEST_F(IndexTest, EachStepAfterTheScanFailsTheRebuild) {
    kvtest::write_file(index("index-old"), "old");
    make_link("index-old", index("current"));
    struct Case {
        const char* call;
        int fail_at;
    } cases[] = {
        {"openat", 1},  // the temporary file (after the one repository)
        {"write", 0},     {"fchmod", 0},   {"fchown", 0},   {"renameat", 0},
        {"symlinkat", 0}, {"fchownat", 0}, {"renameat", 1},
    };
    mkdirs(store("main"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.fail_at));
        kvfault::fail_at(c.fail_at + 1, EIO, {c.call}, kvfault::kIstoreutils);
        EXPECT_EQ(kv_rebuild_index(&ctx_), -1);
        EXPECT_EQ(kvfault::count(), c.fail_at + 1u);
        kvfault::disarm();
        EXPECT_EQ(kvtest::link_target(index("current")), "index-old");
        for (const std::string& n : names_in(ctx_.index)) EXPECT_NE(n[0], '.') << n;
    }
}

// ---- durability ------------------------------------------------------------

// Position (from 0) of the first recorded call from `from` on that matches,
// or the number of calls when none does.
size_t find_call(const std::function<bool(const kvfault::Call&)>& match, size_t from = 0) {
    const std::vector<kvfault::Call>& c = kvfault::calls();
    for (size_t i = from; i < c.size(); ++i)
        if (match(c[i])) return i;
    return c.size();
}

// After a power cut "current" must name a complete file: the file's data is
// flushed before the rename that gives it its name, and the directory after
// "current" is replaced, before the rebuild reports success.
TEST_F(IndexTest, RebuildFlushesTheFileBeforeItsRenameAndTheDirectoryAfterCurrent) {
    add("main", "foo", "foo-1.0");
    kvfault::arm({.from = kvfault::kIstoreutils});
    ASSERT_EQ(kv_rebuild_index(&ctx_), 0);
    kvfault::disarm();
    const size_t end = kvfault::calls().size();
    const std::string file = index(kvtest::link_target(index("current")));

    const size_t placed =
        find_call([&](const kvfault::Call& c) { return c.fn == "renameat" && c.to == file; });
    ASSERT_LT(placed, end) << "no rename put " << file << " in place";
    const std::string tmp = kvfault::calls()[placed].path;
    const size_t written =
        find_call([&](const kvfault::Call& c) { return c.fn == "write" && c.path == tmp; });
    const size_t synced = find_call([&](const kvfault::Call& c) { return c.fn == "fsync" && c.path == tmp; });
    EXPECT_LT(written, synced);
    EXPECT_LT(synced, placed) << tmp << " is not flushed before its rename";
    EXPECT_EQ(find_call([&](const kvfault::Call& c) { return c.fn == "write" && c.path == tmp; }, synced),
              end)
        << "written after the flush";

    const size_t named =
        find_call([&](const kvfault::Call& c) { return c.fn == "renameat" && c.to == index("current"); });
    ASSERT_LT(named, end);
    EXPECT_GT(named, placed);
    EXPECT_LT(
        find_call([&](const kvfault::Call& c) { return c.fn == "fsync" && c.path == ctx_.index; }, named),
        end)
        << "the index directory is not flushed after current is replaced";
}

// A new user's first index file is flushed before "current" names it.
TEST_F(IndexTest, InitUserFlushesTheFirstIndexBeforeCurrentNamesIt) {
    for (const char* d : {"/korvel/usr/index", "/korvel/usr/store", "/korvel/usr/links"}) mkdirs(d);
    kvfault::arm({.from = kvfault::kIstoreutils});
    ASSERT_EQ(kv_init_user(1000, false), 0);
    kvfault::disarm();
    const size_t end = kvfault::calls().size();
    const std::string dir = "/korvel/usr/index/1000";
    const std::string file = dir + "/" + kvtest::link_target(dir + "/current");

    const size_t named =
        find_call([&](const kvfault::Call& c) { return c.fn == "renameat" && c.to == dir + "/current"; });
    ASSERT_LT(named, end);
    const size_t synced =
        find_call([&](const kvfault::Call& c) { return c.fn == "fsync" && c.path == file; });
    EXPECT_LT(synced, named) << file << " is not flushed before current names it";
    EXPECT_LT(find_call([&](const kvfault::Call& c) { return c.fn == "write" && c.path == file; }), synced);
    EXPECT_EQ(find_call([&](const kvfault::Call& c) { return c.fn == "write" && c.path == file; }, synced),
              end);
    EXPECT_LT(find_call([&](const kvfault::Call& c) { return c.fn == "fsync" && c.path == dir; }, named),
              end);
}

// ---- reading ---------------------------------------------------------------

TEST(ParseIndex, Table) {
    const std::string r(255, 'r'), n(255, 'n'), v(63, 'v');
    struct Case {
        std::string text;
        int32_t uid, listed;
        std::vector<Entry> entries;
    } cases[] = {
        {"uid = 1000\nlisted = 1\n\nmain::foo::1.2.3\n", 1000, 1, {{"main", "foo", "1.2.3"}}},
        {"uid=1000\n", 1000, -1, {}},
        {"   # uid = 5\n#a::b::c\nlisted = 3\n", -1, 3, {}},  // comments, listed kept as read
        {"a::b\n", -1, -1, {{"a", "b", "unknown"}}},
        {"a::b::c::d\n", -1, -1, {{"a", "b", "c::d"}}},
        {" one :: two :: three \n", -1, -1, {{"one", "two", "three"}}},
        {"x=y::z\nuid = 7 = 8\n", 7, -1, {}},  // "=" makes a key line
        {"main::foo::1.0\nno separator here\n\n\t \r\n", -1, -1, {{"main", "foo", "1.0"}}},
        {"uid = abc\nlisted = 12abc\n", 0, 12, {}},
        {"uid = -7\nlisted=\n", -7, 0, {}},
        {"::\n", -1, -1, {{"", "", "unknown"}}},
        {"r::n::v", -1, -1, {{"r", "n", "v"}}},  // no final line feed
        {"", -1, -1, {}},
        // The longest line a rebuild writes is read whole.
        {r + "::" + n + "::" + v + "\n" + "a::b::c\n", -1, -1, {{r, n, v}, {"a", "b", "c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        int32_t uid = 0, listed = 0;
        EXPECT_EQ(parse_text(c.text, &uid, &listed), c.entries);
        EXPECT_EQ(uid, c.uid);
        EXPECT_EQ(listed, c.listed);
    }
}

TEST(ParseIndex, OverwritesTheRecordAndFreeEmptiesIt) {
    std::string text = "uid = 3\nlisted = 9\na::b::c\nd::e::f\n";
    FILE* f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    kv_index_t idx = {42, 42, nullptr, 0};
    ASSERT_EQ(kv_parse_index(&idx, f), 0);
    fclose(f);
    ASSERT_EQ(idx.count, 2u);
    EXPECT_STREQ(idx.entries[1].version, "f");
    kv_free_index(&idx);
    EXPECT_EQ(idx.entries, nullptr);
    EXPECT_EQ(idx.count, 0u);
    EXPECT_EQ(idx.uid, 3);
    EXPECT_EQ(idx.listed, 9);
    kv_free_index(&idx);  // an emptied record: nothing to do
    EXPECT_EQ(idx.count, 0u);
}

// Every allocation of three entries fails in turn: the result is -1 and the
// entries completed before stay, counted and intact.
TEST(ParseIndex, OutOfMemoryKeepsTheEntriesReadSoFar) {
    std::string text = "a::b::c\nd::e::f\ng::h::i\n";
    const std::vector<Entry> all = {{"a", "b", "c"}, {"d", "e", "f"}, {"g", "h", "i"}};
    // Per entry: the array grows (at counts 0, 1 and 2), then three copies.
    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        FILE* f = fmemopen(text.data(), text.size(), "r");
        ASSERT_NE(f, nullptr);
        kv_index_t idx;
        kvfault::fail_at(k + 1, EIO, {"reallocarray", "strndup"}, kvfault::kIstoreutils);
        EXPECT_EQ(kv_parse_index(&idx, f), -1);
        kvfault::disarm();
        fclose(f);
        ASSERT_EQ(idx.count, static_cast<size_t>(k / 4));
        for (size_t i = 0; i < idx.count; ++i)
            EXPECT_EQ((Entry{idx.entries[i].repo, idx.entries[i].name, idx.entries[i].version}), all[i]);
        kv_free_index(&idx);
    }
}

}  // namespace
