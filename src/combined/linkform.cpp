// The combined library's earlier link tree: one link root for every package,
// whatever stands at a link path is replaced unexamined, and a relink
// rebuilds the links directory from nothing, so nothing is ever pruned.
#include "istore/linkform.h"

#include "istore/istore_private.h"

#include "internal/dir.h"
#include "internal/errors.h"
#include "internal/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kv::istore::form {

const char* link_root(const kv_context_t& ctx, const char*) noexcept {
    return ctx.links;
}

// No warning in this form: a path it cannot reach fails the link step, as a
// directory standing at a link path does.
int refuse_path(const char*) noexcept {
    return -ELOOP;
}

// A directory cannot be unlinked, and the link then fails.
int place_link(int mapfd, const char* name, const char* source, std::string_view, const char*, const Keep*) noexcept {
    ::unlinkat(mapfd, name, 0);
    return ::symlinkat(source, mapfd, name) == 0 ? 0 : neg_errno();
}

bool take_link(int mapfd, const char* name, std::string_view, std::string_view) noexcept {
    return ::unlinkat(mapfd, name, 0) == 0;
}

int prepare_relink(const kv_context_t& ctx) noexcept {
    // Only a links directory of the user's is emptied: what a link or
    // another user's directory in its place holds is not ours.
    {
        UniqueFd links;
        const int r = open_link_root(ctx, ctx.links, false, links);
        if (r == 0) {
            remove_children(links.get());
            links.reset();
            if (::rmdir(ctx.links) != 0 && errno != ENOENT) return neg_errno();
        } else if (r != -ENOENT) {
            return r;
        }
    }
    UniqueFd made;
    return open_link_root(ctx, ctx.links, true, made);
}

}  // namespace kv::istore::form
