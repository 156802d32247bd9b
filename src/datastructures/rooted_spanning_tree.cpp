/*
 * Views the tree as the forest left at a given radius, and collects the edge lengths at which that
 * forest changes. The breadth-first walk finds its roots from `up_edges` but descends through
 * `down_edges`, so both copies of an edge must agree.
 */
#include "datastructures/rooted_spanning_tree.hpp"

#include <algorithm>

#include "utilities/error.hpp"

namespace lomvar {

std::vector<std::size_t> build_bfs_stack(const RootedSpanningTree& tree, float radius) {
  const std::size_t n = tree.up_edges.size();
  std::vector<char> is_root(n, 1);
  for (const auto& edge : tree.up_edges) {
    // With edges 0-1 of length 1 and 1-2 of length 3, radius 2 keeps 0 and 2 as roots and the
    // order is 0, 2, 1. A NaN length fails the comparison, so its child stays a root.
    if (edge && radius >= edge->dist) checked_at(is_root, edge->child) = 0;
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  std::vector<char> visited(n, 0);
  for (std::size_t v = 0; v < n; ++v) {
    if (is_root[v]) {
      order.push_back(v);
      visited[v] = 1;
    }
  }
  // `order` doubles as the queue: entries before `head` have been expanded.
  for (std::size_t head = 0; head < order.size(); ++head) {
    const std::size_t u = order[head];
    for (const UpEdge& e : checked_at(tree.down_edges, u)) {
      if (radius >= e.dist && !checked_at(visited, e.child)) {
        visited[e.child] = 1;
        order.push_back(e.child);
      }
    }
  }
  return order;
}

std::optional<std::size_t> get_parent(const RootedSpanningTree& tree, std::size_t node,
                                      float radius) {
  const auto& edge = checked_at(tree.up_edges, node);
  if (edge && edge->dist <= radius) return edge->parent;
  return std::nullopt;
}

std::vector<float> sorted_edge_lengths(const RootedSpanningTree& tree) {
  std::vector<float> lengths;
  lengths.reserve(tree.up_edges.size());
  for (const auto& edge : tree.up_edges) {
    if (edge) lengths.push_back(edge->dist);
  }
  // A sort compares every element at least once when there are two or more.
  if (lengths.size() >= 2) {
    for (const float d : lengths) {
      // Only NaN differs from itself; it would break the ordering that the sort relies on.
      if (d != d) fail_unordered();
    }
  }
  std::stable_sort(lengths.begin(), lengths.end());
  return lengths;
}

}  // namespace lomvar
