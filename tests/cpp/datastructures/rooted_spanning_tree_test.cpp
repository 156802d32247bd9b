/*
 * Checks how a rooted spanning tree falls apart into a forest at a given radius. An edge is kept
 * when radius >= length, and a node without a kept edge to its parent becomes a root.
 * build_bfs_stack orders the nodes with the roots first and then level by level, while get_parent
 * applies the same test to a single node. Random trees check the two against each other, and small
 * ones pin down equal, zero and NaN lengths.
 */
#include "datastructures/rooted_spanning_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "support/trees.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Edges are given as parent, child and length; in each tree here the parent is node 0 or the child
// of an earlier edge.
RootedSpanningTree tree_of(std::size_t n, const std::vector<UpEdge>& joined) {
  return testing_support::tree_from_edges(n, joined);
}

// Centers at 0, 10, 1, 11 on a line: edges {0,2,1}, {2,1,9}, {1,3,1} in joining order.
RootedSpanningTree line_example() { return tree_of(4, {{0, 2, 1.0f}, {2, 1, 9.0f}, {1, 3, 1.0f}}); }

TEST(BuildBfsStack, LineExampleAtEveryRadius) {
  const RootedSpanningTree tree = line_example();
  // At radius 1 the edge of length 9 is cut, so roots 0 and 1 come before their children 2 and 3.
  // At radius 9 the tree is the chain 0, 2, 1, 3.
  const struct {
    float radius;
    std::vector<std::size_t> order;
  } cases[] = {
      {0.5f, {0, 1, 2, 3}},  // every node a root
      {1.0f, {0, 1, 2, 3}},  // roots 0 and 1; an edge as long as the radius is kept
      {8.9f, {0, 1, 2, 3}},
      {9.0f, {0, 2, 1, 3}},  // one tree
      {std::numeric_limits<float>::infinity(), {0, 2, 1, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_bfs_stack(tree, c.radius), c.order) << c.radius;
}

TEST(GetParent, ParentOnlyThroughAnEdgeWithinTheRadius) {
  const RootedSpanningTree tree = line_example();
  // Node 0 has no edge upwards, so no radius gives it a parent.
  EXPECT_EQ(get_parent(tree, 0, 100.0f), std::nullopt);
  EXPECT_EQ(get_parent(tree, 1, 9.0f), std::optional<std::size_t>(2));
  EXPECT_EQ(get_parent(tree, 1, 8.99f), std::nullopt);
  EXPECT_EQ(get_parent(tree, 2, 1.0f), std::optional<std::size_t>(0));
  EXPECT_EQ(get_parent(tree, 3, 1.0f), std::optional<std::size_t>(1));
  EXPECT_EQ(get_parent(tree, 3, 0.0f), std::nullopt);
  EXPECT_THROW(get_parent(tree, 4, 1.0f), InternalError);
}

TEST(SortedEdgeLengths, AscendingWithRepeats) {
  EXPECT_EQ(sorted_edge_lengths(line_example()), (std::vector<float>{1.0f, 1.0f, 9.0f}));
}

TEST(RootedSpanningTree, SingleNode) {
  const RootedSpanningTree tree = tree_of(1, {});
  // Without edges nothing is compared with the radius, so even NaN gives the single root.
  for (const float radius : {0.0f, 1.0f, kNaN}) {
    EXPECT_EQ(build_bfs_stack(tree, radius), std::vector<std::size_t>{0});
  }
  EXPECT_TRUE(sorted_edge_lengths(tree).empty());
  EXPECT_EQ(get_parent(tree, 0, 1.0f), std::nullopt);
}

TEST(RootedSpanningTree, ZeroLengthEdgesStayAtRadiusZero) {
  const RootedSpanningTree tree = tree_of(3, {{0, 1, 0.0f}, {1, 2, 0.5f}});
  // Only the edge of length 0 is kept; node 2 is a root and so comes before node 1, a child of
  // node 0.
  EXPECT_EQ(build_bfs_stack(tree, 0.0f), (std::vector<std::size_t>{0, 2, 1}));
  EXPECT_EQ(get_parent(tree, 1, 0.0f), std::optional<std::size_t>(0));
}

TEST(RootedSpanningTree, NanLengthIsLongerThanEveryRadius) {
  const RootedSpanningTree tree = tree_of(3, {{0, 1, kNaN}, {0, 2, 1.0f}});
  const float huge = std::numeric_limits<float>::infinity();
  // Comparing with NaN is false even for an infinite radius, so node 1 is cut off and listed among
  // the roots.
  EXPECT_EQ(build_bfs_stack(tree, huge), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(get_parent(tree, 1, huge), std::nullopt);
  EXPECT_EQ(get_parent(tree, 2, huge), std::optional<std::size_t>(0));
  // Sorting has to compare the NaN with the other length.
  EXPECT_THROW(sorted_edge_lengths(tree), InternalError);
  // A lone NaN length is never compared.
  EXPECT_EQ(sorted_edge_lengths(tree_of(2, {{0, 1, kNaN}})).size(), 1u);
}

TEST(BuildBfsStack, RandomTreesGiveRootsFirstThenEveryNodeAfterItsParent) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = 1 + rng() % 12;
    std::vector<std::size_t> joined_order(n);
    for (std::size_t v = 0; v < n; ++v) joined_order[v] = v;
    // Node 0 stays in front as the root. Each later node picks its parent among those before it,
    // which rules out cycles.
    std::shuffle(joined_order.begin() + 1, joined_order.end(), rng);
    std::vector<UpEdge> edges;
    for (std::size_t at = 1; at < n; ++at) {
      const std::size_t parent = joined_order[rng() % at];
      edges.push_back({static_cast<TreeNode>(parent), static_cast<TreeNode>(joined_order[at]),
                       static_cast<float>(rng() % 5)});
    }
    const RootedSpanningTree tree = tree_of(n, edges);
    // Radii run from -0.5, which cuts even zero lengths, to 4.5, which keeps every edge.
    const float radius = static_cast<float>(rng() % 6) - 0.5f;
    const std::vector<std::size_t> order = build_bfs_stack(tree, radius);

    std::vector<std::size_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    // The joining order is no longer needed once the edges exist; sorted, it is simply 0 to n - 1.
    std::sort(joined_order.begin(), joined_order.end());
    ASSERT_EQ(sorted, joined_order);  // every node exactly once

    std::vector<std::size_t> roots;
    for (std::size_t v = 0; v < n; ++v) {
      if (!get_parent(tree, v, radius)) roots.push_back(v);
    }
    // Roots were collected by ascending index, and the order must start with them in just that
    // sequence.
    ASSERT_TRUE(std::equal(roots.begin(), roots.end(), order.begin()));
    // The inverse of order: at[v] is the place of node v.
    std::vector<std::size_t> at(n);
    for (std::size_t i = 0; i < n; ++i) at[order[i]] = i;
    std::vector<std::size_t> depth(n, 0);
    for (const std::size_t v : order) {
      if (const auto parent = get_parent(tree, v, radius)) {
        EXPECT_LT(at[*parent], at[v]);
        // The parent's depth is already final here, provided that the parent comes earlier in the
        // order, as checked just above.
        depth[v] = depth[*parent] + 1;
      }
    }
    // Breadth first: depths never decrease along the order, and siblings keep the order
    // of down_edges.
    for (std::size_t i = 1; i < n; ++i) EXPECT_LE(depth[order[i - 1]], depth[order[i]]);
    for (std::size_t u = 0; u < n; ++u) {
      std::size_t last = 0;
      bool first = true;
      for (const UpEdge& e : tree.down_edges[u]) {
        // The child of a cut edge is a root, so its place says nothing about the order of
        // siblings.
        if (!(radius >= e.dist)) continue;
        if (!first) {
          EXPECT_LT(last, at[e.child]);
        }
        last = at[e.child];
        first = false;
      }
    }
  }
}

}  // namespace
}  // namespace lomvar
