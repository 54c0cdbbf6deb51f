/* Korvel index and store utilities: the index files of a store; the
 * creation, existence tests and deletion of user and system stores; package
 * installation and removal; the link tree; repository lookup; backup and
 * restore of a user's store. */
#ifndef KORVEL_ISTOREUTILS_H
#define KORVEL_ISTOREUTILS_H

#include <korvel/common.h>
#include <korvel/transaction.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Selector of kv_usr_istore_exists and kv_sys_istore_exists. */
enum {
    INDEX = 0, /* the index directory */
    STORE = 1  /* the store directory */
};

/* One line of an index file. Each string is a heap block of its own. */
typedef struct {
    char* repo;
    char* name;
    char* version;
} kv_index_entry_t;

/* An index file read into memory. Owned by the caller; kv_free_index
 * releases the entries. uid and listed are -1 when the file has no such
 * header line; listed is not checked against count. */
typedef struct {
    int32_t uid;
    int32_t listed;
    kv_index_entry_t* entries; /* null while count is 0 */
    size_t count;
} kv_index_t;

/* Writes a new index file "index-%m_%d_%Y@%H:%M" (local time) for the
 * context's store into its index directory and points "current" at it. The
 * file and the link replace any earlier ones atomically, have mode 0600 and
 * belong to the context's uid. Prints nothing. 0, or -1 on failure, which
 * leaves "current" as it was. */
KV_API int kv_rebuild_index(const kv_context_t* ctx);

/* Reads an index file from an open stream into idx, overwriting (not
 * releasing) what it held. 0 at the end of the stream or on a read error;
 * -1 when memory runs out, with the entries read so far kept in idx (release
 * them with kv_free_index), and for a null idx or stream. */
KV_API int kv_parse_index(kv_index_t* idx, FILE* stream);

/* Releases the entries of idx and sets entries to null and count to 0; uid
 * and listed keep their values. An emptied record may be freed again. */
KV_API void kv_free_index(kv_index_t* idx);

/* Results of kv_init_user. */
enum {
    INIT_USER_OK = 0,
    INIT_USER_FAILED = 1,      /* a failure reported with a message */
    INIT_USER_BELOW_1000 = 2,  /* the uid is below 1000 */
    INIT_USER_MKDIR_ERROR = -1 /* a directory creation failed without a message of its own */
};

/* Creates the index, store and links directories of user uid (1000 and
 * above), gives them to the user and writes the first, empty index file.
 * 0 on success, 1 on a reported failure, 2 for a uid below 1000, -1 when a
 * directory cannot be created for a reason without a message of its own. */
KV_API int kv_init_user(unsigned int uid, bool verbose);

/* Results of kv_init_sys. */
enum {
    INIT_SYS_OK = 0,
    INIT_SYS_FAILED = 1,      /* a failure reported with a message */
    INIT_SYS_MKDIR_ERROR = -1 /* "mkdir failed" */
};

/* Creates the system index, store and links directories; existing ones are
 * accepted. 0 on success, 1 on a reported failure, -1 on any other. */
KV_API int kv_init_sys(bool verbose);

/* 1 when the selected (INDEX or STORE) directory of user uid, or of the
 * system, exists and is a directory (symbolic links followed), else 0. */
KV_API int kv_usr_istore_exists(int index_or_store, int uid);
KV_API int kv_sys_istore_exists(int index_or_store);

/* Removes the index, store and links directories of user uid with
 * everything in them, never following a symbolic link. 0 when all three are
 * gone, 1 when one could not be removed (the later ones are then kept). */
KV_API int kv_delete_user(unsigned int uid, bool verbose);

/* Results of kv_install_pkg. */
enum {
    INSTALL_OK = 0,           /* installed; for a live context also linked */
    INSTALL_OPEN_FAILED = 1,  /* no context, no working directory, or the archive cannot be opened */
    INSTALL_BAD_MANIFEST = 2, /* no usable manifest member */
    INSTALL_WRITE_FAILED = 3, /* a store directory, payload entry or link cannot be made */
    INSTALL_INDEX_FAILED = 4, /* no "current" index, or the index rebuild failed */
    INSTALL_EXISTS = 5        /* this version is installed already */
};

/* Installs the package in the gzip-compressed tar archive at archive_path
 * into the context's store: its manifest member "manifest.kpm.cfg" names the
 * package, and the members below "<name>-<maj>.<min>.<pat>/files/" become
 * the new version directory "<store>/<repo>/<name>/<name>-<maj>.<min>.<pat>",
 * which gets the store's next install stamp (the hidden file
 * ".korvel-stamp"; the store keeps its sequence in ".korvel-seq"). Then the
 * index is rebuilt and, for a live context only, the version is linked: as
 * the most recent install it takes the link paths it shares with other
 * packages, and a newer installed version of the same package keeps those
 * they share. A live install or removal cut short is mended by the next
 * commit, which then relinks the whole store. Takes no lock: on a live
 * context the caller holds the store's (kv_begin_transaction), or a commit
 * running meanwhile may put a stage without this package in its place. What a failure after the version directory was made
 * leaves in the store stays there. Prints nothing but the link step's
 * warnings. */
KV_API int kv_install_pkg(kv_context_t* ctx, const char* archive_path);

/* Results of kv_remove_pkg. */
enum {
    REMOVE_OK = 0,          /* the package is gone and the index rebuilt */
    REMOVE_NOT_FOUND = 1,   /* no context, an unusable name, or no such package */
    REMOVE_FAILED = 2,      /* the package directory could not be removed */
    REMOVE_INDEX_FAILED = 3 /* removed, but the index rebuild failed */
};

/* Removes the package name of repository repo, every version of it, from the
 * context's store and rebuilds the index. For a live context the links of
 * every version are taken away first, and a link path one of them owned
 * passes to the highest-ranked remaining provider. Nothing outside the store is
 * removed: symbolic links in the package are removed, never followed. Takes
 * no lock (on a live context the caller holds it, as for kv_install_pkg) and
 * prints nothing. */
KV_API int kv_remove_pkg(kv_context_t* ctx, const char* name, const char* repo);

/* Brings the context's links tree in line with its store: removes links into
 * the store whose files are gone (in the SYS scope below "/usr" too) and
 * links every installed version, lowest rank first, so that of several
 * providers of a link path the highest-ranked owns it: the package installed
 * most recently (each version directory carries a hidden install stamp, a
 * sequence number of the store), and of several versions of one package the
 * newest; versions installed before stamps existed rank below every stamped
 * one, by version. 0 on success (also for a missing store), -1
 * when the links directory cannot be made or a link cannot be created. */
KV_API int kv_relink_store(kv_context_t* ctx);

/* The repositories of a store that hold a package. Owned by the caller and
 * released with kv_free_repo_list. */
typedef struct {
    char** repos; /* heap copies of the names; null while count is 0 */
    size_t count;
} kv_repo_list_t;

/* The first repository of the context's store (in directory listing order)
 * that holds a directory for the package name, as a heap string the caller
 * frees; null when none does or the store cannot be read. */
KV_API char* kv_find_pkg_repo(kv_context_t* ctx, const char* name);

/* Every repository of the context's store that holds the package name, in
 * listing order; an empty list when none does or the store cannot be read.
 * When memory runs out the names gathered so far are returned. */
KV_API kv_repo_list_t kv_find_pkg_repos(kv_context_t* ctx, const char* name);

/* Releases the names and the array and empties the list; a null pointer and
 * an emptied list are accepted. */
KV_API void kv_free_repo_list(kv_repo_list_t* list);

/* Results of kv_backup_istore. */
enum {
    BACKUP_OK = 0,
    BACKUP_NO_WRITER = 1,    /* no archive writer could be made */
    BACKUP_OPEN_FAILED = 2,  /* the gzip filter, the format or the output file failed */
    BACKUP_INDEX_FAILED = 3, /* the index tree could not be written */
    BACKUP_STORE_FAILED = 4, /* the store tree could not be written */
    BACKUP_LINKS_FAILED = 5, /* the links tree could not be written */
    BACKUP_CLOSE_FAILED = 6  /* the archive could not be closed */
};

/* Writes "<base>/index/<user>", "<base>/store/<user>" and
 * "<base>/links/<user>" into a gzip-compressed tar archive at archive_path as
 * the trees "<user>/index", "<user>/store" and "<user>/links": directories
 * and regular files only, with their permission bits and nothing else.
 * 0 when complete; 1 no archive writer; 2 the filter, format or output file
 * failed; 3, 4, 5 the index, store or links tree failed (the archive is then
 * closed and holds what was written before); 6 closing failed. */
KV_API int kv_backup_istore(const char* archive_path, const char* base, const char* user);

/* Results of kv_restore_istore. */
enum {
    RESTORE_OK = 0,
    RESTORE_OPEN_FAILED = 1, /* the file is not a readable archive */
    RESTORE_WRITE_FAILED = 2 /* a file or directory cannot be made or written */
};

/* Extracts the archive at archive_path under "<base>/<user>", never writing
 * outside it: entries with a ".." component are skipped, and a symbolic link
 * or a non-directory in an entry's way is not followed but fails the
 * restore. Every entry that is not a directory becomes a regular file with
 * the entry's data. 0 when extracted (a damaged archive up to the damage),
 * 1 when the file is not a readable archive, 2 when a file or directory
 * cannot be made or written. */
KV_API int kv_restore_istore(const char* archive_path, const char* base, const char* user);

#ifdef __cplusplus
}
#endif

#endif
