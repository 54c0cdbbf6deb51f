// The command lines of the tools. kpkg and syspkg take the same options;
// kstore takes a UID instead of packages. -h, -v, -V and the errors are
// handled alike in all three.
#pragma once

#include "op.h"

#include <vector>

namespace kvtool {

// What sets one tool's command line apart.
struct ToolInfo {
    const char* name;                      // in the --version line and in messages
    void (*help)(int argc, char* argv[]);  // the library's help screen
    const char* synopsis;                  // the usage line after the program
    const char* more_help = nullptr;       // the options the library's screen lacks
};

// The options of kpkg and syspkg that the library's help screen does not
// show, printed after it.
inline constexpr char kPkgMoreHelp[] =
    "\nFurther options:\n"
    "  --force              Warn instead of refusing a dependency, conflict or file collision\n"
    "  -l --list            List the installed packages\n"
    "  -i --info PKG        Show the recorded manifest of PKG\n"
    "  --files PKG          List the files of PKG as link paths\n"
    "  -o --owns PATH       Name the package that a link path comes from\n"
    "  -c --check [PKG]     Check the installed files of PKG (or of all) against their digests\n";
inline constexpr char kPkgSynopsis[] =
    "[-hv] [-fux PKG...] [--force] [-l] [-i PKG] [--files PKG] [-o PATH] [-c [PKG]] [-V]";

// The parsers' result when the tool is to go on.
constexpr int kProceed = -1;

struct PkgArgs {
    const char* prog = nullptr;  // the tool's name, as messages name it
    Op op = Op::MERGE;
    // The packages of -f, -u, -x; the one argument of -i, --files, -o; none
    // or one for -c; none for -l.
    std::vector<const char*> pkgs;
    bool verbose = false;
    bool force = false;  // --force: refusals of -f, -u, -x become warnings
};

// One operation: -f/--merge, -u/--update or -x/--remove, which take the
// packages that follow as plain arguments so that one call can name many of
// them; or a query: -l/--list, -i/--info NAME, --files NAME, -o/--owns
// PATH, -c/--check [NAME]. And --force, -h/--help, -v/--version,
// -V/--verbose. kProceed, or the exit status once the help, the version or
// the error (with the usage line) is printed.
int parse_pkg_args(const ToolInfo& tool, int argc, char* argv[], PkgArgs& args);

struct StoreArgs {
    const char* prog = nullptr;
    char action = 0;  // 's', 'n', 'b', 'r' or 'x'
    unsigned uid = 0;
    const char* outfile = nullptr;  // -b: OUTFILE; -r: ARCHIVE
    bool verbose = false;
};

// One of -s/--sync, -n/--new, -b/--backup, -r/--restore and -x/--delete
// with its UID (and for -b the OUTFILE, for -r the ARCHIVE after it), and the
// options every tool takes. As parse_pkg_args.
int parse_store_args(const ToolInfo& tool, int argc, char* argv[], StoreArgs& args);

}  // namespace kvtool
