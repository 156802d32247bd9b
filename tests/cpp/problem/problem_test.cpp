/*
 * Pins down the exact text that clustering problems print and the messages that three validation
 * functions return. A check returns an empty optional when the problem is acceptable, which
 * text_of turns into "ok" so that one string comparison covers both outcomes. Many table rows
 * break more than one rule or sit right at a limit, so they also fix the order of the checks and
 * their behavior on overflow.
 */
#include "problem/problem.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lomvar {
namespace {

// Point i sits at x = i and has color colors[i]. The checks tested here depend on the number of
// points and their colors, so the coordinates are mere filler.
SpaceND space_with_colors(const std::vector<std::uint64_t>& colors) {
  PointRows rows;
  rows.count = colors.size();
  rows.dim = 1;
  for (std::size_t i = 0; i < colors.size(); ++i) rows.values.push_back(static_cast<float>(i));
  return SpaceND::by_ndpoints(std::move(rows), colors);
}

std::string text_of(const std::optional<std::string>& message) {
  return message ? *message : "ok";
}

TEST(ProblemText, ListsTheIntervalsInColorOrder) {
  EXPECT_EQ(to_string(ClusteringProblem{3, 2, {{0, 1}, {1, 2}}}),
            "Clustering-Problem with k = 3, privacy_bound = 2 and representative_intervals: (0,1), (1,2).");
  EXPECT_EQ(to_string(ClusteringProblem{1, 0, {}}),
            "Clustering-Problem with k = 1, privacy_bound = 0 and representative_intervals: .");
}

// The first rows fail several checks at once, and the message shows which one wins. Row one has k
// = 0 and the interval (1, 0), and k is reported. Row two has lower bounds 1 + 5 = 6 above k = 2,
// yet the bad interval is reported before the sum. In the overflow row a wrapped sum would be 1
// and pass for k = 5; the expected text shows the sum held at the 64-bit maximum instead.
TEST(AssertProblemParameters, ChecksInOrder) {
  const struct {
    ClusteringProblem problem;
    const char* message;
  } cases[] = {
      {{0, 1, {{1, 0}}}, "We have k = 0! There should be at least one center."},
      {{2, 1, {{1, 0}, {5, 9}}},
       "The interval of color 0 is (1, 0). Lower bound cannot be bigger than the upper bound."},
      {{2, 1, {{9, 9}, {2, 1}}},
       "The interval of color 1 is (2, 1). Lower bound cannot be bigger than the upper bound."},
      {{2, 1, {{1, 1}, {1, 1}, {1, 1}}},
       "The sum of the lower bounds of the representative intervals is 3, which is larger than k = 2."},
      {{2, 1, {{0, 5}}}, "ok"},
      {{1, 0, {}}, "ok"},
      // An overflowing sum of lower bounds is still larger than k.
      {{5, 1, {{UINT64_MAX, UINT64_MAX}, {2, 2}}},
       "The sum of the lower bounds of the representative intervals is 18446744073709551615, which "
       "is larger than k = 5."},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(assert_problem_parameters(c.problem)), c.message);
}

// Rows reach the space checks only with valid parameters; k = 0 and too large a sum of lower
// bounds give the same messages as above. The upper-bound total takes the smaller of upper bound
// and point count per color, and the full count for a color without an interval. Colors {0, 0, 0,
// 1} with upper bounds 1 and 1 give 1 + 1 = 2, below k = 3. Colors {0, 1, 1} with only (0, 0) give
// 0 + 2 = 2.
TEST(AssertClusteringProblem, ChecksAgainstTheSpace) {
  const struct {
    std::vector<std::uint64_t> colors;
    ClusteringProblem problem;
    const char* message;
  } cases[] = {
      {{0, 0, 1}, {0, 1, {}}, "We have k = 0! There should be at least one center."},
      {{0, 0, 1}, {4, 1, {}}, "We have n < k (3 < 4)! We need more points than centers."},
      {{0, 0, 1}, {3, 1, {}}, "ok"},
      {{0, 0, 1},
       {2, 2, {}},
       "We have n < k * L (3 < 2 * 2)! We need enough points so that k center can satisfy the "
       "privacy condition."},
      // k·L beyond 64 bits must not wrap around to a small product.
      {{0, 0, 1},
       {2, 9223372036854775808ull, {}},
       "We have n < k * L (3 < 2 * 9223372036854775808)! We need enough points so that k center "
       "can satisfy the privacy condition."},
      {{0, 0, 1},
       {1, 1, {{0, 1}, {2, 2}}},
       "The sum of the lower bounds of the representative intervals is 2, which is larger than k = 1."},
      {{0, 0, 1, 1},
       {2, 1, {{0, 2}, {0, 2}, {1, 1}}},
       "We want 1 centers of color 2, but there is not a single point of that color. We have gamma = 2."},
      {{0, 0, 1, 1}, {2, 1, {{0, 2}, {0, 2}, {0, 1}}}, "ok"},
      {{0, 0, 0, 1},
       {3, 1, {{0, 1}, {0, 1}}},
       "The sum of the upper bounds of the representative intervals (or the number of points of "
       "that color) is 2, which is smaller than k = 3."},
      {{0, 1, 1, 1},
       {2, 1, {{2, 2}}},
       "There are 1 points of color 0, but we require a = 2 of the centers to be of this color."},
      {{0, 1, 1},
       {3, 1, {{0, 0}}},
       "The sum of the upper bounds of the representative intervals (or the number of points of "
       "that color) is 2, which is smaller than k = 3."},
      // Color 1 has no point: its count is 0 and it is still a color of the space.
      {{0, 2, 2},
       {2, 1, {{1, 1}, {1, 1}}},
       "There are 0 points of color 1, but we require a = 1 of the centers to be of this color."},
      {{0, 1, 1}, {3, 1, {}}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(assert_clustering_problem(space_with_colors(c.colors), c.problem)), c.message);
  }
}

TEST(AssertEnoughPoints, ComparesWithoutWrapping) {
  // The boundary lies between these rows: 3 · 3 = 9 fits into 10 points, 3 · 4 = 12 does not. A
  // zero k or privacy bound needs no points and is accepted here, although
  // assert_problem_parameters rejects k = 0.
  EXPECT_EQ(text_of(assert_enough_points(10, 3, 3)), "ok");
  EXPECT_EQ(text_of(assert_enough_points(10, 3, 0)), "ok");
  EXPECT_EQ(text_of(assert_enough_points(10, 0, 4)), "ok");
  EXPECT_EQ(text_of(assert_enough_points(10, 3, 4)),
            "Not enough points (n = 10) to satisfy the privacy_bound of 4 for k = 3 centers.");
  // 2 · 2^63 wraps to 0 in 64 bits; it is still more than 10 points.
  EXPECT_EQ(text_of(assert_enough_points(10, 2, 9223372036854775808ull)),
            "Not enough points (n = 10) to satisfy the privacy_bound of 9223372036854775808 for k = "
            "2 centers.");
}

}  // namespace
}  // namespace lomvar
