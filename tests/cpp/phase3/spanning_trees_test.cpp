/*
 * Checks the spanning trees built over a list of centers: rooted at position 0, of minimum total
 * length, with a fixed choice on ties. Small hand-worked trees are compared node by node. Random
 * ones are held against the lengths of a separate Kruskal run, and their down edges against their
 * up edges. Trees computed together for the growing prefixes of one center list must equal those
 * computed list by list, or both ways must throw. Nodes are positions in the center list, not
 * point indices, so one point can appear as several nodes.
 */
#include "phase3/spanning_trees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "utilities/error.hpp"

namespace lomvar {
namespace {

// Row i becomes point i, so the tests can name a point by its row number.
SpaceND space_of(const std::vector<std::vector<float>>& rows) {
  return SpaceND::by_ndpoints(PointRows::from_rows(rows), std::vector<std::uint64_t>(rows.size(), 0));
}

// With points 0 to n - 1 as centers, a node's position equals its point index, and expected trees
// can be read straight from the rows.
Centers first_points(std::size_t n) {
  Centers centers;
  for (std::uint64_t p = 0; p < n; ++p) centers.push_back(p);
  return centers;
}

// Lengths are compared exactly, without a tolerance. A NaN length is unequal even to itself, so
// trees that may hold one go through expect_same_edge instead.
void expect_edge(const UpEdge& actual, const UpEdge& expected) {
  EXPECT_EQ(actual.parent, expected.parent);
  EXPECT_EQ(actual.child, expected.child);
  EXPECT_EQ(actual.dist, expected.dist);
}

// The order of the children in each down list is part of the expectation. A failed ASSERT leaves
// this helper alone; the calling test carries on.
void expect_tree(const RootedSpanningTree& tree, const std::vector<std::optional<UpEdge>>& up,
                 const std::vector<std::vector<UpEdge>>& down) {
  ASSERT_EQ(tree.up_edges.size(), up.size());
  for (std::size_t v = 0; v < up.size(); ++v) {
    ASSERT_EQ(tree.up_edges[v].has_value(), up[v].has_value()) << v;
    // The assertion above makes both sides agree on having an edge, so one check covers both
    // dereferences.
    if (up[v]) expect_edge(*tree.up_edges[v], *up[v]);
  }
  ASSERT_EQ(tree.down_edges.size(), down.size());
  for (std::size_t u = 0; u < down.size(); ++u) {
    ASSERT_EQ(tree.down_edges[u].size(), down[u].size()) << u;
    for (std::size_t t = 0; t < down[u].size(); ++t) expect_edge(tree.down_edges[u][t], down[u][t]);
  }
}

TEST(SpanningTree, CentersOnALine) {
  const SpaceND space = space_of({{0}, {10}, {1}, {11}});
  // From node 0 the keys of nodes 1, 2 and 3 are 10, 1 and 11, so node 2 joins first. It lowers
  // the keys of nodes 1 and 3 to 9 and 10; node 1 joins next and lowers node 3 to 1.
  const RootedSpanningTree tree = compute_spanning_tree(space, first_points(4));
  expect_tree(tree, {std::nullopt, UpEdge{2, 1, 9}, UpEdge{0, 2, 1}, UpEdge{1, 3, 1}},
              {{{0, 2, 1}}, {{1, 3, 1}}, {{2, 1, 9}}, {}});
  EXPECT_EQ(sorted_edge_lengths(tree), (std::vector<float>{1, 1, 9}));
  // Radius 1 drops the edge of length 9, which leaves nodes 0 and 1 as roots. Both come before
  // their children 2 and 3.
  EXPECT_EQ(build_bfs_stack(tree, 1.0f), (std::vector<std::size_t>{0, 1, 2, 3}));
  // An edge exactly as long as the radius is kept, so node 1 is no longer a root and is reached
  // through node 2.
  EXPECT_EQ(build_bfs_stack(tree, 9.0f), (std::vector<std::size_t>{0, 2, 1, 3}));
}

TEST(SpanningTree, TieRules) {
  // Equal keys 1 and 1: node 1 joins before node 2.
  expect_tree(compute_spanning_tree(space_of({{0}, {1}, {-1}}), first_points(3)),
              {std::nullopt, UpEdge{0, 1, 1}, UpEdge{0, 2, 1}}, {{{0, 1, 1}, {0, 2, 1}}, {}, {}});
  // Node 2 is √5 from node 0 and, once node 1 joined, √5 from node 1 as well: an equal
  // distance keeps the older parent.
  const float root5 = std::sqrt(5.0f);
  expect_tree(compute_spanning_tree(space_of({{0, 0}, {2, 0}, {1, 2}}), first_points(3)),
              {std::nullopt, UpEdge{0, 1, 2}, UpEdge{0, 2, root5}},
              {{{0, 1, 2}, {0, 2, root5}}, {}, {}});
}

TEST(SpanningTree, SingleAndCoincidingCenters) {
  expect_tree(compute_spanning_tree(space_of({{3}}), first_points(1)), {std::nullopt}, {{}});
  // The same point at two positions, and a coinciding pair: zero-length edges.
  Centers centers;
  // Nodes 0 and 2 are the same point and point 1 has equal coordinates, so all keys are 0. Node 1
  // joins before node 2, yet node 2 stays under node 0 because node 1 offers nothing shorter.
  centers.indices = {0, 1, 0};
  const RootedSpanningTree tree = compute_spanning_tree(space_of({{2}, {2}}), centers);
  expect_tree(tree, {std::nullopt, UpEdge{0, 1, 0}, UpEdge{0, 2, 0}}, {{{0, 1, 0}, {0, 2, 0}}, {}, {}});
  // Radius 0 still keeps edges of length 0, so the three nodes form one tree rather than three
  // roots.
  EXPECT_EQ(build_bfs_stack(tree, 0.0f), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(get_parent(tree, 2, 0.0f), std::optional<std::size_t>(0));
}

TEST(SpanningTree, Failures) {
  const SpaceND space = space_of({{0}, {1}});
  Centers outside;
  // The space has points 0 and 1, so index 5 is out of range while the first center is valid.
  outside.indices = {0, 5};
  try {
    compute_spanning_tree(space, outside);
    FAIL() << "no error";
  } catch (const InternalError& e) {
    // The text is compared too, so an InternalError raised for another reason does not pass.
    EXPECT_EQ(e.message(), "Error: Center is not a point of the current space.");
  }
  EXPECT_THROW(compute_spanning_tree(space, Centers{}), InternalError);
  // Choosing between a NaN key and another key has no answer.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The keys seen from node 0 are NaN and 1, so the first choice already has to compare with NaN.
  EXPECT_THROW(compute_spanning_tree(space_of({{0}, {nan}, {1}}), first_points(3)), InternalError);
  // With one candidate there is nothing to compare: the NaN edge is kept.
  const RootedSpanningTree lone = compute_spanning_tree(space_of({{0}, {nan}}), first_points(2));
  ASSERT_TRUE(lone.up_edges[1].has_value());
  EXPECT_TRUE(std::isnan(lone.up_edges[1]->dist));
}

// The sorted edge lengths are the same for every minimum spanning tree, so Kruskal over
// all pairs is an independent reference.
std::vector<float> kruskal_lengths(const SpaceND& space, const Centers& centers) {
  const std::size_t n = centers.size();
  struct Pair {
    float dist;
    std::size_t a, b;
  };
  std::vector<Pair> pairs;
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      pairs.push_back({space.dist(Point{centers[a]}, Point{centers[b]}), a, b});
    }
  }
  // std::sort needs a strict weak order, which NaN distances would break; the one caller uses
  // whole-number coordinates. The order among equal distances may vary, but the resulting lengths
  // do not.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.dist < y.dist; });
  // Each node starts with its own label; two nodes carry the same label exactly when the edges
  // taken so far connect them.
  std::vector<std::size_t> component(n);
  std::iota(component.begin(), component.end(), 0);
  std::vector<float> lengths;
  for (const Pair& pair : pairs) {
    // Both labels are copied because the relabelling loop below overwrites component[pair.a] while
    // it still compares against the old value.
    const std::size_t from = component[pair.a];
    const std::size_t to = component[pair.b];
    // Equal labels mean the pair would close a cycle, so it adds no length.
    if (from == to) continue;
    for (std::size_t& c : component) {
      if (c == from) c = to;
    }
    lengths.push_back(pair.dist);
  }
  return lengths;
}

TEST(SpanningTree, RandomTreesAreMinimalAndConsistent) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> coordinate(0, 6);  // small grid: many equal distances
  for (int round = 0; round < 150; ++round) {
    const std::size_t points = 1 + rng() % 10;
    std::vector<std::vector<float>> rows;
    for (std::size_t p = 0; p < points; ++p) {
      rows.push_back({static_cast<float>(coordinate(rng)), static_cast<float>(coordinate(rng))});
    }
    const SpaceND space = space_of(rows);
    Centers centers;
    const std::size_t n = 1 + rng() % 8;
    // Points are drawn with repetition, so coinciding centers and zero-length edges occur, and are
    // certain when n exceeds the number of points.
    for (std::size_t v = 0; v < n; ++v) centers.push_back(rng() % points);
    const RootedSpanningTree tree = compute_spanning_tree(space, centers);

    // Exact equality is possible because both sides take their lengths from the same distances and
    // sort them.
    EXPECT_EQ(sorted_edge_lengths(tree), kruskal_lengths(space, centers));
    ASSERT_EQ(tree.up_edges.size(), n);
    ASSERT_EQ(tree.down_edges.size(), n);
    EXPECT_FALSE(tree.up_edges[0].has_value());
    std::size_t down_count = 0;
    for (std::size_t u = 0; u < n; ++u) {
      for (const UpEdge& e : tree.down_edges[u]) {
        ++down_count;
        EXPECT_EQ(e.parent, u);
        ASSERT_TRUE(tree.up_edges[e.child].has_value());
        // Each down edge must be the very up edge stored at its child, so the two directions
        // cannot drift apart.
        expect_edge(*tree.up_edges[e.child], e);
        EXPECT_EQ(e.dist, space.dist(Point{centers[e.parent]}, Point{centers[e.child]}));
      }
    }
    // Each node but the root has one parent, which makes n - 1 edges; n is at least 1, so the
    // subtraction cannot wrap.
    EXPECT_EQ(down_count, n - 1);
    for (std::size_t v = 1; v < n; ++v) {
      ASSERT_TRUE(tree.up_edges[v].has_value());
      EXPECT_EQ(tree.up_edges[v]->child, v);
    }
    // Rooted at 0: every node hangs under the root when no edge is dropped.
    const std::vector<std::size_t> order =
        build_bfs_stack(tree, std::numeric_limits<float>::infinity());
    EXPECT_EQ(order.front(), 0u);
  }
}

// Equal edges, a NaN length equal to a NaN length.
void expect_same_edge(const UpEdge& got, const UpEdge& expected) {
  EXPECT_EQ(got.parent, expected.parent);
  EXPECT_EQ(got.child, expected.child);
  // NaN == NaN is false, so two NaN lengths need their own test to count as equal.
  EXPECT_TRUE(got.dist == expected.dist || (std::isnan(got.dist) && std::isnan(expected.dist)));
}

void expect_same_tree(const RootedSpanningTree& got, const RootedSpanningTree& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t v = 0; v < got.size(); ++v) {
    ASSERT_EQ(got.up_edges[v].has_value(), expected.up_edges[v].has_value()) << v;
    if (got.up_edges[v]) expect_same_edge(*got.up_edges[v], *expected.up_edges[v]);
    ASSERT_EQ(got.down_edges[v].size(), expected.down_edges[v].size()) << v;
    for (std::size_t c = 0; c < got.down_edges[v].size(); ++c) {
      expect_same_edge(got.down_edges[v][c], expected.down_edges[v][c]);
    }
  }
}

// Prefix clusterings read one distance matrix; their trees are those of each list on its
// own, parent for parent and child order for child order, also with many equal distances
// and coinciding centers; a NaN distance fails both ways alike.
TEST(SpanningTrees, PrefixTreesFromTheMatrixEqualTheTreesOfEachList) {
  std::mt19937 rng(23);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int round = 0; round < 120; ++round) {
    const std::size_t points = 1 + rng() % 40;
    std::vector<std::vector<float>> rows;
    for (std::size_t p = 0; p < points; ++p) {
      rows.push_back({static_cast<float>(rng() % 5), static_cast<float>(rng() % 5)});
    }
    // One round in ten plants a NaN coordinate. It has an effect only if that point is drawn as a
    // center, so such a round need not fail.
    if (round % 10 == 9) rows[rng() % points][0] = nan;
    const SpaceND space = space_of(rows);
    Centers centers;
    const std::size_t k = 1 + rng() % 30;
    for (std::size_t v = 0; v < k; ++v) centers.push_back(rng() % points);
    std::vector<Clustering> clusterings;
    for (std::size_t m = 1; m <= k; ++m) {
      Centers prefix;
      prefix.indices.assign(centers.indices.begin(), centers.indices.begin() + m);
      // The trees depend on the centers alone, so the points can stay unassigned.
      clusterings.push_back(
          Clustering::make(prefix, std::vector<std::uint64_t>(points, kUnassigned), space));
    }
    std::vector<RootedSpanningTree> expected;
    bool fails = false;
    try {
      // The separate trees decide what this round expects. If one prefix throws, the list stays
      // partly filled and is not compared.
      for (const Clustering& c : clusterings) expected.push_back(compute_spanning_tree(space, c.centers));
    } catch (const InternalError&) {
      fails = true;
    }
    if (fails) {
      // One failing prefix is enough for the joint computation to throw as a whole, even if
      // shorter prefixes have a tree.
      EXPECT_THROW(compute_spanning_trees(space, clusterings), InternalError) << round;
      continue;
    }
    const std::vector<RootedSpanningTree> trees = compute_spanning_trees(space, clusterings);
    ASSERT_EQ(trees.size(), k);
    for (std::size_t m = 0; m < k; ++m) expect_same_tree(trees[m], expected[m]);
  }
}

TEST(SpanningTrees, OneTreePerClusteringInOrder) {
  const SpaceND space = space_of({{0}, {10}, {1}, {11}});
  std::vector<Clustering> clusterings;
  for (std::size_t m = 1; m <= 4; ++m) {
    clusterings.push_back(Clustering::make(first_points(m),
                                           std::vector<std::uint64_t>(4, kUnassigned), space));
  }
  const std::vector<RootedSpanningTree> trees = compute_spanning_trees(space, clusterings);
  ASSERT_EQ(trees.size(), 4u);
  for (std::size_t m = 1; m <= 4; ++m) {
    EXPECT_EQ(trees[m - 1].size(), m);
    // The sorted lengths are none, {10}, {1, 9} and {1, 1, 9}. The third center replaces the edge
    // of length 10 by two shorter ones, so a longer prefix does not simply extend the previous
    // tree.
    EXPECT_EQ(sorted_edge_lengths(trees[m - 1]),
              sorted_edge_lengths(compute_spanning_tree(space, first_points(m))));
  }
}

}  // namespace
}  // namespace lomvar
