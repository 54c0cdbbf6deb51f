// The pure rules of a transaction's checks that the end-to-end table does
// not reach: versions with tags against a dependency's or a conflict's
// bound, and the lists of digests sha256sum writes.
#include "archive_open.h"
#include "checks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kvtool::Listing;

// Builds a version for the tables below. The tag is null unless given, and the const_cast only
// lets a string literal fit the tag's non-const pointer, so nothing may write through it.
semver_t v(int maj, int min, int pat, const char* tag = nullptr) {
    return semver_t{maj, min, pat, const_cast<char*>(tag)};
}

TEST(VersionRules, TagsAreIgnoredAndZeroMeansAnyVersion) {
    struct Case {
        semver_t have, bound;
        // As the rows show, meets holds when have is at least the bound and covered when it is at
        // most the bound, so equal numbers satisfy both. Parts compare as numbers: 1.10.0 meets
        // 1.9.0, though as text "10" sorts before "9". A bound of 0.0.0 gives true for both, even
        // against 7.0.0.
        bool meets, covered;
    } const cases[] = {
        {v(1, 6, 0), v(1, 6, 0), true, true},      {v(1, 6, 0, "rc1"), v(1, 6, 0), true, true},
        {v(1, 6, 0), v(1, 6, 0, "2"), true, true}, {v(1, 5, 9), v(1, 6, 0), false, true},
        {v(1, 10, 0), v(1, 9, 0), true, false},    {v(2, 0, 0), v(1, 99, 99), true, false},
        {v(0, 0, 1), v(0, 0, 0), true, true},      {v(7, 0, 0), v(0, 0, 0, "x"), true, true},
    };
    for (const Case& c : cases) {
        // The trace leaves tags out, so the first three rows all read "1.6.0 against 1.6.0".
        SCOPED_TRACE(std::to_string(c.have.maj) + "." + std::to_string(c.have.min) + "." +
                     std::to_string(c.have.pat) + " against " + std::to_string(c.bound.maj) + "." +
                     std::to_string(c.bound.min) + "." + std::to_string(c.bound.pat));
        EXPECT_EQ(kvtool::meets(c.have, c.bound), c.meets);
        EXPECT_EQ(kvtool::covered(c.have, c.bound), c.covered);
    }
}

TEST(DigestList, FindsTheLineOfTheArchive) {
    // Each is 64 hexadecimal digits, the length of a SHA-256 digest. The upper-case row expects
    // lower back, so the digest found is returned in lower case.
    const std::string a(64, 'a'), b(64, 'b'), upper(64, 'C'), lower(64, 'c');
    struct Case {
        const char* what;
        std::string text;
        Listing want;
        std::string hex;
        size_t bad_line = 0;
    } const cases[] = {
        {"text mode", a + "  x.tar.gz\n", Listing::Found, a},
        {"binary mode, no final newline", a + " *x.tar.gz", Listing::Found, a},
        {"among others", b + "  y.tar.gz\n" + a + "  x.tar.gz\n", Listing::Found, a},
        {"upper-case digits", upper + "  x.tar.gz\n", Listing::Found, lower},
        {"by its file name below a directory", a + "  dist/x.tar.gz\n", Listing::Found, a},
        {"its own name before a directory's", b + "  old/x.tar.gz\n" + a + "  x.tar.gz\n", Listing::Found, a},
        {"an escaped name", "\\" + a + "  a\\\\b/x.tar.gz\n", Listing::Found, a},
        {"a name that only ends like it", a + "  xx.tar.gz\n", Listing::NoLine, ""},
        {"an empty list", "", Listing::NoLine, ""},
        {"two digests", a + "  x.tar.gz\n" + b + "  x.tar.gz\n", Listing::Conflicting, ""},
        {"two digests below directories", a + "  p/x.tar.gz\n" + b + "  q/x.tar.gz\n", Listing::Conflicting,
         ""},
        {"one space", a + " x.tar.gz\n", Listing::Malformed, "", 1},
        {"a short digest", std::string(63, 'a') + "  x.tar.gz\n", Listing::Malformed, "", 1},
        {"no name", a + "  \n", Listing::Malformed, "", 1},
        {"not hexadecimal", b + "  y.tar.gz\n" + std::string(63, 'a') + "g  x.tar.gz\n", Listing::Malformed,
         "", 2},
        {"a blank line", a + "  x.tar.gz\n\n", Listing::Malformed, "", 2},
        {"an unknown escape", "\\" + a + "  x\\t.tar.gz\n", Listing::Malformed, "", 1},
        {"lines ended by CR LF", b + "  y.tar.gz\r\n" + a + "  x.tar.gz\r\n", Listing::Found, a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each row, so a value left by one call cannot satisfy the next row's check.
        std::string hex;
        size_t bad = 0;
        EXPECT_EQ(kvtool::find_listed_digest(c.text, "x.tar.gz", hex, bad), c.want);
        // The digest is compared only here; the empty hex in other rows is a filler and says
        // nothing about what the call leaves there.
        if (c.want == Listing::Found) {
            EXPECT_EQ(hex, c.hex);
        }
        if (c.want == Listing::Malformed) {
            EXPECT_EQ(bad, c.bad_line);
        }
    }
    // A name with a line feed can only be listed escaped.
    std::string hex;
    size_t bad = 0;
    // After C++ unescaping, the list holds a leading backslash, which marks the line as escaped,
    // and a backslash followed by n in the name. The name looked for holds a real line feed, so
    // the two match only once the escape is decoded.
    EXPECT_EQ(kvtool::find_listed_digest("\\" + a + "  x\\nz\n", "x\nz", hex, bad), Listing::Found);
}

}  // namespace
