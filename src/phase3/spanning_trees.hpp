// Minimum spanning trees over the centers of each clustering.
//
// Nodes are center positions 0..n-1 of one clustering; node 0 is the root. The tree is
// built by Prim's algorithm in its dense form, from node 0, over a key array: n-1
// rounds, each choosing the node outside the tree with the smallest key (ties to the
// lower node), then lowering the keys of the others against it. A key is replaced only
// by a strictly smaller distance, so on equal distances a node keeps its older parent;
// a NaN distance never replaces a key. Choosing between two keys that have no order
// (NaN) is an internal error.
//
// `down_edges[u]` lists u's children in the order they joined the tree; `up_edges[v]`
// holds v's edge for v ≥ 1. About n² steps per tree, no heap. When every clustering's
// centers are a prefix of the longest list (as phase 2 makes them), the distances come
// from one matrix over that list, computed once, and each round is two branch-free passes
// over the keys (vector code; about k³/3 steps for all k prefixes); otherwise every
// distance is computed through `SpaceND::dist`. Both give the same distances and make
// the same choices, so the same trees.
#pragma once

#include <vector>

#include "clustering/centers.hpp"
#include "clustering/clustering.hpp"
#include "clustering/compact_clustering.hpp"
#include "datastructures/rooted_spanning_tree.hpp"
#include "space/space.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar {

// One tree per clustering, in the same order. Reads only each clustering's centers; a
// center outside the space fails with "Error: Center is not a point of the current
// space.". A clustering without centers is an internal error. Both are checked in order
// before any tree is built. With a pool, the trees are built on its workers.
std::vector<RootedSpanningTree> compute_spanning_trees(const SpaceND& space,
                                                       const std::vector<Clustering>& clusterings,
                                                       ThreadPool* pool = nullptr);
std::vector<RootedSpanningTree> compute_spanning_trees(
    const SpaceND& space, const std::vector<CompactClustering>& clusterings,
    ThreadPool* pool = nullptr);

// The tree of one list of centers (at least one).
RootedSpanningTree compute_spanning_tree(const SpaceND& space, const Centers& centers);

}  // namespace lomvar
