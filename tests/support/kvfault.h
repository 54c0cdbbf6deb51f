// Faults and crash points by interposition. A test binary that links
// kvfault.cpp carries the only definitions of the libc calls below in its
// process; the libraries reach them through the PLT, so these win. Each one
// forwards to the real call unless a plan is armed:
//
//   file system  open openat mkdir mkdirat rename renameat renameat2 link
//                linkat symlink symlinkat unlink unlinkat rmdir chown lchown
//                fchown fchownat fchmod write close flock fsync syncfs
//   heap         malloc calloc realloc reallocarray strdup strndup
//   threads      pthread_create (it returns the plan's errno, as it would)
//
// Armed, they count the calls the plan names (every file-system call when it
// names none) that are made from the plan's library (from anywhere when it
// names none), and act on the plan's call: end the process at once with
// _exit(kCrashExit) before the call is made, as a kill would, or fail it with
// the plan's errno (a failed close still releases the descriptor, as on
// Linux). Only one process image is armed at a time: arm in a child
// (kvtest::run_in_child) when the call is to end the process.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kvfault {

// Exit status of a process that reached its crash point.
inline constexpr int kCrashExit = 86;

// The index and store library, as the `from` of a plan.
inline constexpr char kIstoreutils[] = "libkorvel_istoreutils";

struct Plan {
    // The counted call (from 1) that is acted on; 0: none, the calls are
    // only counted.
    unsigned long at = 0;
    // What the call at `at` does: fail with this errno, or (0) end the
    // process.
    int err = 0;
    // The functions counted, by name; none: every file-system call above.
    std::vector<std::string> calls = {};
    // Only calls made from the shared object whose file name contains this
    // count; null: every caller, the test's own calls included.
    const char* from = nullptr;
    // Every counted call from `at` on fails, not the at-th alone.
    bool onward = false;
    // Allocations count only when they ask for at least this many bytes.
    size_t min_size = 0;
};

// Starts counting from zero with plan, and recording the file-system calls.
void arm(Plan plan);

// Stops counting; returns the number of calls counted since arm.
unsigned long disarm();

// The number of calls counted since arm, armed or not.
unsigned long count();

// Ends the process at the n-th file-system call (from 1) of any caller.
inline void crash_at(unsigned long n) {
    arm({.at = n});
}

// Fails the n-th (from 1) of the calls named (every file-system call when
// none) made from `from` (any caller when null) with errno err.
inline void fail_at(unsigned long n, int err, std::vector<std::string> calls = {},
                    const char* from = nullptr) {
    arm({.at = n, .err = err, .calls = std::move(calls), .from = from});
}

// One recorded file-system call: the function's name and the path it acted
// on (for rename and link the source, with the new name in `to`), made
// absolute through the descriptor for the *at calls, write, fsync and the
// like.
struct Call {
    std::string fn;
    std::string path;
    std::string to;
};

// The file-system calls counted since the last arm, in order.
const std::vector<Call>& calls();

// Position (from 1) of the k-th recorded call of `fn` (k from 1), 0 if none.
unsigned long nth(const std::string& fn, unsigned k);

// Threads that pthread_create started in this process so far, armed or
// not: a test takes the difference around a call to see whether it
// started any.
unsigned long threads_started();

}  // namespace kvfault
