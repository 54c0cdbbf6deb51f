/*
 * Works out, before packages are installed or removed, what speaks against it, and says so in
 * finished sentences; an empty list of refusals means no objection was found. Packages are first
 * reduced to Facts, on which plan_installs and removal_refusals work without touching the disk.
 * collision_refusals compares the link paths of one call with each other and asks a probe about
 * the disk, a question LinkTrees::at can answer. scan_user_stores reads the users' stores into the
 * same Facts. The checks gather their refusals instead of stopping at the first, so one run can
 * report several problems.
 */
#include "checks.h"

#include "messages.h"
#include "package_info.h"

#include "internal/dir.h"
#include "internal/fd.h"
#include "internal/layout.h"
#include "internal/manifest.h"
#include "internal/path.h"
#include "internal/pkgrecord.h"
#include "internal/trust.h"

#include <korvel/dag.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <new>
#include <set>

namespace kvtool {

namespace {

// Drops the fourth member, so versions are compared and printed by their three numbers alone, and
// the copy holds no pointer into the manifest it came from.
semver_t untagged(const semver_t& v) {
    return semver_t{v.maj, v.min, v.pat, nullptr};
}

// 0.0.0 stands for no particular version: as a dependency it accepts each version, as a conflict
// it excludes each one.
bool is_any(const semver_t& v) {
    return v.maj == 0 && v.min == 0 && v.pat == 0;
}

// The array ends at the first entry whose name is null, and a null list gives an empty result. The
// two accessors let dependencies and conflicts share the loop although their fields are named
// differently.
template <class Entry, class Name, class Ver>
std::vector<Relation> relations(const Entry* list, Name name, Ver ver) {
    std::vector<Relation> out;
    for (const Entry* e = list; e && name(*e); ++e) out.push_back({name(*e), untagged(ver(*e))});
    return out;
}

Facts facts_from(const char* name, const semver_t& ver, const dep_t* deps, const conf_t* confs) {
    Facts f;
    f.name = name ? name : "";
    f.ver = untagged(ver);
    f.deps = relations(
        deps, [](const dep_t& d) { return d.dep_name; }, [](const dep_t& d) { return d.dep_ver; });
    f.confs = relations(
        confs, [](const conf_t& c) { return c.conf_name; }, [](const conf_t& c) { return c.conf_ver; });
    return f;
}

// "jq 1.6.0", as every sentence names a package.
std::string named(const Facts& f) {
    return shown(f.name) + " " + version_text(f.ver);
}

// "libjq1 1.6.0 or newer", or "libjq1" for any version.
std::string wanted(const Relation& dep) {
    if (is_any(dep.ver)) return shown(dep.name);
    return shown(dep.name) + " " + version_text(dep.ver) + " or newer";
}

// "a 1.0.0 or older", or "every version of a".
std::string excluded(const Relation& conf) {
    if (is_any(conf.ver)) return "every version of " + shown(conf.name);
    return shown(conf.name) + " " + version_text(conf.ver) + " or older";
}

// An empty `where` adds no place to the sentence; otherwise it names the store that holds the
// package.
std::string installed_in(const std::string& where) {
    return where.empty() ? "installed" : "installed in " + where;
}

template <class Range, class Pick>
bool any_meets(const Range& pkgs, Pick facts, const Relation& dep) {
    for (const auto& p : pkgs) {
        const Facts& f = facts(p);
        if (f.name == dep.name && meets(f.ver, dep.ver)) return true;
    }
    return false;
}

// The first cycle a depth-first search from each node in turn meets, as
// the nodes on it in the order their edges lead; empty when there is none.
std::vector<size_t> find_cycle(const std::vector<std::vector<size_t>>& edges) {
    // White nodes are not yet visited, grey ones lie on the current path, and black ones are
    // finished with no cycle reachable from them. An edge to a grey node therefore closes a cycle,
    // while one to a black node can be ignored. The explicit path replaces recursion, so a long
    // dependency chain does not use up the call stack.
    enum Mark : unsigned char { kWhite, kGrey, kBlack };
    std::vector<Mark> mark(edges.size(), kWhite);
    for (size_t start = 0; start < edges.size(); ++start) {
        if (mark[start] != kWhite) continue;
        // The path from start, each node with the next of its edges to try.
        std::vector<std::pair<size_t, size_t>> path{{start, 0}};
        mark[start] = kGrey;
        while (!path.empty()) {
            auto& [node, next] = path.back();
            if (next == edges[node].size()) {
                mark[node] = kBlack;
                path.pop_back();
                continue;
            }
            // The position is advanced before anything is pushed: push_back may move the path's
            // storage, after which the references node and next must not be used.
            const size_t to = edges[node][next++];
            if (mark[to] == kGrey) {
                std::vector<size_t> cycle;
                // Nodes before `to` on the path merely lead into the cycle and are left out. With
                // path 0, 1, 2 and an edge from 2 back to 1, the result is 1, 2.
                auto it =
                    std::find_if(path.begin(), path.end(), [&](const auto& p) { return p.first == to; });
                for (; it != path.end(); ++it) cycle.push_back(it->first);
                return cycle;
            }
            if (mark[to] == kWhite) {
                mark[to] = kGrey;
                path.push_back({to, 0});
            }
        }
    }
    return {};
}

// The call's order by the project's dependency graph: every package after
// those its edges lead to.
std::vector<size_t> graph_order(const std::vector<std::vector<size_t>>& edges) {
    struct GraphFree {
        void operator()(kv_graph_t* g) const noexcept { kv_graph_free(g); }
    };
    std::unique_ptr<kv_graph_t, GraphFree> graph(kv_graph_create());
    if (!graph) throw std::bad_alloc();
    // Sized once and never grown, because the graph is given pointers to these elements. The
    // sorted result hands those pointers back, and the loop at the end reads the indices through
    // them, so ids has to outlive the graph's use.
    std::vector<size_t> ids(edges.size());
    std::vector<kv_graph_node_t*> nodes;
    for (size_t i = 0; i < edges.size(); ++i) {
        ids[i] = i;
        kv_graph_node_t* n = kv_graph_add_node(graph.get(), &ids[i]);
        if (!n) throw std::bad_alloc();
        nodes.push_back(n);
    }
    // A failed insertion is not noticed here; the edge totals compared after the sort reveal it.
    for (size_t i = 0; i < edges.size(); ++i)
        for (const size_t to : edges[i]) kv_graph_add_edge(graph.get(), nodes[i], nodes[to]);
    size_t count = 0;
    kv::HeapPtr<void*> sorted(kv_graph_toposort(graph.get(), &count));
    // The graph is acyclic here: only memory can fail it, and an edge
    // dropped for want of it would order wrongly.
    if (!sorted || count != edges.size()) throw std::bad_alloc();
    // The edges the graph really holds are counted against those asked for. The totals are
    // comparable because plan_installs lists no edge twice.
    size_t edge_total = 0;
    for (const auto& e : edges) edge_total += e.size();
    size_t kept = 0;
    for (size_t i = 0; i < graph->count; ++i) kept += graph->nodes[i]->edge_count;
    if (kept != edge_total) throw std::bad_alloc();
    std::vector<size_t> order;
    for (size_t i = 0; i < count; ++i) order.push_back(*static_cast<const size_t*>(sorted.get()[i]));
    return order;
}

// A need may be met by a package anywhere in the call, also a later one, since the order of
// installing is settled afterwards by graph_order. Each unmet dependency gets its own sentence.
void refuse_dependencies(std::string_view verb, const std::vector<Facts>& call,
                         const std::vector<Present>& installed, std::vector<std::string>& out) {
    for (const Facts& c : call) {
        for (const Relation& dep : c.deps) {
            if (any_meets(
                    installed, [](const Present& p) -> const Facts& { return p.facts; }, dep) ||
                any_meets(
                    call, [](const Facts& f) -> const Facts& { return f; }, dep))
                continue;
            out.push_back("cannot " + std::string(verb) + " " + named(c) + ": it needs " + wanted(dep) +
                          ", which is neither installed nor given");
        }
    }
}

// Looks in one direction only, at the conflicts p declares, so callers that care about both sides
// ask twice. The result points into p.confs and is valid only as long as p is unchanged.
const Relation* conflict_with(const Facts& p, const Facts& other) {
    for (const Relation& conf : p.confs)
        if (conf.name == other.name && covered(other.ver, conf.ver)) return &conf;
    return nullptr;
}

// A package never conflicts with a version of itself: a new version of it
// stands beside the old one, or replaces it.
void refuse_conflicts(std::string_view verb, const std::vector<Facts>& call,
                      const std::vector<Present>& installed, std::vector<std::string>& out) {
    const std::string cannot = "cannot " + std::string(verb) + " ";
    for (size_t i = 0; i < call.size(); ++i) {
        const Facts& c = call[i];
        for (const Present& p : installed) {
            if (p.facts.name == c.name) continue;
            if (const Relation* conf = conflict_with(c, p.facts))
                out.push_back(cannot + named(c) + ": it conflicts with " + excluded(*conf) + ", and " +
                              named(p.facts) + " is " + installed_in(p.where));
            if (const Relation* conf = conflict_with(p.facts, c))
                out.push_back(cannot + named(c) + ": " + named(p.facts) + ", which is " +
                              installed_in(p.where) + ", conflicts with " + excluded(*conf));
        }
        // Each ordered pair is visited, so a conflict declared by only one side is found when that
        // side is c. If packages 0 and 1 exclude each other, i = 0 reports it and i = 1 skips it,
        // because j < i and the other side conflicts as well.
        for (size_t j = 0; j < call.size(); ++j) {
            const Facts& other = call[j];
            if (j == i || other.name == c.name) continue;
            const Relation* conf = conflict_with(c, other);
            // A pair that conflicts both ways is told once.
            if (!conf || (j < i && conflict_with(other, c))) continue;
            out.push_back(cannot + named(c) + ": it conflicts with " + excluded(*conf) + ", and " +
                          named(other) + " is given too");
        }
    }
}

}  // namespace

Facts facts_of(const kv_pkg_t& pkg) {
    return facts_from(pkg.pkg_name, pkg.pkg_ver, pkg.pkg_dependencies, pkg.pkg_conflicts);
}

Facts facts_of(const InstalledPkg& p) {
    return facts_from(p.name.c_str(), p.ver, p.deps(), p.confs());
}

// A dependency is a lower bound that includes the version named: 1.6.0 meets 1.6.0 and 1.5.9, but
// not 1.6.1.
bool meets(const semver_t& have, const semver_t& need) {
    return compare_versions(untagged(have), untagged(need)) >= 0;
}

bool covered(const semver_t& have, const semver_t& limit) {
    return is_any(limit) || compare_versions(untagged(have), untagged(limit)) <= 0;
}

// The order holds each index of the call once, and it is filled even when there are refusals. A
// caller therefore has to look at refusals before acting on the order.
Plan plan_installs(std::string_view verb, const std::vector<Facts>& call,
                   const std::vector<Present>& installed) {
    Plan plan;
    refuse_dependencies(verb, call, installed, plan.refusals);
    refuse_conflicts(verb, call, installed, plan.refusals);

    // An edge for each dependency that a package of the call meets.
    std::vector<std::vector<size_t>> edges(call.size());
    // Two dependencies of one package can lead to the same other package, say libjq1 from 1.0.0
    // and again from 1.6.0; the search in edges[i] keeps a single edge, which the count in
    // graph_order relies on. A package that meets its own need gets no edge, so it is not reported
    // as a cycle.
    for (size_t i = 0; i < call.size(); ++i)
        for (const Relation& dep : call[i].deps)
            for (size_t j = 0; j < call.size(); ++j)
                if (j != i && call[j].name == dep.name && meets(call[j].ver, dep.ver) &&
                    std::find(edges[i].begin(), edges[i].end(), j) == edges[i].end())
                    edges[i].push_back(j);
    const std::vector<size_t> cycle = find_cycle(edges);
    if (cycle.empty()) {
        plan.order = graph_order(edges);
        return plan;
    }
    // For a cycle of a and b the sentence lists "a, b" and shows the chain "a -> b -> a", closed
    // by repeating the first name.
    std::string names, chain;
    for (const size_t i : cycle) {
        names += (names.empty() ? "" : ", ") + shown(call[i].name);
        chain += shown(call[i].name) + " -> ";
    }
    chain += shown(call[cycle.front()].name);
    plan.refusals.push_back("cannot " + std::string(verb) + " " + names +
                            ": their dependencies form a cycle (" + chain + ")");
    // No order can satisfy a cycle, so the call's own order is returned and graph_order, which
    // requires an acyclic graph, is not run.
    for (size_t i = 0; i < call.size(); ++i) plan.order.push_back(i);
    return plan;
}

// Refuses a removal only where it would break a need that is met now. If jq 1.6.0 needs libjq1
// 1.6.0 or newer, removing libjq1 alone is refused, while removing both from the same store is
// not. Removal goes by name, so all versions of a name count as going.
std::vector<std::string> removal_refusals(const std::vector<std::string>& names,
                                          const std::vector<Facts>& store,
                                          const std::vector<Dependents>& dependents) {
    const std::set<std::string> going(names.begin(), names.end());
    std::vector<Facts> left;
    for (const Facts& f : store)
        if (!going.count(f.name)) left.push_back(f);
    const auto self = [](const Facts& f) -> const Facts& { return f; };
    std::vector<std::string> out;
    for (const Dependents& d : dependents) {
        for (const Facts& p : *d.pkgs) {
            // A dependent that is itself being removed needs nothing afterwards. That holds only
            // for the entry with an empty `where`: a package of the same name in another place
            // stays and keeps its needs.
            if (d.where.empty() && going.count(p.name)) continue;
            for (const Relation& dep : p.deps) {
                if (!going.count(dep.name)) continue;
                // A need that the dependent's own neighbouring packages meet does not rest on this
                // store. One that the store did not meet before is not broken by the removal
                // either, so neither causes a refusal.
                const bool beside = d.beside && any_meets(*d.beside, self, dep);
                if (beside || !any_meets(store, self, dep) || any_meets(left, self, dep)) continue;
                out.push_back("cannot remove " + shown(dep.name) + ": " + named(p) +
                              (d.where.empty() ? "" : " in " + d.where) + " needs " + wanted(dep));
            }
        }
    }
    return out;
}

std::vector<std::string> collision_refusals(std::string_view verb, const std::vector<Links>& call,
                                            const LinkProbe& probe) {
    using Key = std::pair<std::string, std::string>;  // root, path
    // Both maps remember the first package of the call that has a path, because emplace leaves an
    // existing key alone. A link path share/man/jq.1 enters itself into files, and share and
    // share/man into dirs. The root is part of the key, so equal paths under different roots do
    // not meet.
    std::map<Key, size_t> files, dirs;
    for (size_t i = 0; i < call.size(); ++i) {
        for (const std::string& path : call[i].paths) {
            files.emplace(Key{call[i].root, path}, i);
            for (size_t slash = path.find('/'); slash != path.npos; slash = path.find('/', slash + 1))
                dirs.emplace(Key{call[i].root, path.substr(0, slash)}, i);
        }
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < call.size(); ++i) {
        const Links& c = call[i];
        const std::string cannot = "cannot " + std::string(verb) + " " + named(*c.facts) + ": ";
        // Each other owner once, with its first path and how many more.
        struct Hit {
            std::string first;
            size_t more = 0;
        };
        std::map<std::string, Hit> hits;
        std::vector<std::string> seen;  // the owners in the order met
        // Only the first path per owner is spelled out and later ones are counted, so two packages
        // sharing hundreds of files give one sentence. The prefixes in the keys keep a package of
        // the call apart from an installed one of the same name, while directories and foreign
        // files each form a single group.
        const auto hit = [&](const std::string& owner, const std::string& sentence) {
            auto [it, fresh] = hits.try_emplace(owner);
            if (fresh) {
                it->second.first = sentence;
                seen.push_back(owner);
            } else {
                ++it->second.more;
            }
        };
        // Sorting makes the path quoted first independent of the manifest's order, and brings
        // paths of one directory together, which lets LinkTrees::at reuse the directories it has
        // open.
        std::vector<std::string> paths = c.paths;
        std::sort(paths.begin(), paths.end());
        for (const std::string& path : paths) {
            const std::string full = shown(c.root + "/" + path);
            // Two packages with the same file are reported once, for the later one, whose index is
            // greater than the one remembered in files.
            if (const auto f = files.find({c.root, path}); f != files.end() && f->second < i) {
                const Facts& other = *call[f->second].facts;
                // Another version of the same package may well have the same paths and is no
                // collision; the installed occupant below is treated alike.
                if (other.name != c.facts->name)
                    hit("call:" + other.name,
                        full + " is also a file of " + named(other) + ", which is given too");
            }
            // This test applies in either order of the call, unlike the one for files: the clash
            // is seen only from the package whose file sits where the other needs a directory.
            if (const auto d = dirs.find({c.root, path}); d != dirs.end() && d->second != i) {
                const Facts& other = *call[d->second].facts;
                if (other.name != c.facts->name)
                    hit("call:" + other.name,
                        full + " is a directory of " + named(other) + ", which is given too");
            }
            const Occupant o = probe(c.root, path);
            switch (o.kind) {
            case Occupant::None: break;
            case Occupant::Package:
                if (o.name != c.facts->name)
                    hit("pkg:" + o.name,
                        shown(o.at) + " is a file of " + shown(o.name) + " " + version_text(o.ver));
                break;
            case Occupant::Directory: hit("dir", shown(o.at) + " is a directory"); break;
            case Occupant::Foreign: hit("foreign", shown(o.at) + " exists and is not the store's"); break;
            }
        }
        for (const std::string& owner : seen) {
            const Hit& h = hits[owner];
            std::string sentence = cannot + h.first;
            // With four paths held by one owner, the first is quoted and `more` is 3, which gives
            // "(and so are 3 more of its link paths)".
            if (h.more == 1) sentence += " (and so is one more of its link paths)";
            if (h.more > 1) sentence += " (and so are " + std::to_string(h.more) + " more of its link paths)";
            out.push_back(std::move(sentence));
        }
    }
    return out;
}

// One link root and the directories of the last path probed below it, from
// the root down: paths probed in order share most of them.
struct LinkTrees::Root {
    std::string path;
    kv::UniqueFd fd;
    struct Level {
        std::string name;
        kv::UniqueFd fd;  // none below a missing directory or an occupant
        Occupant block;   // what stands in the way at or above this level
    };
    // chain[i] belongs to the i-th component of the last path, opened relative to the level before
    // it. The final component is never kept here, as it is looked up anew for each path.
    std::vector<Level> chain;
};

namespace {

// A link whose text names a version directory of `store` below it (as a
// plain path, the library's own test): the file of that package, unless
// that version is gone.
Occupant link_occupant(int dirfd, const char* name, const std::string& store, std::string at) {
    Occupant o;
    o.at = std::move(at);
    // The link counts as foreign until its text proves to name a version directory of the store.
    o.kind = Occupant::Foreign;
    char target[kv::kPathMax];
    const ssize_t n = ::readlinkat(dirfd, name, target, sizeof target - 1);
    if (n < 0) return o;
    const std::string_view text(target, static_cast<size_t>(n));
    kv::StoreTarget t;
    if (!kv::split_store_target(text, store, t)) return o;
    struct stat st;
    // A link left behind by a version that is gone does not stand in the way, so it is reported as
    // nothing at all. Other lstat errors do not prove that, and the package is still named.
    if (::lstat(std::string(text).c_str(), &st) != 0 && errno == ENOENT) return Occupant();
    const std::string prefix = std::string(t.package) + "-";
    o.kind = Occupant::Package;
    o.name = std::string(t.package);
    // For package jq the version directory jq-1.6.0 yields 1.6.0. If the rest does not parse, the
    // occupant is still reported as that package's.
    if (t.version.starts_with(prefix)) (void)parse_version(t.version.substr(prefix.size()), o.ver);
    return o;
}

// What `name` of dirfd is, for a path whose link would stand there (`last`)
// or pass through it.
Occupant occupant(int dirfd, const char* name, bool last, const std::string& store, const std::string& at) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Occupant();
    if (S_ISLNK(st.st_mode)) return link_occupant(dirfd, name, store, at);
    Occupant o;
    o.at = at;
    if (S_ISDIR(st.st_mode)) {
        // A real directory can be passed through, so it blocks only where the link itself would
        // stand. A symbolic link was handled above in both positions and is not followed as a
        // directory.
        if (!last) return Occupant();
        o.kind = Occupant::Directory;
    } else {
        o.kind = Occupant::Foreign;
    }
    return o;
}

}  // namespace

// Walks from the root towards the path and returns the first thing in the way, or None. Roots and
// the last chain of directories stay open between calls, so the answers describe the tree as it
// was when each level was first opened; after changes to the links a new object is needed. A root
// that cannot be opened is remembered too and yields None for each path below it.
Occupant LinkTrees::at(const std::string& root, const std::string& path) {
    auto it = std::find_if(roots_.begin(), roots_.end(), [&](const auto& r) { return r->path == root; });
    if (it == roots_.end()) {
        auto r = std::make_shared<Root>();
        r->path = root;
        // /usr is the host's and may be reached through a link, as the
        // link step reaches it; a links directory never.
        const int flags =
            O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root == kv::layout::kHostUsr ? 0 : O_NOFOLLOW);
        r->fd.reset(::open(root.c_str(), flags));
        roots_.push_back(r);
        it = roots_.end() - 1;
    }
    Root& r = **it;
    if (!r.fd) return Occupant();

    std::vector<std::string_view> parts;
    for (std::string_view rest = path; !rest.empty();) {
        const size_t slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        rest = slash == rest.npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (parts.empty()) return Occupant();
    const size_t dirs = parts.size() - 1;
    // Only the levels shared with the previous path are kept. After share/man/man1/jq.1, the path
    // share/man/man5/jq.5 keeps share and man, closes man1 and opens man5.
    size_t keep = 0;
    while (keep < r.chain.size() && keep < dirs && r.chain[keep].name == parts[keep]) ++keep;
    r.chain.resize(keep);
    std::string at = root;
    for (size_t i = 0; i < keep; ++i) at += "/" + r.chain[i].name;
    for (size_t i = keep; i < dirs; ++i) {
        at += "/";
        at += parts[i];
        Root::Level level;
        level.name = std::string(parts[i]);
        const int parent = i == 0 ? r.fd.get() : r.chain[i - 1].fd.get();
        // A level below an occupant inherits it without a lookup, so a later path through the same
        // obstacle gets its answer, with the obstacle's own location, from the chain.
        if (i > 0 && r.chain[i - 1].block.kind != Occupant::None) {
            level.block = r.chain[i - 1].block;
        } else if (parent >= 0) {
            // Nothing in the way means either a directory or no entry. In the second case the open
            // fails and leaves the level without a descriptor, and the levels below it are then
            // not looked up.
            level.block = occupant(parent, level.name.c_str(), false, store_, at);
            if (level.block.kind == Occupant::None)
                level.fd.reset(::openat(parent, level.name.c_str(), kv::kDirOpen));
        }
        r.chain.push_back(std::move(level));
    }
    if (dirs > 0) {
        const Root::Level& up = r.chain[dirs - 1];
        // The obstacle is tested before the descriptor, because a blocked level has none either
        // and would otherwise pass for a missing directory, where nothing can stand in the way.
        if (up.block.kind != Occupant::None) return up.block;
        if (!up.fd) return Occupant();
    }
    const int parent = dirs == 0 ? r.fd.get() : r.chain[dirs - 1].fd.get();
    const std::string name(parts.back());
    return occupant(parent, name.c_str(), true, store_, at + "/" + name);
}

namespace {

// Collects a version's name, number and dependencies. Its conflicts are left out, so these Facts
// can answer who needs a package but not what it excludes.
int scan_user_store(int storefd, UserStore& us) {
    return for_each_version(
        storefd, kv::Follow::No, nullptr,
        [&](const std::string&, const std::string& name, const std::string& ver, int vfd) {
            if (vfd < 0) return -errno;
            const std::string prefix = name + "-";
            semver_t v{};
            // A directory whose name is not the package name, a dash and a readable version is
            // skipped without failing the scan.
            if (!ver.starts_with(prefix) || !parse_version(std::string_view(ver).substr(prefix.size()), v))
                return 0;
            kv::PkgRecord rec;
            kv::OwnedPkg manifest;
            // Without a record (or with a damaged one) a version needs
            // nothing, as scan_installed takes it.
            if (kv::read_record(vfd, rec, false) == 0 && kv::parse_manifest_text(rec.manifest, manifest) == 0)
                us.pkgs.push_back(facts_from(name.c_str(), v, manifest.pkg.pkg_dependencies, nullptr));
            else
                us.pkgs.push_back(facts_from(name.c_str(), v, nullptr, nullptr));
            return 0;
        });
}

}  // namespace

// One unreadable store does not end the scan: its user id and error go to `unread`, and the next
// entry follows. Both lists are cleared first, and both stay empty when the top directory cannot
// be opened.
void scan_user_stores(std::vector<UserStore>& out, std::vector<std::pair<unsigned, int>>& unread) {
    out.clear();
    unread.clear();
    kv::DirStream top = kv::open_dir(AT_FDCWD, kv::layout::kUsrStore);
    if (!top) return;
    while (const dirent* e = top.next()) {
        const std::string_view name(e->d_name);
        unsigned uid = 0;
        // The whole name has to be a number that fits: "12a" stops before its end, and a value too
        // large for unsigned sets ec.
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), uid);
        // Only the names kstore gives: "01000" is nobody's store.
        if (ec != std::errc() || end != name.data() + name.size() || std::to_string(uid) != name) continue;
        kv::UniqueFd storefd;
        if (int r = kv::open_trusted_dir(top.fd(), e->d_name, uid, false, storefd)) {
            unread.emplace_back(uid, r);
            continue;
        }
        // Filled apart from `out` and moved there only after a complete scan, so a store that
        // failed halfway is not taken for one with few packages.
        UserStore us{uid, {}};
        if (int r = scan_user_store(storefd.get(), us)) {
            unread.emplace_back(uid, r);
            continue;
        }
        out.push_back(std::move(us));
    }
}

}  // namespace kvtool
