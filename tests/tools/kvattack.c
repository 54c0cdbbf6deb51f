/* What attack_test.sh runs as the attacker or the victim; it starts through
 * env or sh -c after setpriv, never as setpriv's own program, so that it has
 * no more rights than the user:
 *
 *   kvattack race STOPFILE MAX TARGET NAME
 *     Keeps calling symlink(TARGET, NAME) until STOPFILE exists or MAX
 *     attempts are made, and prints the counts. A name that is never free
 *     fails every attempt with EEXIST; exit 0 then, 1 otherwise.
 *   kvattack plant STOPFILE MAX PATH...
 *     Keeps making each PATH a directory of mode 0777 (again as soon as it
 *     is gone) until STOPFILE exists or MAX rounds are made.
 *   kvattack restore ARCHIVE BASE USER
 *     kv_restore_istore; exits with its result.
 */
#include <korvel/istoreutils.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* How often the stop file is looked for: often enough to end soon after the
 * victim's last commit, rarely enough to keep the loop on symlink(). */
#define STOP_CHECK_EVERY 256

static int race(const char* stop, unsigned long max, const char* target, const char* name) {
    unsigned long attempts = 0, exists = 0, won = 0, other = 0;
    int last_other = 0, stopped = 0;
    while (attempts < max) {
        if (attempts % STOP_CHECK_EVERY == 0 && access(stop, F_OK) == 0) {
            stopped = 1;
            break;
        }
        ++attempts;
        if (symlink(target, name) == 0) {
            ++won;
        } else if (errno == EEXIST) {
            ++exists;
        } else {
            ++other;
            last_other = errno;
        }
        /* The test starts the victim once every racer is under way. */
        if (attempts == 1) {
            printf("racing %s\n", name);
            fflush(stdout);
        }
    }
    printf("%s: %lu attempts, %lu EEXIST, %lu won, %lu other (last: %s), %s\n", name, attempts, exists, won,
           other, other ? strerror(last_other) : "none", stopped ? "stopped by the victim" : "bound reached");
    return won == 0 && other == 0 && stopped ? 0 : 1;
}

static int plant(const char* stop, unsigned long max, char* paths[], int n) {
    unsigned long rounds = 0, made = 0;
    while (rounds < max && !(rounds % STOP_CHECK_EVERY == 0 && access(stop, F_OK) == 0)) {
        ++rounds;
        for (int i = 0; i < n; ++i)
            if (mkdir(paths[i], 0777) == 0) ++made;
        if (rounds == 1) {
            printf("planting\n");
            fflush(stdout);
        }
    }
    printf("planter: %lu rounds, %lu directories made\n", rounds, made);
    return 0;
}

int main(int argc, char* argv[]) {
    if (argc == 6 && strcmp(argv[1], "race") == 0)
        return race(argv[2], strtoul(argv[3], NULL, 10), argv[4], argv[5]);
    if (argc >= 5 && strcmp(argv[1], "plant") == 0)
        return plant(argv[2], strtoul(argv[3], NULL, 10), argv + 4, argc - 4);
    if (argc == 5 && strcmp(argv[1], "restore") == 0) return kv_restore_istore(argv[2], argv[3], argv[4]);
    fprintf(stderr, "usage: kvattack race STOPFILE MAX TARGET NAME | plant STOPFILE MAX PATH... | restore ARCHIVE BASE USER\n");
    return 64;
}
