// What kpkg and syspkg do: change packages in a transaction, or answer a
// query about the installed ones.
#pragma once

namespace kvtool {

// The order is that of the words in messages.cpp.
enum class Op { MERGE, UPDATE, REMOVE, LIST, INFO, FILES, OWNS, CHECK };

inline bool is_query(Op op) {
    return op >= Op::LIST;
}

}  // namespace kvtool
