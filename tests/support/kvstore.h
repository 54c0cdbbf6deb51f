// Store inspection shared by the transaction-level tests.
#pragma once

#include <korvel/transaction.h>

#include <set>
#include <string>

namespace kvtest {

// The packages that the "current" index of index_dir lists, as
// "<repo>/<name>/<version>"; {"<no index>"} when it cannot be opened.
std::set<std::string> indexed_packages(const std::string& index_dir);

// Makes the shared directories under /korvel (usr with its index, store and
// links, and sys; none may exist yet), user uid's empty store, and its live
// context in *live. False when any step fails.
bool make_user_store(unsigned uid, kv_context_t* live);

// The version directory <store>/main/<name>/<name>-1.0.0.
std::string vdir(const std::string& store, const std::string& name);

// Writes data to path, making the missing parents.
void put(const std::string& path, const std::string& data);

// User uid's live store holding the packages a and b (main, 1.0.0, each a
// file bin/<name> holding its name), indexed and linked. False when the
// index or the links could not be made.
bool make_ab_store(unsigned uid);

}  // namespace kvtest
