// The sentences the tools print for the libraries' results, the manifest
// reader's errors and the steps of a transaction, in one place.
#pragma once

#include "op.h"

#include <korvel/transaction.h>

#include <string>
#include <string_view>

namespace kvtool {

// Reasons for the result codes of the libraries (TXN_*, INSTALL_*,
// REMOVE_*, BACKUP_*), each with a sentence for a code it does not know.
const char* txn_reason(int rc);
const char* install_reason(int rc);
const char* remove_reason(int rc);
const char* backup_reason(int rc);

// Why an archive's manifest cannot be used: the negative errno of
// read_archive_info (package_info.h).
const char* manifest_reason(int err);

// The words for an operation: "Merging" in the progress lines, "merged" in
// the summary, "merge" in a refusal.
struct OpWords {
    const char* progress;
    const char* done;
    const char* verb;
};
const OpWords& op_words(Op op);

// "the system store" or "the store of UID <uid>".
// Text from an archive as it may be shown on a terminal: control
// characters as \xNN, so that a name cannot move the cursor or forge lines.
std::string shown(std::string_view text);

std::string store_name(kv_scope_t scope, unsigned uid);

// "another transaction is running for UID <uid>", or the system's form.
void report_lock_busy(kv_scope_t scope, unsigned uid);

}  // namespace kvtool
