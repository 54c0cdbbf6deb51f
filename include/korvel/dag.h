/* Korvel dependency graph: nodes carrying opaque payloads, directed edges,
 * cycle detection and a depth-first topological order. */
#ifndef KORVEL_DAG_H
#define KORVEL_DAG_H

#include <korvel/common.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One node. The library never reads, copies or frees data. An edge
 * from -> to orders `to` before `from`. A node keeps its address until the
 * graph is freed. */
typedef struct kv_graph_node {
    void* data;
    struct kv_graph_node** edges;
    size_t edge_count;
    uint8_t visited;
    uint8_t on_stack;
} kv_graph_node_t;

/* The nodes in the order they were added; nodes is null while count is 0. */
typedef struct {
    kv_graph_node_t** nodes;
    size_t count;
} kv_graph_t;

/* A new empty graph, or null when memory runs out. */
KV_API kv_graph_t* kv_graph_create(void);

/* Frees the graph and its nodes, never the payloads. Null does nothing. */
KV_API void kv_graph_free(kv_graph_t* graph);

/* Adds a node carrying payload. Null when graph is null or memory runs out;
 * the graph is then unchanged. */
KV_API kv_graph_node_t* kv_graph_add_node(kv_graph_t* graph, void* payload);

/* Adds the edge from -> to: `to` comes before `from` in the order. Does
 * nothing when an argument is null or memory runs out. */
KV_API void kv_graph_add_edge(kv_graph_t* graph, kv_graph_node_t* from, kv_graph_node_t* to);

/* True when the graph has a cycle. Also true when the search could not get
 * its working memory, since acyclicity is then unproven. Overwrites the
 * nodes' visited and on_stack marks. */
KV_API bool kv_graph_has_cycle(kv_graph_t* graph);

/* The payloads in depth-first post-order (every node after all nodes
 * reachable from it), ties broken by insertion order of nodes and edges.
 * The caller frees the array with free(). On success *out_count receives
 * the number of payloads; an empty graph gives a non-null array and 0.
 * Null on a null argument, on a cycle (after printing
 * "Error: dependency cycle detected\n" to stderr) or when memory runs out;
 * *out_count is written only if the failure was the result array itself. */
KV_API void** kv_graph_toposort(kv_graph_t* graph, size_t* out_count);

#ifdef __cplusplus
}
#endif

#endif
