// Test support shared by every Korvel test binary: output capture, descriptor
// counting, temporary directories and the sandboxed /korvel fixture.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

// Runs f with standard output (or standard error) redirected into a buffer
// and returns what it wrote. Both the stdio buffer and the descriptor are
// captured, so printf and write(1, ...) alike are seen.
std::string capture_stdout(const std::function<void()>& f);
std::string capture_stderr(const std::function<void()>& f);

// Number of descriptors the process has open right now.
int open_fd_count();

// Whole-file helpers; they fail the current test on error.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data, unsigned mode = 0644);

// The target text of a symbolic link, or "" when path is not one.
std::string link_target(const std::string& path);

// Every path below root (root itself excluded) mapped to "dir", "file" (with
// its content after a space when with_contents) or "link <target>": a
// manifest of a tree to compare before and after an operation.
std::map<std::string, std::string> tree_listing(const std::string& root, bool with_contents = false);

// Removes a tree without following symbolic links (for test clean-up only).
void remove_tree(const std::string& path);

// True when the process runs inside tests/sandbox/kvsandbox.
bool in_sandbox();

// A private directory under /tmp, removed with everything in it when the
// object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Fixture for tests that use /korvel (and /usr): refuses to run outside the
// sandbox, and starts and ends every test with an empty /korvel.
// Starts each test with an empty /korvel and the umask 022 (the modes the
// libraries give depend on it); restores the umask afterwards.
class KorvelRootTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    static void clear_korvel();

private:
    mode_t saved_umask_ = 022;
};

// Runs f in a child process and returns its exit status (or 128 + signal).
int run_in_child(const std::function<int()>& f);

}  // namespace kvtest
