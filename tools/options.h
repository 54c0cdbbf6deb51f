// The command lines of the tools. kpkg and syspkg take the same options;
// kstore takes a UID instead of packages. -h, -v, -V and the errors are
// handled alike in all three.
#pragma once

#include "op.h"

#include <vector>

namespace kvtool {

// What sets one tool's command line apart.
struct ToolInfo {
    const char* name;                      // in the --version line
    void (*help)(int argc, char* argv[]);  // the library's help screen
    const char* synopsis;                  // the usage line after the program
};

// The parsers' result when the tool is to go on.
constexpr int kProceed = -1;

struct PkgArgs {
    const char* prog = nullptr;
    Op op = Op::MERGE;
    std::vector<const char*> pkgs;
    bool verbose = false;
};

// -f/--merge, -u/--update or -x/--remove, which take the packages that
// follow as plain arguments so that one call can name many of them, and
// -h/--help, -v/--version, -V/--verbose. kProceed, or the exit status once
// the help, the version or the error (with the usage line) is printed.
int parse_pkg_args(const ToolInfo& tool, int argc, char* argv[], PkgArgs& args);

struct StoreArgs {
    const char* prog = nullptr;
    char action = 0;  // 's', 'n', 'b' or 'x'
    unsigned uid = 0;
    const char* outfile = nullptr;  // -b only
    bool verbose = false;
};

// One of -s/--sync, -n/--new, -b/--backup and -x/--delete with its UID (and
// for -b the OUTFILE after it), and the options every tool takes. As
// parse_pkg_args.
int parse_store_args(const ToolInfo& tool, int argc, char* argv[], StoreArgs& args);

}  // namespace kvtool
