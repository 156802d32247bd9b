#include "phase5/assignment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "phase5/fixtures.hpp"
#include "phase5/shifted_record.hpp"
#include "utilities/error.hpp"
#include "utilities/select.hpp"

namespace lomvar {
namespace {

using namespace testing_phase5;

constexpr std::uint64_t U = kUnassigned;

// `xs` followed by far points that belong to no old cluster, `total` points in all, so
// that n / (10·k) makes the batch size as large as the test needs.
std::vector<float> padded(std::vector<float> xs, std::size_t total) {
  while (xs.size() < total) xs.push_back(1000.0f);
  return xs;
}

std::vector<std::uint64_t> unassigned_but(std::size_t n,
                                          const std::vector<std::pair<std::uint64_t, std::uint64_t>>& set) {
  std::vector<std::uint64_t> center_of(n, U);
  for (const auto& [p, j] : set) center_of[p] = j;
  return center_of;
}

ClusteringProblem problem_of(std::uint64_t k, std::uint64_t L) { return ClusteringProblem{k, L, {}}; }

TEST(AssignPoints, OneCandidateTakesEveryPointOfItsCluster) {
  // L = 2, three points, one new center: the surplus of 1 lets the third point in too.
  const SpaceND space = line_space({0, 1, 2});
  Clustering old = Clustering::make(Centers{{0}}, {0, 0, 0}, space);
  const auto result = assign_points_to_new_centers(space, problem_of(1, 2), 0, std::move(old),
                                                   new_centers_of({1}, {{0}}));
  EXPECT_EQ(result.clustering.center_of, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(result.clustering.sizes, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(result.radius, 1.0f);
  EXPECT_EQ(result.clustering.radius, 1.0f);
}

TEST(AssignPoints, FullCenterSendsLaterPointsToNearestOpenCandidate) {
  // New centers A (point 0, x = 0) and B (point 1, x = 10); the old cluster holds the four
  // points at x = 1..4, all nearest to A; L = 2, so the surplus is 0. The first two points
  // handled fill A, the other two go to B and their distances to B make the radius.
  const struct {
    const char* name;
    std::size_t total_points;  // decides the batch size n / (10·k)
    std::vector<std::uint64_t> center_of;
    float radius;
  } cases[] = {
      // One batch: the points are handled in cluster order, the nearest first.
      {"one batch", 40, {U, U, 0, 0, 1, 1}, 7.0f},
      // Batches of 2: the two farthest points are handled first and fill A.
      {"farthest first", 6, {U, U, 1, 1, 0, 0}, 9.0f},
  };
  for (const auto& c : cases) {
    const SpaceND space = line_space(padded({0, 10, 1, 2, 3, 4}, c.total_points));
    Clustering old = Clustering::make(
        Centers{{2}}, unassigned_but(space.size(), {{2, 0}, {3, 0}, {4, 0}, {5, 0}}), space);
    const auto result = assign_points_to_new_centers(space, problem_of(1, 2), 0, std::move(old),
                                                     new_centers_of({0, 1}, {{0, 1}}));
    const std::vector<std::uint64_t> head(result.clustering.center_of.begin(),
                                          result.clustering.center_of.begin() + 6);
    EXPECT_EQ(head, c.center_of) << c.name;
    EXPECT_EQ(result.radius, c.radius) << c.name;
    EXPECT_EQ(result.clustering.radius, c.radius) << c.name;
    EXPECT_EQ(result.clustering.sizes, (std::vector<std::uint64_t>{2, 2})) << c.name;
  }
}

TEST(AssignPoints, TiesLinkTheLaterCandidateAndFillTheEarlierOpenOne) {
  // Link ties: the point at x = 1 is as near to A (x = 0) as to B (x = 2) and, with L = 5
  // unreachable, simply takes its link: B, the later candidate.
  {
    const SpaceND space = line_space({0, 2, 1});
    Clustering old = Clustering::make(Centers{{2}}, {U, U, 0}, space);
    const auto result = assign_points_to_new_centers(space, problem_of(1, 5), 0, std::move(old),
                                                     new_centers_of({0, 1}, {{0, 1}}));
    EXPECT_EQ(result.clustering.center_of[2], 1u);
  }
  // Open ties: candidates A (x = 0), B (x = -2), C (x = 2), L = 1, three points at x = 0,
  // surplus 0. The first fills A; the second finds B and C open at distance 2 and takes B.
  {
    const SpaceND space = line_space(padded({0, -2, 2, 0, 0, 0}, 40));
    Clustering old = Clustering::make(
        Centers{{3}}, unassigned_but(space.size(), {{3, 0}, {4, 0}, {5, 0}}), space);
    const auto result = assign_points_to_new_centers(space, problem_of(1, 1), 0, std::move(old),
                                                     new_centers_of({0, 1, 2}, {{0, 1, 2}}));
    EXPECT_EQ(result.clustering.center_of[3], 0u);
    EXPECT_EQ(result.clustering.center_of[4], 1u);
    EXPECT_EQ(result.clustering.center_of[5], 2u);
    EXPECT_EQ(result.radius, 2.0f);
  }
}

TEST(AssignPoints, EmptyOldClusterIsSkippedAndItsCentersStayEmpty) {
  // Old center 1 (point 3) lost every point; its new center (point 2) gets nothing.
  const SpaceND space = line_space({0, 1, 5, 6});
  Clustering old = Clustering::make(Centers{{0, 3}}, {0, 0, 0, 0}, space);
  const auto result = assign_points_to_new_centers(space, problem_of(2, 1), 1, std::move(old),
                                                   new_centers_of({1, 2}, {{0}, {1}}));
  EXPECT_EQ(result.clustering.sizes, (std::vector<std::uint64_t>{4, 0}));
  EXPECT_EQ(result.radius, 5.0f);
}

TEST(AssignPoints, NoPointInAnyOldClusterGivesLowestRadius) {
  const SpaceND space = line_space({0, 1});
  Clustering old = Clustering::make(Centers{{0}}, {U, U}, space);
  const auto result = assign_points_to_new_centers(space, problem_of(1, 1), 0, std::move(old),
                                                   new_centers_of({1}, {{0}}));
  EXPECT_EQ(result.radius, kMinF32);
  EXPECT_EQ(result.clustering.center_of, (std::vector<std::uint64_t>{U, U}));
}

TEST(AssignPoints, PrivacyBoundZeroOnFewPointsSendsEveryPointToItsNearest) {
  // n < 10·k and L = 0: the batch size is held at one link so the batches still shrink.
  const SpaceND space = line_space({0, 1, 2, 9, 10});
  Clustering old = Clustering::make(Centers{{0}}, {0, 0, 0, 0, 0}, space);
  const auto result = assign_points_to_new_centers(space, problem_of(3, 0), 0, std::move(old),
                                                   new_centers_of({1, 4}, {{0, 1}}));
  EXPECT_EQ(result.clustering.center_of, (std::vector<std::uint64_t>{0, 0, 0, 1, 1}));
  EXPECT_EQ(result.radius, 1.0f);
}

TEST(AssignPoints, MalformedInputsAreInternalErrors) {
  const SpaceND space = line_space({0, 1, 2});
  const struct {
    const char* name;
    std::vector<std::uint64_t> center_of;
    NewCenters new_centers;
    std::uint64_t k;
  } cases[] = {
      {"old cluster with points but no new center", {0, 0, 1}, new_centers_of({1}, {{0}, {}}), 2},
      {"missing entry of centers_in_cluster", {0, 0, 1}, new_centers_of({1}, {{0}}), 2},
      {"new center outside the space", {0, 0, 0}, new_centers_of({7}, {{0}}), 2},
      {"k = 0", {0, 0, 0}, new_centers_of({1}, {{0}}), 0},
  };
  for (const auto& c : cases) {
    Clustering old = Clustering::make(Centers{{0, 2}}, c.center_of, space);
    EXPECT_THROW(assign_points_to_new_centers(space, problem_of(c.k, 1), 1, std::move(old),
                                              c.new_centers),
                 InternalError)
        << c.name;
  }
  // An empty old cluster without new centers is fine.
  Clustering old = Clustering::make(Centers{{0, 2}}, {0, 0, 0}, space);
  EXPECT_NO_THROW(assign_points_to_new_centers(space, problem_of(2, 1), 1, std::move(old),
                                               new_centers_of({1}, {{0}, {}})));
}

// The placing rules written out plainly; the batches come from the same split (its order
// inside a batch is free), so only the rules themselves are compared.
std::vector<std::uint64_t> reference_assignment(const SpaceND& space, std::uint64_t k,
                                                std::uint64_t L, const Clustering& old,
                                                const NewCenters& nc) {
  const std::uint64_t n = space.size();
  std::vector<std::uint64_t> out(n, U);
  const std::uint64_t chunk = std::max<std::uint64_t>({n / (10 * k), L, 1});
  for (std::size_t e = 0; e < old.number_of_centers(); ++e) {
    const std::vector<Point> P = old.get_cluster(e, space);
    if (P.empty()) continue;
    const std::vector<std::uint64_t>& cand = nc.centers_in_cluster[e];
    auto point_of = [&](std::uint64_t c) { return Point{nc.centers.indices[c]}; };
    std::vector<PointCenterLink> links;
    for (const Point p : P) {
      std::uint64_t chosen = cand[0];
      float best = kMaxF32;
      for (const std::uint64_t c : cand) {
        if (space.dist(p, point_of(c)) <= best) {
          best = space.dist(p, point_of(c));
          chosen = c;
        }
      }
      links.push_back({p, chosen, best});
    }
    std::map<std::uint64_t, std::uint64_t> count;
    std::int64_t surplus = static_cast<std::int64_t>(P.size()) -
                           static_cast<std::int64_t>(L * cand.size());
    const bool unlimited = surplus < 0;
    split_into_batches(links, chunk);
    for (std::size_t o = links.size(); o > 0;) {
      const std::size_t t = o > chunk ? o - chunk : 0;
      for (std::size_t pos = t; pos < o; ++pos) {
        const PointCenterLink& l = links[pos];
        std::uint64_t chosen = cand[0];
        if (count[l.center] < L || unlimited || surplus != 0) {
          chosen = l.center;
          if (count[l.center] >= L && !unlimited) --surplus;
        } else {
          float best = kMaxF32;
          for (const std::uint64_t c : cand) {
            if (count[c] < L && space.dist(l.point, point_of(c)) < best) {
              best = space.dist(l.point, point_of(c));
              chosen = c;
            }
          }
        }
        out[l.point.idx] = chosen;
        ++count[chosen];
      }
      o = t;
    }
  }
  return out;
}

TEST(SplitIntoBatches, EveryBatchHoldsWhatAFullSortPutsThere) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 500; ++round) {
    const std::size_t size = rng() % 200;
    const std::size_t chunk = 1 + rng() % 40;
    std::vector<PointCenterLink> links;
    for (std::size_t i = 0; i < size; ++i) {
      links.push_back({Point{rng() % 50}, rng() % 3, static_cast<float>(rng() % 10)});
    }
    std::vector<PointCenterLink> sorted = links;
    std::sort(sorted.begin(), sorted.end(), OrderedLess{});
    split_into_batches(links, chunk);
    for (std::size_t o = size; o > 0;) {
      const std::size_t t = o > chunk ? o - chunk : 0;
      std::vector<PointCenterLink> batch(links.begin() + t, links.begin() + o);
      if (t > 0) {
        EXPECT_EQ(batch.front(), sorted[t]) << "round " << round;
      }
      std::sort(batch.begin(), batch.end(), OrderedLess{});
      EXPECT_TRUE(std::equal(batch.begin(), batch.end(), sorted.begin() + t)) << "round " << round;
      o = t;
    }
  }
  std::vector<PointCenterLink> links(3);
  EXPECT_THROW(split_into_batches(links, 0), InternalError);
  links[1].dist = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(split_into_batches(links, 1), InternalError);
}

TEST(AssignPoints, RandomInstancesFollowThePlacingRulesAndKeepPrivacy) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 5 + rng() % 60;
    const SpaceND space = random_grid_space(rng, n, 1 + rng() % 2, 3);
    const std::size_t m = 1 + rng() % 4;
    std::vector<std::uint64_t> old_centers;
    for (std::size_t j = 0; j < m; ++j) old_centers.push_back(rng() % n);
    const Clustering old = nearest_clustering(space, old_centers);
    const NewCenters nc = random_new_centers(rng, n, m);
    const std::uint64_t L = rng() % 4;
    const std::uint64_t k = 1 + rng() % 4;
    const auto expected = reference_assignment(space, k, L, old, nc);
    const auto result =
        assign_points_to_new_centers(space, problem_of(k, L), m - 1, old, nc);
    ASSERT_EQ(result.clustering.center_of, expected) << "round " << round;

    float radius = kMinF32;
    for (std::size_t e = 0; e < m; ++e) {
      const auto P = old.get_cluster(e, space);
      const auto& cand = nc.centers_in_cluster[e];
      for (const Point p : P) {
        const std::uint64_t j = result.clustering.center_of[p.idx];
        ASSERT_NE(std::find(cand.begin(), cand.end(), j), cand.end()) << "round " << round;
        radius = std::max(radius, space.dist(p, Point{nc.centers.indices[j]}));
      }
      if (!P.empty() && P.size() >= L * cand.size()) {
        for (const std::uint64_t j : cand) EXPECT_GE(result.clustering.sizes[j], L) << round;
      }
    }
    EXPECT_EQ(result.radius, radius) << "round " << round;
    EXPECT_EQ(result.clustering.radius, radius) << "round " << round;
    EXPECT_TRUE(result.clustering.radius_up_to_date) << "round " << round;
  }
}

// Records with filled and unassigned points, shifted along random forests (so that old
// clusters list arrivals after their own points), assigned straight from the shifted
// record and from its expansion, at the last old center and below it, with and without a
// pool: the same clustering, lists in the same order, and the same radius. The first
// rounds span several ranges of the record's key passes.
TEST(AssignPoints, AShiftedRecordAssignsLikeItsExpansion) {
  std::mt19937_64 rng(41);
  ThreadPool pool(3);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = round < 2 ? 140000 + rng() % 1000 : 10 + rng() % 120;
    const SpaceND space = random_grid_space(rng, n, 1 + rng() % 2, 3);
    const std::size_t m = 1 + rng() % 6;
    const CompactClustering record = random_record(rng, n, m);
    std::vector<UpEdge> edges;
    for (std::size_t v = 1; v < m; ++v) {
      edges.push_back(UpEdge{static_cast<TreeNode>(rng() % v), static_cast<TreeNode>(v),
                             float(rng() % 4)});
    }
    const RootedSpanningTree tree = tree_from_edges(m, edges);
    const std::uint64_t L = round < 2 ? 2000 + rng() % 3000 : rng() % 7;
    const ShiftedRecord shifted = shift_record(space, L, record, tree, float(rng() % 5));
    const NewCenters nc = random_new_centers(rng, n, m);
    const std::uint64_t k = 1 + rng() % 4;
    const std::size_t index = rng() % 4 == 0 ? rng() % m : m - 1;
    const auto expected = assign_points_to_new_centers(space, problem_of(k, L), index,
                                                       shifted.expand(space), nc);
    for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
      const auto got = assign_points_to_new_centers(space, problem_of(k, L), index, shifted, nc, p);
      ASSERT_EQ(got.clustering.center_of, expected.clustering.center_of) << "round " << round;
      ASSERT_EQ(got.clustering.clusters, expected.clustering.clusters) << "round " << round;
      ASSERT_EQ(got.clustering.sizes, expected.clustering.sizes) << "round " << round;
      EXPECT_EQ(got.radius, expected.radius) << "round " << round;
      EXPECT_EQ(got.clustering.radius, expected.clustering.radius) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace lomvar
