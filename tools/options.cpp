/*
 * Parses the command lines of the package tools and of the store tool into argument structs. Both
 * parsers loop over getopt_long, let common_option deal with the shared options first, and then
 * record the one operation chosen. Checks on the number and kind of arguments wait until the loop
 * is done, when the operation is known. A result of kProceed tells the caller to go on; another
 * value is the exit status to end with, its message or help already printed. getopt keeps its
 * position in globals, so each parser is meant for one pass over argv.
 */
#include "options.h"

#include "status.h"

#include <korvel/log.h>

#include <getopt.h>

#include <cstdio>

namespace kvtool {

namespace {

int usage_error(const ToolInfo& tool, const char* prog) {
    std::fprintf(stderr, "usage: %s %s\n", prog, tool.synopsis);
    return EXIT_USAGE;
}

// -h, -v, -V and an option no tool has; kProceed for every other letter
// and after -V.
int common_option(const ToolInfo& tool, const char* prog, int c, int argc, char* argv[], bool& verbose) {
    // A caller returns at once on a result other than kProceed. Since -V also yields kProceed, its
    // letter travels on into the caller's own tests, which must let it pass.
    switch (c) {
    case 'h':
        tool.help(argc, argv);
        if (tool.more_help) std::fputs(tool.more_help, stdout);
        return 0;
    case 'v': std::printf("%s %s\n", tool.name, KORVEL_TOOL_VERSION); return 0;
    case 'V': verbose = true; return kProceed;
    case '?':
        lg_printf(LG_ERROR, "%s: unknown option %s", prog, argv[optind - 1]);
        return usage_error(tool, prog);
    }
    return kProceed;
}

// Strict unsigned decimal (no sign, no spaces, no overflow).
bool parse_uid(const char* text, unsigned* uid) {
    if (!text || !*text) return false;
    unsigned long long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        // Checked after every digit, so value is at most 0xFFFFFFFF before the next multiplication
        // and cannot overflow 64 bits. For 4294967296 the last step makes 429496729 * 10 + 6, one
        // above the limit, and the text is refused. *uid is written only on success.
        if (value > 0xFFFFFFFFull) return false;
    }
    *uid = static_cast<unsigned>(value);
    return true;
}

}  // namespace

int parse_pkg_args(const ToolInfo& tool, int argc, char* argv[], PkgArgs& args) {
    // Codes for long options without a short letter; starting at 1000 keeps them clear of every
    // character value.
    enum { kFiles = 1000, kForce };
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},    {"version", no_argument, nullptr, 'v'},
        {"merge", no_argument, nullptr, 'f'},   {"update", no_argument, nullptr, 'u'},
        {"remove", no_argument, nullptr, 'x'},  {"list", no_argument, nullptr, 'l'},
        {"info", no_argument, nullptr, 'i'},    {"files", no_argument, nullptr, kFiles},
        {"owns", no_argument, nullptr, 'o'},    {"check", no_argument, nullptr, 'c'},
        {"force", no_argument, nullptr, kForce}, {"verbose", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Messages name the tool, not the path it was started by.
    const char* prog = tool.name;
    args.prog = prog;
    bool have_op = false;
    // Silences getopt's own messages, so that errors appear once and in the tool's form.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "hvfuxliocV", longopts, nullptr)) != -1;) {
        if (int rc = common_option(tool, prog, c, argc, argv, args.verbose); rc != kProceed) return rc;
        if (c == kForce) {
            args.force = true;
            continue;
        }
        Op next;
        switch (c) {
        case 'f': next = Op::MERGE; break;
        case 'u': next = Op::UPDATE; break;
        case 'x': next = Op::REMOVE; break;
        case 'l': next = Op::LIST; break;
        case 'i': next = Op::INFO; break;
        case kFiles: next = Op::FILES; break;
        case 'o': next = Op::OWNS; break;
        case 'c': next = Op::CHECK; break;
        // Reached by -V, which common_option has already recorded.
        default: continue;
        }
        // Repeating the same operation is harmless (-f -f), while -f -u is refused. have_op is
        // needed because args.op alone cannot tell a choice from its initial value.
        if (have_op && next != args.op) {
            lg_printf(LG_ERROR, "%s: choose one of -f, -u, -x, -l, -i, --files, -o and -c", prog);
            return usage_error(tool, prog);
        }
        args.op = next;
        have_op = true;
    }
    // getopt_long has moved the non-option arguments to the end of argv by now, so package names
    // may also stand before options.
    args.pkgs.assign(argv + optind, argv + argc);
    const size_t n = args.pkgs.size();
    const char* problem = nullptr;
    // The first rule that applies gives the message: --force -l jq is told about --force, not
    // about the extra argument. The test of have_op must stay first, since the others rely on
    // args.op. -c without a name passes.
    if (!have_op)
        problem = "nothing to do";
    else if (args.force && is_query(args.op))
        problem = "--force goes with -f, -u and -x only";
    else if (!is_query(args.op) && n == 0)
        problem = "no package named";
    else if (args.op == Op::LIST && n != 0)
        problem = "-l takes no argument";
    else if ((args.op == Op::INFO || args.op == Op::FILES) && n != 1)
        problem = "-i and --files take one package name";
    else if (args.op == Op::OWNS && n != 1)
        problem = "-o takes one path";
    else if (args.op == Op::CHECK && n > 1)
        problem = "-c takes at most one package name";
    if (!problem) return kProceed;
    lg_printf(LG_ERROR, "%s: %s", prog, problem);
    return usage_error(tool, prog);
}

int parse_store_args(const ToolInfo& tool, int argc, char* argv[], StoreArgs& args) {
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'v'},
        {"sync", required_argument, nullptr, 's'},   {"new", required_argument, nullptr, 'n'},
        {"backup", required_argument, nullptr, 'b'}, {"delete", required_argument, nullptr, 'x'},
        {"restore", required_argument, nullptr, 'r'}, {"verbose", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    const char* prog = tool.name;
    args.prog = prog;
    const char* uid_text = nullptr;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":hvs:n:b:r:x:V", longopts, nullptr)) != -1;) {
        if (int rc = common_option(tool, prog, c, argc, argv, args.verbose); rc != kProceed) return rc;
        // The leading colon in the option string makes getopt return ':' for a missing argument,
        // which sets it apart from an unknown option.
        if (c == ':') {
            lg_printf(LG_ERROR, "%s: option %s needs a UID", prog, argv[optind - 1]);
            return usage_error(tool, prog);
        }
        if (c != 's' && c != 'n' && c != 'b' && c != 'r' && c != 'x') continue;
        // Stricter than the package tools: even the same option twice is refused, because each
        // carries a UID and the second would replace the first.
        if (args.action) {
            lg_printf(LG_ERROR, "%s: choose one of -s, -n, -b, -r and -x", prog);
            return usage_error(tool, prog);
        }
        args.action = static_cast<char>(c);
        uid_text = optarg;
    }
    // -b takes OUTFILE and -r ARCHIVE as the argument after the UID; nothing
    // else takes one.
    const bool takes_file = args.action == 'b' || args.action == 'r';
    // Takes one argument at most, for -r into outfile as well. With -b 1000 out extra, optind
    // stops at "extra", short of argc, and the next test refuses the call.
    if (takes_file && optind < argc) args.outfile = argv[optind++];
    if (!args.action || optind != argc || (takes_file && !args.outfile)) {
        lg_printf(LG_ERROR, "%s: %s", prog,
                  !args.action                          ? "nothing to do"
                  : args.action == 'b' && !args.outfile ? "-b needs an OUTFILE"
                  : args.action == 'r' && !args.outfile ? "-r needs an ARCHIVE"
                                                        : "unexpected argument");
        return usage_error(tool, prog);
    }
    // uid_text is set here, since an action was chosen and each action's option requires an
    // argument.
    if (!parse_uid(uid_text, &args.uid)) {
        lg_printf(LG_ERROR, "%s: '%s' is not a UID", prog, uid_text);
        return usage_error(tool, prog);
    }
    return kProceed;
}

}  // namespace kvtool
