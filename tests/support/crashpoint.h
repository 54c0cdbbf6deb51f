// Crash points for tests: the test binary interposes the file-system calls
// that the libraries make (they reach them through the PLT, so a definition
// in the executable wins) and counts them while armed. The call that reaches
// the armed number ends the process at once with _exit, as a kill would, so
// that a test can stop an operation between any two of its steps.
//
// In fail mode (arm_fail) the armed call is not made but fails with a chosen
// errno instead (a failed close still releases the descriptor, as on Linux), so that a test can inject one
// fault at any of them.
//
// Link crashpoint.cpp into the test executable. Only one process image is
// armed at a time: arm in a child (kvtest::run_in_child) when the call is to
// end the process.
#pragma once

#include <string>
#include <vector>

namespace crashpoint {

// Exit status of a process that reached its crash point.
inline constexpr int kCrashExit = 86;

// One counted call: the function's name and the path it acted on (for
// rename and link the source, with the new name in `to`), made absolute
// through the descriptor for the *at calls and fsync.
struct Call {
    std::string fn;
    std::string path;
    std::string to;
};

// Starts counting from zero and recording. The n-th call (from 1) ends the
// process with kCrashExit before it is made; n = 0 only counts and records.
void arm(unsigned long n);

// Starts counting from zero and recording, like arm; the n-th call (from 1)
// returns -1 with errno e instead of being made. Only calls of the functions
// named in `only` are counted and recorded when it is not empty.
void arm_fail(unsigned long n, int e, std::vector<std::string> only = {});

// Stops counting; returns the number of calls counted since arm.
unsigned long disarm();

// The calls counted since the last arm, in order.
const std::vector<Call>& calls();

// Position (from 1) of the k-th recorded call of `fn` (k from 1), 0 if none.
unsigned long nth(const std::string& fn, unsigned k);

}  // namespace crashpoint
