// kstore: creates, syncs, backs up and deletes users' stores. It runs as
// root; -n and -x act as root, while -s and -b work in a child process that
// has dropped to the user, so that everything they write is the user's.
#include "tool_common.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

using namespace kvtool;

namespace {

void usage(const char* prog) {
    std::fprintf(stderr, "usage: %s [-hv] [-snbx UID] [-V]\n", prog);
}

bool user_store_exists(unsigned uid) {
    return kv_usr_istore_exists(INDEX, static_cast<int>(uid)) &&
           kv_usr_istore_exists(STORE, static_cast<int>(uid));
}

const char* backup_reason(int rc) {
    switch (rc) {
    case 1: return "no archive writer could be made";
    case 2: return "the output file cannot be created";
    case 3: return "the index cannot be read";
    case 4: return "the store cannot be read";
    case 5: return "the links directory cannot be read";
    case 6: return "the archive cannot be finished";
    }
    return "unknown backup error";
}

// Holds the user's transaction lock on a live context for the scope.
struct UserLock {
    kv_context_t ctx;
    bool held = false;
    explicit UserLock(unsigned uid) {
        kv_init_live_context(&ctx, USR, uid);
        held = kv_begin_transaction(&ctx) == TXN_OK;
    }
    ~UserLock() {
        if (ctx.lock_fd >= 0) close(ctx.lock_fd);
    }
};

int do_new(unsigned uid, gid_t gid, bool verbose) {
    if (ensure_layout() != 0 || ensure_user_lock(uid, gid) != 0) return EXIT_FAILED;
    int rc = kv_init_user(uid, verbose);
    if (rc != 0) {
        lg_printf(ERROR, "cannot create the store of UID %u", uid);
        return EXIT_FAILED;
    }
    lg_printf(SUCCESS, "Created the store of UID %u", uid);
    return 0;
}

int do_delete(unsigned uid, gid_t gid, bool verbose) {
    if (!user_store_exists(uid)) {
        lg_printf(ERROR, "UID %u has no store", uid);
        return EXIT_FAILED;
    }
    // A lock file root made here would keep the user out afterwards.
    if (ensure_user_lock(uid, gid) != 0) return EXIT_FAILED;
    UserLock lock(uid);
    if (!lock.held) {
        report_lock_busy(USR, uid);
        return EXIT_FAILED;
    }
    if (kv_delete_user(uid, verbose) != 0) {
        lg_printf(ERROR, "cannot delete the store of UID %u completely", uid);
        return EXIT_FAILED;
    }
    return 0;
}

// Runs as the user.
int do_sync(unsigned uid, bool verbose) {
    if (!user_store_exists(uid)) {
        lg_printf(ERROR, "UID %u has no store; run 'kstore -n %u' first", uid, uid);
        return EXIT_FAILED;
    }
    UserLock lock(uid);
    if (!lock.held) {
        report_lock_busy(USR, uid);
        return EXIT_FAILED;
    }
    if (verbose) lg_printf(INFO, "Rebuilding the index of UID %u", uid);
    if (kv_rebuild_index(&lock.ctx) != 0) {
        lg_printf(ERROR, "cannot rebuild the index of UID %u: %s cannot be written", uid, lock.ctx.index);
        return EXIT_FAILED;
    }
    if (verbose) lg_printf(INFO, "Relinking the store of UID %u", uid);
    if (kv_relink_store(&lock.ctx) != 0) {
        lg_printf(ERROR, "cannot relink the store of UID %u: a link in %s cannot be made", uid,
                  lock.ctx.links);
        return EXIT_FAILED;
    }
    lg_printf(SUCCESS, "Synced the store of UID %u with its index", uid);
    return 0;
}

// Runs as the user, so the output file is written with the user's rights.
int do_backup(unsigned uid, const char* outfile, bool verbose) {
    if (!user_store_exists(uid)) {
        lg_printf(ERROR, "UID %u has no store", uid);
        return EXIT_FAILED;
    }
    // Under the lock the archive shows one committed state, not a commit
    // half-way through.
    UserLock lock(uid);
    if (!lock.held) {
        report_lock_busy(USR, uid);
        return EXIT_FAILED;
    }
    if (verbose) lg_printf(INFO, "Writing the store of UID %u to %s", uid, outfile);
    std::string user = std::to_string(uid);
    int rc = kv_backup_istore(outfile, "/korvel/usr", user.c_str());
    if (rc != 0) {
        lg_printf(ERROR, "cannot back up the store of UID %u to %s: %s", uid, outfile, backup_reason(rc));
        return EXIT_FAILED;
    }
    lg_printf(SUCCESS, "Backed up the store of UID %u to %s", uid, outfile);
    return 0;
}

int run(int argc, char* argv[]) {
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'v'},
        {"sync", required_argument, nullptr, 's'},   {"new", required_argument, nullptr, 'n'},
        {"backup", required_argument, nullptr, 'b'}, {"delete", required_argument, nullptr, 'x'},
        {"verbose", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0},
    };
    const char* prog = argv[0] ? argv[0] : "kstore";
    bool verbose = false;
    int action = 0;
    const char* uid_text = nullptr;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":hvs:n:b:x:V", longopts, nullptr)) != -1;) {
        switch (c) {
        case 'h': lg_kstore_help(argc, argv); return 0;
        case 'v': std::printf("kstore %s\n", KORVEL_TOOL_VERSION); return 0;
        case 'V': verbose = true; break;
        case 's':
        case 'n':
        case 'b':
        case 'x':
            if (action) {
                lg_printf(ERROR, "%s: choose one of -s, -n, -b and -x", prog);
                usage(prog);
                return EXIT_USAGE;
            }
            action = c;
            uid_text = optarg;
            break;
        case ':':
            lg_printf(ERROR, "%s: option %s needs a UID", prog, argv[optind - 1]);
            usage(prog);
            return EXIT_USAGE;
        default:
            lg_printf(ERROR, "%s: unknown option %s", prog, argv[optind - 1]);
            usage(prog);
            return EXIT_USAGE;
        }
    }
    // -b takes OUTFILE as the argument after its UID; nothing else takes one.
    const char* outfile = nullptr;
    if (action == 'b' && optind < argc) outfile = argv[optind++];
    if (!action || optind != argc || (action == 'b' && !outfile)) {
        lg_printf(ERROR, "%s: %s", prog,
                  !action                     ? "nothing to do"
                  : action == 'b' && !outfile ? "-b needs an OUTFILE"
                                              : "unexpected argument");
        usage(prog);
        return EXIT_USAGE;
    }
    unsigned uid = 0;
    if (!parse_uid(uid_text, &uid)) {
        lg_printf(ERROR, "%s: '%s' is not a UID", prog, uid_text);
        usage(prog);
        return EXIT_USAGE;
    }
    if (geteuid() != 0) {
        lg_printf(ERROR, "%s manages the stores of all users and must run as root", prog);
        return EXIT_FAILED;
    }
    if (uid < FIRST_USER_UID) {
        lg_printf(ERROR, "UID %u is below %u: such accounts get no store", uid, FIRST_USER_UID);
        return EXIT_FAILED;
    }
    bool in_passwd = true;
    gid_t gid = user_gid(uid, &in_passwd);
    if (!in_passwd && (verbose || action == 'n'))
        lg_printf(WARN, "UID %u has no passwd entry; using GID %u for its files", uid,
                  static_cast<unsigned>(gid));

    switch (action) {
    case 'n': return do_new(uid, gid, verbose);
    case 'x': return do_delete(uid, gid, verbose);
    case 's':
        if (!user_store_exists(uid)) break;
        if (ensure_user_lock(uid, gid) != 0) return EXIT_FAILED;
        return run_as_user(uid, gid, [&] { return do_sync(uid, verbose); });
    case 'b':
        if (!user_store_exists(uid)) break;
        if (ensure_user_lock(uid, gid) != 0) return EXIT_FAILED;
        return run_as_user(uid, gid, [&] { return do_backup(uid, outfile, verbose); });
    }
    lg_printf(ERROR, "UID %u has no store; run '%s -n %u' first", uid, prog, uid);
    return EXIT_FAILED;
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        lg_printf(ERROR, "kstore: %s", e.what());
        return EXIT_FAILED;
    }
}
