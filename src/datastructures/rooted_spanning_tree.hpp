// A spanning tree over the centers of one clustering, rooted at position 0.
//
// Nodes are center positions 0..n-1 of the clustering, not point indices. Every tree
// edge is stored twice, by value: as entry `child` of `up_edges` and inside entry
// `parent` of `down_edges`, the latter in the order the children joined the tree.
// Consumers use the forest that remains when every edge longer than a radius is
// dropped; a NaN edge length counts as longer than any radius.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace lomvar {

// A node of a tree: 32 bits, so that an edge takes 12 bytes (phase 3 keeps a tree of
// i + 1 nodes for every clustering C_i, about k²/2 nodes in all). Trees of more nodes are
// refused where they are built.
using TreeNode = std::uint32_t;
inline constexpr std::size_t kMaxTreeNodes = 0xFFFFFFFFu;

struct UpEdge {
  TreeNode parent = 0;  // the node nearer to the root
  TreeNode child = 0;   // the node further from the root
  float dist = 0.0f;    // distance between the two center points
};

struct RootedSpanningTree {
  std::vector<std::optional<UpEdge>> up_edges;  // entry v: edge from v's parent; 0 empty
  std::vector<std::vector<UpEdge>> down_edges;  // entry u: edges to u's children

  std::size_t size() const { return up_edges.size(); }
};

// All nodes in breadth-first order of the forest of edges with dist ≤ radius: the roots
// first, ascending, then level by level with children in `down_edges` order. Every node
// comes after its parent, so walking the list from the back visits children first.
std::vector<std::size_t> build_bfs_stack(const RootedSpanningTree& tree, float radius);

// The parent of `node` when its up edge exists and is no longer than radius. A node not
// below the tree's size is an internal error.
std::optional<std::size_t> get_parent(const RootedSpanningTree& tree, std::size_t node,
                                      float radius);

// The dist of every present up edge, collected in node order, stable-sorted ascending;
// an unordered pair (a NaN length) is an internal error.
std::vector<float> sorted_edge_lengths(const RootedSpanningTree& tree);

}  // namespace lomvar
