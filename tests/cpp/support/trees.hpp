// Spanning trees written down by hand in tests.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "datastructures/rooted_spanning_tree.hpp"

namespace lomvar::testing_support {

// A tree over n nodes from its edges in the order the children joined (parent before child).
inline RootedSpanningTree tree_from_edges(std::size_t n, const std::vector<UpEdge>& edges) {
  RootedSpanningTree tree;
  tree.up_edges.assign(n, std::nullopt);
  tree.down_edges.assign(n, {});
  for (const UpEdge& e : edges) {
    tree.up_edges[e.child] = e;
    tree.down_edges[e.parent].push_back(e);
  }
  return tree;
}

}  // namespace lomvar::testing_support
