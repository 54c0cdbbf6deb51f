// kstore -r: a backup put back as a user's store, in one transaction of
// the user's.
#pragma once

#include <sys/types.h>

namespace kvtool {

// Opens ARCHIVE as root (a regular file only: no FIFO to wait on, no
// device, no link followed; root's or the user's, with one name, writable by
// nobody else) and, in a child that has dropped to uid and gid, restores it into
// the user's stage, rebuilds the stage's index, checks every file of a
// package with a record against its digest and commits. On any failure the
// transaction is aborted and the live store stays as it was. The exit
// status.
int restore_as_user(unsigned uid, gid_t gid, const char* archive, bool verbose);

}  // namespace kvtool
