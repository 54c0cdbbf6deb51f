// Store inspection shared by the transaction-level tests.
#pragma once

#include <set>
#include <string>

namespace kvtest {

// The packages that the "current" index of index_dir lists, as
// "<repo>/<name>/<version>"; {"<no index>"} when it cannot be opened.
std::set<std::string> indexed_packages(const std::string& index_dir);

}  // namespace kvtest
