/*
 * Checks console lines, level names, log-file lines, system-log messages and help screens against
 * exact text. Console and help output is compared as captured text. File lines are read back and
 * their time stamps masked before comparing, and system-log calls land in g_syslog through the
 * vsyslog replacements. That vector is shared by the whole process, so the LogFileTest fixture
 * empties it before each of its tests. Tests that alter the locale or time zone hold a ScopedEnv,
 * which undoes the change on scope exit.
 */
#include <korvel/log.h>

#include "kvtest.h"

#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// What the library handed to the system log, seen through the interposed
// vsyslog below; the real system log is never reached.
std::vector<std::pair<int, std::string>> g_syslog;

// Expands the message at once, because the arguments behind ap are only valid while the logging
// call is running. Text beyond 1023 characters is cut, so a test with a longer message would
// compare against a shortened one.
void record_syslog(int priority, const char* fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    g_syslog.emplace_back(priority, buf);
}

}  // namespace

// Default visibility: the test binary is compiled with hidden visibility, and
// the library binds to these only if they are in the dynamic symbol table.
#define INTERPOSE extern "C" __attribute__((visibility("default")))
INTERPOSE void vsyslog(int priority, const char* fmt, va_list ap) {
    record_syslog(priority, fmt, ap);
}
// A fortified build of the library reaches vsyslog under this name.
INTERPOSE void __vsyslog_chk(int priority, int, const char* fmt, va_list ap) {
    // The unnamed int is the fortify flag; it does not affect the recorded text, so both entry
    // points leave identical entries.
    record_syslog(priority, fmt, ap);
}

namespace {

// Sets environment variables for one test and puts them (and the process's
// character-type locale, which the console calls change) back afterwards.
class ScopedEnv {
public:
    // A null locale only queries the current setting. The result is copied into a string because a
    // later setlocale call may overwrite the buffer it points to.
    ScopedEnv() : ctype_(setlocale(LC_CTYPE, nullptr)) {}
    ~ScopedEnv() {
        // Undoes the newest change first, since one name can be saved several times. With LANG=x
        // at the start, locale("LANG", "C") saves x and then "unset"; going backwards unsets LANG
        // and then restores x, while going forwards would leave it unset.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
        setlocale(LC_CTYPE, ctype_.c_str());
        // Must follow the loop above, as it reloads the C library's time zone from the restored
        // TZ.
        tzset();
    }
    // A copy would restore the same variables a second time, possibly over changes made since.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // A null value unsets the variable, which differs from setting it to an empty string.
    void set(const char* name, const char* value) {
        save(name);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Only the given locale variable decides LC_CTYPE.
    void locale(const char* name, const char* value) {
        // LC_ALL overrides LC_CTYPE, which overrides LANG, so all three are cleared before the
        // chosen one is set; a leftover LC_ALL would otherwise hide it.
        for (const char* n : {"LC_ALL", "LC_CTYPE", "LANG"}) set(n, nullptr);
        set(name, value);
    }

private:
    void save(const char* name) {
        const char* v = getenv(name);
        // Copies the value, since the pointer from getenv may not survive a later setenv. An empty
        // optional records that the variable was not set at all.
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::string ctype_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using kvtest::kCheck;
using kvtest::kError;
using kvtest::kInfo;
using kvtest::kPlain;
using kvtest::kStar;
using kvtest::kWarn;

TEST(LgPrintf, MarkerPerKindAndLocale) {
    struct Case {
        unsigned kind;
        std::string utf8, c;
    };
    // Only kind 3 has a marker that depends on the locale; from 4 up to UINT_MAX every listed kind
    // gets the plain marker.
    const Case cases[] = {
        {0, kInfo, kInfo},   {1, kWarn, kWarn},   {2, kError, kError},    {3, kCheck, kStar},
        {4, kPlain, kPlain}, {5, kPlain, kPlain}, {1000, kPlain, kPlain}, {UINT_MAX, kPlain, kPlain},
    };
    ScopedEnv env;
    // Alternating locales also shows that every call looks at the locale again.
    for (const Case& c : cases) {
        for (bool utf8 : {true, false}) {
            SCOPED_TRACE(testing::Message() << "kind " << c.kind << (utf8 ? " C.UTF-8" : " C"));
            env.locale("LC_ALL", utf8 ? "C.UTF-8" : "C");
            const std::string& marker = utf8 ? c.utf8 : c.c;
            EXPECT_EQ(kvtest::capture_stdout([&] { lg_printf(c.kind, "disk %d%% %s", 93, "full"); }),
                      marker + "disk 93% full\n");
            EXPECT_EQ(kvtest::capture_stdout([&] { lg_printf_no_newline(c.kind, "id %s", "x"); }),
                      marker + "id x");
        }
    }
}

TEST(LgPrintf, CheckMarkFollowsCtypeVariablesToo) {
    ScopedEnv env;
    env.locale("LC_CTYPE", "C.UTF-8");
    EXPECT_EQ(kvtest::capture_stdout([] { lg_printf(3, "ok"); }), kCheck + "ok\n");
    // locale() has just cleared LC_CTYPE, so LANG alone decides here.
    env.locale("LANG", "C.UTF-8");
    EXPECT_EQ(kvtest::capture_stdout([] { lg_printf(3, "ok"); }), kCheck + "ok\n");
    env.locale("LANG", "POSIX");
    EXPECT_EQ(kvtest::capture_stdout([] { lg_printf(3, "ok"); }), kStar + "ok\n");
}

TEST(LgPrintf, MinusOneIsALargeKind) {
    // Converted to the unsigned kind, -1 becomes UINT_MAX and so falls among the kinds above 3. A
    // signed comparison in the library could take it for a small kind instead.
    const int minus_one = -1;
    EXPECT_EQ(kvtest::capture_stdout([&] { lg_printf(minus_one, "m"); }), "[?] m\n");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
TEST(LgPrintf, EmptyFormatLeavesMarkerAlone) {
    EXPECT_EQ(kvtest::capture_stdout([] { lg_printf(1, ""); }), kWarn + "\n");
    EXPECT_EQ(kvtest::capture_stdout([] { lg_printf_no_newline(1, ""); }), kWarn);
}
#pragma GCC diagnostic pop

// Newlines inside the message or its arguments start no new marker, and a later plain printf
// carries on the line left open by the no-newline call.
TEST(LgPrintf, MarkerOnlyOnFirstLineAndLinesContinue) {
    EXPECT_EQ(kvtest::capture_stdout([] {
                  lg_printf(0, "Paths constructed:\n%s\n%s", "/korvel/a", "/korvel/b");
                  lg_printf_no_newline(2, "linking %s... ", "foo");
                  printf("failed\n");
              }),
              kInfo + "Paths constructed:\n/korvel/a\n/korvel/b\n" + kError + "linking foo... failed\n");
}

TEST(P2s, NamesLevelsAndRejectsTheRest) {
    // Covers both edges of the valid range 0 to 7, plus the int extremes, which would expose a
    // table lookup without a bounds check.
    const std::pair<int, const char*> cases[] = {
        {0, "EMERG"},      {1, "ALERT"},         {2, "CRIT"},          {3, "ERR"},     {4, "WARN"},
        {5, "NOTICE"},     {6, "INFO"},          {7, "DEBUG"},         {8, "UNKNOWN"}, {-1, "UNKNOWN"},
        {1000, "UNKNOWN"}, {INT_MIN, "UNKNOWN"}, {INT_MAX, "UNKNOWN"},
    };
    for (const auto& [level, name] : cases) EXPECT_STREQ(p2s(level), name) << "level " << level;
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { g_syslog.clear(); }
    kvtest::TempDir dir_;
    // Built from dir_, so it must stay declared after it; members are initialised in declaration
    // order. The log file itself does not exist until a test or lg_log creates it.
    std::string path_ = dir_ / "korvel.log";
};

using Syslog = std::vector<std::pair<int, std::string>>;

TEST_F(LogFileTest, SyslogPassesPriorityAndMessage) {
    lg_syslog(LOG_WARNING, "disk %d%% full on %s", 93, "/korvel");
    EXPECT_EQ(g_syslog, (Syslog{{LOG_WARNING, "disk 93% full on /korvel"}}));
}

// Replaces the time stamp that opens a log line ("[0000-00-00 00:00:00]",
// digits in place of the zeros) with "[T]", collecting the stamps.
std::string mask_stamps(const std::string& text, std::vector<std::string>* stamps = nullptr) {
    static constexpr std::string_view shape = "0000-00-00 00:00:00";
    // A '0' in the shape accepts any digit and every other character must match exactly. The check
    // covers form only, not whether month or hour is in range. The cast matters because isdigit is
    // undefined for negative char values.
    const auto fits = [](char s, char c) {
        return s == '0' ? isdigit(static_cast<unsigned char>(c)) != 0 : c == s;
    };
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        // Keeps the newline as part of the line, so the output retains the line ends of the input;
        // a last line without one runs to the end of the text.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + pos, end - pos);
        // The shape has 19 characters, so the closing bracket is expected at index 20 and the size
        // test makes that index valid. Lines that do not fit, such as the second line of a
        // message, are copied unchanged.
        if (line.size() > shape.size() + 1 && line[0] == '[' && line[shape.size() + 1] == ']' &&
            std::equal(shape.begin(), shape.end(), line.begin() + 1, fits)) {
            if (stamps) stamps->emplace_back(line.substr(1, shape.size()));
            out += "[T]";
            line.remove_prefix(shape.size() + 2);
        }
        out += line;
        pos = end;
    }
    return out;
}

std::string local_stamp(time_t t) {
    return kvtest::local_time(t, "%Y-%m-%d %H:%M:%S");
}

TEST_F(LogFileTest, LineCarriesLocalTimeLevelAndMessage) {
    ScopedEnv env;
    // In POSIX TZ notation the sign is reversed: this zone is five hours ahead of UTC.
    env.set("TZ", "KVT-5");  // far from UTC, so a UTC stamp would not pass
    tzset();
    const std::string before = local_stamp(time(nullptr));
    lg_log(false, path_.c_str(), 6, "Korvel started with PID %d", 12345);
    const std::string after = local_stamp(time(nullptr));

    std::vector<std::string> stamps;
    EXPECT_EQ(mask_stamps(kvtest::read_file(path_), &stamps), "[T] [INFO] Korvel started with PID 12345\n");
    ASSERT_EQ(stamps.size(), 1u);
    // Stamps run from year to second with fixed width, so comparing them as text orders them by
    // time. Taking one before and one after the call allows the clock to tick during it.
    EXPECT_LE(before, stamps[0]);
    EXPECT_GE(after, stamps[0]);
}

TEST_F(LogFileTest, AppendsInCallOrderAndClosesTheFile) {
    kvtest::write_file(path_, "older line\n");
    // Taken before the first call and compared after the second, so a descriptor left open by
    // either one shows up.
    const int fds = kvtest::open_fd_count();
    lg_log(false, path_.c_str(), 6, "Korvel started with PID %d", 12345);
    lg_log(false, path_.c_str(), 3, "Failed to install package %s\nsecond line", "glibc");
    EXPECT_EQ(kvtest::open_fd_count(), fds);
    EXPECT_EQ(mask_stamps(kvtest::read_file(path_)),
              "older line\n"
              "[T] [INFO] Korvel started with PID 12345\n"
              "[T] [ERR] Failed to install package glibc\n"
              "second line\n");
    EXPECT_TRUE(g_syslog.empty());
}

TEST_F(LogFileTest, MirrorSendsBareMessageAtLevel) {
    struct Case {
        bool mirror;
        int level;
        const char* name;
    };
    for (const Case& c : {Case{true, 3, "ERR"}, Case{false, 3, "ERR"}, Case{true, 1000, "UNKNOWN"},
                          Case{true, -1, "UNKNOWN"}}) {
        SCOPED_TRACE(testing::Message() << "mirror " << c.mirror << " level " << c.level);
        g_syslog.clear();
        // lg_log appends, so without this the previous case's line would still be in the file.
        kvtest::remove_tree(path_);
        lg_log(c.mirror, path_.c_str(), c.level, "Failed to install package %s", "glibc");
        EXPECT_EQ(mask_stamps(kvtest::read_file(path_)),
                  "[T] [" + std::string(c.name) + "] Failed to install package glibc\n");
        // The system log gets the level number unchanged, even 1000 or -1, which the file shows as
        // UNKNOWN, and the message without stamp or level name.
        if (c.mirror)
            EXPECT_EQ(g_syslog, (Syslog{{c.level, "Failed to install package glibc"}}));
        else
            EXPECT_TRUE(g_syslog.empty());
    }
}

TEST_F(LogFileTest, UnopenablePathReportsFopenAndSkipsSyslog) {
    const std::string missing = dir_ / "no-such-dir";
    const std::string path = missing + "/korvel.log";
    std::string out;
    // The captures are nested so that one call yields both streams: the error must appear on
    // stderr and nothing on stdout.
    const std::string err = kvtest::capture_stderr(
        [&] { out = kvtest::capture_stdout([&] { lg_log(true, path.c_str(), 3, "lost %d", 1); }); });
    EXPECT_EQ(err, std::string("fopen: ") + strerror(ENOENT) + "\n");
    EXPECT_EQ(out, "");
    struct stat st;
    // The missing parent directory must not have been created by the attempt.
    EXPECT_NE(lstat(missing.c_str(), &st), 0);
    EXPECT_TRUE(g_syslog.empty());
}

// Defined ahead of the three screens because they append it while being initialised, and globals
// in one source file are initialised in order of definition.
const std::string kNotice =
    "Copyright (C) 2026 The Korvel developers.\n"
    "This is free software under the MIT License; there is NO WARRANTY.\n";

const std::string kKpkgScreen =
    "kpkg: Install, update, and remove packages\n"
    "usage: kpkg [-hv] [-fux PKG] [-V]\n"
    "\n"
    "{-h --help}               Show this message\n"
    "{-v --version}            Show the current version\n"
    "{-f --merge} PKG...       Merge a package into the index and store\n"
    "{-u --update} PKG...      Upgrade a merged package\n"
    "{-x --remove} PKG...      Remove a package from the index and store\n"
    "{-V --verbose}            Log events more verbosely\n"
    "\n" +
    kNotice;

const std::string kSyspkgScreen =
    "syspkg: Manage the system package index\n"
    "usage: syspkg [-hv] [-fux PKG]\n"
    "\n"
    "{-h}\tShow this message\n"
    "{-v}\tShow the current version\n"
    "{-f} PKG...\tMerge a package into the user index\n"
    "{-u} PKG...\tUpgrade a merged package\n"
    "{-x} PKG...\tRemove a merged package\n"
    "\n" +
    kNotice;

const std::string kKstoreScreen =
    "/usr/bin/kstore: Manage Korvel packages indexes/stores\n"
    "usage: /usr/bin/kstore [-hv] [-snbx UID] [-V]\n"
    "\n"
    "{-h --help}               Show this message\n"
    "{-v --version}            Show the current version\n"
    "{-s --sync} UID           Sync UID's store with their index\n"
    "{-n --new} UID            Create new store and index for UID\n"
    "{-b --backup} UID OUTFILE Create tar backup of UID's index and store at OUTFILE\n"
    "{-x --delete} UID         Delete UID's store and index\n"
    "{-V --verbose}            Log events more verbosely\n"
    "\n" +
    kNotice;

TEST(HelpScreens, PrintExactTextWhateverTheCount) {
    struct Case {
        void (*screen)(int, char**);
        std::string argv0;
        const std::string& expected;
    };
    const Case cases[] = {
        {lg_kpkg_help, "kpkg", kKpkgScreen},
        {lg_syspkg_help, "syspkg", kSyspkgScreen},
        {lg_kstore_help, "/usr/bin/kstore", kKstoreScreen},
    };
    for (const Case& c : cases) {
        // The screens take char**, so the arguments need writable storage that outlives the calls.
        std::string name = c.argv0, extra = "-V";
        char* argv[] = {name.data(), extra.data(), nullptr};
        // argv stays the same while the count changes: even with a count of 0 the kstore screen
        // must still show the full path held in argv[0].
        for (int argc : {1, 2, 0}) {
            SCOPED_TRACE(testing::Message() << c.argv0 << " argc " << argc);
            EXPECT_EQ(kvtest::capture_stdout([&] { c.screen(argc, argv); }), c.expected);
        }
    }
}

TEST(HelpScreens, EmptyArgumentVectorFallsBackToToolName) {
    char* argv[] = {nullptr};
    const std::string out = kvtest::capture_stdout([&] { lg_kstore_help(0, argv); });
    // Compares the first line only, which now starts with the bare tool name since argv[0] is
    // null.
    EXPECT_EQ(out.substr(0, out.find('\n')), "kstore: Manage Korvel packages indexes/stores");
}

}  // namespace
