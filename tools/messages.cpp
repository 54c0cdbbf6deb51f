/*
 * Turns result codes, operations and store scopes into the words the tools print. Each *_reason
 * function searches its own table through lookup, which falls back to a general sentence, so
 * callers get printable text for whatever code they pass. The sentences and operation words are
 * constants that callers may keep without freeing, while shown and store_name build new strings.
 * Nothing here keeps state between calls.
 */
#include "messages.h"

#include "internal/manifest.h"

#include <korvel/istoreutils.h>
#include <korvel/log.h>

#include <cstdio>

#include <cerrno>
#include <span>

namespace kvtool {
namespace {

struct Reason {
    int code;
    const char* text;
};

// Searches by value, so the rows of a table may stand in any order and codes may be negative. For
// example, -EIO has no row in kManifestReasons and yields "the archive's manifest cannot be read".
const char* lookup(std::span<const Reason> table, int code, const char* unknown) {
    for (const Reason& r : table)
        if (r.code == code) return r.text;
    return unknown;
}

constexpr Reason kTxnReasons[] = {
    {TXN_OK, "no error"},
    {TXN_LOCK_FAILED, "the store's lock cannot be taken"},
    {TXN_STAGE_FAILED, "the stage (a working copy of the store) cannot be built"},
    {TXN_CHOWN_FAILED, "the stage cannot be given to its user"},
    {TXN_COMMIT_FAILED, "the stage cannot be put in place of the live store"},
    {TXN_INVALID, "the transaction is not in a state that allows this step"},
    {TXN_CROSS_DEVICE, "the stage lies on another file system than /korvel"},
};

constexpr Reason kInstallReasons[] = {
    {INSTALL_OK, "no error"},
    {INSTALL_OPEN_FAILED, "the archive cannot be opened"},
    {INSTALL_BAD_MANIFEST, "the archive has no usable package manifest"},
    {INSTALL_WRITE_FAILED, "a file of the package cannot be written into the store"},
    {INSTALL_INDEX_FAILED, "the store's index cannot be updated"},
    {INSTALL_EXISTS, "this version is installed already"},
};

constexpr Reason kRemoveReasons[] = {
    {REMOVE_OK, "no error"},
    {REMOVE_NOT_FOUND, "no such package is installed"},
    {REMOVE_FAILED, "the package's files cannot be removed"},
    {REMOVE_INDEX_FAILED, "the store's index cannot be updated"},
};

constexpr Reason kBackupReasons[] = {
    {BACKUP_OK, "no error"},
    {BACKUP_NO_WRITER, "no archive writer could be made"},
    {BACKUP_OPEN_FAILED, "the output file cannot be created"},
    {BACKUP_INDEX_FAILED, "the index cannot be read"},
    {BACKUP_STORE_FAILED, "the store cannot be read"},
    {BACKUP_LINKS_FAILED, "the links directory cannot be read"},
    {BACKUP_CLOSE_FAILED, "the archive cannot be finished"},
};

// The sentence names the bound; it must follow the reader's.
static_assert(kv::kManifestMax == 1024 * 1024);
// The keys are negative errno values, unlike the library codes in the tables above; a caller must
// pass the reader's result with its sign.
constexpr Reason kManifestReasons[] = {
    {0, "no error"},
    {-ENOEXEC, "it is not a package archive (a gzip-compressed tar file) or cannot be read"},
    {-ENOENT, "the archive holds no manifest.kpm.cfg"},
    {-EFBIG, "the archive's manifest is larger than 1 MiB"},
    {-EPERM, "the archive's manifest uses @include, which is not allowed"},
    {-EBADMSG, "the archive has no usable package manifest"},
};

}  // namespace

const char* txn_reason(int rc) {
    return lookup(kTxnReasons, rc, "unknown transaction error");
}
const char* install_reason(int rc) {
    return lookup(kInstallReasons, rc, "unknown installation error");
}
const char* remove_reason(int rc) {
    return lookup(kRemoveReasons, rc, "unknown removal error");
}
const char* backup_reason(int rc) {
    return lookup(kBackupReasons, rc, "unknown backup error");
}

// A manifest cut short, unparsable, naming no package, or whose temporary
// copy cannot be made: all of them the one sentence.
const char* manifest_reason(int err) {
    return lookup(kManifestReasons, err, "the archive's manifest cannot be read");
}

// The operation's number is the row index: Op::REMOVE is 2 and picks "Removing". There is no
// bounds check, so a new Op needs a row here at the same position, queries included.
const OpWords& op_words(Op op) {
    static constexpr OpWords kWords[] = {
        {"Merging", "merged", "merge"},
        {"Updating", "updated", "update"},
        {"Removing", "removed", "remove"},
        // The queries make no progress lines.
        {"Listing", "listed", "list"},
        {"Showing", "shown", "show"},
        {"Listing the files of", "listed", "list the files of"},
        {"Finding the owner of", "found", "find the owner of"},
        {"Checking", "checked", "check"},
    };
    return kWords[static_cast<int>(op)];
}

// Escapes byte by byte and leaves the rest as it was: a name holding "a", a newline and "b" comes
// out as a\x0ab on one line. A backslash in the input is not doubled, so the result is for display
// and cannot be turned back reliably.
std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters; the cast keeps UTF-8 text out of this branch. 0x7f is DEL, the control
        // character above the printable range.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            // Room for the backslash, the x, two hex digits and the terminating null.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

// The uid counts for a user's store only and is ignored for SYS.
std::string store_name(kv_scope_t scope, unsigned uid) {
    if (scope == SYS) return "the system store";
    return "the store of UID " + std::to_string(uid);
}

void report_lock_busy(kv_scope_t scope, unsigned uid) {
    if (scope == SYS)
        lg_printf(LG_ERROR, "another transaction is running on the system store");
    else
        lg_printf(LG_ERROR, "another transaction is running for UID %u", uid);
}

}  // namespace kvtool
