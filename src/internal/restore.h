// The restorer of backup archives: every entry below <base>/<user>, never
// outside it; and the strict restore that puts a user's backup back as a
// store.
#pragma once

namespace kv {

// Extracts the archive at archive_path below "<base>/<user>": entries with a
// ".." component are skipped, a symbolic link or a non-directory in an
// entry's way fails the restore, every entry that is not a directory
// becomes a regular file. A RESTORE_* result; a damaged archive is restored
// up to the damage and gives RESTORE_OK.
int restore_backup(const char* archive_path, const char* base, const char* user) noexcept;

// Results of restore_store_fd besides the RESTORE_* ones: the archive is
// damaged or cut short; it holds what no backup of the user holds.
inline constexpr int kRestoreDamaged = 3;
inline constexpr int kRestoreRefused = 4;

// Why restore_store_fd refused an archive: the member's name as the archive
// gives it (cut to fit: for a message only; empty when the archive as a
// whole is at fault) and what is wrong with it.
struct RestoreRefusal {
    char member[256] = "";
    const char* why = "";
};

// Puts the backup of `user` that write_backup_fd wrote to the open archive
// fd (the caller keeps it: an archive opened by root, restored by a process
// that dropped to the user) back below the directory `dir` (not a link; the
// caller's or root's and writable by nobody else): its trees
// "<user>/index", "<user>/store" and "<user>/links" become dir/index,
// dir/store and dir/links, which should be empty. Only what such a backup holds is taken:
// directories and regular files with permission bits, and in the store
// symbolic links that stay inside their version directory, each path once,
// below one of the three trees, all three there. Anything else is
// kRestoreRefused (`why` filled in); an archive damaged or cut short is
// kRestoreDamaged; one that is no archive RESTORE_OPEN_FAILED; a place that
// cannot be made or written RESTORE_WRITE_FAILED. Regular files get the
// member's bits less the umask and less write for group and others, new
// directories too with the owner's read and search kept. On a failure what
// was restored before it stays below dir for the caller to clear.
int restore_store_fd(int fd, const char* dir, const char* user, RestoreRefusal& why) noexcept;

}  // namespace kv
