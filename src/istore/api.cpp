// The C entry points of the index and store library: argument checks and the
// barrier that keeps any exception from crossing into C.
#include "istore_private.h"

#include "internal/backup.h"
#include "internal/restore.h"

#include <korvel/istoreutils.h>

#include <cstdlib>

using namespace kv::istore;

namespace {

// R is deduced from `failed` alone and the result of f is converted to it, so `failed` must
// already have the entry point's return type; this is why the result codes and nullptr are cast
// below.
template <class R, class F>
R guarded(R failed, F f) noexcept {
    try {
        return f();
    } catch (...) {
        return failed;
    }
}

}  // namespace

extern "C" {

KV_API int kv_rebuild_index(const kv_context_t* ctx) {
    if (!ctx) return -1;
    // Every nonzero result becomes -1, so a C caller cannot tell -ENOMEM from -EACCES.
    return guarded(-1, [&] { return rebuild_index(*ctx) == 0 ? 0 : -1; });
}

KV_API int kv_parse_index(kv_index_t* idx, FILE* stream) {
    if (!idx) return -1;
    // parse_index overwrites idx before it reads and frees nothing, so an index already filled
    // must go through kv_free_index first. After a failure the entries read up to then are still
    // in idx and need freeing too.
    return guarded(-1, [&] { return parse_index(*idx, stream) == 0 ? 0 : -1; });
}

KV_API void kv_free_index(kv_index_t* idx) {
    // Leaves entries null and count 0, so a second call frees nothing; uid and listed keep their
    // values.
    if (idx) free_index(*idx);
}

KV_API int kv_init_user(unsigned int uid, bool verbose) {
    return guarded(static_cast<int>(INIT_USER_FAILED), [&] { return init_user(uid, verbose); });
}

KV_API int kv_init_sys(bool verbose) {
    return guarded(static_cast<int>(INIT_SYS_FAILED), [&] { return init_sys(verbose); });
}

KV_API int kv_usr_istore_exists(int index_or_store, int uid) {
    // A uid of -1 arrives as 4294967295.
    return user_dir_exists(index_or_store, static_cast<unsigned int>(uid));
}

KV_API int kv_sys_istore_exists(int index_or_store) {
    return sys_dir_exists(index_or_store);
}

KV_API int kv_delete_user(unsigned int uid, bool verbose) {
    return guarded(1, [&] { return delete_user(uid, verbose); });
}

KV_API int kv_install_pkg(kv_context_t* ctx, const char* archive_path) {
    if (!ctx || !archive_path) return INSTALL_OPEN_FAILED;
    return guarded(static_cast<int>(INSTALL_WRITE_FAILED), [&] { return install_pkg(*ctx, archive_path); });
}

KV_API int kv_remove_pkg(kv_context_t* ctx, const char* name, const char* repo) {
    if (!ctx) return REMOVE_NOT_FOUND;
    return guarded(static_cast<int>(REMOVE_FAILED), [&] { return remove_pkg(*ctx, name, repo); });
}

KV_API int kv_relink_store(kv_context_t* ctx) {
    if (!ctx) return -1;
    return guarded(-1, [&] { return relink_store(*ctx) == 0 ? 0 : -1; });
}

KV_API char* kv_find_pkg_repo(kv_context_t* ctx, const char* name) {
    if (!ctx) return nullptr;
    // An exception gives the same null as a missing ctx.
    return guarded(static_cast<char*>(nullptr), [&] { return find_pkg_repo(*ctx, name); });
}

KV_API kv_repo_list_t kv_find_pkg_repos(kv_context_t* ctx, const char* name) {
    if (!ctx) return kv_repo_list_t{nullptr, 0};
    return guarded(kv_repo_list_t{nullptr, 0}, [&] { return find_pkg_repos(*ctx, name); });
}

KV_API void kv_free_repo_list(kv_repo_list_t* list) {
    if (!list) return;
    // The strings go before the array that holds them. The struct itself stays the caller's, and
    // with repos null and count 0 a second call frees nothing.
    for (size_t i = 0; i < list->count; ++i) std::free(list->repos[i]);
    std::free(list->repos);
    list->repos = nullptr;
    list->count = 0;
}

KV_API int kv_backup_istore(const char* archive_path, const char* base, const char* user) {
    // A null output name would make libarchive write to standard output.
    if (!archive_path || !base || !user) return BACKUP_OPEN_FAILED;
    return guarded(static_cast<int>(BACKUP_OPEN_FAILED),
                   [&] { return kv::write_backup(archive_path, base, user); });
}

KV_API int kv_restore_istore(const char* archive_path, const char* base, const char* user) {
    // Null arguments are turned down before anything is opened or written, while an exception
    // during the restore counts as RESTORE_WRITE_FAILED.
    if (!archive_path || !base || !user) return RESTORE_OPEN_FAILED;
    return guarded(static_cast<int>(RESTORE_WRITE_FAILED),
                   [&] { return kv::restore_backup(archive_path, base, user); });
}

}  // extern "C"
