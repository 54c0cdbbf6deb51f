/*
 * Picks the group for a user's work and runs that work in a forked child that gives up its
 * privileges first. The parent waits and gets back only an exit status. Whatever the function
 * changes in memory stays in the child's copy.
 */
#include "privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvtool {

// `from_passwd` may be null when the caller does not need to know.
gid_t user_gid(unsigned uid, bool* from_passwd) {
    errno = 0;
    if (const passwd* pw = getpwuid(uid)) {
        if (from_passwd) *from_passwd = true;
        return pw->pw_gid;
    }
    if (from_passwd) *from_passwd = false;
    return static_cast<gid_t>(uid);
}

int run_as_user_impl(unsigned uid, gid_t gid, int (*fn)(void*), void* arg) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        lg_printf(LG_ERROR, "cannot start a process for UID %u: %s", uid, std::strerror(errno));
        return EXIT_FAILED;
    }
    if (pid == 0) {
        // Groups first, then the group, then the user: after setuid the
        // process could no longer change the others.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || getuid() != uid ||
            geteuid() != uid || getegid() != gid) {
            lg_printf(LG_ERROR, "cannot drop to UID %u and GID %u: %s", uid, static_cast<unsigned>(gid),
                      std::strerror(errno));
            std::fflush(stdout);
            _exit(EXIT_FAILED);
        }
        int rc = fn(arg);
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips the exit handlers inherited from the parent, and stdio's flushing with them,
        // hence the flushes above. Only the low 8 bits of `rc` reach the parent.
        _exit(rc);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return EXIT_FAILED;
    }
    // A child ended by a signal has no exit status and counts as failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FAILED;
}

}  // namespace kvtool
