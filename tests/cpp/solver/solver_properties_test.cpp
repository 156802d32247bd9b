// Every result of the pipeline solves the problem it was given: all points assigned, at
// most k distinct centers, every center serving at least L points, and the number of
// centers of every color with an interval inside that interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "solver/solver.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

// `name` describes the problem and the shape of the space, so that a failed expectation can be
// traced to its random instance.
struct Instance {
  SpaceND space;
  ClusteringProblem problem;
  std::string name;
};

// Small spaces on a coarse grid (duplicate points are common), often one-dimensional,
// with privacy bounds from 0 up to n / k, sometimes exactly n / k.
std::optional<Instance> random_instance(std::mt19937_64& rng) {
  const std::size_t k = 1 + rng() % 6;
  // Kind 0 keeps L = 0, kind 1 draws a small L, kind 2 makes the bound exactly tight, and kind 3
  // takes the largest L that n points allow.
  const int kind = static_cast<int>(rng() % 4);
  std::size_t n = k + rng() % 70;
  std::uint64_t L = 0;
  // This L can be too large for n: k = 6, n = 7 and L = 3 would need 18 points. The validity check
  // below drops such instances.
  if (kind == 1) L = 1 + rng() % 3;
  if (kind == 2) {  // k · L = n
    L = 1 + rng() % 8;
    n = k * L;
  }
  // n starts at k or more, so this is at least 1 and k · L never exceeds n.
  if (kind == 3) L = n / k;
  const std::size_t dim = rng() % 3 == 0 ? 1 + rng() % 3 : 1;
  const std::uint64_t gamma = 1 + rng() % 3;
  const int spread = rng() % 6 == 0 ? 0 : 1 + static_cast<int>(rng() % 8);  // 0: all points equal
  std::uniform_int_distribution<int> coord(0, spread);
  std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
  std::vector<std::uint64_t> colors(n);
  std::vector<std::uint64_t> per_color(gamma, 0);
  for (std::size_t p = 0; p < n; ++p) {
    for (float& x : rows[p]) x = static_cast<float>(coord(rng));
    colors[p] = rng() % gamma;
    ++per_color[colors[p]];
  }
  // Intervals for some colors (possibly fewer or more entries than colors).
  std::vector<RepInterval> intervals;
  const std::size_t entries = rng() % (gamma + 2);
  // What is left of k for lower bounds. Subtracting each one keeps their sum at k or below, as one
  // center counts for one color only.
  std::uint64_t lower_left = k;
  for (std::size_t c = 0; c < entries; ++c) {
    // An interval past the last color has no points to draw on, so its lower bound becomes 0.
    const std::uint64_t available = c < gamma ? per_color[c] : 0;
    const std::uint64_t lower =
        rng() % 2 ? 0 : std::min<std::uint64_t>({available, lower_left, rng() % 3});
    lower_left -= lower;
    // Starting from `lower` keeps the interval from being empty; the width runs from 0 to k.
    const std::uint64_t upper = lower + rng() % (k + 1);
    intervals.push_back({lower, upper});
  }
  Instance instance{SpaceND::by_ndpoints(PointRows::from_rows(rows), colors),
                    ClusteringProblem{k, L, intervals}, ""};
  // A returned message means the problem is not well stated. The caller then skips the attempt.
  if (assert_clustering_problem(instance.space, instance.problem)) return std::nullopt;
  instance.name = to_string(instance.problem) + " n = " + std::to_string(n) +
                  " d = " + std::to_string(dim) + " spread = " + std::to_string(spread);
  return instance;
}

// Recomputes sizes, color counts and radius from `center_of` and compares them with the stored
// values. A failed ASSERT returns from this function only, so the caller has to check for failures
// itself.
void expect_solves(const Instance& instance, const Clustering& c) {
  const SpaceND& space = instance.space;
  const ClusteringProblem& problem = instance.problem;
  const std::size_t m = c.number_of_centers();
  EXPECT_GE(m, 1u) << instance.name;
  EXPECT_LE(m, problem.k) << instance.name;
  const std::set<std::uint64_t> distinct(c.centers.begin(), c.centers.end());
  EXPECT_EQ(distinct.size(), m) << instance.name << ": centers " << to_string(c.centers);

  ASSERT_EQ(c.center_of.size(), space.size()) << instance.name;
  std::vector<std::uint64_t> served(m, 0);
  float radius = kMinF32;
  for (std::uint64_t p = 0; p < space.size(); ++p) {
    // `center_of` holds a position in `centers`, not a point index. The check comes before the
    // value is used to index `served` and `centers`.
    ASSERT_LT(c.center_of[p], m) << instance.name << ": point " << p << " unassigned";
    ++served[c.center_of[p]];
    radius = std::max(radius, space.dist(Point{p}, Point{c.centers[c.center_of[p]]}));
  }
  EXPECT_EQ(served, c.sizes) << instance.name;
  for (std::size_t j = 0; j < m; ++j) {
    EXPECT_GE(served[j], problem.privacy_bound) << instance.name << ": center position " << j;
  }
  // Colors without an interval are unconstrained. An interval for a color that no point has must
  // allow a count of 0.
  for (std::size_t color = 0; color < problem.rep_intervals.size(); ++color) {
    const auto count = static_cast<std::uint64_t>(std::count_if(
        c.centers.begin(), c.centers.end(), [&](std::uint64_t idx) { return space.colors[idx] == color; }));
    EXPECT_GE(count, problem.rep_intervals[color].lower) << instance.name << ": color " << color;
    EXPECT_LE(count, problem.rep_intervals[color].upper) << instance.name << ": color " << color;
  }
  // Exact float equality is meant: a maximum picks one of the distances and adds no rounding.
  EXPECT_EQ(c.radius, radius) << instance.name;
}

// The fixed seed makes the generator's sequence repeatable. Up to 2000 attempts leave room for
// rejected instances, and the last check fails if fewer than 400 were solved.
TEST(SolverProperties, RandomSmallInstancesAreSolved) {
  std::mt19937_64 rng(2024);
  int solved = 0;
  for (int attempt = 0; attempt < 2000 && solved < 400; ++attempt) {
    const auto instance = random_instance(rng);
    if (!instance) continue;
    const bool rerun = rng() % 4 != 0;
    const bool gonzalez = rng() % 3 == 0;
    const OptionalParameters options{0, 2 + rng() % 3, rerun, gonzalez, {}};
    testing::internal::CaptureStdout();
    std::optional<SolveResult> result;
    std::string error;
    // Catching the error here lets the capture end before the assertions, which then report its
    // message.
    try {
      result = compute_privacy_preserving_representative_k_center(instance->space, instance->problem,
                                                                   options);
    } catch (const InternalError& e) {
      error = e.message();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << instance->name << " rerun " << rerun << " gonzalez " << gonzalez << ": "
                        << error;
    EXPECT_EQ(out, "") << instance->name;
    expect_solves(*instance, result->clustering);
    // Stops at the first instance that fails and adds the options, which the instance name does
    // not contain.
    if (testing::Test::HasFailure()) {
      ADD_FAILURE() << "rerun " << rerun << " gonzalez " << gonzalez;
      return;
    }
    ++solved;
  }
  EXPECT_GE(solved, 400);
}

}  // namespace
}  // namespace lomvar
