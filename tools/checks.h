// The rules a transaction of kpkg or syspkg is held to before it changes
// anything: the dependencies of what it installs, the order they go in, the
// conflicts, the packages a removal would leave without what they need, and
// the link paths a new package would take from another one. Each rule
// returns the sentences of its refusals ("cannot merge jq 1.6.0: ..."); the
// driver prints them after the tool's name, as errors or, with --force, as
// warnings.
#pragma once

#include "installed.h"

#include <korvel/pkg.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvtool {

// A dependency or a conflict: a package name and a version without its tag.
struct Relation {
    std::string name;
    semver_t ver{};
};

// What the rules know of a package: an archive of the call or an installed
// version.
struct Facts {
    std::string name;
    semver_t ver{};
    std::vector<Relation> deps, confs;
};

Facts facts_of(const kv_pkg_t& pkg);
Facts facts_of(const InstalledPkg& p);

// A dependency on `need` is met by `have` at that version or newer; 0.0.0
// asks for any version.
bool meets(const semver_t& have, const semver_t& need);
// A conflict naming `limit` covers `have` at that version or older; 0.0.0
// covers every version.
bool covered(const semver_t& have, const semver_t& limit);

// An installed version, and where it is: empty for the store the call
// changes, else "the system store" or "the store of UID <uid>".
struct Present {
    Facts facts;
    std::string where;
};

// The installs of one -f or -u: `verb` is "merge" or "update", `call` the
// archives in the order given, `installed` what the store holds once the
// call's removals are done (-u takes the versions it replaces), with the
// system store beside a user's. The order puts every package after the
// packages of the call it depends on; a cycle leaves the given order and is
// a refusal of its own. Refused: a dependency that neither `installed` nor
// the call meets, a conflict either way between a package of the call and
// an installed one or another of the call.
struct Plan {
    std::vector<size_t> order;  // indices into call
    std::vector<std::string> refusals;
};
Plan plan_installs(std::string_view verb, const std::vector<Facts>& call,
                   const std::vector<Present>& installed);

// The dependents a removal must not leave without what they need: `store`
// holds the packages the call removes (those named in `names`); each of
// `dependents` (in `where`, empty for `store` itself, whose removed packages
// need nothing any more) resolves its dependencies in `beside` and `store`.
// Refused: a dependency met before the removal and not after it.
struct Dependents {
    const std::vector<Facts>* pkgs;
    const std::vector<Facts>* beside;  // may be null
    std::string where;
};
std::vector<std::string> removal_refusals(const std::vector<std::string>& names,
                                          const std::vector<Facts>& store,
                                          const std::vector<Dependents>& dependents);

// What stands at a link path, or on the way to it, in the live link tree.
struct Occupant {
    enum Kind { None, Package, Directory, Foreign } kind = None;
    std::string at;    // the path it stands at
    std::string name;  // Package: the package whose file it is
    semver_t ver{};
};

// A package of the call and the link paths its payload takes: `root` the
// link root of its repository, each path below it as the link walk maps it.
struct Links {
    const Facts* facts;
    std::string root;
    std::vector<std::string> paths;
};

// The link paths of the call that another package's file (another name),
// a directory or a file that is not the store's already has, as `probe`
// tells for a root and a path below it, and those that two packages of the
// call of other names share (or that one has as a file and the other as a
// directory).
using LinkProbe = std::function<Occupant(const std::string& root, const std::string& path)>;
std::vector<std::string> collision_refusals(std::string_view verb, const std::vector<Links>& call,
                                            const LinkProbe& probe);

// A probe of the live link trees: a link into `store` is a file of the
// package whose version directory it names; a link whose version is gone is
// none. Roots that cannot be opened hold nothing (the commit judges them).
class LinkTrees {
public:
    explicit LinkTrees(std::string store) : store_(std::move(store)) {}
    Occupant at(const std::string& root, const std::string& path);

private:
    struct Root;
    std::string store_;
    std::vector<std::shared_ptr<Root>> roots_;
};

// The packages of every user's store below /korvel/usr/store, read as root
// without following a link and only where the store directory is the
// user's and writable by no one else. A store that cannot be used so is
// reported by its uid and the reason (a negative errno) in `unread`.
struct UserStore {
    unsigned uid;
    std::vector<Facts> pkgs;
};
void scan_user_stores(std::vector<UserStore>& out, std::vector<std::pair<unsigned, int>>& unread);

}  // namespace kvtool
