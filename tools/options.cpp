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
    switch (c) {
    case 'h': tool.help(argc, argv); return 0;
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
        if (value > 0xFFFFFFFFull) return false;
    }
    *uid = static_cast<unsigned>(value);
    return true;
}

}  // namespace

int parse_pkg_args(const ToolInfo& tool, int argc, char* argv[], PkgArgs& args) {
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"merge", no_argument, nullptr, 'f'},
        {"update", no_argument, nullptr, 'u'},
        {"remove", no_argument, nullptr, 'x'},
        {"verbose", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    const char* prog = argv[0] ? argv[0] : tool.name;
    args.prog = prog;
    bool have_op = false;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "hvfuxV", longopts, nullptr)) != -1;) {
        if (int rc = common_option(tool, prog, c, argc, argv, args.verbose); rc != kProceed) return rc;
        if (c != 'f' && c != 'u' && c != 'x') continue;
        const Op next = c == 'f' ? Op::MERGE : c == 'u' ? Op::UPDATE : Op::REMOVE;
        if (have_op && next != args.op) {
            lg_printf(LG_ERROR, "%s: choose one of -f, -u and -x", prog);
            return usage_error(tool, prog);
        }
        args.op = next;
        have_op = true;
    }
    args.pkgs.assign(argv + optind, argv + argc);
    if (have_op && !args.pkgs.empty()) return kProceed;
    lg_printf(LG_ERROR, "%s: %s", prog, have_op ? "no package named" : "nothing to do");
    return usage_error(tool, prog);
}

int parse_store_args(const ToolInfo& tool, int argc, char* argv[], StoreArgs& args) {
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'v'},
        {"sync", required_argument, nullptr, 's'},   {"new", required_argument, nullptr, 'n'},
        {"backup", required_argument, nullptr, 'b'}, {"delete", required_argument, nullptr, 'x'},
        {"verbose", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0},
    };
    const char* prog = argv[0] ? argv[0] : tool.name;
    args.prog = prog;
    const char* uid_text = nullptr;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":hvs:n:b:x:V", longopts, nullptr)) != -1;) {
        if (int rc = common_option(tool, prog, c, argc, argv, args.verbose); rc != kProceed) return rc;
        if (c == ':') {
            lg_printf(LG_ERROR, "%s: option %s needs a UID", prog, argv[optind - 1]);
            return usage_error(tool, prog);
        }
        if (c != 's' && c != 'n' && c != 'b' && c != 'x') continue;
        if (args.action) {
            lg_printf(LG_ERROR, "%s: choose one of -s, -n, -b and -x", prog);
            return usage_error(tool, prog);
        }
        args.action = static_cast<char>(c);
        uid_text = optarg;
    }
    // -b takes OUTFILE as the argument after its UID; nothing else takes one.
    if (args.action == 'b' && optind < argc) args.outfile = argv[optind++];
    if (!args.action || optind != argc || (args.action == 'b' && !args.outfile)) {
        lg_printf(LG_ERROR, "%s: %s", prog,
                  !args.action                          ? "nothing to do"
                  : args.action == 'b' && !args.outfile ? "-b needs an OUTFILE"
                                                        : "unexpected argument");
        return usage_error(tool, prog);
    }
    if (!parse_uid(uid_text, &args.uid)) {
        lg_printf(LG_ERROR, "%s: '%s' is not a UID", prog, uid_text);
        return usage_error(tool, prog);
    }
    return kProceed;
}

}  // namespace kvtool
