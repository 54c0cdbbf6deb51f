/* Preloaded into a tool that root runs: once the tool has removed an entry
 * named KVRACE_NAME, a hard link to KVRACE_TARGET takes its place at once,
 * as an attacker who wins the race between that removal and the tool's next
 * open would put it. A user can link a file of root's only where
 * fs.protected_hardlinks is 0; the test leaves that host-wide setting alone
 * and lets root make the link here instead. The link is made once, and
 * noted in the file KVRACE_LOG.
 *
 * With KVRACE_KILL_AFTER=N the tool is killed (SIGKILL) right after its N-th
 * directory exchange (renameat2 with RENAME_EXCHANGE) succeeds, as a power
 * cut between two steps of a commit would stop it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int planted;

static void note(const char* path, int r) {
    const char* log = getenv("KVRACE_LOG");
    FILE* f = log ? fopen(log, "a") : NULL;
    if (!f) return;
    fprintf(f, "%s %s\n", r == 0 ? "linked" : "could not link", path);
    fclose(f);
}

static int is_target_name(const char* path) {
    const char* name = getenv("KVRACE_NAME");
    const char* slash = strrchr(path, '/');
    return name && getenv("KVRACE_TARGET") && strcmp(slash ? slash + 1 : path, name) == 0;
}

/* The project builds with hidden visibility; these must be seen. */
#define INTERPOSED __attribute__((visibility("default")))

INTERPOSED int unlink(const char* path) {
    int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    const int r = real(path);
    if (r == 0 && !planted && is_target_name(path)) {
        planted = 1;
        note(path, link(getenv("KVRACE_TARGET"), path));
    }
    return r;
}

INTERPOSED int unlinkat(int dirfd, const char* path, int flags) {
    int (*real)(int, const char*, int) = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
    const int r = real(dirfd, path, flags);
    if (r == 0 && !planted && is_target_name(path)) {
        planted = 1;
        note(path, linkat(AT_FDCWD, getenv("KVRACE_TARGET"), dirfd, path, 0));
    }
    return r;
}

INTERPOSED int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned flags) {
    static int exchanges;
    int (*real)(int, const char*, int, const char*, unsigned) =
        (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    const int r = real(olddirfd, oldpath, newdirfd, newpath, flags);
    const char* after = getenv("KVRACE_KILL_AFTER");
    if (r == 0 && after && (flags & RENAME_EXCHANGE) && ++exchanges == atoi(after)) kill(getpid(), SIGKILL);
    return r;
}
