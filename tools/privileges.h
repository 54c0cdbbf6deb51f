// Doing a user's work as that user: kstore -s and -b write what the user
// will own, so they run in a child that has dropped root first.
#pragma once

#include "status.h"

#include <korvel/log.h>

#include <sys/types.h>

namespace kvtool {

// The group a user's work runs under: the passwd entry's primary group, or
// the uid itself when the account has no entry (sets *from_passwd false).
gid_t user_gid(unsigned uid, bool* from_passwd);

// Runs fn in a child process that has dropped to uid and gid (supplementary
// groups cleared) before it does anything else; returns the child's exit
// status, or EXIT_FAILED when the child could not be made or dropped.
template <class Fn>
int run_as_user(unsigned uid, gid_t gid, Fn fn);
int run_as_user_impl(unsigned uid, gid_t gid, int (*fn)(void*), void* arg);

template <class Fn>
int run_as_user(unsigned uid, gid_t gid, Fn fn) {
    // The child must never unwind into the parent's code: an exception ends
    // it with a failure status instead.
    return run_as_user_impl(
        uid, gid,
        [](void* p) {
            try {
                return (*static_cast<Fn*>(p))();
            } catch (...) {
                lg_printf(LG_ERROR, "out of memory");
                return EXIT_FAILED;
            }
        },
        &fn);
}

}  // namespace kvtool
