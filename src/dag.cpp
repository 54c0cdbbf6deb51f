// Dependency graph: insertion-ordered nodes and edges, cycle detection and a
// depth-first post-order. The searches keep their path on a heap stack, so a
// dependency chain of any length fits; the recursion they replaced overflowed
// the thread stack on long chains.
#include <korvel/dag.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// No capacity is stored beside a count: the capacity is the count rounded up
// to a power of two, and at least 2 (the smallest heap block holds that many
// pointers anyway), so an append reallocates only when the count is 0 or a
// power of two from 2 on. Doubling keeps building linear where growing by one
// element per append was quadratic in copying.
int append(kv_graph_node_t**& array, size_t& count, kv_graph_node_t* item) noexcept {
    const size_t n = count;
    if (n == 0 || (n >= 2 && (n & (n - 1)) == 0)) {
        if (n > SIZE_MAX / 2 / sizeof item) return -ENOMEM;
        const size_t capacity = n == 0 ? 2 : n * 2;
        void* grown = std::realloc(array, capacity * sizeof item);
        if (!grown) return -ENOMEM;
        array = static_cast<kv_graph_node_t**>(grown);
    }
    array[n] = item;
    count = n + 1;
    return 0;
}

// One node on the search path and the index of its next edge to follow.
struct Frame {
    kv_graph_node_t* node;
    size_t next;
};

// A search marks a node when it pushes it, so the path never holds more than
// the graph's count of nodes. The whole stack is reserved up front: it cannot
// run out half-way, and a large block is only committed as deep as the
// longest path goes.
std::unique_ptr<Frame[], FreeDeleter> make_stack(size_t depth) noexcept {
    if (depth > SIZE_MAX / sizeof(Frame)) return nullptr;
    return std::unique_ptr<Frame[], FreeDeleter>(static_cast<Frame*>(std::malloc(depth * sizeof(Frame))));
}

// Unproven: the search reached more nodes than the graph holds, which only an
// edge into another graph's nodes can cause. The depth and output bounds keep
// that misuse from writing past the stack or the result.
enum class Search { acyclic, cycle, unproven };

// Step for step the recursive search: a successor's on_stack is tested after
// the descent into it has returned, so this stops at the same edge and leaves
// the same marks as the recursion.
Search dfs_cycle(kv_graph_node_t* root, Frame* stack, size_t limit) noexcept {
    size_t depth = 0;
    root->visited = root->on_stack = 1;
    stack[depth++] = {root, 0};
    while (depth > 0) {
        Frame& top = stack[depth - 1];
        kv_graph_node_t* node = top.node;
        if (top.next == node->edge_count) {
            node->on_stack = 0;
            --depth;
            continue;
        }
        kv_graph_node_t* succ = node->edges[top.next];
        if (!succ->visited) {
            if (depth == limit) return Search::unproven;
            succ->visited = succ->on_stack = 1;
            stack[depth++] = {succ, 0};
            continue;  // top.next stays: succ's on_stack is tested on return
        }
        if (succ->on_stack) return Search::cycle;
        ++top.next;
    }
    return Search::acyclic;
}

Search find_cycle(kv_graph_t* graph, Frame* stack) noexcept {
    for (size_t i = 0; i < graph->count; ++i) graph->nodes[i]->visited = graph->nodes[i]->on_stack = 0;
    for (size_t i = 0; i < graph->count; ++i) {
        if (graph->nodes[i]->visited) continue;
        const Search s = dfs_cycle(graph->nodes[i], stack, graph->count);
        if (s != Search::acyclic) return s;
    }
    return Search::acyclic;
}

// Post-order from root; -EOVERFLOW if it would place more than limit nodes.
int dfs_toposort(kv_graph_node_t* root, void** out, size_t& position, Frame* stack, size_t limit) noexcept {
    size_t depth = 0;
    root->visited = 1;
    stack[depth++] = {root, 0};
    while (depth > 0) {
        Frame& top = stack[depth - 1];
        kv_graph_node_t* node = top.node;
        while (top.next < node->edge_count && node->edges[top.next]->visited) ++top.next;
        if (top.next < node->edge_count) {
            if (depth == limit) return -EOVERFLOW;
            kv_graph_node_t* succ = node->edges[top.next++];
            succ->visited = 1;
            stack[depth++] = {succ, 0};
        } else {
            if (position == limit) return -EOVERFLOW;
            out[position++] = node->data;
            --depth;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

kv_graph_t* kv_graph_create(void) {
    return static_cast<kv_graph_t*>(std::calloc(1, sizeof(kv_graph_t)));
}

void kv_graph_free(kv_graph_t* graph) {
    if (!graph) return;
    for (size_t i = 0; i < graph->count; ++i) {
        std::free(graph->nodes[i]->edges);
        std::free(graph->nodes[i]);
    }
    std::free(graph->nodes);
    std::free(graph);
}

kv_graph_node_t* kv_graph_add_node(kv_graph_t* graph, void* payload) {
    if (!graph) return nullptr;
    auto* node = static_cast<kv_graph_node_t*>(std::calloc(1, sizeof(kv_graph_node_t)));
    if (!node) return nullptr;
    node->data = payload;
    if (append(graph->nodes, graph->count, node) != 0) {
        std::free(node);
        return nullptr;
    }
    return node;
}

void kv_graph_add_edge(kv_graph_t* graph, kv_graph_node_t* from, kv_graph_node_t* to) {
    if (!graph || !from || !to) return;
    (void)append(from->edges, from->edge_count, to);  // on failure the edge is dropped
}

// Without memory for the search stack the answer is true: acyclicity is
// unproven, and a caller that checks before ordering must not go on.
bool kv_graph_has_cycle(kv_graph_t* graph) {
    if (!graph || graph->count == 0) return false;
    auto stack = make_stack(graph->count);
    if (!stack) return true;
    return find_cycle(graph, stack.get()) != Search::acyclic;
}

// Fails without the search stack before *out_count is touched and without
// the cycle message. An empty graph yields a one-slot block rather than
// malloc(0)'s unspecified answer, so null always means failure.
void** kv_graph_toposort(kv_graph_t* graph, size_t* out_count) {
    if (!graph || !out_count) return nullptr;
    const size_t count = graph->count;
    std::unique_ptr<Frame[], FreeDeleter> stack;
    if (count > 0) {
        stack = make_stack(count);
        if (!stack) return nullptr;
    }
    switch (find_cycle(graph, stack.get())) {
    case Search::acyclic: break;
    case Search::cycle: std::fputs("Error: dependency cycle detected\n", stderr); return nullptr;
    case Search::unproven: return nullptr;
    }
    *out_count = count;
    std::unique_ptr<void*[], FreeDeleter> out(
        static_cast<void**>(std::calloc(count > 0 ? count : 1, sizeof(void*))));
    if (!out) return nullptr;
    for (size_t i = 0; i < count; ++i) graph->nodes[i]->visited = 0;
    size_t position = 0;
    for (size_t i = 0; i < count; ++i) {
        if (graph->nodes[i]->visited) continue;
        if (dfs_toposort(graph->nodes[i], out.get(), position, stack.get(), count) != 0) return nullptr;
    }
    return out.release();
}

}  // extern "C"
