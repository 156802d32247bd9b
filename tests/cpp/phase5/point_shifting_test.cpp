#include "phase5/point_shifting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "phase5/fixtures.hpp"

namespace lomvar {
namespace {

using namespace testing_phase5;

// Four centers on a line at 0, 10, 1, 11 (points 0..3) with the minimum spanning tree
// {0,2,1}, {2,1,9}, {1,3,1}, and cluster sizes (3, 4, 2, 3).
struct FourCenters {
  SpaceND space = line_space({0, 10, 1, 11, -1, -2, 9.5f, 10.5f, 10.2f, 0.6f, 10.9f, 12});
  RootedSpanningTree tree = tree_from_edges(4, {{0, 2, 1}, {2, 1, 9}, {1, 3, 1}});
  Clustering clustering() const {
    return Clustering::make(Centers{{0, 1, 2, 3}}, {0, 1, 2, 3, 0, 0, 1, 1, 1, 2, 3, 3}, space);
  }
};

TEST(PointShifting, MovesRemaindersUpTheForestWithinTheRadius) {
  const FourCenters f;
  const struct {
    const char* name;
    std::uint64_t L;
    float radius;
    std::vector<std::uint64_t> center_of;
    std::vector<std::uint64_t> sizes;
  } cases[] = {
      // The walk 3, 1, 2, 0: point 10 (nearest to center 1) leaves cluster 3, point 6
      // (nearest to center 2) leaves cluster 1, point 9 (nearest to center 0) leaves
      // cluster 2: sizes L·(2, 2, 1, 1).
      {"whole tree", 2, 9, {0, 1, 2, 3, 0, 0, 2, 1, 1, 0, 1, 3}, {4, 4, 2, 2}},
      // Center 1 is a root at radius 1 and keeps its remainder.
      {"forest", 2, 1, {0, 1, 2, 3, 0, 0, 1, 1, 1, 2, 1, 3}, {3, 5, 2, 2}},
      {"radius below every edge", 2, 0.5f, {0, 1, 2, 3, 0, 0, 1, 1, 1, 2, 3, 3}, {3, 4, 2, 3}},
      {"privacy bound 0", 0, 9, {0, 1, 2, 3, 0, 0, 1, 1, 1, 2, 3, 3}, {3, 4, 2, 3}},
      // Loads that are multiples of L (clusters 3, 2 and, after receiving, 0) pass nothing.
      {"L = 3", 3, 9, {0, 1, 2, 3, 0, 0, 2, 1, 1, 2, 3, 3}, {3, 3, 3, 3}},
  };
  for (const auto& c : cases) {
    Clustering clustering = f.clustering();
    point_shifting(f.space, c.L, clustering, f.tree, c.radius);
    EXPECT_EQ(clustering.center_of, c.center_of) << c.name;
    EXPECT_EQ(clustering.sizes, c.sizes) << c.name;
  }
}

TEST(PointShifting, ArrivedPointMovesOnWhenNearestToTheNextParent) {
  // Chain 0 - 1 - 2 at 0, 5, 10; point 3 (x = 4.9) of cluster 2 goes to cluster 1 and,
  // being the point of cluster 1 nearest to center 0, on to cluster 0.
  const SpaceND space = line_space({0, 5, 10, 4.9f, 11, 6, -1});
  Clustering clustering = Clustering::make(Centers{{0, 1, 2}}, {0, 1, 2, 2, 2, 1, 0}, space);
  point_shifting(space, 2, clustering, tree_from_edges(3, {{0, 1, 5}, {1, 2, 5}}), 5);
  EXPECT_EQ(clustering.center_of, (std::vector<std::uint64_t>{0, 1, 2, 0, 2, 1, 0}));
  EXPECT_EQ(clustering.sizes, (std::vector<std::uint64_t>{3, 2, 2}));
}

TEST(PointShifting, EquallyNearPointsMoveByAscendingIndex) {
  // Points 2 and 3 are both 8 from center 0; cluster 1 lists point 3 before point 2.
  const SpaceND space = line_space({0, 10, 8, 8});
  Clustering clustering = Clustering::make(Centers{{0, 1}}, {0, 1, 0, 1}, space);
  clustering.assign(Point{2}, 1, space);
  ASSERT_EQ(clustering.clusters[1], (std::vector<std::uint64_t>{1, 3, 2}));
  point_shifting(space, 2, clustering, tree_from_edges(2, {{0, 1, 10}}), 10);
  EXPECT_EQ(clustering.center_of, (std::vector<std::uint64_t>{0, 1, 0, 1}));
}

// The walk with whole sorts instead of selections, and the loads it should leave.
void reference_shift(const SpaceND& space, std::uint64_t L, Clustering& c,
                     const RootedSpanningTree& tree, float radius) {
  if (L == 0) return;
  std::vector<std::uint64_t> load = c.sizes;
  const auto order = build_bfs_stack(tree, radius);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const auto parent = get_parent(tree, *it, radius);
    const std::uint64_t excess = load[*it] % L;
    if (excess == 0 || !parent) continue;
    auto points = c.get_cluster(*it, space);
    const Point target{c.centers.indices[*parent]};
    std::sort(points.begin(), points.end(), [&](Point a, Point b) {
      const float da = space.dist(a, target), db = space.dist(b, target);
      return da != db ? da < db : a.idx < b.idx;
    });
    for (std::size_t t = 0; t < excess && t < points.size(); ++t) c.assign(points[t], *parent, space);
    load[*parent] += excess;
    load[*it] -= excess;
  }
  ASSERT_EQ(c.sizes, load);
}

TEST(PointShifting, RandomForestsMatchTheSortingWalk) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 4 + rng() % 50;
    const SpaceND space = random_grid_space(rng, n, 1 + rng() % 2, 2);
    const std::size_t m = 1 + rng() % std::min<std::size_t>(n, 6);
    std::vector<std::uint64_t> centers;
    for (std::size_t j = 0; j < m; ++j) centers.push_back(rng() % n);
    const Clustering start = nearest_clustering(space, centers);
    // A random tree with lengths from a small set, so that radii cut it in several ways.
    std::vector<UpEdge> edges;
    for (std::size_t v = 1; v < m; ++v) {
      edges.push_back(UpEdge{static_cast<TreeNode>(rng() % v), static_cast<TreeNode>(v), static_cast<float>(rng() % 4)});
    }
    const RootedSpanningTree tree = tree_from_edges(m, edges);
    const std::uint64_t L = rng() % 4;
    const float radius = static_cast<float>(rng() % 5) - 0.5f;

    Clustering fast = start;
    Clustering slow = start;
    point_shifting(space, L, fast, tree, radius);
    reference_shift(space, L, slow, tree, radius);
    ASSERT_EQ(fast.center_of, slow.center_of) << "round " << round;
    ASSERT_EQ(fast.sizes, slow.sizes) << "round " << round;
    if (L == 0) continue;
    for (std::size_t v = 0; v < m; ++v) {
      if (get_parent(tree, v, radius)) {
        EXPECT_EQ(fast.sizes[v] % L, 0u) << "round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace lomvar
