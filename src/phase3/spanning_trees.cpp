#include "phase3/spanning_trees.hpp"

#include <algorithm>
#include <optional>

#include "utilities/error.hpp"

namespace lomvar {

RootedSpanningTree compute_spanning_tree(const SpaceND& space, const Centers& centers) {
  const std::size_t n = centers.size();
  if (n == 0) fail("A spanning tree needs at least one center");
  std::vector<Point> points;
  points.reserve(n);
  for (std::size_t v = 0; v < n; ++v) points.push_back(centers.get(v, space));

  // key[v] is v's distance to the tree through parent[v]; in_tree marks the empty keys.
  std::vector<float> key(n, 0.0f);
  std::vector<std::size_t> parent(n, 0);
  std::vector<char> in_tree(n, 0);
  in_tree[0] = 1;
  for (std::size_t v = 1; v < n; ++v) key[v] = space.dist(points[0], points[v]);

  RootedSpanningTree tree;
  tree.down_edges.assign(n, {});
  tree.up_edges.assign(n, std::nullopt);
  for (std::size_t round = 1; round < n; ++round) {
    std::optional<std::size_t> chosen;
    for (std::size_t v = 1; v < n; ++v) {
      if (in_tree[v]) continue;
      if (!chosen) {
        chosen = v;
        continue;
      }
      const float current = key[*chosen];
      if (current > key[v]) {
        chosen = v;
      } else if (!(current <= key[v])) {
        fail_unordered();
      }
    }
    if (!chosen) fail_missing("a node outside the spanning tree");
    const std::size_t j = *chosen;
    const UpEdge edge{parent[j], j, key[j]};
    tree.down_edges[edge.parent].push_back(edge);
    // Each child joins once, so its up edge slot is written once.
    tree.up_edges[j] = edge;
    in_tree[j] = 1;
    for (std::size_t v = 1; v < n; ++v) {
      if (in_tree[v]) continue;
      const float d = space.dist(points[j], points[v]);
      if (key[v] > d) {
        key[v] = d;
        parent[v] = j;
      }
    }
  }
  return tree;
}

namespace {

template <class C>
std::vector<RootedSpanningTree> trees_of(const SpaceND& space, const std::vector<C>& clusterings) {
  std::vector<RootedSpanningTree> trees;
  trees.reserve(clusterings.size());
  for (const C& clustering : clusterings) {
    trees.push_back(compute_spanning_tree(space, clustering.centers));
  }
  return trees;
}

}  // namespace

std::vector<RootedSpanningTree> compute_spanning_trees(const SpaceND& space,
                                                       const std::vector<Clustering>& clusterings) {
  return trees_of(space, clusterings);
}

std::vector<RootedSpanningTree> compute_spanning_trees(
    const SpaceND& space, const std::vector<CompactClustering>& clusterings) {
  return trees_of(space, clusterings);
}

}  // namespace lomvar
