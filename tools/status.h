// Exit statuses of the front-end tools, and the frame of their main().
#pragma once

namespace kvtool {

// 0 done, 1 the operation failed, 2 the command line is wrong.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Runs run(argc, argv); an exception that reaches it (the C++ library's
// allocations) ends the tool with "<tool>: <what>" and EXIT_FAILED.
int guarded_main(const char* tool, int (*run)(int, char*[]), int argc, char* argv[]) noexcept;

}  // namespace kvtool
