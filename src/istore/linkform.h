// The rules in which the two forms of the link tree differ. The module
// library is built with linkform.cpp (a link root per repository, the
// ownership test, pruning); the combined library with
// combined/linkform.cpp (one link root, replace whatever is there, rebuild
// from nothing).
#pragma once

#include <korvel/transaction.h>

#include <string_view>

namespace kv::istore::form {

// The directory that receives the links of a package of repository `repo`.
const char* link_root(const kv_context_t& ctx, const char* repo) noexcept;

// Whether a link of the store that stands at a link path (its text
// `target`) keeps its place against a new one: the commit's edits keep a
// link of a higher-ranked provider. Null: the new link always takes it.
struct Keep {
    // `source` is the file of the version being linked.
    bool (*keeps)(const void* arg, std::string_view target, std::string_view source) noexcept;
    const void* arg;
};

// Makes the link `name` of mapfd (the link-tree directory `mapped`) point at
// `source`, a file of the store `store`. 0 when made, 1 when the path is not
// the store's to replace (left as it is), 2 when `keep` keeps the link there,
// a negative errno when it cannot be made.
int place_link(int mapfd, const char* name, const char* source, std::string_view store, const char* mapped,
               const Keep* keep) noexcept;

// A link path that cannot be reached from the link root without following
// a symbolic link (the path `shown`): 1 to pass it over, a negative errno to
// fail the link step.
int refuse_path(const char* shown) noexcept;

// Takes away the link `name` of mapfd of a file that is being removed: a
// link of the store's, or, when `only` is not empty, only one whose text is
// exactly `only`. True when one was taken.
bool take_link(int mapfd, const char* name, std::string_view store, std::string_view only) noexcept;

// Makes the links directory ready for a relink of the whole store. 0 or a
// negative errno.
int prepare_relink(const kv_context_t& ctx) noexcept;

}  // namespace kv::istore::form
