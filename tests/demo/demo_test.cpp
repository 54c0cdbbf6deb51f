// Runs the two demonstration programs as a user would, in a fresh working
// directory, and checks what they print, write and return.
#include "kvtest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace {

// status stays -1 when the fork failed or the program was ended by a signal. 126 means that the
// child's set-up failed, 127 that execve did.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Starts program (named by argv0) in dir with only LC_ALL in its environment.
Outcome run_program(const char* program, const char* argv0, const std::string& dir,
                    const char* locale = "C") {
    // The captured output goes to a directory of its own, so dir holds only what the test and the
    // program put there.
    kvtest::TempDir scratch;
    const std::string out_path = scratch / "out", err_path = scratch / "err";
    // Emptied before the fork, so the child does not inherit a copy of pending output.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit leaves the test process's exit handlers and buffers alone, which exit would run
        // and flush a second time in the child.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) _exit(126);
        // A named string, because env points into it until execve.
        std::string lc = std::string("LC_ALL=") + locale;
        char* const args[] = {const_cast<char*>(argv0), nullptr};
        // TZ is set besides LC_ALL; nothing else of the caller's environment gets through.
        char* const env[] = {lc.data(), const_cast<char*>("TZ=UTC"), nullptr};
        execve(program, args, env);
        _exit(127);
    }
    Outcome r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = kvtest::read_file(out_path);
    r.err = kvtest::read_file(err_path);
    return r;
}

// --- pkg_demo ---------------------------------------------------------------

const std::string kFooAndNull =
    "Package: foo\n"
    "Version: 1.1.1\n"
    "Description: example pkg\n"
    "Maintainer: foo-maint@korvel.invalid\n"
    "Copyright: MIT\n"
    "Dependencies:\n"
    "\t~ empty (1.1.1)\n"
    "Conflicting packages:\n"
    "\t~ empty (1.1.1)\n"
    "Package: null\n"
    "Version: -1.-1.-1\n"
    "Description: Null package for internal use. Returned upon an error.\n"
    "Maintainer: nobody@korvel.invalid\n"
    "Copyright: null\n"
    "Dependencies:\n"
    "\t~ null (-1.-1.-1)\n"
    "Conflicting packages:\n"
    "\t~ null (-1.-1.-1)\n";

// The rc1 tag, the second dependency and the empty conflict list each have a visible effect on the
// text expected below.
const std::string kBarManifest =
    "PKG_NAME = \"bar\";\n"
    "PKG_VER = \"1.0.2-rc1\";\n"
    "PKG_DESC = \"Example package\";\n"
    "PKG_MAINT = \"Example maintainer\";\n"
    "PKG_COPYRIGHT = \"Example licence\";\n"
    "PKG_DEPS = ( { PKG_NAME = \"foo\"; PKG_VER = \"1.1.1\"; },\n"
    "             { PKG_NAME = \"baz\"; PKG_VER = \"2.0\"; } );\n"
    "PKG_CONFS = ( );\n";

// The tag is not printed, only the first of the two dependencies is listed, and the empty conflict
// list appears as a (null) entry with version 0.0.0.
const std::string kBarAndPlaces =
    "Package: bar\n"
    "Version: 1.0.2\n"
    "Description: Example package\n"
    "Maintainer: Example maintainer\n"
    "Copyright: Example licence\n"
    "Dependencies:\n"
    "\t~ foo (1.1.1)\n"
    "Conflicting packages:\n"
    "\t~ (null) (0.0.0)\n"
    "/korvel/usr/index/foo/foo-1.1.1\n"
    "/korvel/usr/store/foo/foo-1.1.1\n"
    "Package prepared\n";

TEST(PkgDemo, ReadsBarAndPlacesFooWithOrWithoutRepository) {
    // The earlier record has no repository: a PKG_REPO line changes nothing.
    for (const char* repo_line : {"", "PKG_REPO = \"main\";\n"}) {
        SCOPED_TRACE(repo_line);
        kvtest::TempDir dir;
        kvtest::write_file(dir / "bar.kpm.cfg", kBarManifest + repo_line);
        Outcome r = run_program(KORVEL_PKG_DEMO, "pkg_demo", dir.path());
        EXPECT_EQ(r.status, 0);
        // The whole output is compared, so any change to the demo's text has to be made in these
        // constants too.
        EXPECT_EQ(r.out, kFooAndNull + kBarAndPlaces);
        EXPECT_EQ(r.err, "");
    }
}

TEST(PkgDemo, UnreadableManifestEndsWith99BeforePlacing) {
    struct Case {
        const char* what;
        const char* content;  // null: no file at all
    } cases[] = {{"missing", nullptr}, {"syntax error", "PKG_NAME = ;\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::TempDir dir;
        if (c.content) kvtest::write_file(dir / "bar.kpm.cfg", c.content);
        Outcome r = run_program(KORVEL_PKG_DEMO, "pkg_demo", dir.path());
        EXPECT_EQ(r.status, 99);
        // The records foo and null are printed before bar is read, so they appear even when the
        // manifest fails; no path line follows them.
        EXPECT_EQ(r.out, kFooAndNull);
        EXPECT_EQ(r.err, "");
    }
}

TEST(PkgDemo, RemovedWorkingDirectoryEndsWith1AfterGetcwdReport) {
    kvtest::TempDir dir;
    const std::string gone = dir / "gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    // The child enters the directory, which is then removed under it.
    kvtest::TempDir scratch;
    const std::string out_path = scratch / "out", err_path = scratch / "err";
    // run_program does not fit here, because the directory has to disappear between chdir and
    // execve.
    int status = kvtest::run_in_child([&] {
        // On Linux a process may stay in a removed directory, but getcwd then fails with ENOENT,
        // which gives the message checked at the end.
        if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) return 126;
        // Opened after the directory is gone, so the path must be absolute: nothing can be created
        // relative to a removed directory.
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) return 126;
        char* const args[] = {const_cast<char*>("pkg_demo"), nullptr};
        // An empty environment leaves the C locale in force, which keeps the error text in
        // English.
        char* const env[] = {nullptr};
        execve(KORVEL_PKG_DEMO, args, env);
        return 127;
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(kvtest::read_file(out_path), kFooAndNull);
    EXPECT_EQ(kvtest::read_file(err_path), "getcwd: No such file or directory\n");
}

// --- log_demo ---------------------------------------------------------------

const std::string kTabbedScreenBody =
    "usage: log_demo [-hv] [-fux PKG]\n"
    "\n"
    "{-h}\tShow this message\n"
    "{-v}\tShow the current version\n"
    "{-f} PKG...\tMerge a package into the user index\n"
    "{-u} PKG...\tUpgrade a merged package\n"
    "{-x} PKG...\tRemove a merged package\n"
    "\n"
    "Copyright (C) 2026 The Korvel developers.\n"
    "This is free software under the MIT License; there is NO WARRANTY.\n";

// Both screens share one body and differ in their first line. Of the four messages after them,
// only the success marker depends on the locale.
std::string log_demo_output(const std::string& success_marker) {
    return "log_demo: Manage the user package index\n" + kTabbedScreenBody +
           "log_demo: Manage the system package index\n" + kTabbedScreenBody + kvtest::kInfo + "info\n" +
           kvtest::kWarn + "warning\n" + kvtest::kError + "error\n" + success_marker + "success\n";
}

// True when line is "[YYYY-MM-DD HH:MM:SS] " and then rest.
bool stamped(const std::string& line, const std::string& rest) {
    // Each d stands for one digit and every other character for itself, 22 characters in all. The
    // shape is compared, not whether the date exists.
    static constexpr char kShape[] = "[dddd-dd-dd dd:dd:dd] ";
    // The exact length keeps the indexes below in range and rules out anything after rest.
    if (line.size() != sizeof kShape - 1 + rest.size()) return false;
    for (size_t i = 0; i < sizeof kShape - 1; ++i) {
        const bool ok =
            kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
        if (!ok) return false;
    }
    return line.compare(sizeof kShape - 1, std::string::npos, rest) == 0;
}

// getline drops the newlines and also returns a last line that lacks one, so the log test checks
// the final newline separately.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(LogDemo, PrintsScreensAndMessagesAndAppendsTwoLinesPerRun) {
    kvtest::TempDir dir;
    // The earlier line must survive both runs, which shows that the log is appended to and not
    // truncated.
    kvtest::write_file(dir / "korvel.log", "older line\n");
    for (int run = 1; run <= 2; ++run) {
        Outcome r = run_program(KORVEL_LOG_DEMO, "log_demo", dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, log_demo_output(kvtest::kStar));
        EXPECT_EQ(r.err, "");
    }
    const std::string log = kvtest::read_file(dir / "korvel.log");
    ASSERT_EQ(log.back(), '\n');
    const std::vector<std::string> lines = lines_of(log);
    // One older line and two lines from each of the two runs.
    ASSERT_EQ(lines.size(), 5u) << log;
    EXPECT_EQ(lines[0], "older line");
    for (size_t i : {1u, 3u}) {
        EXPECT_TRUE(stamped(lines[i], "[INFO] Korvel started with PID 12345")) << lines[i];
        EXPECT_TRUE(stamped(lines[i + 1], "[ERR] Failed to install package glibc")) << lines[i + 1];
    }
}

TEST(LogDemo, SuccessMarkerFollowsTheLocaleCodeset) {
    struct Case {
        const char* locale;
        std::string marker;
    } cases[] = {{"C.UTF-8", kvtest::kCheck}, {"C", kvtest::kStar}, {"POSIX", kvtest::kStar}};
    // C and POSIX name the same locale, whose codeset is not UTF-8, so both expect the star.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        kvtest::TempDir dir;
        Outcome r = run_program(KORVEL_LOG_DEMO, "log_demo", dir.path(), c.locale);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, log_demo_output(c.marker));
    }
}

TEST(LogDemo, UnopenableLogFileGivesTwoReportsAndStatus0) {
    kvtest::TempDir dir;
    // A directory in place of the log makes fopen fail even for root, whom permission bits would
    // not stop.
    ASSERT_EQ(mkdir((dir / "korvel.log").c_str(), 0700), 0);
    Outcome r = run_program(KORVEL_LOG_DEMO, "log_demo", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, log_demo_output(kvtest::kStar));
    // One report for each of the two log lines; the screen output and the status are the same as
    // in a normal run.
    EXPECT_EQ(r.err, "fopen: Is a directory\nfopen: Is a directory\n");
}

// --- both -------------------------------------------------------------------

TEST(Demos, NeedNoKorvelLibrary) {
    struct Case {
        const char* program;
        bool needs_libconfig;
    } cases[] = {{KORVEL_PKG_DEMO, true}, {KORVEL_LOG_DEMO, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const std::vector<std::string> needed = kvtest::needed_entries(c.program);
        // A sanitizer runtime brings the C++ runtime along; only a plain
        // build shows that the programs need none of their own.
        bool sanitized = false, libconfig = false;
        // A pass of its own, because the runtime may be listed after the libraries that the next
        // loop judges.
        for (const std::string& name : needed) sanitized = sanitized || name.rfind("libasan", 0) == 0;
        for (const std::string& name : needed) {
            // rfind with position 0 is a prefix test: 0 means that the name starts with the text.
            EXPECT_NE(name.rfind("libkorvel", 0), 0u) << name;
            if (!sanitized) {
                EXPECT_NE(name.rfind("libstdc++", 0), 0u) << name;
            }
            // The dot keeps the C++ variant, libconfig++, from matching.
            if (name.rfind("libconfig.", 0) == 0) libconfig = true;
        }
        // Checked in both directions: pkg_demo must list libconfig and log_demo must not.
        EXPECT_EQ(libconfig, c.needs_libconfig);
    }
}

}  // namespace
