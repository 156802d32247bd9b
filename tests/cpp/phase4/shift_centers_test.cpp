#include "phase4/shift_centers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "flow_instance.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

using color_flow::ShiftedCenters;
using testing::neighborhoods_of;

struct Scenario {
  ClusteringProblem problem;
  Neighborhoods neighborhoods;
};

// Positions 0 and 1, k = 3, red (label 0) needs two centers. Position 0 sees the red
// points 0 and 1 at distance 1, position 1 sees the blue point 2 at 1 and the red point 3
// at 2. Openings (1, 1) need point 3 (assignment radius 2); openings (2, 1) take both
// reds for position 0 and the blue for position 1 (assignment radius 1).
Scenario two_reds_needed() {
  return {ClusteringProblem{3, 1, {{2, 3}}},
          neighborhoods_of({{{0, 1.0f}, {1, 1.0f}}, {{2, 1.0f}, {3, 2.0f}}}, {0, 0, 1, 0})};
}

// As above, but position 1 sees only the blue point: with openings (1, 1) a second red is
// out of reach and the flow runs out of edges.
Scenario second_red_out_of_reach() {
  return {ClusteringProblem{3, 1, {{2, 3}}},
          neighborhoods_of({{{0, 1.0f}, {1, 2.0f}}, {{2, 1.0f}}}, {0, 0, 1})};
}

OpeningList list(std::vector<std::uint64_t> openings, float radius) {
  return OpeningList{std::move(openings), radius};
}

TEST(ShiftCenters, PruningAndChoiceOfTheBest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    Scenario (*scenario)();
    std::vector<OpeningList> lists;
    std::uint64_t flow_problems;
    std::uint64_t incomplete_flows;
    std::optional<float> forrest_radius;  // of the best result; absent: none
    float assignment_radius;
  };
  const std::vector<Case> cases = {
      {"the first list is evaluated", two_reds_needed, {list({1, 1}, 0)}, 1, 0, 0.0f, 2.0f},
      {"an equal list is dominated", two_reds_needed, {list({2, 1}, 0), list({2, 1}, 0)}, 1, 0, 0.0f, 1.0f},
      {"a smaller list is dominated", two_reds_needed, {list({2, 1}, 1), list({1, 1}, 0)}, 1, 0, 1.0f, 1.0f},
      {"a larger later list is evaluated and wins", two_reds_needed,
       {list({1, 1}, 0.5f), list({2, 1}, 0.75f)}, 2, 0, 0.75f, 1.0f},
      // (1, 1) at 1 scores 1 + 2 = 3, (2, 1) at 2 scores 2 + 1 = 3 as well: the earlier
      // result stays. The repeat of (2, 1) is dominated by it although it did not win.
      {"a tie keeps the earlier result", two_reds_needed,
       {list({1, 1}, 1), list({2, 1}, 2), list({2, 1}, 1.5f)}, 2, 0, 1.0f, 2.0f},
      // Once the best score is 2.5, radius 2.5 cannot improve it; radius 2 still may.
      {"a radius not below the best score is skipped", two_reds_needed,
       {list({1, 1}, 0.5f), list({3, 1}, 2.5f), list({2, 2}, 2)}, 2, 0, 0.5f, 2.0f},
      {"openings below lower_sum are skipped", two_reds_needed,
       {list({1, 0}, 0), list({2, 1}, 3)}, 1, 0, 3.0f, 1.0f},
      {"every list skipped", two_reds_needed, {list({1, 0}, 0), list({0, 1}, 0)}, 0, 0, std::nullopt, 0},
      {"no lists", two_reds_needed, {}, 0, 0, std::nullopt, 0},
      // A NaN radius passes the radius test, but its NaN score never wins.
      {"NaN radius", two_reds_needed, {list({1, 1}, nan), list({2, 2}, 0.5f)}, 2, 0, 0.5f, 1.0f},
      // The incomplete flow of (1, 1) neither wins nor lowers the best score, so (2, 1)
      // at the large radius 5 is still evaluated.
      {"an incomplete flow is not a result", second_red_out_of_reach,
       {list({1, 1}, 0), list({2, 1}, 5)}, 2, 1, 5.0f, 2.0f},
      {"only incomplete flows", second_red_out_of_reach, {list({1, 1}, 0)}, 1, 1, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const Scenario scenario = c.scenario();
    const ShiftResult result = shift_centers(scenario.problem, 2, 1, scenario.neighborhoods, c.lists);
    EXPECT_EQ(result.flow_problems, c.flow_problems) << c.name;
    EXPECT_EQ(result.incomplete_flows, c.incomplete_flows) << c.name;
    ASSERT_EQ(result.best.has_value(), c.forrest_radius.has_value()) << c.name;
    if (!result.best) continue;
    EXPECT_TRUE(result.best->complete) << c.name;
    EXPECT_EQ(result.best->forrest_radius, *c.forrest_radius) << c.name;
    EXPECT_EQ(result.best->assignment_radius, c.assignment_radius) << c.name;
  }
}

TEST(ShiftCenters, BestInPointIndices) {
  const Scenario scenario = two_reds_needed();
  const ShiftResult result =
      shift_centers(scenario.problem, 2, 1, scenario.neighborhoods, {list({2, 1}, 0)});
  ASSERT_TRUE(result.best);
  std::vector<std::uint64_t> points;
  for (const std::uint64_t p : result.best->centers) points.push_back(result.point_indices[p]);
  EXPECT_EQ(points, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(result.best->opened_for, (std::vector<std::uint64_t>{0, 0, 1}));
}

TEST(ShiftCenters, Failures) {
  const Scenario scenario = two_reds_needed();
  // A list shorter than an earlier one.
  EXPECT_THROW(shift_centers(scenario.problem, 2, 1, scenario.neighborhoods,
                             {list({2, 1}, 1), list({3}, 0)}),
               InternalError);
  // A clustering beyond the neighborhoods.
  EXPECT_THROW(shift_centers(scenario.problem, 2, 2, scenario.neighborhoods, {list({1, 1, 1}, 0)}),
               InternalError);
  // A NaN distance among the edges is met by the sort.
  Neighborhoods with_nan = scenario.neighborhoods;
  with_nan[1][0].dist = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(shift_centers(scenario.problem, 2, 1, with_nan, {list({2, 1}, 0)}), InternalError);
}

// With lists in ascending radius and no opening of 0, the pruning never loses the best:
// the result is the first list with the smallest score among all complete flows.
TEST(ShiftCenters, RandomListsAgreeWithEvaluatingEveryList) {
  std::mt19937 rng(41);
  for (int round = 0; round < 400; ++round) {
    const auto instance = testing::random_flow_instance(rng);
    const std::uint64_t positions = instance->j() + 1;
    std::vector<OpeningList> lists(1 + rng() % 5);
    float radius = 0.0f;
    for (OpeningList& l : lists) {
      for (std::uint64_t i = 0; i < positions; ++i) l.openings.push_back(1 + rng() % 3);
      l.forrest_radius = radius;
      radius += static_cast<float>(rng() % 3) * 0.5f;
    }

    std::optional<ShiftedCenters> expected;
    float best_score = kMaxF32;
    for (const OpeningList& l : lists) {
      testing::FlowInstance each(instance->problem, instance->neighborhoods, l.openings,
                                 l.forrest_radius);
      const ShiftedCenters r = color_flow::compute_assignment_by_flow(each.input);
      if (r.complete && r.forrest_radius + r.assignment_radius < best_score) {
        best_score = r.forrest_radius + r.assignment_radius;
        expected = r;
      }
    }
    const ShiftResult whole =
        shift_centers(instance->problem, instance->input.lower_sum, instance->j(),
                      instance->neighborhoods, lists);
    EXPECT_EQ(whole.point_indices, instance->point_indices);
    // The same lists on prefixes that start with one edge and grow as the flows need.
    const SortedNeighborhoods sorted = sort_neighborhoods(instance->neighborhoods, instance->j());
    const ShiftResult grown = shift_centers(instance->problem, instance->input.lower_sum,
                                            instance->j(), sorted, steps_of(lists), 1);
    ASSERT_LE(grown.point_indices.size(), instance->point_indices.size());
    EXPECT_TRUE(std::equal(grown.point_indices.begin(), grown.point_indices.end(),
                           instance->point_indices.begin()));
    for (const ShiftResult* result : {&whole, &grown}) {
      EXPECT_LE(result->flow_problems, lists.size());
      EXPECT_EQ(result->flow_problems, whole.flow_problems);
      ASSERT_EQ(result->best.has_value(), expected.has_value()) << round;
      if (!expected) continue;
      EXPECT_EQ(result->best->forrest_radius, expected->forrest_radius) << round;
      EXPECT_EQ(result->best->assignment_radius, expected->assignment_radius) << round;
      EXPECT_EQ(result->best->centers, expected->centers) << round;
      EXPECT_EQ(result->best->opened_for, expected->opened_for) << round;
    }
  }
}

// All edges in ColorEdge order, numbered by first occurrence, against a stable sort of the
// edge pointers: many neighborhoods (past the sizes where the sort takes keys instead of
// comparisons), ties of distance across and within neighborhoods, zeros, and inputs the
// keys cannot order (a neighborhood out of order, a negative zero) that must come out the
// same all the same.
TEST(SortNeighborhoods, AllEdgesInOrderLikeAStableSortOfTheEdges) {
  const struct {
    const char* name;
    int distinct;  // distances drawn from this many values (0: continuous)
    bool unsorted_neighborhood;
    bool negative_zero;
  } cases[] = {
      {"few distinct distances", 4, false, false},
      {"continuous distances", 0, false, false},
      {"a neighborhood out of order", 3, true, false},
      {"a negative zero", 3, false, true},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    Neighborhoods neighborhoods(40);
    for (std::uint32_t i = 0; i < neighborhoods.size(); ++i) {
      std::vector<std::uint32_t> points(300);
      for (std::uint32_t q = 0; q < points.size(); ++q) points[q] = q;
      std::shuffle(points.begin(), points.end(), rng);
      points.resize(20 + rng() % 20);
      for (const std::uint32_t q : points) {
        const float d = c.distinct == 0
                            ? std::uniform_real_distribution<float>(0.0f, 3.0f)(rng)
                            : static_cast<float>(rng() % c.distinct) * 0.5f;
        neighborhoods[i].push_back(ColorEdge{d, i, q, q % 3});
      }
      std::sort(neighborhoods[i].begin(), neighborhoods[i].end());
    }
    if (c.unsorted_neighborhood) std::reverse(neighborhoods[5].begin(), neighborhoods[5].end());
    if (c.negative_zero) neighborhoods[9].front().dist = -0.0f;
    for (const std::uint64_t last : {std::uint64_t{0}, std::uint64_t{39}}) {
      const SortedNeighborhoods sorted = sort_neighborhoods(neighborhoods, last);
      std::vector<const ColorEdge*> expected;
      for (std::uint64_t i = 0; i <= last; ++i) {
        for (const ColorEdge& edge : neighborhoods[i]) expected.push_back(&edge);
      }
      std::stable_sort(expected.begin(), expected.end(),
                       [](const ColorEdge* a, const ColorEdge* b) { return *a < *b; });
      ASSERT_EQ(sorted.edges, expected) << c.name << ", last " << last;
      std::vector<std::uint32_t> point_of_number;
      for (std::size_t e = 0; e < expected.size(); ++e) {
        EXPECT_EQ(sorted.center[e], expected[e]->center_idx);
        const std::uint32_t number = sorted.point_number[e];
        if (number == point_of_number.size()) point_of_number.push_back(expected[e]->point);
        ASSERT_LT(number, point_of_number.size()) << c.name;
        EXPECT_EQ(point_of_number[number], expected[e]->point) << c.name;
      }
      EXPECT_EQ(sorted.point_count, point_of_number.size()) << c.name;
    }
  }
  // A NaN distance is still an error of the order.
  Neighborhoods with_nan(2);
  for (std::uint32_t i = 0; i < 2; ++i) {
    for (std::uint32_t q = 0; q < 400; ++q) with_nan[i].push_back(ColorEdge{0.5f * q, i, q, 0});
  }
  with_nan[1][7].dist = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(sort_neighborhoods(with_nan, 1), InternalError);
}

}  // namespace
}  // namespace lomvar
