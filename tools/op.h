// What kpkg and syspkg do to the packages they are given.
#pragma once

namespace kvtool {

// The order is that of the words in messages.cpp.
enum class Op { MERGE, UPDATE, REMOVE };

}  // namespace kvtool
