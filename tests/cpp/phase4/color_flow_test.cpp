#include <gtest/gtest.h>

#include "flow_instance.hpp"
#include "phase4/color_flow/assignment.hpp"
#include "phase4/color_flow/bfs.hpp"
#include "phase4/color_flow/network.hpp"
#include "support/internal_error.hpp"
#include "utilities/error.hpp"

namespace lomvar::color_flow {
namespace {

using testing::FlowInstance;
using testing::neighborhoods_of;

constexpr Node center(std::uint32_t i) { return {NodeKind::Center, i}; }
constexpr Node candidate(std::uint32_t p) { return {NodeKind::Candidate, p}; }
constexpr Node color(std::uint32_t c) { return {NodeKind::Color, c}; }

using testing_support::internal_error_message;

// Two positions, k = 3. Points 10 and 12 are red (label 0, interval [1, 2]), point 11 is
// blue (label 1, no interval), so lower_sum = 1. Openings (2, 1).
//   rank 0: (1.0, position 0, point 10)  rank 1: (1.5, position 1, point 11)
//   rank 2: (2.0, position 0, point 11)  rank 3: (3.0, position 1, point 12)
// Local numbers: red 0, blue 1; point 10 -> 0, 11 -> 1, 12 -> 2.
std::unique_ptr<FlowInstance> two_colors() {
  std::vector<std::uint32_t> colors(13, 0);
  colors[11] = 1;
  return std::make_unique<FlowInstance>(
      ClusteringProblem{3, 1, {{1, 2}}},
      neighborhoods_of({{{10, 1.0f}, {11, 2.0f}}, {{11, 1.5f}, {12, 3.0f}}}, colors),
      std::vector<std::uint64_t>{2, 1});
}

TEST(ColorFlowInput, LocalNumbersInOrderOfFirstOccurrence) {
  const auto instance = two_colors();
  const ColorFlowInput& in = instance->input;
  EXPECT_EQ(instance->point_indices, (std::vector<std::uint64_t>{10, 11, 12}));
  EXPECT_EQ(in.point_colors, (std::vector<LocalColor>{0, 1, 0}));
  EXPECT_EQ(in.lowers, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(in.uppers, (std::vector<std::uint64_t>{2, std::numeric_limits<std::uint64_t>::max()}));
  ASSERT_EQ(in.edges.size(), 4u);
  EXPECT_EQ(in.edges[2], &instance->neighborhoods[0][1]);  // referred to, not copied
  const auto ranks = [&](std::span<const ListEdge> list) {
    std::vector<EdgeRank> out;
    for (const ListEdge& e : list) {
      EXPECT_EQ(e.center, in.local_edges[e.rank].center);
      EXPECT_EQ(e.point, in.local_edges[e.rank].point);
      out.push_back(e.rank);
    }
    return out;
  };
  EXPECT_EQ(ranks(in.center_lists[0]), (std::vector<EdgeRank>{0, 2}));
  EXPECT_EQ(ranks(in.center_lists[1]), (std::vector<EdgeRank>{1, 3}));
  EXPECT_EQ(ranks(in.color_lists[0]), (std::vector<EdgeRank>{0, 3}));
  EXPECT_EQ(ranks(in.color_lists[1]), (std::vector<EdgeRank>{1, 2}));
  EXPECT_EQ(ranks(in.point_lists[1]), (std::vector<EdgeRank>{1, 2}));
  EXPECT_EQ(in.color_points, (std::vector<std::uint32_t>{0, 2, 3}));  // two red points, one blue
}

TEST(ColorFlowState, BothStartingStates) {
  // lower_sum = 1 < j + 1 = 2: Source -> Hub is full.
  auto small = two_colors();
  State state;
  reset_state(state, small->input);
  EXPECT_EQ(state.flow, 1u);
  EXPECT_EQ(state.source_to_hub, 1u);
  EXPECT_EQ(state.hub_to_sink, 1u);
  EXPECT_EQ(check_invariants(state, small->input), std::nullopt);
  // lower_sum = 3 ≥ j + 1 = 2: Hub -> Sink is full, the rest must go through the colors.
  std::vector<std::uint32_t> colors(13, 0);
  FlowInstance large(ClusteringProblem{3, 1, {{3, 3}}},
                     neighborhoods_of({{{10, 1.0f}, {11, 2.0f}}, {{11, 1.5f}, {12, 3.0f}}}, colors),
                     {2, 2});
  reset_state(state, large.input);
  EXPECT_EQ(state.flow, 2u);
  EXPECT_EQ(state.source_to_hub, 2u);
  EXPECT_EQ(state.hub_to_sink, 2u);
  EXPECT_EQ(check_invariants(state, large.input), std::nullopt);
  ColorFlowWorkspace workspace;
  const FlowOutcome outcome = run_color_flow(large.input, workspace);
  EXPECT_TRUE(outcome.complete);
  EXPECT_EQ(outcome.assignment_radius, 3.0f);  // all three red points are needed
  EXPECT_EQ(workspace.state.color_to_sink[0], 3u);
  EXPECT_EQ(workspace.state.collector_to_hub, 0u);
}

// A flow of value 2 on `two_colors` with every edge available: points 10 and 11 are both
// chosen for position 0 (one through Source -> Center 0, one through Hub -> Center 0),
// red meets its lower bound, blue goes through the Collector.
State both_points_at_position_zero(const ColorFlowInput& in) {
  State state;
  reset_state(state, in);
  state.available = 4;
  state.point_covered_by = {0, 0, kNotCovered};
  state.source_to_center = {1, 0};
  state.hub_to_center = {1, 0};
  state.color_to_sink = {1, 0};
  state.color_to_collector = {0, 1};
  state.collector_to_hub = 1;
  state.flow = 2;
  rebuild_covering(state, in);
  return state;
}

TEST(Bfs, FindsThePathThatMovesAPointToAnotherPosition) {
  const auto instance = two_colors();
  const ColorFlowInput& in = instance->input;
  State state = both_points_at_position_zero(in);
  ASSERT_EQ(check_invariants(state, in), std::nullopt);
  BFSTree tree;
  reset_tree(tree, in);
  bfs(state, in, tree, kSource);

  EXPECT_EQ(tree.centers[1], kSource);
  // Point 11 is chosen for position 0: reached from Center 1, its only way on is back to
  // Center 0, not to its color.
  EXPECT_EQ(tree.candidates[1], center(1));
  EXPECT_EQ(tree.centers[0], candidate(1));
  EXPECT_FALSE(tree.colors[1].has_value());
  EXPECT_EQ(tree.candidates[2], center(1));
  EXPECT_EQ(tree.colors[0], candidate(2));
  // Red has met its lower bound, so it passes to the Collector instead of the Sink, and
  // back to point 10, which is chosen through a red edge.
  EXPECT_EQ(tree.collector, color(0));
  EXPECT_EQ(tree.candidates[0], color(0));
  EXPECT_EQ(tree.hub, center(0));
  // The Hub reaches the Sink and the search ends at once: the Collector, already in the
  // queue, is never expanded, so blue stays unreached.
  EXPECT_EQ(tree.sink, kHub);

  ++state.flow;
  augment(state, instance->input, tree);
  EXPECT_EQ(check_invariants(state, in), std::nullopt);
  EXPECT_EQ(state.point_covered_by, (std::vector<Position>{0, 1, kNotCovered}));
  EXPECT_EQ(state.hub_to_center, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(state.source_to_center, (std::vector<char>{1, 1}));
  EXPECT_EQ(state.hub_to_sink, 2u);
  EXPECT_EQ(state.flow, instance->target());
}

TEST(Bfs, SinkRules) {
  const auto instance = two_colors();
  const ColorFlowInput& in = instance->input;
  State state;
  reset_state(state, in);
  state.available = 4;
  BFSTree tree;
  reset_tree(tree, in);

  // Red below its lower bound takes the Sink at once: nothing after it is expanded.
  set_parent(tree, center(0), kSource);
  set_parent(tree, candidate(0), center(0));
  bfs(state, in, tree, candidate(0));
  EXPECT_EQ(tree.sink, color(0));
  EXPECT_FALSE(tree.collector.has_value());

  // With the Sink already given a parent, a search from a Candidate goes on until its
  // queue is empty and leaves that parent alone.
  clear_tree(tree);
  tree.sink = center(1);
  set_parent(tree, center(0), kSource);
  set_parent(tree, candidate(0), center(0));
  bfs(state, in, tree, candidate(0));
  EXPECT_EQ(tree.sink, center(1));
  EXPECT_EQ(tree.collector, color(0));
  EXPECT_EQ(tree.hub, kCollector);
  // An opening of 1 leaves the Hub no arc to Center 1.
  EXPECT_FALSE(tree.centers[1].has_value());

  // The Sink never enters the queue.
  EXPECT_EQ(internal_error_message([&] { bfs(state, in, tree, kSink); }), "The sink should never enter the queue.");
}

TEST(Augment, PairsWithoutAnArcAndBrokenPathsFail) {
  const auto instance = two_colors();
  State state;
  reset_state(state, instance->input);
  BFSTree tree;
  reset_tree(tree, instance->input);
  tree.sink = center(0);
  set_parent(tree, center(0), kSource);
  EXPECT_EQ(internal_error_message([&] { augment(state, instance->input, tree); }), "This should never happen");
  tree.sink = kHub;  // the Hub has no parent
  EXPECT_THROW(augment(state, instance->input, tree), InternalError);
}

TEST(CheckInvariants, NamesBrokenStates) {
  const auto instance = two_colors();
  const ColorFlowInput& in = instance->input;
  const std::vector<std::pair<std::string, std::function<void(State&)>>> breaks = {
      {"flow value", [](State& s) { ++s.flow; }},
      {"Hub -> Center over capacity", [](State& s) { s.hub_to_center[1] = 1; s.source_to_center[1] = 0; }},
      {"Source -> Hub over capacity", [](State& s) { ++s.source_to_hub; ++s.hub_to_sink; ++s.flow; }},
      {"Center not balanced", [](State& s) { s.point_covered_by[2] = 1; }},
      {"edge not available", [](State& s) { s.available = 1; }},
      {"Color not balanced", [](State& s) { s.color_to_collector[1] = 0; }},
      {"Collector over capacity", [](State& s) { s.collector_to_hub = 3; }},
      {"covering edges out of step", [](State& s) { s.covering_count[0] = 0; }},
  };
  for (const auto& [name, change] : breaks) {
    State state = both_points_at_position_zero(in);
    change(state);
    EXPECT_NE(check_invariants(state, in), std::nullopt) << name;
  }
}

TEST(ColorFlow, RunsToTheFirstEdgeThatCompletesTheFlow) {
  const auto instance = two_colors();
  const ShiftedCenters result = compute_assignment_by_flow(instance->input);
  EXPECT_TRUE(result.complete);
  EXPECT_EQ(result.assignment_radius, 1.5f);
  EXPECT_EQ(result.centers, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(result.opened_for, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(result.forrest_radius, 0.0f);
}

TEST(ColorFlow, AugmentingPathMovesAPointBetweenPositions) {
  // Point 0 is nearest to both positions, point 1 is near position 0 only: position 1
  // must take point 0 in the end, and position 0 gets point 1.
  FlowInstance instance(ClusteringProblem{2, 1, {}},
                        neighborhoods_of({{{0, 1.0f}, {1, 3.0f}}, {{0, 2.0f}}}, {0, 0}), {1, 1});
  ColorFlowWorkspace workspace;
  std::vector<std::vector<Position>> covered;
  const FlowObserver observer = [&](const State& state, const BFSTree&) {
    covered.push_back(state.point_covered_by);
  };
  const FlowOutcome outcome = run_color_flow(instance.input, workspace, &observer);
  ASSERT_TRUE(outcome.complete);
  EXPECT_EQ(outcome.assignment_radius, 3.0f);
  // Start, then after each of the three edges.
  EXPECT_EQ(covered, (std::vector<std::vector<Position>>{
                         {kNotCovered, kNotCovered}, {0, kNotCovered}, {0, kNotCovered}, {1, 0}}));
  const ShiftedCenters result = shifted_centers_of(workspace.state, instance.input, outcome);
  EXPECT_EQ(result.centers, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(result.opened_for, (std::vector<std::uint64_t>{1, 0}));
}

TEST(ColorFlow, EdgesRunningOutGiveAnIncompleteResult) {
  // Both positions can only use point 0.
  FlowInstance instance(ClusteringProblem{2, 1, {}},
                        neighborhoods_of({{{0, 1.0f}}, {{0, 2.0f}}}, {0}), {1, 1});
  const ShiftedCenters result = compute_assignment_by_flow(instance.input);
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.assignment_radius, 2.0f);  // the last edge
  EXPECT_EQ(result.centers, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(result.opened_for, (std::vector<std::uint64_t>{0}));
  // No edge at all: the threshold never leaves its start.
  FlowInstance empty(ClusteringProblem{1, 1, {}}, Neighborhoods(1), {1});
  const ShiftedCenters none = compute_assignment_by_flow(empty.input);
  EXPECT_FALSE(none.complete);
  EXPECT_EQ(none.assignment_radius, kMinF32);
  EXPECT_TRUE(none.centers.empty());
}

TEST(ColorFlow, OpeningsOfOneGiveOneCenterPerPosition) {
  // Three positions sharing four points, no lower bounds: every position gets exactly one
  // new center and all three units come back through the Collector.
  FlowInstance instance(ClusteringProblem{4, 1, {}},
                        neighborhoods_of({{{0, 1.0f}, {1, 1.0f}, {2, 2.0f}},
                                          {{0, 0.5f}, {1, 2.0f}, {3, 4.0f}},
                                          {{1, 0.5f}, {2, 1.0f}, {3, 1.0f}}},
                                         {0, 1, 0, 1}),
                        {1, 1, 1});
  ColorFlowWorkspace workspace;
  const FlowOutcome outcome = run_color_flow(instance.input, workspace);
  ASSERT_TRUE(outcome.complete);
  EXPECT_EQ(workspace.state.collector_to_hub, 3u);
  std::vector<int> per_position(3, 0);
  for (const Position i : workspace.state.point_covered_by) {
    if (i != kNotCovered) ++per_position[i];
  }
  EXPECT_EQ(per_position, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(check_invariants(workspace.state, instance.input), std::nullopt);
}

TEST(ColorFlow, LowerSumEqualToKLeavesTheCollectorNoWayBack) {
  // k = 2 red centers required; blue points are never chosen.
  FlowInstance instance(ClusteringProblem{2, 1, {{2, 2}, {0, 5}}},
                        neighborhoods_of({{{1, 0.5f}, {0, 1.0f}, {2, 2.0f}}, {{3, 0.1f}, {2, 1.0f}}},
                                         {0, 1, 0, 1}),
                        {2, 2});
  ColorFlowWorkspace workspace;
  const FlowOutcome outcome = run_color_flow(instance.input, workspace);
  ASSERT_TRUE(outcome.complete);
  EXPECT_EQ(outcome.assignment_radius, 1.0f);
  EXPECT_EQ(workspace.state.collector_to_hub, 0u);
  const ShiftedCenters result = shifted_centers_of(workspace.state, instance.input, outcome);
  std::vector<std::uint64_t> points;
  for (const std::uint64_t p : result.centers) points.push_back(instance.point_indices[p]);
  // In local order: point 0's edge (1.0, position 0) comes before point 2's.
  EXPECT_EQ(points, (std::vector<std::uint64_t>{0, 2}));
}

// Random instances against the plain maximum flow and the brute force.
// The flow loop with plain searches: every search from the Source visits every unused
// position and every chosen point a Color reaches, and runs until the Sink is expanded.
struct StepRecord {
  EdgeRank available;
  std::uint64_t flow;
  std::vector<Position> covered_by;
  std::vector<std::uint64_t> hub_to_center;
  friend bool operator==(const StepRecord&, const StepRecord&) = default;
};

std::vector<StepRecord> plain_flow_steps(const ColorFlowInput& in, State& state) {
  BFSTree tree;
  reset_state(state, in);
  reset_tree(tree, in);
  const std::uint64_t target = in.j + 1 + in.lower_sum;
  bfs(state, in, tree, kSource);
  std::vector<StepRecord> steps{{0, state.flow, state.point_covered_by, state.hub_to_center}};
  for (std::size_t r = 0; r < in.edges.size() && state.flow != target; ++r) {
    state.available = static_cast<EdgeRank>(r + 1);
    const LocalEdge e = in.local_edges[r];
    if (tree.centers[e.center] && !tree.candidates[e.point]) {
      set_parent(tree, candidate(e.point), center(e.center));
      bfs(state, in, tree, candidate(e.point));
    }
    if (tree.sink) {
      ++state.flow;
      augment(state, in, tree);
      if (state.flow != target) {
        clear_tree(tree);
        bfs(state, in, tree, kSource);
      }
    }
    steps.push_back({state.available, state.flow, state.point_covered_by, state.hub_to_center});
  }
  return steps;
}

// The flow loop's searches stop early and reach chosen points lazily, but must take the
// same augmenting paths as plain searches, so every step leaves the same flow; on small
// instances and on larger ones with many chosen points per color and long searches.
TEST(ColorFlow, FlowLoopTakesThePathsOfPlainSearches) {
  std::mt19937 rng(7);
  const std::vector<testing::InstanceSizes> sizes = {{3, 6, 3, 4}, {12, 30, 3, 8}, {40, 60, 2, 12}};
  for (const testing::InstanceSizes& size : sizes) {
    for (int round = 0; round < 400; ++round) {
      const auto instance = testing::random_flow_instance(rng, size);
      const ColorFlowInput& in = instance->input;
      State plain;
      const std::vector<StepRecord> expected = plain_flow_steps(in, plain);
      ColorFlowWorkspace workspace;
      std::vector<StepRecord> steps;
      const FlowObserver observer = [&](const State& s, const BFSTree&) {
        steps.push_back({s.available, s.flow, s.point_covered_by, s.hub_to_center});
      };
      run_color_flow(in, workspace, &observer);
      ASSERT_EQ(steps.size(), expected.size()) << size.positions << " round " << round;
      for (std::size_t t = 0; t < steps.size(); ++t) {
        ASSERT_TRUE(steps[t] == expected[t]) << size.positions << " round " << round << " step " << t;
      }
      EXPECT_EQ(workspace.state.color_to_sink, plain.color_to_sink);
      EXPECT_EQ(workspace.state.color_to_collector, plain.color_to_collector);
      EXPECT_EQ(workspace.state.source_to_center, plain.source_to_center);
    }
  }
}

TEST(ColorFlow, RandomInstancesAgreeWithPlainMaxFlowAndBruteForce) {
  std::mt19937 rng(101);
  int complete = 0;
  for (int round = 0; round < 1500; ++round) {
    const auto instance = testing::random_flow_instance(rng);
    const ColorFlowInput& in = instance->input;
    const std::size_t edge_count = in.edges.size();
    const std::optional<std::size_t> threshold = testing::brute_force_threshold(*instance);
    // The lower-bound rewriting: a complete flow exists exactly when a choice does.
    for (std::size_t t = 0; t <= edge_count; ++t) {
      const bool flow_complete =
          testing::plain_max_flow(*instance, t) == static_cast<std::int64_t>(instance->target());
      ASSERT_EQ(flow_complete, threshold && t >= *threshold) << "round " << round << " t " << t;
    }

    ColorFlowWorkspace workspace;
    bool first = true;
    const FlowObserver observer = [&](const State& state, const BFSTree& tree) {
      ASSERT_EQ(check_invariants(state, in), std::nullopt) << "round " << round;
      if (first) {
        EXPECT_FALSE(tree.sink.has_value()) << "the start reaches the sink";
      }
      first = false;
      // The flow stays maximal after every edge.
      ASSERT_EQ(static_cast<std::int64_t>(state.flow), testing::plain_max_flow(*instance, state.available))
          << "round " << round;
    };
    const FlowOutcome outcome = run_color_flow(in, workspace, &observer);
    ASSERT_EQ(outcome.complete, threshold.has_value()) << "round " << round;
    const ShiftedCenters result = shifted_centers_of(workspace.state, in, outcome);
    if (!outcome.complete) {
      EXPECT_EQ(workspace.state.available, edge_count);
      EXPECT_EQ(result.assignment_radius, edge_count ? in.edges.back()->dist : kMinF32);
      continue;
    }
    ++complete;
    // The smallest threshold, and a choice that is feasible with the edges up to it.
    ASSERT_EQ(workspace.state.available, *threshold) << "round " << round;
    EXPECT_EQ(result.assignment_radius, in.edges[*threshold - 1]->dist);
    std::vector<ColorEdge> chosen;
    for (std::size_t t = 0; t < result.centers.size(); ++t) {
      const std::uint64_t point = instance->point_indices[result.centers[t]];
      const auto& neighborhood = instance->neighborhoods[result.opened_for[t]];
      const auto edge = std::find_if(neighborhood.begin(), neighborhood.end(),
                                     [&](const ColorEdge& e) { return e.point == point; });
      ASSERT_NE(edge, neighborhood.end());
      EXPECT_LE(edge->dist, result.assignment_radius);
      chosen.push_back(*edge);
    }
    EXPECT_TRUE(testing::feasible_choice(*instance, chosen)) << "round " << round;
    EXPECT_TRUE(std::is_sorted(result.centers.begin(), result.centers.end()));
  }
  // Both outcomes are well represented.
  EXPECT_GT(complete, 300);
  EXPECT_LT(complete, 1200);
}

}  // namespace
}  // namespace lomvar::color_flow
