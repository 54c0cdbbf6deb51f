/*
 * Checks the functions of korvel/pkg.h by their results and printed text, from version parsing
 * through records and manifests to paths and display. Manifest text is written to a file in a
 * temporary directory, read into a record and compared field by field. Records hold raw pointers,
 * so much of the code settles who frees what, and the sanitizer build is left to catch leaks and
 * double frees. Dependency and conflict arrays end at the first entry whose name is null, a rule
 * the tests both rely on and check.
 */
#include <korvel/pkg.h>

#include "kvfault.h"
#include "kvtest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace {

using kvtest::TempDir;

// Other tests depend on the exact content: the allocation test counts eight copied strings in it,
// and the truncation test cuts it at each length. Adding a text, a named dependency or a version
// tag changes that count of eight.
const char kSampleManifest[] =
    "PKG_NAME = \"bar\";\n"
    "PKG_VER = \"1.0.2-rc1\";\n"
    "PKG_DESC = \"Example package\";\n"
    "PKG_MAINT = \"Example maintainer\";\n"
    "PKG_COPYRIGHT = \"Example licence\";\n"
    "PKG_REPO = \"main\";\n"
    "PKG_DEPS = (\n"
    "  { PKG_NAME = \"foo\"; PKG_VER = \"1.1.1\"; },\n"
    "  { PKG_NAME = \"baz\"; PKG_VER = \"2.0\"; }\n"
    ");\n"
    "PKG_CONFS = ( );\n";

const char kEmptyShown[] =
    "Package: null\n"
    "Version: -1.-1.-1\n"
    "Description: Null package for internal use. Returned upon an error.\n"
    "Maintainer: nobody@korvel.invalid\n"
    "Copyright: null\n"
    "Dependencies:\n"
    "\t~ null (-1.-1.-1)\n"
    "Conflicting packages:\n"
    "\t~ null (-1.-1.-1)\n";

// Keeps a null pointer apart from an empty string: null becomes "<null>" while "" stays "", so a
// mix-up of the two fails the comparison instead of crashing it.
std::string text_or_null(const char* s) {
    return s ? s : "<null>";
}

// Compares raw bytes, so one non-null pointer or non-zero number anywhere in the record makes it
// false. It suits records that began as kv_pkg_t{} and should not have been written to.
bool is_zero(const kv_pkg_t& p) {
    static const kv_pkg_t zero{};
    return std::memcmp(&p, &zero, sizeof p) == 0;
}

// Uses EXPECT rather than ASSERT, so one call reports every part that differs. For the tag,
// nullptr means that there is none, which is not the same as an empty tag.
void expect_version(const semver_t& v, int maj, int min, int pat, const char* tag) {
    EXPECT_EQ(v.maj, maj);
    EXPECT_EQ(v.min, min);
    EXPECT_EQ(v.pat, pat);
    EXPECT_EQ(text_or_null(v.tag), text_or_null(tag));
}

// Writes a manifest into a private directory and reads it into a record.
class ManifestTest : public ::testing::Test {
protected:
    // Returns the reader's code unchecked so that each test can judge it. The result lands in the
    // shared pkg, and a second call in one test would overwrite pointers that are still owned.
    int read(const std::string& text) {
        kvtest::write_file(path(), text);
        return kv_kpm2kpkg(path().c_str(), &pkg);
    }
    std::string path() const { return dir / "manifest.kpm.cfg"; }
    // Releases whatever the test left in pkg, so tests that fill only this record need no cleanup.
    // A test that frees parts by hand must leave the rest fit for this call.
    void TearDown() override { kv_free_pkg(&pkg); }

    TempDir dir;
    // Starts zeroed because the reader leaves settings it does not find untouched; without this
    // TearDown would free stray pointers.
    kv_pkg_t pkg{};
};

// ---- versions --------------------------------------------------------------

TEST(ParseSemver, Table) {
    const std::string long_tail(64, 'a');
    // The tag starts after the first hyphen, so "1.2.3-alpha-2" has the tag "alpha-2", and
    // "1.2.3-" has an empty tag rather than none. Numbers are read until the text stops matching
    // and the rest stay 0, so "1.x.3" gives 1.0.0.
    struct Case {
        const char* text;
        int maj, min, pat;
        const char* tag;
    } cases[] = {
        {"1.2.3", 1, 2, 3, nullptr},
        {"2.0.1-rc1", 2, 0, 1, "rc1"},
        {"1.2.3-alpha-2", 1, 2, 3, "alpha-2"},
        {"1.5", 1, 5, 0, nullptr},
        {"10", 10, 0, 0, nullptr},
        {"abc", 0, 0, 0, nullptr},
        {"-beta", 0, 0, 0, "beta"},
        {"1.2.3-", 1, 2, 3, ""},
        {"", 0, 0, 0, nullptr},
        {"x.y.z", 0, 0, 0, nullptr},
        {"1.x.3", 1, 0, 0, nullptr},
        {" 4. 5.\t6", 4, 5, 6, nullptr},  // %d skips white space before a number
        {"4 .5.6", 4, 0, 0, nullptr},     // but a dot must follow at once
        {"+7.08.9x", 7, 8, 9, nullptr},
        {"1.2.3.4", 1, 2, 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        semver_t v = kv_parse_semver(c.text);
        expect_version(v, c.maj, c.min, c.pat, c.tag);
        kv_free_semver(&v);
    }
}

TEST(ParseSemver, NullTextAndHyphenAsSign) {
    // A null text counts as 0.0.0 without a tag, so nothing has to be freed here.
    expect_version(kv_parse_semver(nullptr), 0, 0, 0, nullptr);
    // Any hyphen splits off the tag before scanning, so a negative number
    // cannot be written.
    semver_t v = kv_parse_semver("3.-1.2");
    // The split leaves "3." for the numbers, which gives 3.0.0, and "1.2" becomes the tag.
    expect_version(v, 3, 0, 0, "1.2");
    kv_free_semver(&v);
}

TEST(ParseSemver, ReadsOnlyTheFirst63Characters) {
    const std::string pad(58, 'x');  // "1.2.3" + pad is exactly 63 characters
    // In the second row 5 + 57 characters come before the hyphen, which makes it the 63rd and
    // leaves an empty tag. In the third row "1.2.3-" takes 6 of the 63, so 57 letters of the tag
    // survive.
    struct Case {
        std::string text;
        std::string tag;  // "<null>" for none
    } cases[] = {
        {"1.2.3" + pad + "-lost", "<null>"},                      // hyphen is the 64th character
        {"1.2.3" + pad.substr(1) + "-cut", ""},                   // hyphen is the 63rd
        {"1.2.3-" + std::string(64, 'a'), std::string(57, 'a')},  // 70 characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        semver_t v = kv_parse_semver(c.text.c_str());
        // A std::string cannot hold a null pointer, so the "<null>" marker is turned back into one
        // here.
        expect_version(v, 1, 2, 3, c.tag == "<null>" ? nullptr : c.tag.c_str());
        kv_free_semver(&v);
    }
}

TEST(Semver, PkgverAndFree) {
    semver_t v = kv_pkgver(1, 1, 1);
    expect_version(v, 1, 1, 1, nullptr);
    kv_free_semver(&v);  // no tag: nothing to do
    kv_free_semver(nullptr);
}

// ---- records and ownership -------------------------------------------------

TEST(PkgRecord, FreeAcceptsNullZeroAndTerminatorOnly) {
    kv_free_pkg(nullptr);
    kv_pkg_t zero{};
    kv_free_pkg(&zero);
    EXPECT_TRUE(is_zero(zero));

    kv_pkg_t p{};
    // One zeroed entry is a complete empty array, since its null name is the terminator. It comes
    // from calloc because kv_free_pkg has to be able to release it.
    p.pkg_dependencies = static_cast<dep_t*>(calloc(1, sizeof(dep_t)));
    p.pkg_conflicts = static_cast<conf_t*>(calloc(1, sizeof(conf_t)));
    kv_free_pkg(&p);  // the sanitizer build sees both arrays released
}

TEST(PkgRecord, FreeReleasesEveryOwnedBlock) {
    // Built by hand so that the sanitizer build catches any block left over.
    auto* deps = static_cast<dep_t*>(calloc(3, sizeof(dep_t)));
    deps[0] = {strdup("foo"), kv_parse_semver("1.0-a")};
    deps[1] = {strdup("baz"), kv_parse_semver("2.0")};
    auto* confs = static_cast<conf_t*>(calloc(2, sizeof(conf_t)));
    confs[0] = {strdup("qux"), kv_parse_semver("3.0-b")};
    // The tag of ver passes to the record below, so ver is not freed separately; doing so would
    // release the same tag twice.
    semver_t ver = kv_parse_semver("1.0.2-rc1");
    kv_pkg_t* p =
        kv_spawn_pkg(strdup("bar"), &ver, strdup("d"), strdup("m"), strdup("c"), strdup("main"), deps, confs);
    ASSERT_NE(p, nullptr);
    kv_free_pkg(p);
    // kv_free_pkg releases what the record points to but not the record itself, which came from
    // kv_spawn_pkg and needs its own free.
    free(p);
}

TEST(PkgRecord, SpawnKeepsTheCallersPointers) {
    char name[] = "foo";
    char desc[] = "d", maint[] = "m", copy[] = "c", repo[] = "main";
    // A single entry without a terminator is enough here, because only its address is compared and
    // nothing walks the array.
    dep_t dep{name, kv_pkgver(1, 0, 0)};
    conf_t conf{repo, kv_pkgver(2, 0, 0)};
    semver_t ver = kv_parse_semver("1.2.3-rc1");

    kv_pkg_t* p = kv_spawn_pkg(name, &ver, desc, maint, copy, repo, &dep, &conf);
    ASSERT_NE(p, nullptr);
    // Writing to the caller's buffer must show through the record: "foo" turns into "goo" only if
    // the pointer was kept and the text not copied.
    name[0] = 'g';
    EXPECT_STREQ(p->pkg_name, "goo");
    EXPECT_EQ(p->pkg_name, name);
    EXPECT_EQ(p->pkg_desc, desc);
    EXPECT_EQ(p->pkg_maint, maint);
    EXPECT_EQ(p->pkg_copyright, copy);
    EXPECT_EQ(p->pkg_repo, repo);
    EXPECT_EQ(p->pkg_dependencies, &dep);
    EXPECT_EQ(p->pkg_conflicts, &conf);
    // The version is a copy that shares the caller's tag.
    EXPECT_NE(&p->pkg_ver, &ver);
    expect_version(p->pkg_ver, 1, 2, 3, "rc1");
    EXPECT_EQ(p->pkg_ver.tag, ver.tag);
    // Only the record is freed. Its fields point to arrays on the stack, which kv_free_pkg would
    // try to release.
    free(p);
    // The record and ver shared one tag, so it is released once, through ver.
    kv_free_semver(&ver);
}

TEST(PkgRecord, WellKnownAndNullRecords) {
    struct Case {
        const dir_t& dir;
        const char* path;
        mode_t mode;
    } dirs[] = {
        {kv_root, "/korvel", 0750},
        {kv_usr, "/korvel/usr", 0700},
        {kv_usr_index, "/korvel/usr/index", 0700},
        {kv_usr_store, "/korvel/usr/store", 0700},
        {kv_sys, "/korvel/sys", 0700},
        {kv_sys_index, "/korvel/sys/index", 0700},
        {kv_sys_store, "/korvel/sys/store", 0700},
    };
    for (const auto& c : dirs) {
        EXPECT_STREQ(c.dir.path, c.path);
        EXPECT_EQ(c.dir.mode, c.mode) << c.path;
    }
    EXPECT_STREQ(null_dep.dep_name, "null");
    expect_version(null_dep.dep_ver, -1, -1, -1, nullptr);
    EXPECT_STREQ(null_conf.conf_name, "null");
    expect_version(null_conf.conf_ver, -1, -1, -1, nullptr);
    EXPECT_STREQ(empty.pkg_repo, "null");
    // Compares addresses, not contents: the null record refers to the shared null entries
    // themselves. Those are named objects and not heap blocks, so this record must not be given to
    // kv_free_pkg.
    EXPECT_EQ(empty.pkg_dependencies, &null_dep);
    EXPECT_EQ(empty.pkg_conflicts, &null_conf);
}

// ---- manifest reader -------------------------------------------------------

TEST_F(ManifestTest, SampleManifest) {
    ASSERT_EQ(read(kSampleManifest), 0);
    EXPECT_STREQ(pkg.pkg_name, "bar");
    expect_version(pkg.pkg_ver, 1, 0, 2, "rc1");
    EXPECT_STREQ(pkg.pkg_desc, "Example package");
    EXPECT_STREQ(pkg.pkg_maint, "Example maintainer");
    EXPECT_STREQ(pkg.pkg_copyright, "Example licence");
    EXPECT_STREQ(pkg.pkg_repo, "main");
    ASSERT_NE(pkg.pkg_dependencies, nullptr);
    EXPECT_STREQ(pkg.pkg_dependencies[0].dep_name, "foo");
    expect_version(pkg.pkg_dependencies[0].dep_ver, 1, 1, 1, nullptr);
    EXPECT_STREQ(pkg.pkg_dependencies[1].dep_name, "baz");
    expect_version(pkg.pkg_dependencies[1].dep_ver, 2, 0, 0, nullptr);
    // The manifest lists two dependencies, so index 2 is the zeroed terminator.
    EXPECT_EQ(pkg.pkg_dependencies[2].dep_name, nullptr);
    expect_version(pkg.pkg_dependencies[2].dep_ver, 0, 0, 0, nullptr);
    // An empty list "( )" still yields an array that holds just the terminator, whereas a setting
    // that is absent leaves the pointer null.
    ASSERT_NE(pkg.pkg_conflicts, nullptr);
    EXPECT_EQ(pkg.pkg_conflicts[0].conf_name, nullptr);
    expect_version(pkg.pkg_conflicts[0].conf_ver, 0, 0, 0, nullptr);
}

TEST_F(ManifestTest, SettingsOfEveryShape) {
    struct Case {
        const char* name;
        const char* text;
        // Each row brings its own check, called with the freshly read record before that record is
        // freed.
        std::function<void(const kv_pkg_t&)> check;
    } cases[] = {
        {"empty file", "", [](const kv_pkg_t& p) { EXPECT_TRUE(is_zero(p)); }},
        {"comments only", "  \n# a\n// b\n/* c */\n", [](const kv_pkg_t& p) { EXPECT_TRUE(is_zero(p)); }},
        {"two-part version", "PKG_VER = \"1.2\";",
         [](const kv_pkg_t& p) { expect_version(p.pkg_ver, 1, 2, 0, nullptr); }},
        {"wrong types are passed over",
         "PKG_NAME = 5; PKG_VER = 1; PKG_DESC = [\"a\"]; PKG_MAINT = { x = \"y\"; };"
         "PKG_COPYRIGHT = (\"c\"); PKG_REPO = true; PKG_DEPS = { PKG_NAME = \"x\"; };"
         "PKG_CONFS = 3;",
         [](const kv_pkg_t& p) { EXPECT_TRUE(is_zero(p)); }},
        {"array instead of list", "PKG_DEPS = [ \"foo\" ]; PKG_CONFS = [ ];",
         [](const kv_pkg_t& p) {
             // In libconfig square brackets make an array and round ones a list. Only a list is
             // taken, so both pointers stay null, even for the empty "[ ]".
             EXPECT_EQ(p.pkg_dependencies, nullptr);
             EXPECT_EQ(p.pkg_conflicts, nullptr);
         }},
        {"unknown settings ignored", "OTHER = \"x\"; grp = { PKG_NAME = \"inner\"; };",
         [](const kv_pkg_t& p) { EXPECT_TRUE(is_zero(p)); }},
        {"group without version, with tagged conflict",
         "PKG_DEPS = ( { PKG_NAME = \"foo\"; } );"
         "PKG_CONFS = ( { PKG_NAME = \"old\"; PKG_VER = \"0.9-beta\"; } );",
         [](const kv_pkg_t& p) {
             ASSERT_NE(p.pkg_dependencies, nullptr);
             EXPECT_STREQ(p.pkg_dependencies[0].dep_name, "foo");
             // A group without PKG_VER keeps a zeroed version and is still a valid entry, because
             // the name alone decides where the array ends.
             expect_version(p.pkg_dependencies[0].dep_ver, 0, 0, 0, nullptr);
             EXPECT_EQ(p.pkg_dependencies[1].dep_name, nullptr);
             ASSERT_NE(p.pkg_conflicts, nullptr);
             EXPECT_STREQ(p.pkg_conflicts[0].conf_name, "old");
             expect_version(p.pkg_conflicts[0].conf_ver, 0, 9, 0, "beta");
             EXPECT_EQ(p.pkg_conflicts[1].conf_name, nullptr);
         }},
        {"list of plain strings", "PKG_DEPS = ( \"foo\", \"bar\" );",
         [](const kv_pkg_t& p) {
             ASSERT_NE(p.pkg_dependencies, nullptr);
             // Covers the two strings and the terminator. The array is sized for the strings, but
             // they are not groups with a PKG_NAME, so all three slots stay zeroed.
             for (int i = 0; i < 3; ++i) {
                 const dep_t zero{};
                 EXPECT_EQ(std::memcmp(&p.pkg_dependencies[i], &zero, sizeof zero), 0) << i;
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each row, as the reader would otherwise leave values of the previous
        // row in fields that the next text does not set.
        kv_pkg_t p{};
        kvtest::write_file(path(), c.text);
        ASSERT_EQ(kv_kpm2kpkg(path().c_str(), &p), 0);
        // An ASSERT that fails inside the check returns from the lambda only, so the record is
        // still freed below.
        c.check(p);
        kv_free_pkg(&p);
    }
}

TEST_F(ManifestTest, FieldsNotInTheFileKeepTheirValue) {
    // A value that the manifest could not produce by accident. PKG_VER = 1 is a number and not a
    // string, so it is passed over and 7.7.7 has to survive.
    pkg.pkg_ver = kv_pkgver(7, 7, 7);
    ASSERT_EQ(read("PKG_NAME = \"bar\"; PKG_VER = 1;"), 0);
    EXPECT_STREQ(pkg.pkg_name, "bar");
    expect_version(pkg.pkg_ver, 7, 7, 7, nullptr);
}

TEST_F(ManifestTest, EntryWithoutNameEndsTheArrayEarly) {
    ASSERT_EQ(read("PKG_DEPS = ( { PKG_VER = \"1.0-x\"; }, { PKG_NAME = \"b\"; } );"), 0);
    dep_t* d = pkg.pkg_dependencies;
    ASSERT_NE(d, nullptr);
    // The nameless group is stored in its place rather than skipped, so to anything that walks the
    // array it looks like the terminator, although "b" follows it.
    EXPECT_EQ(d[0].dep_name, nullptr);
    expect_version(d[0].dep_ver, 1, 0, 0, "x");
    EXPECT_STREQ(d[1].dep_name, "b");
    EXPECT_EQ(d[2].dep_name, nullptr);
    // kv_free_pkg stops at entry 0; what lies behind it is released here.
    kv_free_semver(&d[0].dep_ver);
    // Frees just the name; the array itself belongs to pkg and goes in TearDown.
    free(d[1].dep_name);
}

TEST_F(ManifestTest, SecondReadOverwritesWithoutReleasing) {
    ASSERT_EQ(read(kSampleManifest), 0);
    // A shallow copy that keeps the first set of pointers reachable, since the next read replaces
    // those in pkg without freeing them.
    kv_pkg_t first = pkg;
    ASSERT_EQ(kv_kpm2kpkg(path().c_str(), &pkg), 0);
    // The comparison is sound only because the first blocks are still allocated; had they been
    // freed, the allocator could hand out the same address again.
    EXPECT_NE(pkg.pkg_name, first.pkg_name);
    EXPECT_NE(pkg.pkg_dependencies, first.pkg_dependencies);
    EXPECT_STREQ(pkg.pkg_name, "bar");
    kv_free_pkg(&first);  // the second copies are released by TearDown
}

TEST_F(ManifestTest, LongTextsAreCopiedWhole) {
    // 256 << 10 is 262144 characters, far beyond what a fixed-size line or text buffer would be
    // likely to hold.
    const std::string desc(256 << 10, 'd');
    ASSERT_EQ(read("PKG_DESC = \"" + desc + "\";"), 0);
    ASSERT_NE(pkg.pkg_desc, nullptr);
    EXPECT_EQ(std::strlen(pkg.pkg_desc), desc.size());
}

TEST_F(ManifestTest, UnreadableInputsReturn2AndTouchNothing) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(20240601);
    std::string binary(256 << 10, '\0');
    for (auto& ch : binary) ch = static_cast<char>(rng());
    // 32 MiB of comments that the scanner must read through before the bad
    // token at the end, and a long text that never ends.
    std::string huge = "PKG_NAME = \"bar\";\n";
    // 2 + 61 + 1 = 64 bytes a line; the loop adds 1 << 19 of them, which makes 32 MiB. The 16
    // spare bytes in the reserve cover the 13 of the last line.
    const std::string comment = "# " + std::string(61, 'c') + "\n";
    huge.reserve(huge.size() + (32 << 20) + 16);
    for (int i = 0; i < (1 << 19); ++i) huge += comment;
    huge += "PKG_VER = \x01;\n";
    std::string unterminated = "PKG_DESC = \"" + std::string(256 << 10, 'a');

    ASSERT_EQ(mkdir((dir / "subdir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Two rows give explicit lengths because their text contains NUL bytes, where a plain literal
    // would be cut: 17 + 1 + 14 = 32 and 1 + 3 + 3 + 3 = 10. The ELF literal is split so that the
    // E is not taken as another digit of the \x7f escape.
    struct Case {
        const char* name;
        std::string file;  // empty: the path is used as it is
        std::string text;
    } cases[] = {
        {"missing file", "", ""},
        {"directory", dir / "subdir", ""},
        {"fifo", dir / "fifo", ""},  // would block a reader that opened it
        {"syntax error", path(), "PKG_NAME = \"bar\"\nPKG_VER = ;\n"},
        {"binary bytes", path(), binary},
        {"embedded NUL", path(), std::string("PKG_NAME = \"bar\";\0PKG_VER = \"1\";", 32)},
        {"huge file", path(), huge},
        {"unterminated text", path(), unterminated},
        {"ELF header", path(),
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = c.file.empty() ? dir / "no-such-file" : c.file;
        // Only rows that name the manifest path are written. The directory and the fifo must be
        // left alone, as opening a fifo for writing would block without a reader.
        if (c.file == path()) kvtest::write_file(file, c.text);
        // Counted after the file is written, so a difference can only come from the reader keeping
        // its descriptor open on an error path.
        int fds = kvtest::open_fd_count();
        kv_pkg_t p{};
        EXPECT_EQ(kv_kpm2kpkg(file.c_str(), &p), 2);
        EXPECT_TRUE(is_zero(p));
        EXPECT_EQ(kvtest::open_fd_count(), fds);
    }
    kv_pkg_t p{};
    EXPECT_EQ(kv_kpm2kpkg(nullptr, &p), 2);
    EXPECT_EQ(kv_kpm2kpkg(path().c_str(), nullptr), 2);
}

TEST_F(ManifestTest, EveryTruncationEitherParsesOrLeavesTheRecordAlone) {
    const std::string sample = kSampleManifest;
    // The bound is inclusive, so the lengths run from the empty file to the whole sample, both of
    // which parse.
    for (size_t len = 0; len <= sample.size(); ++len) {
        SCOPED_TRACE(len);
        kvtest::write_file(path(), sample.substr(0, len));
        kv_pkg_t p{};
        int rc = kv_kpm2kpkg(path().c_str(), &p);
        ASSERT_TRUE(rc == 0 || rc == 2) << rc;
        // Code 0 allows a partly filled record: a cut right after the first line parses and sets
        // just the name. Code 2 promises that nothing was written.
        if (rc == 2) {
            EXPECT_TRUE(is_zero(p));
        }
        // Needed for the prefixes that parse, and harmless after a failure because the record is
        // still zeroed.
        kv_free_pkg(&p);
    }
}

TEST_F(ManifestTest, AllocationFailureLeavesAWellFormedRecord) {
    kvtest::write_file(path(), kSampleManifest);
    // Five texts, the version's tag and two dependency names are copied.
    const int copies = 8;
    // Each round fails one copy, counted from 1. The last round asks for the ninth, which never
    // comes, and so shows that eight is the full number and that an undisturbed read has no holes.
    for (int k = 0; k <= copies; ++k) {
        SCOPED_TRACE(k);
        kv_pkg_t p{};
        // Only the library's copies fail: libconfig and the test framework
        // never see a failure.
        kvfault::fail_at(k + 1, ENOMEM, {"strdup"}, "libkorvel_pkg");
        int rc = kv_kpm2kpkg(path().c_str(), &p);
        // Disarmed before any check runs, so that the fault stays confined to the call under test.
        kvfault::disarm();
        // A failed copy does not change the return code, so a caller that needs a field has to
        // test it for null even after a 0.
        ASSERT_EQ(rc, 0);

        int holes = 0;
        const std::pair<const char*, const char*> texts[] = {
            {p.pkg_name, "bar"},
            {p.pkg_desc, "Example package"},
            {p.pkg_maint, "Example maintainer"},
            {p.pkg_copyright, "Example licence"},
            {p.pkg_repo, "main"},
            {p.pkg_ver.tag, "rc1"},
        };
        for (const auto& [got, want] : texts) {
            if (got) {
                EXPECT_STREQ(got, want);
            } else {
                ++holes;
            }
        }
        // The dependency array is complete or absent, never cut short.
        if (p.pkg_dependencies) {
            EXPECT_STREQ(p.pkg_dependencies[0].dep_name, "foo");
            EXPECT_STREQ(p.pkg_dependencies[1].dep_name, "baz");
            EXPECT_EQ(p.pkg_dependencies[2].dep_name, nullptr);
        } else {
            ++holes;
        }
        // The conflict list is empty and needs no string copy, so none of these failures can
        // remove its array.
        EXPECT_NE(p.pkg_conflicts, nullptr);
        EXPECT_EQ(holes, k < copies ? 1 : 0);
        kv_free_pkg(&p);
    }
}

// ---- paths -----------------------------------------------------------------

// Runs the test body in a temporary working directory and goes back after.
class CwdTest : public ::testing::Test {
protected:
    // The old directory has to be saved before the change. The working directory belongs to the
    // whole process, so later tests would inherit it if it were not restored.
    void SetUp() override {
        ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    // Runs before the member dir is destroyed, so the process is no longer inside the temporary
    // directory by then.
    void TearDown() override { EXPECT_EQ(chdir(saved_), 0); }

    TempDir dir;

private:
    char saved_[4096];
};

TEST_F(CwdTest, JoinWithCwdAppendsVerbatim) {
    struct Case {
        const char* path;
        // An absolute path gets no special treatment and "../a/./b" is not simplified; both are
        // simply appended. The comparison needs dir.path() to be free of symbolic links, because
        // getcwd reports the resolved path.
        std::string want;
    } cases[] = {
        {"bar.kpm.cfg", dir / "bar.kpm.cfg"},
        {"/etc/x", dir / "/etc/x"},
        {"", dir / ""},
        {"../a/./b", dir / "../a/./b"},
    };
    for (const auto& c : cases) {
        char* got = join_with_cwd(c.path);
        ASSERT_NE(got, nullptr) << c.path;
        EXPECT_EQ(std::string(got), c.want);
        kv_free_path(got);
    }
}

TEST_F(CwdTest, JoinWithCwdReportsAMissingDirectory) {
    ASSERT_EQ(mkdir("gone", 0700), 0);
    // Linux lets an empty directory be removed while a process is inside it, after which getcwd
    // fails with ENOENT. The removal uses an absolute path, as does the way back in TearDown.
    ASSERT_EQ(chdir("gone"), 0);
    ASSERT_EQ(rmdir((dir / "gone").c_str()), 0);
    char sentinel = 0;
    // Starts non-null, so the null seen below must have come from the call.
    char* got = &sentinel;
    std::string err = kvtest::capture_stderr([&] { got = join_with_cwd("x"); });
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(err, std::string("getcwd: ") + strerror(ENOENT) + "\n");
}

TEST(Paths, CatDirAndVersionDirectories) {
    char store[] = "/korvel/usr/store", foo[] = "foo", base[] = "/korvel/usr/store/foo";
    const dir_t a{store, 0700}, b{foo, 0}, foo_base{base, 0};

    char* cat = kv_cat_dir(&a, &b);
    EXPECT_STREQ(cat, "/korvel/usr/store/foo");
    kv_free_path(cat);

    semver_t ver = kv_parse_semver("2.0.1-rc1");
    kv_pkg_t* p = kv_spawn_pkg(foo, &ver, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    // Adds the name and version as one more component: "/", then "foo", "-" and "2.0.1".
    char* vdir = kv_cat_dir_and_ver(&foo_base, p);
    EXPECT_STREQ(vdir, "/korvel/usr/store/foo/foo-2.0.1");  // no tag
    kv_free_path(vdir);

    // The version text is cut at 31 characters.
    p->pkg_ver = kv_pkgver(INT_MIN, INT_MIN, INT_MIN);
    vdir = kv_cat_dir_and_ver(&foo_base, p);
    // The first hyphen is the separator and the second a minus sign. The full version text would
    // have 11 + 1 + 11 + 1 + 11 = 35 characters; 24 of the 31 go to the first two numbers and
    // their dots, leaving 7 for "-214748".
    EXPECT_STREQ(vdir, "/korvel/usr/store/foo/foo--2147483648.-2147483648.-214748");
    kv_free_path(vdir);

    p->pkg_ver = kv_pkgver(1, 1, 1);
    dir_t rd = kv_return_dir(&a, &b, 0750);
    EXPECT_STREQ(rd.path, "/korvel/usr/store/foo");
    EXPECT_EQ(rd.mode, 0750u);
    // The mode is the one passed in, not that of the directory the path is built on.
    dir_t rv = kv_return_dir_and_ver(&rd, p, 0701);
    EXPECT_STREQ(rv.path, "/korvel/usr/store/foo/foo-1.1.1");
    EXPECT_EQ(rv.mode, 0701u);

    kv_free_dir(&rd);
    // Freeing sets the path to null and leaves the mode, which is what makes the repeated call
    // below harmless.
    EXPECT_EQ(rd.path, nullptr);
    EXPECT_EQ(rd.mode, 0750u);
    kv_free_dir(&rd);  // the sanitizer build sees a double free here if any
    kv_free_dir(&rv);
    kv_free_dir(nullptr);

    free(p);
    // The record shared this tag until its version was replaced, so ver is the one owner left to
    // release it.
    kv_free_semver(&ver);
}

TEST(Paths, MkdirToleratesExistingEntriesOnly) {
    TempDir dir;
    // Pins the mask so that the mode check does not depend on the environment: 0750 & ~022 is
    // still 0750, while a mask of 077 would give 0700. It is process-wide, hence the restore at
    // the end.
    mode_t old_mask = umask(022);
    // The parent "no" is never created, so making orphan must fail; kv_mkdir does not create
    // missing parents.
    std::string made = dir / "made", file = dir / "file", orphan = dir / "no/parent";
    kvtest::write_file(file, "x");
    dir_t made_dir{made.data(), 0750};
    dir_t file_dir{file.data(), 0700};
    dir_t orphan_dir{orphan.data(), 0700};

    std::string err = kvtest::capture_stderr([&] {
        EXPECT_EQ(kv_mkdir(&made_dir), 0);
        EXPECT_EQ(kv_mkdir(&made_dir), 0);  // already there
        EXPECT_EQ(kv_mkdir(&file_dir), 0);  // any kind of entry counts
    });
    EXPECT_EQ(err, "");
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masks off the file type bits, leaving the permissions along with the set-ID and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    err = kvtest::capture_stderr([&] { EXPECT_EQ(kv_mkdir(&orphan_dir), -1); });
    EXPECT_EQ(err, std::string("libkorvel: mkdir: ") + strerror(ENOENT) + "\n");
    umask(old_mask);
}

// ---- display ---------------------------------------------------------------

TEST(Display, PreparePkgdirPrintsBothScopesAndCreatesNothing) {
    char name[] = "foo";
    semver_t ver = kv_pkgver(1, 1, 1);
    kv_pkg_t* p = kv_spawn_pkg(name, &ver, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    struct stat st;
    // The paths are absolute and may already exist on the machine. The check that nothing was
    // created makes sense only if neither was there before.
    bool index_existed = stat("/korvel/usr/index/foo", &st) == 0 || stat("/korvel/sys/index/foo", &st) == 0;

    // Starts at -1 so that the 0 below is known to come from the call.
    int rc = -1;
    EXPECT_EQ(kvtest::capture_stdout([&] { rc = kv_prepare_pkgdir(p, false); }),
              "/korvel/usr/index/foo/foo-1.1.1\n/korvel/usr/store/foo/foo-1.1.1\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kvtest::capture_stdout([&] { rc = kv_prepare_pkgdir(p, true); }),
              "/korvel/sys/index/foo/foo-1.1.1\n/korvel/sys/store/foo/foo-1.1.1\n");
    EXPECT_EQ(rc, 0);
    if (!index_existed) {
        EXPECT_NE(stat("/korvel/usr/index/foo", &st), 0);
        EXPECT_NE(stat("/korvel/sys/index/foo", &st), 0);
    }

    // A path that cannot be built shows as (null).
    p->pkg_name = nullptr;
    // Without a name neither path can be built, yet the return value is still 0, so success says
    // nothing about the paths.
    EXPECT_EQ(kvtest::capture_stdout([&] { rc = kv_prepare_pkgdir(p, false); }), "(null)\n(null)\n");
    EXPECT_EQ(rc, 0);
    free(p);
}

TEST(Display, ShowPkgProps) {
    EXPECT_EQ(kvtest::capture_stdout([] { kv_show_pkg_props(&empty); }), kEmptyShown);
    EXPECT_EQ(kvtest::capture_stdout([] { kv_show_pkg_props(nullptr); }), "(null pkg)\n");

    char foo[] = "foo", baz[] = "baz", old[] = "old", bar[] = "bar";
    // Two real entries and the terminator. The expected text below lists only foo, because the
    // display shows the first entry of an array.
    dep_t two[] = {{foo, kv_pkgver(1, 1, 1)}, {baz, kv_pkgver(2, 0, 0)}, {}};
    conf_t confs[] = {{old, kv_pkgver(0, 9, 0)}, {}};
    // The tag is there to show that the display leaves it out: the expected line reads 1.0.2.
    semver_t ver = kv_parse_semver("1.0.2-rc1");
    kv_pkg_t* p = kv_spawn_pkg(bar, &ver, nullptr, nullptr, nullptr, nullptr, two, confs);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kvtest::capture_stdout([&] { kv_show_pkg_props(p); }),
              "Package: bar\n"
              "Version: 1.0.2\n"
              "Description: (null)\n"
              "Maintainer: (null)\n"
              "Copyright: (null)\n"
              "Dependencies:\n"
              "\t~ foo (1.1.1)\n"
              "Conflicting packages:\n"
              "\t~ old (0.9.0)\n");

    // An array with nothing but the terminator still prints its first entry, as "(null) (0.0.0)".
    // A null array pointer prints "(none)" instead.
    dep_t terminator_only[] = {{}};
    p->pkg_dependencies = terminator_only;
    p->pkg_conflicts = nullptr;
    EXPECT_EQ(kvtest::capture_stdout([&] { kv_show_pkg_props(p); }),
              "Package: bar\n"
              "Version: 1.0.2\n"
              "Description: (null)\n"
              "Maintainer: (null)\n"
              "Copyright: (null)\n"
              "Dependencies:\n"
              "\t~ (null) (0.0.0)\n"
              "Conflicting packages: (none)\n");
    // Frees the record alone, as its name and arrays live on the stack; the tag is released
    // through ver.
    free(p);
    kv_free_semver(&ver);
}

}  // namespace
