/*
 * Checks parse_buildenv by what it does to the process environment, comparing a snapshot taken
 * before a call with one taken after it. The fixture's load writes a text to build.cfg in a
 * temporary directory, parses it and returns the variables whose values differ, so a test's
 * expected map must match exactly. Because only differences show, a test that loads several texts
 * calls restore between them. A table covers the line syntax; the remaining tests cover long
 * input, failed allocation and files that cannot be opened or read.
 */
#include <korvel/buildenv.h>

#include "kvfault.h"
#include "kvtest.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace std::string_literals;
using Env = std::map<std::string, std::string>;

// Splits each entry at its first '=', so "OPTS=a=b=c" gives the name OPTS and the value "a=b=c".
// An entry without '=' is left out, and of two entries with one name the first is kept, since
// emplace does not overwrite.
Env environment() {
    Env env;
    for (char** e = environ; *e; ++e) {
        const char* eq = strchr(*e, '=');
        if (eq) env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), eq + 1);
    }
    return env;
}

// Every test starts from the environment it found and puts it back, so that
// what one file sets cannot leak into the next case.
class BuildenvTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = environment(); }
    void TearDown() override { restore(); }

    void restore() {
        // environment() returns a copy, so unsetenv can change environ during the loop without
        // disturbing the iteration.
        for (const auto& [name, value] : environment())
            if (!saved_.count(name)) unsetenv(name.c_str());
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }

    // Loads contents and returns what changed in the environment.
    Env load(const std::string& contents, int expect_result = 0) {
        kvtest::write_file(dir_ / "build.cfg", contents);
        Env before = environment();
        // EXPECT rather than ASSERT: ASSERT returns without a value, which a function returning
        // Env cannot do.
        EXPECT_EQ(parse_buildenv((dir_ / "build.cfg").c_str()), expect_result);
        Env changed;
        Env after = environment();
        for (const auto& [name, value] : after) {
            auto old = before.find(name);
            // A variable set again to the value it already had is not reported; a test that needs
            // to see an assignment must start from another value.
            if (old == before.end() || old->second != value) changed[name] = value;
        }
        for (const auto& [name, value] : before) EXPECT_TRUE(after.count(name)) << name << " was removed";
        return changed;
    }

    kvtest::TempDir dir_;
    Env saved_;
};

// The preset is in place before load takes its first snapshot, so a preset variable belongs in
// expect only when the file changes it, as E does from "old" to "new".
struct Case {
    const char* what;
    Env preset;  // set before loading
    std::string file;
    Env expect;  // exactly the variables that change
};

TEST_F(BuildenvTest, LinesAndExpansion) {
    // The s suffix on the NUL case keeps the whole literal; without it the string would end at the
    // first NUL, after "A=1".
    const std::vector<Case> cases = {
        {"blanks around key, '=' and value are trimmed; inner ones stay",
         {},
         "  JOBS = 4  \n\tMSG =  a  b \t\r\n",
         {{"JOBS", "4"}, {"MSG", "a  b"}}},
        {"empty value sets the empty string", {}, "KEY=\nBLANK=   \n", {{"KEY", ""}, {"BLANK", ""}}},
        {"empty key, no '=', blank and comment lines change nothing",
         {},
         "=value\n  = x\nnoequals\n\n   \n# C=1\n   #D=2\n",
         {}},
        {"'#' after the start of a line is text", {}, "A=1 # note\n", {{"A", "1 # note"}}},
        {"value keeps further '=' and quote marks",
         {},
         "OPTS=a=b=c\nCFLAGS=\"-O2 -pipe\"\n",
         {{"OPTS", "a=b=c"}, {"CFLAGS", "\"-O2 -pipe\""}}},
        {"references expand; unknown ones expand to nothing",
         {{"HOME", "/home/t"}},
         "DIR=$HOME/build\nX=a$KV_NOT_SET-b\n",
         {{"DIR", "/home/t/build"}, {"X", "a-b"}}},
        {"'$' before no name is dropped",
         {{"HOME", "/home/t"}},
         "X1=$\nX2=cost$\nX3=${HOME}\nX4=a$-b\nX5=$$HOME\n",
         {{"X1", ""}, {"X2", "cost"}, {"X3", "{HOME}"}, {"X4", "a-b"}, {"X5", "/home/t"}}},
        {"a name is the longest run of alnum and '_', may start with a digit",
         {{"1X", "one"}, {"A_B", "ab"}, {"A", "no"}},
         "V=$1X.$A_B-$A_\n",
         {{"V", "one.ab-"}}},
        {"earlier lines are visible to later ones", {}, "A=1\nB=$A$A\n", {{"A", "1"}, {"B", "11"}}},
        {"a variable extends its own previous value",
         {{"P", "/usr/bin"}},
         "P=$P:/opt/tools\n",
         {{"P", "/usr/bin:/opt/tools"}}},
        {"an existing variable is replaced", {{"E", "old"}}, "E=new\n", {{"E", "new"}}},
        {"the last line needs no newline", {}, "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
        {"a NUL ends the line's text", {}, "A=1\0C=3\nB=2\n\0D=4\n"s, {{"A", "1"}, {"B", "2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, value] : c.preset) setenv(name.c_str(), value.c_str(), 1);
        Env expect = c.expect;
        EXPECT_EQ(load(c.file), expect);
        // Without this, the A=1 that one case sets would still be there when a later case sets
        // A=1, and load would not report it as a change.
        restore();
    }
}

TEST_F(BuildenvTest, LongTextIsTakenWhole) {
    const std::string value(5000, 'v');
    EXPECT_EQ(load("CFLAGS=" + value + "\n"), (Env{{"CFLAGS", value}}));
    restore();

    // Read in fixed pieces, this line's tail would set a variable SPLIT.
    std::string line = "LINE=" + std::string(1018, 'a') + "SPLIT=tail";
    // SPLIT begins at offset 5 + 1018 = 1023, just where a second read would start with a
    // 1024-byte fgets buffer, which holds 1023 characters and a NUL. The padding brings the line
    // to 1500.
    line += std::string(1500 - line.size(), 'z');
    EXPECT_EQ(load(line + "\nNEXT=1\n"), (Env{{"LINE", line.substr(5)}, {"NEXT", "1"}}));
    restore();

    // A reference far longer than the line, and many of them.
    setenv("LONG", value.c_str(), 1);
    std::string refs, many;
    // The 320 characters of references expand to 64 * 5000 = 320000 bytes, so space sized by the
    // line's own length would not do.
    for (int i = 0; i < 64; ++i) refs += "$LONG", many += value;
    EXPECT_EQ(load("X=$LONG tail\nY=" + refs + "\n"), (Env{{"X", value + " tail"}, {"Y", many}}));
}

TEST_F(BuildenvTest, LongNamesAreTakenWhole) {
    const std::string name(300, 'N');
    setenv(name.c_str(), "whole", 1);
    // The 127-character prefixes are variables too, so a name cut at that length would expand to
    // "cut". A must give the full name's value, B nothing. The file assigns the long name only
    // after A has used it, so A still sees "whole".
    setenv(name.substr(0, 127).c_str(), "cut", 1);
    const std::string unset(300, 'U');
    setenv(unset.substr(0, 127).c_str(), "cut", 1);
    EXPECT_EQ(load("A=<$" + name + ">\nB=<$" + unset + ">\n" + name + "=new\n"),
              (Env{{"A", "<whole>"}, {"B", "<>"}, {name, "new"}}));
}

TEST_F(BuildenvTest, FailedGrowthSkipsOnlyThatLine) {
    const std::string big(100000, 'b');
    setenv("BIG", big.c_str(), 1);
    setenv("OUT", "kept", 1);
    std::string refs;
    // OUT would need 40 * 100000 = 4000000 bytes, above the 1 MiB (1048576) from which realloc is
    // made to fail; SMALL, with 100000, stays below it. SMALL and Z come after the failed line to
    // show that parsing goes on, and load still expects the result 0.
    for (int i = 0; i < 40; ++i) refs += "$BIG";
    // Large growths fail while the rest of the process (getline's own buffer
    // included) allocates normally.
    kvfault::arm({.at = 1, .err = ENOMEM, .calls = {"realloc"}, .onward = true, .min_size = size_t{1} << 20});
    Env changed = load("A=1\nOUT=" + refs + "\nSMALL=$BIG\nZ=2\n");
    kvfault::disarm();
    EXPECT_EQ(changed, (Env{{"A", "1"}, {"SMALL", big}, {"Z", "2"}}));
    EXPECT_STREQ(getenv("OUT"), "kept");
}

TEST_F(BuildenvTest, UnopenableFileReportsAndChangesNothing) {
    Env before = environment();
    int fds = kvtest::open_fd_count();
    int result = 0;
    std::string err =
        kvtest::capture_stderr([&] { result = parse_buildenv((dir_ / "missing.cfg").c_str()); });
    EXPECT_EQ(result, -1);
    // This is the form perror("fopen") prints.
    EXPECT_EQ(err, std::string("fopen: ") + strerror(ENOENT) + "\n");
    EXPECT_EQ(environment(), before);
    EXPECT_EQ(kvtest::open_fd_count(), fds);
}

TEST_F(BuildenvTest, ReadErrorEndsTheFile) {
    // A directory opens for reading, but reading it fails.
    int fds = kvtest::open_fd_count();
    // Unlike a failed open, a failed read counts as the end of the file: the result is 0 and
    // nothing is printed.
    std::string err = kvtest::capture_stderr([&] { EXPECT_EQ(parse_buildenv(dir_.path().c_str()), 0); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(kvtest::open_fd_count(), fds);

    // An ordinary load must close its file as well, so the count is compared with the one taken
    // before both calls.
    load("A=1\n");
    EXPECT_EQ(kvtest::open_fd_count(), fds);
}

}  // namespace
