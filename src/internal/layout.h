// The directory tree under /korvel: every fixed path, every per-user
// pattern and the modes of the shared directories, for the libraries and the
// tools alike.
#pragma once

#include "path.h"

#include <sys/types.h>

#include <string_view>

namespace kv::layout {

inline constexpr char kRoot[] = "/korvel";
inline constexpr char kUsr[] = "/korvel/usr";
inline constexpr char kUsrIndex[] = "/korvel/usr/index";
inline constexpr char kUsrStore[] = "/korvel/usr/store";
inline constexpr char kUsrLinks[] = "/korvel/usr/links";
inline constexpr char kLockDir[] = "/korvel/usr/lock";
inline constexpr char kUsrStage[] = "/korvel/usr/stage";
inline constexpr char kUsrOld[] = "/korvel/usr/old";
inline constexpr char kSys[] = "/korvel/sys";
inline constexpr char kSysIndex[] = "/korvel/sys/index";
inline constexpr char kSysStore[] = "/korvel/sys/store";
inline constexpr char kSysLinks[] = "/korvel/sys/links";
inline constexpr char kSysStage[] = "/korvel/sys/stage";
inline constexpr char kSysOld[] = "/korvel/sys/old";

// In the system scope the packages of this repository are linked into the
// host's /usr instead of the system links directory.
inline constexpr char kBaseRepo[] = "base";
inline constexpr char kHostUsr[] = "/usr";

// The records a store keeps for itself, hidden (never linked, never listed
// as a repository, package or version): in each version directory its
// install stamp and its package record (pkgrecord.h); at the top of a store
// its stamp sequence and the mark of a live change of its links. A payload
// with a version record of its own at its top is refused.
inline constexpr char kStampName[] = ".korvel-stamp";
inline constexpr char kRecordName[] = ".korvel-pkg";
inline constexpr char kSequenceName[] = ".korvel-seq";
inline constexpr char kRelinkName[] = ".korvel-relink";
inline constexpr bool is_version_record(std::string_view name) noexcept {
    return name == kStampName || name == kRecordName;
}

// The lowest user id that gets a store of its own.
inline constexpr unsigned kFirstUserUid = 1000;

// Modes the library gives what it creates. The system store is for every
// user to read and run; a user's store stays private.
inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kSysDirMode = 0755;
inline constexpr mode_t kLockMode = 0600;
inline constexpr mode_t dir_mode(bool system) noexcept { return system ? kSysDirMode : kDirMode; }
inline constexpr mode_t index_file_mode(bool system) noexcept { return system ? 0644 : 0600; }

// The shared directories the tools create (sticky and world-writable where
// users run their own transactions), in the order they are made.
struct SharedDir {
    const char* path;
    mode_t mode;
};
inline constexpr SharedDir kSharedDirs[] = {
    {kRoot, 0755},     {kUsr, 0755},       {kUsrIndex, 01777}, {kUsrStore, 01777}, {kUsrLinks, 01777},
    {kLockDir, 01777}, {kUsrStage, 01777}, {kUsrOld, 01777},   {kSys, 0755},
};

// The per-user live directories and the lock file; an id and these
// prefixes always fit a path buffer.
inline void user_index(char (&out)[kPathMax], unsigned uid) noexcept {
    (void)format_path(out, "%s/%u", kUsrIndex, uid);
}
inline void user_store(char (&out)[kPathMax], unsigned uid) noexcept {
    (void)format_path(out, "%s/%u", kUsrStore, uid);
}
inline void user_links(char (&out)[kPathMax], unsigned uid) noexcept {
    (void)format_path(out, "%s/%u", kUsrLinks, uid);
}
inline void user_lock(char (&out)[kPathMax], unsigned uid) noexcept {
    (void)format_path(out, "%s/%u.lock", kLockDir, uid);
}
inline void sys_lock(char (&out)[kPathMax]) noexcept {
    (void)format_path(out, "%s/sys.lock", kLockDir);
}

}  // namespace kv::layout
