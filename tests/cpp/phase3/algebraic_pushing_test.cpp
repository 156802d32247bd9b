#include "phase3/algebraic_pushing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

#include "phase3/spanning_trees.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

using Openings = std::vector<std::uint64_t>;

SpaceND line(const std::vector<float>& xs) {
  std::vector<std::vector<float>> rows;
  for (const float x : xs) rows.push_back({x});
  return SpaceND::by_ndpoints(PointRows::from_rows(rows), std::vector<std::uint64_t>(xs.size(), 0));
}

Centers first_points(std::size_t n) {
  Centers centers;
  for (std::uint64_t p = 0; p < n; ++p) centers.push_back(p);
  return centers;
}

// Only `sizes` is read by the shifting.
Clustering with_sizes(const Openings& sizes) {
  Clustering clustering;
  clustering.centers = first_points(sizes.size());
  clustering.sizes = sizes;
  return clustering;
}

// The four centers at 0, 10, 1, 11: edges {0,2,1}, {2,1,9}, {1,3,1}.
RootedSpanningTree line_tree() { return compute_spanning_tree(line({0, 10, 1, 11}), first_points(4)); }

TEST(AlgebraicShifting, WorkedExample) {
  const Clustering clustering = with_sizes({3, 4, 2, 3});
  const RootedSpanningTree tree = line_tree();
  const struct {
    float radius;
    Openings openings;
  } cases[] = {
      {0.0f, {1, 2, 1, 1}},  // nothing moves
      {1.0f, {1, 2, 1, 1}},  // 3 pushes 1 into the root 1, which keeps its remainder
      {9.0f, {2, 2, 1, 1}},  // remainders flow 3 -> 1 -> 2 -> 0
  };
  for (const auto& c : cases) {
    const OpeningList list = algebraic_shifting(2, clustering, 3, tree, c.radius);
    EXPECT_EQ(list.openings, c.openings) << c.radius;
    EXPECT_EQ(list.forrest_radius, c.radius);
  }
}

TEST(AlgebraicShifting, ZeroPrivacyBoundCountsSubForests) {
  const Clustering clustering = with_sizes({3, 4, 2, 3});
  const RootedSpanningTree tree = line_tree();
  EXPECT_EQ(algebraic_shifting(0, clustering, 3, tree, 0.0f).openings, (Openings{3, 4, 2, 3}));
  EXPECT_EQ(algebraic_shifting(0, clustering, 3, tree, 1.0f).openings, (Openings{5, 7, 2, 3}));
  EXPECT_EQ(algebraic_shifting(0, clustering, 3, tree, 9.0f).openings, (Openings{12, 7, 9, 3}));
}

TEST(AlgebraicShifting, TreeAndClusteringMustAgree) {
  const RootedSpanningTree tree = line_tree();
  // Index 2 means three openings, but the tree has a fourth node.
  EXPECT_THROW(algebraic_shifting(2, with_sizes({3, 4, 2, 3}), 2, tree, 1.0f), InternalError);
  // Index 4 leaves an opening without a node.
  EXPECT_THROW(algebraic_shifting(2, with_sizes({3, 4, 2, 3, 1}), 4, tree, 1.0f), InternalError);
  // Fewer sizes than nodes.
  EXPECT_THROW(algebraic_shifting(2, with_sizes({3, 4, 2}), 3, tree, 1.0f), InternalError);
}

// The example's points: centers at 0, 10, 1, 11 (indices 0..3) and extra points that
// give C_3 the sizes (3, 4, 2, 3).
struct Example {
  SpaceND space = line({0, 10, 1, 11, 0.1f, 0.2f, 10.1f, 10.2f, 10.3f, 1.1f, 11.1f, 11.2f});
  std::vector<Clustering> clusterings;

  Example() {
    for (std::size_t m = 1; m <= 4; ++m) {
      Clustering c = Clustering::make(first_points(m), std::vector<std::uint64_t>(12, kUnassigned),
                                      space);
      c.fill_up(space);
      clusterings.push_back(std::move(c));
    }
  }
};

TEST(AlgebraicPushing, ListsPerClusteringAtZeroAndEveryEdgeLength) {
  const Example example;
  ASSERT_EQ(example.clusterings[3].sizes, (Openings{3, 4, 2, 3}));
  const PhaseThreeResult result =
      algebraic_pushing(example.space, ClusteringProblem{4, 2, {}}, example.clusterings);
  ASSERT_EQ(result.trees.size(), 4u);
  ASSERT_EQ(result.opening_lists.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::vector<OpeningList> lists = whole_lists(result.opening_lists[i]);
    ASSERT_EQ(lists.size(), i + 1);
    std::vector<float> radii{0.0f};
    for (const float length : sorted_edge_lengths(result.trees[i])) radii.push_back(length);
    for (std::size_t t = 0; t <= i; ++t) {
      EXPECT_EQ(lists[t].forrest_radius, radii[t]);
      EXPECT_EQ(lists[t].openings.size(), i + 1);
    }
  }
  // C_0: a single list at radius 0 holding all 12 points in groups of 2.
  EXPECT_EQ(to_string(whole_lists(result.opening_lists[0])[0]), "(6) for forrest_radius = 0");
  std::vector<std::string> texts;
  for (const OpeningList& list : whole_lists(result.opening_lists[3])) {
    texts.push_back(to_string(list));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "(1, 2, 1, 1) for forrest_radius = 0",
                       "(1, 2, 1, 1) for forrest_radius = 1",
                       "(1, 2, 1, 1) for forrest_radius = 1",
                       "(2, 2, 1, 1) for forrest_radius = 9",
                   }));
}

// Recursive statement of the shifting: a node's load is its size plus what its
// children within the radius pass up; it opens load / L and passes the rest on when it
// has a parent within the radius (all of it when L = 0).
Openings reference_openings(std::uint64_t L, const Openings& sizes, const RootedSpanningTree& tree,
                            float radius) {
  Openings openings(sizes.size(), 0);
  std::function<std::uint64_t(std::size_t)> passed_up = [&](std::size_t v) -> std::uint64_t {
    std::uint64_t load = sizes[v];
    for (const UpEdge& e : tree.down_edges[v]) {
      if (e.dist <= radius) load += passed_up(e.child);
    }
    openings[v] = L == 0 ? load : load / L;
    const std::uint64_t rest = L == 0 ? load : load % L;
    return get_parent(tree, v, radius) ? rest : 0;
  };
  for (std::size_t v = 0; v < sizes.size(); ++v) {
    if (!get_parent(tree, v, radius)) passed_up(v);
  }
  return openings;
}

TEST(AlgebraicShifting, RandomForestsAgreeWithTheRecursiveStatement) {
  std::mt19937 rng(17);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 1 + rng() % 30;
    std::vector<float> xs;
    for (std::size_t v = 0; v < n; ++v) xs.push_back(static_cast<float>(rng() % 20));
    const RootedSpanningTree tree = compute_spanning_tree(line(xs), first_points(n));
    Openings sizes;
    for (std::size_t v = 0; v < n; ++v) sizes.push_back(rng() % 9);
    const std::uint64_t L = rng() % 4;
    std::vector<float> radii{0.0f};
    for (const float length : sorted_edge_lengths(tree)) radii.push_back(length);
    radii.push_back(std::numeric_limits<float>::infinity());
    for (const float radius : radii) {
      EXPECT_EQ(algebraic_shifting(L, with_sizes(sizes), n - 1, tree, radius).openings,
                reference_openings(L, sizes, tree, radius))
          << "L=" << L << " radius=" << radius;
    }
    // All lists at once, the forest growing edge by edge.
    radii.pop_back();
    const std::vector<OpeningList> lists = opening_lists(L, with_sizes(sizes), n - 1, tree);
    ASSERT_EQ(lists.size(), radii.size());
    for (std::size_t t = 0; t < radii.size(); ++t) {
      EXPECT_EQ(lists[t].forrest_radius, radii[t]);
      EXPECT_EQ(lists[t].openings, reference_openings(L, sizes, tree, radii[t]))
          << "L=" << L << " radius=" << radii[t] << " round " << round;
    }
  }
}

}  // namespace
}  // namespace lomvar
