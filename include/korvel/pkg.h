/* Korvel package records: versions, dependencies, the manifest reader, the
 * well-known store directories and small path helpers. */
#ifndef KORVEL_PKG_H
#define KORVEL_PKG_H

#include <korvel/common.h>

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A version maj.min.pat with an optional tag (the text after the first
 * hyphen), which is a heap block of its own or null. */
typedef struct {
    int maj;
    int min;
    int pat;
    char* tag;
} semver_t;

/* One dependency; in an array, an entry with a null name ends it. */
typedef struct {
    char* dep_name;
    semver_t dep_ver;
} dep_t;

/* One conflict; in an array, an entry with a null name ends it. */
typedef struct {
    char* conf_name;
    semver_t conf_ver;
} conf_t;

/* A package. Filled by kv_kpm2kpkg, every string and both arrays are heap
 * blocks that kv_free_pkg releases; a null array means none were named.
 *
 * KORVEL_PKG_NO_REPO selects the earlier record form, without pkg_repo, that
 * the demonstration program pkg_demo carries together with its own copy of
 * this module; a program that defines it must not link libkorvel_pkg, whose
 * records have the current form. */
typedef struct {
    char* pkg_name;
    semver_t pkg_ver;
    char* pkg_desc;
    char* pkg_maint;
    char* pkg_copyright;
#ifndef KORVEL_PKG_NO_REPO
    char* pkg_repo;
#endif
    dep_t* pkg_dependencies;
    conf_t* pkg_conflicts;
} kv_pkg_t;

/* The top of the store tree. */
extern KV_API const dir_t kv_root;
extern KV_API const dir_t kv_usr;
extern KV_API const dir_t kv_usr_index;
extern KV_API const dir_t kv_usr_store;
extern KV_API const dir_t kv_sys;
extern KV_API const dir_t kv_sys_index;
extern KV_API const dir_t kv_sys_store;

/* The null package and its lone (unterminated) dependency and conflict.
 * Their strings are constants: never pass them to kv_free_pkg. */
extern KV_API kv_pkg_t empty;
extern KV_API dep_t null_dep;
extern KV_API conf_t null_conf;

/* Versions. */
KV_API semver_t kv_pkgver(int major, int minor, int patch);
KV_API semver_t kv_parse_semver(const char* str);
KV_API void kv_free_semver(semver_t* v);

/* Records. kv_spawn_pkg stores the pointers it is given without copying;
 * release the result with free(). */
#ifdef KORVEL_PKG_NO_REPO
KV_API kv_pkg_t* kv_spawn_pkg(char* name, semver_t* ver, char* desc, char* maint, char* copy, dep_t* dep,
                              conf_t* conf);
#else
KV_API kv_pkg_t* kv_spawn_pkg(char* name, semver_t* ver, char* desc, char* maint, char* copy, char* repo,
                              dep_t* dep, conf_t* conf);
#endif
KV_API void kv_free_pkg(kv_pkg_t* pkg);

/* Reads a manifest into a zero-filled record: 0 when read, 2 when it could
 * not be read or parsed (the record is then untouched). The earlier form
 * (KORVEL_PKG_NO_REPO) reads no PKG_REPO. */
KV_API int kv_kpm2kpkg(const char* filename, kv_pkg_t* pkg);

/* Paths. Every returned string is a new heap block, or null. */
KV_API char* join_with_cwd(const char* path);
KV_API int kv_mkdir(dir_t* dir);
KV_API char* kv_cat_dir(const dir_t* a, const dir_t* b);
KV_API char* kv_cat_dir_and_ver(const dir_t* base, const kv_pkg_t* pkg);
KV_API dir_t kv_return_dir(const dir_t* a, const dir_t* b, mode_t mode);
KV_API dir_t kv_return_dir_and_ver(const dir_t* base, kv_pkg_t* pkg, mode_t mode);
KV_API void kv_free_path(char* path);
KV_API void kv_free_dir(dir_t* dir);

/* Display. */
KV_API int kv_prepare_pkgdir(kv_pkg_t* pkg, bool is_syspkg);
KV_API void kv_show_pkg_props(const kv_pkg_t* pkg);

#ifdef __cplusplus
}
#endif

#endif
