// The restorer of backup archives: every entry below <base>/<user>, never
// outside it.
#pragma once

namespace kv {

// Extracts the archive at archive_path below "<base>/<user>": entries with a
// ".." component are skipped, a symbolic link or a non-directory in an
// entry's way fails the restore, every entry that is not a directory
// becomes a regular file. A RESTORE_* result; a damaged archive is restored
// up to the damage and gives RESTORE_OK.
int restore_backup(const char* archive_path, const char* base, const char* user) noexcept;

// What restore_backup_fd gives in strict mode for an archive that is damaged
// or cut short (after restoring what came before the damage).
inline constexpr int kRestoreDamaged = 3;

// The same from the open archive fd (the caller keeps it: an archive opened
// by root, restored by a process that dropped to the user). `strict`: a
// damaged archive is kRestoreDamaged, not RESTORE_OK.
int restore_backup_fd(int fd, const char* base, const char* user, bool strict) noexcept;

}  // namespace kv
