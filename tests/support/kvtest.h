// Test support shared by every Korvel test binary: output capture, descriptor
// counting, file-system helpers, temporary directories and the sandboxed
// /korvel fixture.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <set>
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

// ---- Looking at the file system; none of these follows a final link --------

bool exists(const std::string& path);

// The permission bits of path, 0 when there is nothing there.
unsigned mode_of(const std::string& path);

// The lstat of path; fails the current test when there is nothing there.
struct stat lstat_of(const std::string& path);

// A directory (not a link to one) with nothing in it.
bool is_empty_dir(const std::string& path);

// The names in a directory, "." and ".." left out, sorted or in the order
// the directory lists them; none when it cannot be read.
enum class Order { Sorted, Listing };
std::vector<std::string> names_in(const std::string& dir, Order order = Order::Sorted);

// The files a store keeps for itself (the install stamp and the package
// record of a version, the store's sequence, the mark of a live change): the
// listings below leave
// them out, so that a version lists as its payload; tests of them look at
// them by name.
bool is_store_record(const std::string& name);

// Every path below root (root itself excluded) mapped to "dir", "file" (with
// its content after a space when with_contents) or "link <target>": a
// manifest of a tree to compare before and after an operation.
std::map<std::string, std::string> tree_listing(const std::string& root, bool with_contents = false);

// tree_listing with the paths relative to root.
std::map<std::string, std::string> listing(const std::string& root, bool with_contents = false);

// The lstat of every entry below top, by its path relative to top (store
// records left out).
std::map<std::string, struct stat> stat_tree(const std::string& top);

// Every entry below root, depth first and in the order each directory lists
// them: "<path relative to root> <permission bits in decimal>" and " dir",
// " -> <target>" or, for anything else, " inode <number>", so that two
// hard-link copies of one tree compare equal only when they list alike.
std::vector<std::string> ordered_listing(const std::string& root);

// ---- Making and removing; these fail the current test on error -------------

// Makes path and each of its missing parents with mode (less the umask).
void mkdirs(const std::string& path, unsigned mode = 0755);

// Writes data to path, making the missing parents.
void put(const std::string& path, const std::string& data = "x");

// A symbolic link at path to target, making the missing parents.
void make_link(const std::string& target, const std::string& path);

// Removes a tree without following symbolic links (for test clean-up only).
void remove_tree(const std::string& path);

// A store-like tree at root (made with its parents): three repositories of
// 60 packages, made in an order that is not the sorted one, with 0555
// directories at the first, second and fourth level, symbolic links, and
// files with two links (one in the previous package); a file, a link and a
// directory of 50 files at the top. About 3,000 entries, and enough
// packages for the walks to start their threads.
void make_store_like_tree(const std::string& root);

// ---- Korvel's layout and output --------------------------------------------

// The version directory <store>/<repo>/<name>/<name>-<ver>, as installation
// lays it out.
std::string vdir(const std::string& store, const std::string& name, const std::string& repo = "main",
                 const std::string& ver = "1.0.0");

// The manifest of a package; a null field is left out.
std::string manifest(const char* name, const char* ver = "1.0.0", const char* repo = "main",
                     const char* desc = nullptr);

// The versions a store holds, as "<repo>/<name>/<version>" (the version is
// the entry's name less "<name>-"); "<error message>" is added when a level
// cannot be read.
std::set<std::string> stored_packages(const std::string& store);

// The copies of manifests that installations unpack into /tmp.
std::set<std::string> manifest_copies();

// The lock directory as kv_init_stage_context makes it, for the tests that
// lock a live context (kv_begin_transaction does not create it).
void make_lock_dir();

// The console markers of lg_printf. Success shows a check mark in a UTF-8
// locale and a star in others.
inline const std::string kInfo = "\033[34m\033[1m[i]\033[0m\033[m ";
inline const std::string kWarn = "\033[33m\033[1m[!]\033[0m\033[m ";
inline const std::string kError = "\033[31m\033[1m[x]\033[0m\033[m ";
inline const std::string kCheck = "\033[32m\033[1m[\xE2\x9C\x93]\033[0m\033[m ";
inline const std::string kStar = "\033[32m\033[1m[*]\033[0m\033[m ";
inline const std::string kPlain = "[?] ";

// The warning of a link that a relink or an install will not put in place.
inline const std::string kRefused = kWarn + "Refusing to overwrite non-korvel path: ";

// t in local time, formatted by strftime.
std::string local_time(time_t t, const char* format);

// The library names of a program's NEEDED entries, from readelf.
std::vector<std::string> needed_entries(const std::string& program);

// True when the process runs inside tests/sandbox/kvsandbox.
bool in_sandbox();

// Whether the walks of the libraries may start threads here: more than one
// CPU to run on and a soft descriptor limit of at least 1024
// (kv::kPoolMinFiles).
bool walks_may_use_threads();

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
