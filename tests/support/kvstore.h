// Store inspection shared by the transaction-level tests.
#pragma once

#include <korvel/transaction.h>

#include <set>
#include <string>
#include <vector>

namespace kvtest {

// The packages that the "current" index of index_dir lists, as
// "<repo>/<name>/<version>"; {"<no index>"} when it cannot be opened.
std::set<std::string> indexed_packages(const std::string& index_dir);

// The lines of the "current" index of ctx as it lists them,
// "<repo>::<name>::<version>" (or "<repo>::<name>" without versions, for
// stores that hold a package in more than one); none when there is no
// index. Fails the current test when the index cannot be read whole.
std::vector<std::string> indexed(const kv_context_t& ctx, bool with_versions = true);

// Makes the shared directories under /korvel (usr with its index, store and
// links, and sys; none may exist yet), user uid's empty store, and its live
// context in *live. False when any step fails.
bool make_user_store(unsigned uid, kv_context_t* live);

// User uid's live store holding the packages a and b (main, 1.0.0, each a
// file bin/<name> holding its name), indexed and linked. False when the
// index or the links could not be made.
bool make_ab_store(unsigned uid);

// Adds the packages p000, p001, ... (count of them; main, 1.0.0, each a
// file bin/<name> holding its name) to user uid's live store, then indexes
// and links it: a store big enough for the stage snapshot and the clearing
// to start their threads. False when the index or the links could not be
// made.
bool add_packages(unsigned uid, int count);

// The packages of add_packages(uid, count), as stored_packages lists them.
std::set<std::string> added_packages(int count);

// Whether another process could take the lock of (scope, uid) right now.
bool lock_is_free(kv_scope_t scope, unsigned uid);

}  // namespace kvtest
