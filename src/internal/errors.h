// The error convention inside the libraries: an operation that can fail
// returns int, 0 on success or a negative errno naming what went wrong.
// Where a caller must tell causes apart that no errno names, the function
// documents which errno stands for which (the manifest reader does). Only the
// C entry points map these to the documented result codes of each call.
// Predicates that cannot fail ("is this a directory?") return bool.
#pragma once

#include <cerrno>

namespace kv {

// -errno of the call that just failed; -EIO should a call fail without
// setting it, so that a failure never reads as success.
inline int neg_errno() noexcept {
    return errno > 0 ? -errno : -EIO;
}

}  // namespace kv
