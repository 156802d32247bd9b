#include "phase5/spreading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "phase5/fixtures.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

using namespace testing_phase5;

using Lists = std::vector<std::vector<std::uint64_t>>;

TEST(SpreadCenters, PicksFarthestFirstPerColorWithinEachCluster) {
  // Points (x, color): 0 (0, 0) the old center of cluster 0, 1 (1, 0), 2 (2, 1), 3 (5, 1),
  // 4 (6, 0), 5 (20, 1) and 6 (21, 0), the old center of cluster 1.
  const SpaceND space = line_space({0, 1, 2, 5, 6, 20, 21}, {0, 0, 1, 1, 0, 1, 0});
  const struct {
    const char* name;
    std::vector<std::uint64_t> center_of;  // over the old centers (points 0 and 6)
    NewCenters input;
    std::vector<std::uint64_t> picks;
    Lists lists;
  } cases[] = {
      {"one new center stays", {0, 0, 0, 0, 0, 1, 1}, new_centers_of({1, 6}, {{0}, {1}}), {1, 6},
       {{0}, {1}}},
      // First the nearer of A (point 1) and B (point 2), then the color-1 point farthest
      // from A: point 3, although point 4 of color 0 is farther.
      {"second pick by color", {0, 0, 0, 0, 0, 1, 1}, new_centers_of({1, 2, 6}, {{0, 1}, {2}}),
       {1, 3, 6}, {{0, 1}, {2}}},
      // Cluster 0 has no point of color 1 left but B itself (point 5, in cluster 1): B is taken.
      {"phase-4 center as fallback", {0, 0, 1, 1, 0, 1, 1}, new_centers_of({1, 5, 6}, {{0, 1}, {2}}),
       {1, 5, 6}, {{0, 1}, {2}}},
      // The picks of cluster 0 come first whatever the order of the input.
      {"output in cluster order", {0, 0, 0, 0, 0, 1, 1}, new_centers_of({6, 1}, {{1}, {0}}), {1, 6},
       {{0}, {1}}},
  };
  for (const auto& c : cases) {
    const Clustering clustering = Clustering::make(Centers{{0, 6}}, c.center_of, space);
    NewCenters input = c.input;
    input.forrest_radius = 2.5f;
    input.assignment_radius = 4.0f;
    const NewCenters out = spread_centers_within_cluster(space, clustering, input);
    EXPECT_EQ(out.centers.indices, c.picks) << c.name;
    EXPECT_EQ(out.centers_in_cluster, c.lists) << c.name;
    EXPECT_EQ(out.forrest_radius, 2.5f) << c.name;
    EXPECT_EQ(out.assignment_radius, 4.0f) << c.name;
  }
}

TEST(SpreadCenters, TiesGoToTheFirstCandidateAndTheEarlierClusterPoint) {
  // Points 1 (x = -3) and 2 (x = 3) are equally far from the first pick; cluster 0 lists
  // point 2 before point 1, so point 2 is picked.
  {
    const SpaceND space = line_space({0, -3, 3, 100, 101}, {0, 1, 1, 0, 0});
    Clustering clustering = Clustering::make(Centers{{0, 3}}, {0, 1, 0, 1, 1}, space);
    clustering.assign(Point{1}, 0, space);
    ASSERT_EQ(clustering.get_cluster(0, space), (std::vector<Point>{{0}, {2}, {1}}));
    const NewCenters out =
        spread_centers_within_cluster(space, clustering, new_centers_of({0, 1, 4}, {{0, 1}, {2}}));
    EXPECT_EQ(out.centers.indices, (std::vector<std::uint64_t>{0, 2, 4}));
  }
  // Candidates at x = 1 (listed first) and x = -1 are equally near the old center.
  {
    const SpaceND space = line_space({0, -1, 1});
    const Clustering clustering = Clustering::make(Centers{{0}}, {0, 0, 0}, space);
    const NewCenters out =
        spread_centers_within_cluster(space, clustering, new_centers_of({2, 1}, {{0, 1}}));
    EXPECT_EQ(out.centers.indices, (std::vector<std::uint64_t>{2, 1}));
  }
}

TEST(SpreadCenters, NeverPicksAPointThatIsAlreadyACenter) {
  // Points (x, color): 0 (0, 0) old center 0, 1 (1, 0), 2 (3, 1), 3 (9, 1), 4 (50, 0) old
  // center 1. Point 3 lies in cluster 0 but is the phase-4 center of cluster 1.
  const SpaceND space = line_space({0, 1, 3, 9, 50}, {0, 0, 1, 1, 0});
  const Clustering clustering = Clustering::make(Centers{{0, 4}}, {0, 0, 0, 0, 1}, space);
  // Cluster 0 needs a color-1 center: point 3 is the farthest but belongs to cluster 1.
  {
    const NewCenters out =
        spread_centers_within_cluster(space, clustering, new_centers_of({1, 2, 3}, {{0, 1}, {2}}));
    EXPECT_EQ(out.centers.indices, (std::vector<std::uint64_t>{1, 2, 3}));
  }
  // Cluster 0 needs a second color-0 center, and its only color-0 points are the picks and
  // phase-4 centers: the first pick (point 0) is not taken again, its other phase-4 center
  // (point 1) is.
  {
    const NewCenters out =
        spread_centers_within_cluster(space, clustering, new_centers_of({0, 1, 3}, {{0, 1}, {2}}));
    EXPECT_EQ(out.centers.indices, (std::vector<std::uint64_t>{0, 1, 3}));
  }
}

TEST(SpreadCenters, MissingNewCentersAreInternalErrors) {
  const SpaceND space = line_space({0, 1, 2});
  const Clustering clustering = Clustering::make(Centers{{0, 2}}, {0, 0, 1}, space);
  const NewCenters cases[] = {
      new_centers_of({1}, {{0}}),      // no entry for old center 1
      new_centers_of({1}, {{0}, {}}),  // old center 1 without new centers
      new_centers_of({9}, {{0}, {0}}), // a new center outside the space
  };
  for (const NewCenters& c : cases) {
    EXPECT_THROW(spread_centers_within_cluster(space, clustering, c), InternalError);
  }
}

// Farthest first written out plainly: distances to all picks recomputed every round.
NewCenters reference_spread(const SpaceND& space, const Clustering& clustering, const NewCenters& nc) {
  NewCenters out;
  out.forrest_radius = nc.forrest_radius;
  out.assignment_radius = nc.assignment_radius;
  for (std::size_t e = 0; e < clustering.number_of_centers(); ++e) {
    const auto P = clustering.get_cluster(e, space);
    std::vector<Point> cand;
    for (const auto pos : nc.centers_in_cluster[e]) cand.push_back(Point{nc.centers.indices[pos]});
    std::set<std::uint64_t> others;
    for (std::size_t f = 0; f < clustering.number_of_centers(); ++f) {
      if (f == e) continue;
      for (const auto pos : nc.centers_in_cluster[f]) others.insert(nc.centers.indices[pos]);
    }
    std::map<std::uint64_t, int> quota;
    for (const Point c : cand) ++quota[space.color(c)];
    const Point old{clustering.centers.indices[e]};
    std::size_t first = 0;
    for (std::size_t t = 1; t < cand.size(); ++t) {
      if (space.dist(cand[t], old) < space.dist(cand[first], old)) first = t;
    }
    std::vector<Point> picks{cand[first]};
    --quota[space.color(cand[first])];
    auto eligible = [&](Point q) {
      return quota[space.color(q)] > 0 && !others.count(q.idx) &&
             std::find(picks.begin(), picks.end(), q) == picks.end();
    };
    while (picks.size() < cand.size()) {
      std::optional<Point> best;
      float value = kMinF32;
      for (const Point q : P) {
        const float d = space.dist_set(q, picks);
        if (d > value && eligible(q)) {
          best = q;
          value = d;
        }
      }
      if (!best) {
        for (const Point c : cand) {
          const float d = space.dist_set(c, picks);
          if (d > value && eligible(c)) {
            best = c;
            value = d;
          }
        }
      }
      picks.push_back(*best);
      --quota[space.color(*best)];
    }
    std::vector<std::uint64_t> positions;
    for (const Point p : picks) {
      positions.push_back(out.centers.size());
      out.centers.push_back(p.idx);
    }
    out.centers_in_cluster.push_back(positions);
  }
  return out;
}

TEST(SpreadCenters, RandomInstancesMatchPlainFarthestFirstAndKeepColorCounts) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 6 + rng() % 60;
    const SpaceND space = random_grid_space(rng, n, 1 + rng() % 2, 1 + rng() % 3);
    const std::size_t m = 1 + rng() % 4;
    std::vector<std::uint64_t> old_centers;
    for (std::size_t j = 0; j < m; ++j) old_centers.push_back(rng() % n);
    const Clustering clustering = nearest_clustering(space, old_centers);
    // Distinct new centers anywhere in the space, 1..3 per old cluster, listed in random order.
    std::vector<std::uint64_t> points(n);
    for (std::size_t p = 0; p < n; ++p) points[p] = p;
    std::shuffle(points.begin(), points.end(), rng);
    NewCenters nc = new_centers_of({}, Lists(m));
    for (std::size_t e = 0; e < m && nc.centers.size() + 3 <= n; ++e) {
      const std::size_t count = 1 + rng() % 3;
      for (std::size_t t = 0; t < count; ++t) {
        nc.centers_in_cluster[e].push_back(nc.centers.size());
        nc.centers.push_back(points[nc.centers.size()]);
      }
    }
    if (nc.centers_in_cluster.back().empty()) continue;

    const NewCenters out = spread_centers_within_cluster(space, clustering, nc);
    const NewCenters expected = reference_spread(space, clustering, nc);
    ASSERT_EQ(out.centers.indices, expected.centers.indices) << "round " << round;
    ASSERT_EQ(out.centers_in_cluster, expected.centers_in_cluster) << "round " << round;

    const std::set<std::uint64_t> distinct(out.centers.begin(), out.centers.end());
    EXPECT_EQ(distinct.size(), out.centers.size()) << "round " << round;
    for (std::size_t e = 0; e < m; ++e) {
      std::multiset<std::uint64_t> before, after;
      for (const auto pos : nc.centers_in_cluster[e]) before.insert(space.color(Point{nc.centers[pos]}));
      for (const auto pos : out.centers_in_cluster[e]) after.insert(space.color(Point{out.centers[pos]}));
      EXPECT_EQ(before, after) << "round " << round;
      const std::uint64_t first = out.centers[out.centers_in_cluster[e][0]];
      bool is_phase4 = false;
      for (const auto pos : nc.centers_in_cluster[e]) is_phase4 |= nc.centers[pos] == first;
      EXPECT_TRUE(is_phase4) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace lomvar
