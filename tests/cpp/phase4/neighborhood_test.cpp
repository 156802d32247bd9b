#include "phase4/neighborhood.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "instances.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

using Points = std::vector<std::uint64_t>;

SpaceND line(const std::vector<float>& xs, const std::vector<std::uint64_t>& colors) {
  std::vector<std::vector<float>> rows;
  for (const float x : xs) rows.push_back({x});
  return SpaceND::by_ndpoints(PointRows::from_rows(rows), colors);
}

Points points_of(const std::vector<ColorEdge>& edges) {
  Points points;
  for (const ColorEdge& e : edges) points.push_back(e.point);
  return points;
}

// The neighborhood as a set, stated directly: sort every edge, take per color with an
// interval its a nearest among its b nearest, then the nearest of everything else.
std::vector<ColorEdge> reference_neighborhood(const SpaceND& space, const ClusteringProblem& problem,
                                              Point center, std::uint32_t i) {
  std::vector<ColorEdge> all;
  for (std::uint64_t p = 0; p < space.size(); ++p) {
    all.push_back({space.dist(center, Point{p}), i, static_cast<std::uint32_t>(p),
                   static_cast<std::uint32_t>(space.colors[p])});
  }
  std::sort(all.begin(), all.end(), [](const ColorEdge& a, const ColorEdge& b) { return a < b; });
  const std::uint64_t m = std::min<std::uint64_t>(space.gamma, problem.rep_intervals.size());
  std::vector<ColorEdge> chosen;
  std::vector<ColorEdge> rest;
  std::vector<std::uint64_t> seen(space.gamma, 0);
  std::uint64_t lowers = 0;
  for (std::uint64_t c = 0; c < m; ++c) lowers += problem.rep_intervals[c].lower;
  for (const ColorEdge& e : all) {
    if (e.color >= m) {
      rest.push_back(e);
      continue;
    }
    const std::uint64_t rank = seen[e.color]++;
    if (rank < problem.rep_intervals[e.color].lower) {
      chosen.push_back(e);
    } else if (rank < problem.rep_intervals[e.color].upper) {
      rest.push_back(e);
    }
  }
  for (std::size_t t = 0; t < rest.size() && t < problem.k - lowers; ++t) chosen.push_back(rest[t]);
  std::sort(chosen.begin(), chosen.end(), [](const ColorEdge& a, const ColorEdge& b) { return a < b; });
  return chosen;
}

TEST(Neighborhood, RandomSpacesAgreeWithTheDirectStatement) {
  std::mt19937 rng(23);
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = 1 + rng() % 30;
    const SpaceND space = testing::random_space(rng, n, 1 + rng() % 2, 4, 1 + rng() % 4);
    const std::uint64_t k = 1 + rng() % std::min<std::size_t>(n, 6);
    const ClusteringProblem problem = testing::random_problem(rng, space, k, rng() % 2);
    const Centers centers = testing::random_centers(rng, space, k + rng() % 2);
    const Neighborhoods neighborhoods = determine_neighborhood(space, problem, centers);
    ASSERT_EQ(neighborhoods.size(), k);
    for (std::uint32_t i = 0; i < k; ++i) {
      const std::vector<ColorEdge>& got = neighborhoods[i];
      ASSERT_EQ(got, reference_neighborhood(space, problem, Point{centers[i]}, i)) << round;
      // A valid problem gives exactly k candidates meeting every interval.
      ASSERT_EQ(got.size(), k);
      std::vector<std::uint64_t> per_color(space.gamma, 0);
      for (const ColorEdge& e : got) ++per_color[e.color];
      for (std::size_t c = 0; c < std::min<std::size_t>(space.gamma, problem.rep_intervals.size()); ++c) {
        EXPECT_GE(per_color[c], problem.rep_intervals[c].lower);
        EXPECT_LE(per_color[c], problem.rep_intervals[c].upper);
      }
    }
  }
}

// Above a few thousand points each group's pass starts from a limit guessed from every
// (n / 2048)-th point. The cases: points in random order (the guess holds), points ordered
// by distance from the centers (the sample is spread over all distances), and every third
// point near the centers with n = 3 · 2048, so that the sample holds only near points and
// the guess lies below the cap-th smallest distance: those groups are taken again in full.
// Colors without an interval make one group of the pass, whose limit is that of all of them.
TEST(Neighborhood, LargeSpacesWithAGuessedLimitAgreeWithTheDirectStatement) {
  struct Case {
    std::string name;
    std::size_t n;
    std::uint64_t k;
    std::vector<RepInterval> intervals;
    std::uint64_t labels;
  };
  const std::vector<Case> cases = {
      {"random order", 5000, 40, {}, 3},
      {"random order, intervals", 5000, 40, {{3, 20}, {0, 6}}, 3},
      {"random order, one interval, three colors pooled", 5000, 40, {{3, 20}}, 4},
      {"sorted by distance", 4500, 30, {{2, 30}}, 3},
      {"every third point near", 3 * 2048, 64, {}, 1},
      {"every third point near, three colors pooled", 3 * 2048, 64, {}, 3},
      {"every third point near, intervals", 3 * 2048, 64, {{10, 60}, {5, 64}}, 3},
  };
  std::mt19937 rng(57);
  for (const Case& c : cases) {
    std::vector<float> xs(c.n);
    std::vector<std::uint64_t> colors(c.n);
    for (std::size_t p = 0; p < c.n; ++p) {
      colors[p] = rng() % c.labels;
      if (c.name.starts_with("random")) {
        xs[p] = static_cast<float>(rng() % 1000);
      } else if (c.name.starts_with("sorted")) {
        xs[p] = static_cast<float>(p);
      } else {
        xs[p] = p % 3 == 0 ? static_cast<float>(p / 3) : 100000.0f + static_cast<float>(p);
      }
    }
    const SpaceND space = line(xs, colors);
    const ClusteringProblem problem{c.k, 1, c.intervals};
    ASSERT_EQ(assert_clustering_problem(space, problem), std::nullopt) << c.name;
    Centers centers;
    for (std::uint64_t i = 0; i < c.k; ++i) centers.push_back(3 * (i * 7 % (c.n / 3)));
    ThreadPool pool(2);
    const Neighborhoods neighborhoods = determine_neighborhood(space, problem, centers, &pool);
    for (std::uint32_t i = 0; i < c.k; ++i) {
      ASSERT_EQ(neighborhoods[i], reference_neighborhood(space, problem, Point{centers[i]}, i))
          << c.name << ", center " << i;
    }
  }
}

TEST(Neighborhood, SpreadOverAPoolTheyAreTheSame) {
  std::mt19937 rng(41);
  ThreadPool pool(3);
  for (int round = 0; round < 50; ++round) {
    const std::size_t n = 5 + rng() % 60;
    const SpaceND space = testing::random_space(rng, n, 1 + rng() % 3, 4, 1 + rng() % 4);
    const std::uint64_t k = 1 + rng() % std::min<std::size_t>(n, 8);
    const ClusteringProblem problem = testing::random_problem(rng, space, k, rng() % 2);
    const Centers centers = testing::random_centers(rng, space, k);
    ASSERT_EQ(determine_neighborhood(space, problem, centers, &pool),
              determine_neighborhood(space, problem, centers))
        << round;
  }
}

TEST(Neighborhood, CutsUnderTheIntervals) {
  //                       p0 p1 p2 p3 p4 p5 p6
  const std::vector<float> xs{0, 1, 2, 3, 4, 5, 6};
  struct Case {
    std::string name;
    std::vector<std::uint64_t> colors;
    std::uint64_t k;
    std::vector<RepInterval> intervals;
    Points expected;  // neighborhood of the center p3, in order
  };
  const std::vector<Case> cases = {
      // Color 1 has b = 0: none of its points, not even the center itself, is a candidate.
      // Color 0 is cut to its nearest point p2; color 2 has no interval and fills up.
      {"upper bound zero", {0, 1, 0, 1, 2, 0, 2}, 3, {{1, 1}, {0, 0}}, {2, 4, 6}},
      // Lower bounds adding up to k leave nothing to the pool, although color 1's p4 is
      // nearer than color 0's second point.
      {"lower bounds fill k", {0, 0, 0, 1, 1, 0, 0}, 3, {{2, 5}, {1, 5}}, {3, 2, 1}},
      // Points beyond color 0's upper bound do not reach the pool; color 1 without interval
      // competes there only.
      {"cut before the pool", {0, 0, 0, 0, 0, 1, 1}, 3, {{0, 1}}, {3, 5, 6}},
      // k = 1: the single nearest admissible point.
      {"one center", {1, 0, 1, 1, 1, 1, 1}, 1, {{1, 1}}, {1}},
  };
  for (const Case& c : cases) {
    const SpaceND space = line(xs, c.colors);
    const ClusteringProblem problem{c.k, 0, c.intervals};
    ASSERT_EQ(assert_clustering_problem(space, problem), std::nullopt) << c.name;
    Centers centers;
    centers.indices.assign(c.k, 3);
    const Neighborhoods neighborhoods = determine_neighborhood(space, problem, centers);
    for (std::size_t i = 0; i < c.k; ++i) {
      EXPECT_EQ(points_of(neighborhoods[i]), c.expected) << c.name;
      for (const ColorEdge& e : neighborhoods[i]) {
        EXPECT_EQ(e.center_idx, i);
        EXPECT_EQ(e.color, c.colors[e.point]);
        EXPECT_EQ(e.dist, space.dist(Point{3}, Point{e.point}));
      }
    }
  }
}

TEST(Neighborhood, EqualDistancesByPointIndex) {
  // The center is p2 at 0; p0 coincides with it and has the smaller index.
  const SpaceND space = line({0, 1, 0, -1, 1}, {0, 0, 0, 0, 0});
  Centers centers;
  centers.indices = {2, 0, 1};
  const Neighborhoods neighborhoods = determine_neighborhood(space, ClusteringProblem{3, 1, {}}, centers);
  EXPECT_EQ(points_of(neighborhoods[0]), (Points{0, 2, 1}));
  EXPECT_EQ(neighborhoods[0][0].dist, 0.0f);
  EXPECT_EQ(points_of(neighborhoods[1]), (Points{0, 2, 1}));
  EXPECT_EQ(points_of(neighborhoods[2]), (Points{1, 4, 0}));
}

TEST(Neighborhood, LargeLabelsCostNoTable) {
  const std::uint64_t big = kMaxColorLabel;
  const SpaceND space = line({0, 1, 2, 3}, {big, 5, big, 5});
  ClusteringProblem problem{2, 1, std::vector<RepInterval>(6, RepInterval{0, 0})};
  problem.rep_intervals[5] = {1, 1};
  Centers centers;
  centers.indices = {0, 3};
  const Neighborhoods neighborhoods = determine_neighborhood(space, problem, centers);
  EXPECT_EQ(points_of(neighborhoods[0]), (Points{0, 1}));
  EXPECT_EQ(neighborhoods[0][0].color, big);
  EXPECT_EQ(points_of(neighborhoods[1]), (Points{3, 2}));
}

TEST(Neighborhood, Failures) {
  const SpaceND space = line({0, 1, 2, 3}, {0, 0, 1, 1});
  Centers centers;
  centers.indices = {0, 9};
  try {
    determine_neighborhood(space, ClusteringProblem{2, 1, {}}, centers);
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error: Center is not a point of the current space.");
  }
  centers.indices = {0, 1};
  // More centers asked for than given.
  EXPECT_THROW(determine_neighborhood(space, ClusteringProblem{3, 1, {}}, centers), InternalError);
  // A lower bound above what the cut to the upper bound leaves.
  EXPECT_THROW(determine_neighborhood(space, ClusteringProblem{2, 1, {{2, 1}}}, centers),
               InternalError);
  // A lower bound above the number of points of the color.
  EXPECT_THROW(determine_neighborhood(space, ClusteringProblem{2, 1, {{0, 2}, {3, 3}}}, centers),
               InternalError);
  // Lower bounds adding up to more than k.
  EXPECT_THROW(determine_neighborhood(space, ClusteringProblem{2, 1, {{2, 2}, {1, 2}}}, centers),
               InternalError);
}

TEST(Neighborhood, NanDistancesFailWhenCompared) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Point 1 has a NaN coordinate; centers 0 and 3.
  const SpaceND space = line({0, nan, 2, 3, 4, 5}, {0, 0, 1, 1, 1, 1});
  Centers centers;
  centers.indices = {0, 3};
  // Cut among color 0, or in the pool of colors without interval: compared, fails.
  EXPECT_THROW(determine_neighborhood(space, ClusteringProblem{2, 1, {}}, centers), InternalError);
  EXPECT_THROW(determine_neighborhood(space, ClusteringProblem{2, 1, {{1, 1}}}, centers),
               InternalError);
  // Color 0 cut to nothing: the NaN is never compared.
  const Neighborhoods neighborhoods =
      determine_neighborhood(space, ClusteringProblem{2, 1, {{0, 0}}}, centers);
  EXPECT_EQ(points_of(neighborhoods[0]), (Points{2, 3}));
  EXPECT_EQ(points_of(neighborhoods[1]), (Points{3, 2}));
  // The same among enough points that the pass tests them eight at a time.
  std::vector<float> xs(40);
  for (std::size_t p = 0; p < xs.size(); ++p) xs[p] = static_cast<float>(p);
  xs[21] = nan;
  const SpaceND wide = line(xs, std::vector<std::uint64_t>(xs.size(), 0));
  EXPECT_THROW(determine_neighborhood(wide, ClusteringProblem{2, 1, {}}, centers), InternalError);
}

}  // namespace
}  // namespace lomvar
