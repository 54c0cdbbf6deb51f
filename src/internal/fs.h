// File-system primitives that every module and tool shares: creating and
// removing trees relative to a descriptor, whole writes, unique temporary
// names, and giving entries to a user. All return 0 or a negative errno.
#pragma once

#include "pool.h"

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Creates `path` (relative to dirfd, or absolute) and every missing parent
// with `mode`; an existing entry of any type counts as present. A path that
// does not fit kPathMax fails with -ENAMETOOLONG.
int mkdir_p_at(int dirfd, const char* path, mode_t mode = 0700) noexcept;

// Removes every entry below the open directory dirfd without following
// symbolic links; failures of single entries are ignored. A large tree is
// cleared by a few threads (pool.h). Reads dirfd's listing to the end.
void remove_children(int dirfd) noexcept;

// Removes directories below rootfd on the pool's threads while the caller
// goes on with other work; finish (or the destructor) does what is left on
// the calling thread and joins the others. With one thread, or too few
// directories to start any, everything waits for finish. Failures of single
// entries are ignored, as in remove_children.
class BackgroundRemoval {
    int root_;
    TaskPool pool_;
    std::vector<std::string> later_;
    bool done_ = false;
    static int run(void* arg, std::string_view rel, size_t index) noexcept;

public:
    explicit BackgroundRemoval(int rootfd) noexcept : root_(rootfd), pool_(walk_threads(), run, this) {}
    ~BackgroundRemoval() { finish(); }
    BackgroundRemoval(const BackgroundRemoval&) = delete;
    BackgroundRemoval& operator=(const BackgroundRemoval&) = delete;
    // Queues the directory `rel` (relative, no symbolic link on the way is
    // followed); -ENOMEM when it cannot be held.
    int add(std::string_view rel) noexcept;
    void finish() noexcept;
};

// unlinkat, and once more after giving dirfd its owner's write bit when the
// owner lacked it (the caller owns the directory and is emptying it).
int unlink_in(int dirfd, const char* name, int flags) noexcept;

// Removes the directory `name` of dirfd and everything in it. A symbolic
// link at `name` is not followed and not removed. 0 when `name` is gone.
int rm_rf_at(int dirfd, const char* name) noexcept;

// The same, where the absence of `name` counts as success.
int rm_rf_if_present_at(int dirfd, const char* name) noexcept;

// Writes all n bytes, retrying short writes and EINTR.
int write_all(int fd, const void* data, size_t n) noexcept;

// Makes a name "<prefix>XXXXXX" that is new in its directory: make(name)
// creates the entry exclusively and returns a negative value with errno set
// when it cannot; EEXIST tries another name. Returns what make returned for
// the name it took, or -1 with errno set.
using MakeEntry = int (*)(void* arg, const char* name);
int create_unique(const char* prefix, char (&name)[32], MakeEntry make, void* arg) noexcept;

template <class F>
int create_unique(const char* prefix, char (&name)[32], F&& make) noexcept {
    return create_unique(
        prefix, name, [](void* f, const char* n) { return (*static_cast<F*>(f))(n); }, &make);
}

// Puts a new file `name` of dirfd in place whole: the parts are written to
// a temporary file (O_EXCL, "<prefix>XXXXXX") that gets `mode` exactly (no
// umask) and, when `owner` is not null, that owner; it is fsynced and
// then renamed over `name`, so a reader, or a power cut, sees the old file or
// the new one. The directory itself is not fsynced.
int replace_file_at(int dirfd, const char* name, const char* prefix,
                    std::initializer_list<std::string_view> parts, mode_t mode, const uid_t* owner) noexcept;

// Removes a temporary entry of a directory unless it was put in place.
class TempEntry {
    int dirfd_;
    const char* name_;

public:
    TempEntry(int dirfd, const char* name) noexcept : dirfd_(dirfd), name_(name) {}
    TempEntry(const TempEntry&) = delete;
    TempEntry& operator=(const TempEntry&) = delete;
    ~TempEntry();
    void release() noexcept { name_ = nullptr; }
};

// Gives the open file to uid, group unchanged. (uid_t)-1 is refused
// (-EINVAL): fchown reads it as "leave the owner" and would report success.
int give_to_user(int fd, uid_t uid) noexcept;

// Gives the symbolic link `name` of dirfd to uid. It is reached through an
// O_PATH descriptor and checked to be a link, so that a name swapped in a
// directory the user owns can never hand some other file to the user.
int give_link_to_user(int dirfd, const char* name, uid_t uid) noexcept;

}  // namespace kv
