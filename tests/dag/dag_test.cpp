// Tests of the dependency graph: orders, cycles, degenerate input, growth,
// allocation failures, agreement with the recursive searches, long chains.
#include <korvel/dag.h>

#include "kvfault.h"
#include "kvtest.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// While a probe is live, the allocations of the whole process (the library's
// and the test's alike) are counted and the k-th one fails.
class AllocProbe {
public:
    // The default 0 is for tests that only count. A positive k makes the k-th call fail with
    // ENOMEM, counted over malloc, calloc and realloc together.
    explicit AllocProbe(long fail_at = 0) {
        kvfault::fail_at(fail_at, ENOMEM, {"malloc", "calloc", "realloc"});
    }
    // The tests read calls() before the scope ends, while the probe is still armed.
    ~AllocProbe() { kvfault::disarm(); }
    // The probe state is process-wide, so a copy's destructor would disarm it while the first
    // probe is still in use.
    AllocProbe(const AllocProbe&) = delete;
    AllocProbe& operator=(const AllocProbe&) = delete;
    static long calls() { return static_cast<long>(kvfault::count()); }
};

// Compared with the whole of stderr, so one extra or missing character fails the cycle tests.
const std::string kCycleMessage = "Error: dependency cycle detected\n";

using GraphPtr = std::unique_ptr<kv_graph_t, decltype(&kv_graph_free)>;

// Ownership goes to the smart pointer, so the graph is freed even when an ASSERT leaves the test
// early. A failed creation is recorded here, but the null pointer is still returned.
GraphPtr new_graph() {
    GraphPtr g(kv_graph_create(), &kv_graph_free);
    EXPECT_NE(g, nullptr);
    return g;
}

// Payloads are addresses of single letters, so equal letters are one payload.
const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// c must be an upper-case letter, because its distance from 'A' is the index: 'C' gives
// &kLetters[2]. The const_cast only fits the payload type; nothing here writes through the
// pointer.
void* letter(char c) {
    return const_cast<char*>(&kLetters[c - 'A']);
}

std::vector<void*> sorted(kv_graph_t* g) {
    size_t n = 12345;
    void** out = kv_graph_toposort(g, &n);
    EXPECT_NE(out, nullptr);
    // A failed sort also gives an empty vector, but the expectation above has already recorded the
    // failure.
    if (!out) return {};
    // The order is copied so that the array, which belongs to the caller, can be freed at once.
    std::vector<void*> v(out, out + n);
    std::free(out);
    return v;
}

std::string letters_of(const std::vector<void*>& order) {
    std::string s;
    for (void* p : order) s += *static_cast<const char*>(p);
    return s;
}

// The searches as first written, recursive, on the same marks.
bool ref_dfs_cycle(kv_graph_node_t* node) {
    // on_stack marks the path from the start node down to this one and is cleared on the way back;
    // visited stays set for the rest of the search.
    node->visited = node->on_stack = 1;
    for (size_t i = 0; i < node->edge_count; ++i) {
        kv_graph_node_t* succ = node->edges[i];
        // Returning at once leaves on_stack set along the path to the cycle. DagRandom compares
        // exactly these leftover marks, so they must not be tidied up here.
        if (!succ->visited && ref_dfs_cycle(succ)) return true;
        // A successor that was searched without result has on_stack 0 again, so a set mark means
        // the edge leads back into the current path. A self-loop is caught here too, because the
        // node marks itself before looking at its edges.
        if (succ->on_stack) return true;
    }
    node->on_stack = 0;
    return false;
}

bool ref_has_cycle(kv_graph_t* g) {
    for (size_t i = 0; i < g->count; ++i) g->nodes[i]->visited = g->nodes[i]->on_stack = 0;
    // Each node not yet visited starts a search of its own, so parts that cannot be reached from
    // the first node are covered as well.
    for (size_t i = 0; i < g->count; ++i)
        if (!g->nodes[i]->visited && ref_dfs_cycle(g->nodes[i])) return true;
    return false;
}

// A node is appended after everything its edges lead to, which puts dependencies before
// dependents. There is no cycle test, so callers use it only once the graph is known to be
// acyclic.
void ref_dfs_toposort(kv_graph_node_t* node, std::vector<void*>& out) {
    node->visited = 1;
    for (size_t i = 0; i < node->edge_count; ++i)
        if (!node->edges[i]->visited) ref_dfs_toposort(node->edges[i], out);
    out.push_back(node->data);
}

std::vector<void*> ref_toposort(kv_graph_t* g) {
    std::vector<void*> out;
    for (size_t i = 0; i < g->count; ++i) g->nodes[i]->visited = 0;
    for (size_t i = 0; i < g->count; ++i)
        if (!g->nodes[i]->visited) ref_dfs_toposort(g->nodes[i], out);
    return out;
}

// The marks are copied by value, since the next search overwrites them in the nodes.
std::vector<std::pair<bool, bool>> marks(kv_graph_t* g) {
    std::vector<std::pair<bool, bool>> m;
    for (size_t i = 0; i < g->count; ++i) m.emplace_back(g->nodes[i]->visited, g->nodes[i]->on_stack);
    return m;
}

// An edge from, to means that from depends on to, so to comes first in the expected order.
struct OrderCase {
    const char* name;
    std::string nodes;                       // one payload letter per node, in insertion order
    std::vector<std::pair<int, int>> edges;  // from, to (node indices)
    std::string expected;
};

TEST(DagOrder, ExamplesAndDuplicates) {
    // The diamond shows the rule: A goes to B, B to D, so D is finished first, then B; C finds D
    // already done and follows, and A comes last, giving DBCA. Equal payloads remain separate
    // nodes, as PP and QPQ show.
    const OrderCase cases[] = {
        {"dependents after all dependencies", "PQR", {{0, 1}, {0, 2}, {1, 2}}, "RQP"},
        {"no edges keeps insertion order", "PQR", {}, "PQR"},
        {"one edge reorders", "PQ", {{1, 0}}, "PQ"},
        {"duplicate edge", "PQ", {{0, 1}, {0, 1}}, "QP"},
        {"duplicate payload", "PP", {}, "PP"},
        {"duplicate payload with edge", "QPQ", {{0, 1}, {1, 2}}, "QPQ"},
        {"diamond", "ABCD", {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, "DBCA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphPtr g = new_graph();
        std::vector<kv_graph_node_t*> n;
        for (char ch : c.nodes) n.push_back(kv_graph_add_node(g.get(), letter(ch)));
        // Edges name nodes by index, because in QPQ two nodes share a letter.
        for (auto [from, to] : c.edges) kv_graph_add_edge(g.get(), n[from], n[to]);
        EXPECT_FALSE(kv_graph_has_cycle(g.get()));
        std::string err;
        std::vector<void*> order;
        err = kvtest::capture_stderr([&] { order = sorted(g.get()); });
        EXPECT_EQ(letters_of(order), c.expected);
        EXPECT_EQ(err, "");
    }
}

TEST(DagOrder, RecordsNodesAndEdgesInInsertionOrder) {
    GraphPtr g = new_graph();
    std::vector<kv_graph_node_t*> n;
    // All thousand nodes carry the same payload, the address of n, so nodes must be told apart by
    // their own addresses.
    for (int i = 0; i < 1000; ++i) n.push_back(kv_graph_add_node(g.get(), &n));
    for (int i = 1; i < 1000; ++i) kv_graph_add_edge(g.get(), n[0], n[i]);
    ASSERT_EQ(g->count, 1000u);
    ASSERT_EQ(n[0]->edge_count, 999u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(g->nodes[i], n[i]);
        EXPECT_EQ(n[i]->data, &n);
    }
    for (int i = 1; i < 1000; ++i) EXPECT_EQ(n[0]->edges[i - 1], n[i]);
    // Being the target of an edge allocates nothing: a node without outgoing edges has no array at
    // all.
    EXPECT_EQ(n[1]->edges, nullptr);
    EXPECT_EQ(n[1]->edge_count, 0u);
}

TEST(DagOrder, GrowthIsAmortised) {
    GraphPtr g = new_graph();
    // Even from a capacity of one, doubling reaches 65536 slots in 17 steps (1, 2, 4 up to 65536),
    // hence the 17 in both bounds. Growing by one slot at a time would need 65536 reallocations.
    const long n = 1 << 16;
    kv_graph_node_t* hub;
    {
        AllocProbe count;
        for (long i = 0; i < n; ++i) hub = kv_graph_add_node(g.get(), nullptr);
        // One block per node plus one reallocation per doubling.
        EXPECT_LE(AllocProbe::calls(), n + 17);
    }
    {
        AllocProbe count;
        // hub is the last node added above, so the final edge is a self-loop. Edges need no block
        // of their own; only the growth of hub's array may allocate.
        for (long i = 0; i < n; ++i) kv_graph_add_edge(g.get(), hub, g->nodes[i]);
        EXPECT_LE(AllocProbe::calls(), 17);
    }
    EXPECT_EQ(hub->edge_count, size_t(n));
}

TEST(DagCycle, SelfLoopIsReportedWithoutWritingTheCounter) {
    GraphPtr g = new_graph();
    kv_graph_node_t* a = kv_graph_add_node(g.get(), letter('A'));
    kv_graph_node_t* p = kv_graph_add_node(g.get(), letter('P'));
    kv_graph_add_edge(g.get(), a, p);
    kv_graph_add_edge(g.get(), p, p);
    EXPECT_TRUE(kv_graph_has_cycle(g.get()));
    size_t n = 12345;
    // A non-null start value, so that the null checked below must come from the call.
    void** out = reinterpret_cast<void**>(1);
    std::string err = kvtest::capture_stderr([&] { out = kv_graph_toposort(g.get(), &n); });
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(err, kCycleMessage);
    // 32 visible characters and the newline.
    EXPECT_EQ(err.size(), 33u);
    EXPECT_EQ(n, 12345u);
}

TEST(DagCycle, TwoCycleAmongAcyclicNodesFromEveryStart) {
    // X -> P -> Q -> P, Q -> Y, Z alone: every insertion order of the nodes
    // and of P's edges, so each node in turn starts the search.
    std::string order = "PQXYZ";
    // next_permutation visits all 5! = 120 orders only because the string starts out sorted. Two
    // orders of P's edges for each make 240 runs.
    int runs = 0;
    do {
        for (bool p_edges_reversed : {false, true}) {
            SCOPED_TRACE(order + (p_edges_reversed ? " reversed" : ""));
            GraphPtr g = new_graph();
            // Indexed by the letter itself, so the array has to reach 'Z'.
            kv_graph_node_t* node['Z' + 1] = {};
            for (char c : order) node[int(c)] = kv_graph_add_node(g.get(), letter(c));
            kv_graph_add_edge(g.get(), node['X'], node['P']);
            // Y is a dead end. With it first, the search has to finish that branch and return to P
            // before it can meet the cycle through Q.
            if (p_edges_reversed) kv_graph_add_edge(g.get(), node['P'], node['Y']);
            kv_graph_add_edge(g.get(), node['P'], node['Q']);
            if (!p_edges_reversed) kv_graph_add_edge(g.get(), node['P'], node['Y']);
            kv_graph_add_edge(g.get(), node['Q'], node['P']);
            EXPECT_TRUE(kv_graph_has_cycle(g.get()));
            size_t n = 7;
            void** out = nullptr;
            std::string err = kvtest::capture_stderr([&] { out = kv_graph_toposort(g.get(), &n); });
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(err, kCycleMessage);
            EXPECT_EQ(n, 7u);
            ++runs;
        }
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(runs, 240);
}

TEST(DagEdgeCases, EmptyGraph) {
    GraphPtr g = new_graph();
    EXPECT_EQ(g->nodes, nullptr);
    EXPECT_EQ(g->count, 0u);
    EXPECT_FALSE(kv_graph_has_cycle(g.get()));
    size_t n = 12345;
    void** out = nullptr;
    std::string err = kvtest::capture_stderr([&] { out = kv_graph_toposort(g.get(), &n); });
    EXPECT_EQ(err, "");
    // Sorting no nodes is a success, so the counter is written, unlike in the refused calls, which
    // leave it at 12345.
    EXPECT_EQ(n, 0u);
    EXPECT_NE(out, nullptr);  // an empty order is still a block to free
    std::free(out);
}

TEST(DagEdgeCases, NullArguments) {
    GraphPtr g = new_graph();
    kv_graph_node_t* a = kv_graph_add_node(g.get(), letter('A'));
    kv_graph_node_t* b = kv_graph_add_node(g.get(), letter('B'));

    EXPECT_EQ(kv_graph_add_node(nullptr, letter('C')), nullptr);
    // kv_graph_add_edge returns nothing, so a refused call shows only in the unchanged counts and
    // arrays checked below.
    kv_graph_add_edge(nullptr, a, b);
    kv_graph_add_edge(g.get(), nullptr, b);
    kv_graph_add_edge(g.get(), a, nullptr);
    EXPECT_EQ(a->edge_count, 0u);
    EXPECT_EQ(a->edges, nullptr);
    EXPECT_EQ(b->edge_count, 0u);
    EXPECT_EQ(g->count, 2u);

    EXPECT_FALSE(kv_graph_has_cycle(nullptr));
    size_t n = 12345;
    EXPECT_EQ(kv_graph_toposort(nullptr, &n), nullptr);
    EXPECT_EQ(n, 12345u);
    EXPECT_EQ(kv_graph_toposort(g.get(), nullptr), nullptr);
    kv_graph_free(nullptr);
    // After all the refused calls the graph still works: without edges the order is that of
    // insertion.
    EXPECT_EQ(letters_of(sorted(g.get())), "AB");
}

TEST(DagEdgeCases, EdgeIntoAnotherGraphCannotOverrunTheSearch) {
    // The searches size their stack and the result by this graph's count;
    // a foreign chain would reach past both.
    GraphPtr g = new_graph();
    GraphPtr other = new_graph();
    kv_graph_node_t* a = kv_graph_add_node(g.get(), letter('A'));
    kv_graph_node_t* b = kv_graph_add_node(other.get(), letter('B'));
    kv_graph_node_t* c = kv_graph_add_node(other.get(), letter('C'));
    kv_graph_add_edge(other.get(), b, c);
    kv_graph_add_edge(g.get(), a, b);
    // A, B and C hang together, but g counts only one node, so following the chain would need
    // three slots where one was sized. The answer is true although there is no cycle: true also
    // covers a search that had to be given up.
    EXPECT_TRUE(kv_graph_has_cycle(g.get()));
    size_t n = 12345;
    std::string err = kvtest::capture_stderr([&] { EXPECT_EQ(kv_graph_toposort(g.get(), &n), nullptr); });
    // The empty stderr sets this refusal apart from a real cycle, which prints kCycleMessage.
    EXPECT_EQ(err, "");
    EXPECT_EQ(n, 12345u);
}

// Builds a small graph with the k-th allocation failing and checks that
// every call either took full effect or left the graph as it was.
TEST(DagAllocation, EachFailureLeavesTheGraphConsistent) {
    const std::vector<std::pair<int, int>> edges = {{0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3},
                                                    {3, 4}, {0, 4}, {5, 0}, {5, 4}};
    struct EdgeCall {
        size_t count_before, count_after;
        kv_graph_node_t **array_before, **array_after;
    };
    int fired = 0;
    for (long k = 1;; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        // Created before the probe is armed, so the graph's own allocation is not among those that
        // fail.
        GraphPtr g = new_graph();
        // Sized beforehand: nothing but the library may allocate under the probe.
        std::vector<kv_graph_node_t*> nodes(6);
        std::vector<kv_graph_node_t**> node_arrays_before(6), node_arrays_after(6);
        std::vector<size_t> counts_before(6), counts_after(6);
        std::vector<EdgeCall> calls(edges.size());
        long allocations;
        {
            AllocProbe fail(k);
            for (int i = 0; i < 6; ++i) {
                // Values are only recorded here and checked after the probe is gone, because a
                // failing expectation may allocate and would shift the count.
                counts_before[i] = g->count;
                node_arrays_before[i] = g->nodes;
                nodes[i] = kv_graph_add_node(g.get(), letter(char('A' + i)));
                counts_after[i] = g->count;
                node_arrays_after[i] = g->nodes;
            }
            for (size_t e = 0; e < edges.size(); ++e) {
                // from is null when that node's allocation failed. The call is made all the same,
                // and the recorded values are then plain zeros.
                kv_graph_node_t* from = nodes[edges[e].first];
                EdgeCall& c = calls[e];
                c.count_before = from ? from->edge_count : 0;
                c.array_before = from ? from->edges : nullptr;
                kv_graph_add_edge(g.get(), from, nodes[edges[e].second]);
                c.count_after = from ? from->edge_count : 0;
                c.array_after = from ? from->edges : nullptr;
            }
            allocations = AllocProbe::calls();
        }
        // Fewer than k allocations means that none was made to fail, so each possible failure has
        // been tried and the sweep ends.
        if (allocations < k) break;
        ++fired;

        int failed = 0;
        std::vector<kv_graph_node_t*> expect_nodes;
        for (int i = 0; i < 6; ++i) {
            if (nodes[i]) {
                EXPECT_EQ(counts_after[i], counts_before[i] + 1);
                EXPECT_EQ(nodes[i]->data, letter(char('A' + i)));
                // A refused node leaves no gap: later nodes move up, so g->nodes is compared with
                // the successes in order, not by letter.
                expect_nodes.push_back(nodes[i]);
            } else {
                ++failed;
                EXPECT_EQ(counts_after[i], counts_before[i]);
                // The failure may have hit the node block or the growth of the array; either way
                // the graph must keep its old array.
                EXPECT_EQ(node_arrays_after[i], node_arrays_before[i]);
            }
        }
        ASSERT_EQ(g->count, expect_nodes.size());
        for (size_t i = 0; i < g->count; ++i) EXPECT_EQ(g->nodes[i], expect_nodes[i]);

        std::vector<std::vector<kv_graph_node_t*>> expect_edges(6);
        for (size_t e = 0; e < edges.size(); ++e) {
            kv_graph_node_t* from = nodes[edges[e].first];
            kv_graph_node_t* to = nodes[edges[e].second];
            const EdgeCall& c = calls[e];
            if (!from) continue;
            if (to && c.count_after == c.count_before + 1) {
                // The expected edges are built from the calls that took effect, in call order.
                expect_edges[edges[e].first].push_back(to);
                continue;
            }
            // A null target is the result of a node failure already counted above. Only a refused
            // edge between two existing nodes is a failure of its own.
            failed += to != nullptr;
            EXPECT_EQ(c.count_after, c.count_before);
            EXPECT_EQ(c.array_after, c.array_before);
        }
        EXPECT_EQ(failed, 1);  // the one injected failure, and nothing more
        for (int i = 0; i < 6; ++i) {
            if (!nodes[i]) continue;
            ASSERT_EQ(nodes[i]->edge_count, expect_edges[i].size());
            for (size_t j = 0; j < expect_edges[i].size(); ++j)
                EXPECT_EQ(nodes[i]->edges[j], expect_edges[i][j]);
        }
        // The graph still answers like the recursive searches.
        const bool cyclic = ref_has_cycle(g.get());
        EXPECT_EQ(kv_graph_has_cycle(g.get()), cyclic);
        if (!cyclic) {
            EXPECT_EQ(sorted(g.get()), ref_toposort(g.get()));
        }
    }
    // Guards against a sweep that ends too soon. With arrays doubling from one slot, for example,
    // the build takes 6 node blocks, 4 node arrays and 8 edge arrays, 18 allocations in all.
    EXPECT_GE(fired, 15);
}

TEST(DagAllocation, SearchesFailSafely) {
    GraphPtr g = new_graph();
    kv_graph_node_t* a = kv_graph_add_node(g.get(), letter('A'));
    kv_graph_node_t* b = kv_graph_add_node(g.get(), letter('B'));
    kv_graph_add_edge(g.get(), a, b);

    {
        AllocProbe fail(1);  // the search stack
        // A search that cannot run answers true, so the graph is not taken for acyclic.
        EXPECT_TRUE(kv_graph_has_cycle(g.get()));
    }
    size_t n = 12345;
    void** out = reinterpret_cast<void**>(1);
    std::string err = kvtest::capture_stderr([&] {
        // Armed inside the lambda, so that allocations made to set up the capture are not counted
        // as the first one.
        AllocProbe fail(1);  // the search stack: nothing written, no message
        out = kv_graph_toposort(g.get(), &n);
    });
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 12345u);
    EXPECT_EQ(err, "");
    // This time the search succeeds and the counter is written before the result array is
    // requested. A changed counter is therefore no sign of success; only the returned pointer is.
    err = kvtest::capture_stderr([&] {
        AllocProbe fail(2);  // the result array: the counter already holds count
        out = kv_graph_toposort(g.get(), &n);
    });
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(err, "");
    // The same graph must give its normal answers once memory is available again.
    EXPECT_FALSE(kv_graph_has_cycle(g.get()));
    EXPECT_EQ(letters_of(sorted(g.get())), "BA");
}

// Random graphs, half of them acyclic by construction: the answer, the marks a
// cycle search leaves behind and the order must all match the recursion.
TEST(DagRandom, MatchesRecursiveSearches) {
    // The fixed seed repeats the same trials on each run with the same standard library, so the
    // trial number is enough to find a failing graph again.
    std::mt19937 rng(20240611);
    int acyclic = 0, cyclic = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int n = 1 + int(rng() % 30);
        // From 0 to 3n edges, so at most 90 for the largest graph of 30 nodes.
        const int m = int(rng() % (3 * n + 1));
        const bool dag = trial % 2 == 0;
        std::vector<int> rank(n);
        for (int i = 0; i < n; ++i) rank[i] = i;
        std::shuffle(rank.begin(), rank.end(), rng);
        std::vector<int> payload(n);
        GraphPtr g = new_graph();
        std::vector<kv_graph_node_t*> node;
        // payload only lends its addresses. They are drawn at random, so several nodes may share
        // one.
        for (int i = 0; i < n; ++i) node.push_back(kv_graph_add_node(g.get(), &payload[rng() % n]));
        for (int e = 0; e < m; ++e) {
            int from = int(rng() % n), to = int(rng() % n);
            if (dag) {
                if (from == to) continue;
                // Every edge of an acyclic trial runs from higher to lower rank. Ranks fall along
                // each path, so no path can return to its start; equal ends are skipped for the
                // same reason.
                if (rank[from] < rank[to]) std::swap(from, to);
            }
            kv_graph_add_edge(g.get(), node[from], node[to]);
        }
        const bool want = ref_has_cycle(g.get());
        // Copied before the library's search runs, which uses the same mark fields.
        const auto want_marks = marks(g.get());
        ASSERT_EQ(kv_graph_has_cycle(g.get()), want);
        ASSERT_EQ(marks(g.get()), want_marks);
        if (dag) {
            ASSERT_FALSE(want);
        }
        if (want) {
            ++cyclic;
            continue;
        }
        ++acyclic;
        ASSERT_EQ(sorted(g.get()), ref_toposort(g.get()));
    }
    // The 1000 even trials are acyclic by construction, so the second bound also asks for at least
    // one odd trial without a cycle. The first makes sure that cycles are really exercised.
    EXPECT_GT(cyclic, 300);
    EXPECT_GT(acyclic, 1000);
}

// The recursive searches overflowed the thread stack on a chain this long.
TEST(DagLongChain, TenMillionNodes) {
    const size_t n = 10'000'000;
    GraphPtr g = new_graph();
    kv_graph_node_t* prev = nullptr;
    kv_graph_node_t* first = nullptr;
    for (size_t i = 0; i < n; ++i) {
        // The payload is the position plus one, a plain number that is never dereferenced and
        // never null.
        kv_graph_node_t* node = kv_graph_add_node(g.get(), reinterpret_cast<void*>(i + 1));
        ASSERT_NE(node, nullptr);
        if (prev)
            kv_graph_add_edge(g.get(), prev, node);
        else
            first = node;
        prev = node;
    }
    EXPECT_FALSE(kv_graph_has_cycle(g.get()));

    size_t count = 0;
    void** out = kv_graph_toposort(g.get(), &count);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(count, n);
    size_t misplaced = 0;
    // Each node leads to the next, so the last comes out first: out[0] is n and out[n - 1] is 1.
    // Counting the misplaced ones gives a single report instead of up to ten million.
    for (size_t k = 0; k < n; ++k) misplaced += out[k] != reinterpret_cast<void*>(n - k);
    std::free(out);
    EXPECT_EQ(misplaced, 0u);

    // Closing the chain puts the only cycle at its far end, so the search must go down all ten
    // million nodes to find it.
    kv_graph_add_edge(g.get(), prev, first);
    EXPECT_TRUE(kv_graph_has_cycle(g.get()));
}

}  // namespace
