// The backup writer: a user's index, store and links trees into a
// gzip-compressed restricted pax archive. The exported kv_backup_istore
// writes to a path; the tools write into a descriptor they opened.
#pragma once

namespace kv {

// "<base>/index/<user>", "<base>/store/<user>" and "<base>/links/<user>" as
// the trees "<user>/index", "<user>/store" and "<user>/links". A BACKUP_*
// result.
int write_backup(const char* archive_path, const char* base, const char* user) noexcept;
int write_backup_fd(int fd, const char* base, const char* user) noexcept;

}  // namespace kv
