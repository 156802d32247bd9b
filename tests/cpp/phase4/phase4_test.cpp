/*
 * Runs phase4 on whole inputs and checks the new centers it returns for each clustering. The
 * random tests take their input from random_pipeline, which chains farthest-first centers, one
 * clustering per prefix of them and algebraic_pushing, so the opening lists fit the space and
 * problem they are used with. Results are then compared across thread counts, or with
 * determine_neighborhood and shift_centers called directly. The remaining tests use small inputs
 * whose outcome can be worked out by hand, including inputs that must throw InternalError.
 */
#include "phase4/phase4.hpp"

#include <gtest/gtest.h>

#include <map>

#include "instances.hpp"
#include "phase1/gonzalez.hpp"
#include "phase3/algebraic_pushing.hpp"
#include "phase4/neighborhood.hpp"
#include "phase4/shift_centers.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

// The inputs phase 4 receives in the pipeline, with nearest-center clusterings of the
// farthest-first prefixes standing in for the private ones.
struct Pipeline {
  SpaceND space;
  ClusteringProblem problem;
  // The order matters: clustering j is built on the first j + 1 of these centers.
  Centers centers;
  // Entry j holds the lists of the clustering with j + 1 centers, so there are k entries.
  std::vector<OpeningListSteps> opening_lists;
};

// One clustering's steps per entry of whole lists.
std::vector<OpeningListSteps> steps_per_clustering(
    const std::vector<std::vector<OpeningList>>& lists) {
  std::vector<OpeningListSteps> steps;
  for (const std::vector<OpeningList>& of_one : lists) steps.push_back(steps_of(of_one));
  return steps;
}

Pipeline random_pipeline(std::mt19937& rng) {
  const std::size_t n = 4 + rng() % 40;
  SpaceND space = testing::random_space(rng, n, 1 + rng() % 3, 6, 1 + rng() % 4);
  // With k at most n / 2 and privacy_bound at most 2, k * privacy_bound never exceeds n. For n =
  // 4, k is at most 2 and the product at most 4.
  const std::uint64_t k = 1 + rng() % std::min<std::size_t>(n / 2, 7);
  const std::uint64_t privacy_bound = rng() % 3;
  ClusteringProblem problem = testing::random_problem(rng, space, k, privacy_bound);
  Centers centers = gonzalez_heuristic(space, k);
  std::vector<Clustering> clusterings;
  // Clustering m - 1 gets the first m centers. Every point starts unassigned and fill_up assigns
  // it.
  for (std::size_t m = 1; m <= k; ++m) {
    Centers prefix;
    prefix.indices.assign(centers.indices.begin(), centers.indices.begin() + m);
    Clustering c = Clustering::make(prefix, std::vector<std::uint64_t>(n, kUnassigned), space);
    c.fill_up(space);
    clusterings.push_back(std::move(c));
  }
  // Has to run before the return statement, which moves space and problem away.
  PhaseThreeResult lists = algebraic_pushing(space, problem, clusterings);
  return {std::move(space), std::move(problem), std::move(centers), std::move(lists.opening_lists)};
}

// shift_centers takes this sum as an argument, so a direct call has to work it out first. Without
// intervals it is 0.
std::uint64_t lower_sum_of(const ClusteringProblem& problem) {
  std::uint64_t sum = 0;
  for (const RepInterval& interval : problem.rep_intervals) sum += interval.lower;
  return sum;
}

// Radii are compared exactly, with no tolerance, because the thread count must not change even the
// last bit. The size and has_value checks are ASSERTs since the lines after them index and
// dereference; a failing one leaves only this helper, and the calling test goes on.
void expect_same(const PhaseFourResult& a, const PhaseFourResult& b) {
  ASSERT_EQ(a.flow_problems, b.flow_problems);
  ASSERT_EQ(a.new_centers.size(), b.new_centers.size());
  for (std::size_t j = 0; j < a.new_centers.size(); ++j) {
    ASSERT_EQ(a.new_centers[j].has_value(), b.new_centers[j].has_value()) << j;
    if (!a.new_centers[j]) continue;
    EXPECT_EQ(a.new_centers[j]->centers.indices, b.new_centers[j]->centers.indices) << j;
    EXPECT_EQ(a.new_centers[j]->centers_in_cluster, b.new_centers[j]->centers_in_cluster) << j;
    EXPECT_EQ(a.new_centers[j]->forrest_radius, b.new_centers[j]->forrest_radius) << j;
    EXPECT_EQ(a.new_centers[j]->assignment_radius, b.new_centers[j]->assignment_radius) << j;
  }
}

TEST(Phase4, SameResultForEveryThreadCount) {
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    const Pipeline p = random_pipeline(rng);
    const PhaseFourResult one = phase4(p.space, p.problem, p.opening_lists, p.centers, 1);
    // k is at most 7, so 8 threads are more than there are clusterings, while 2 threads often have
    // to share several.
    for (const std::size_t threads : {2u, 8u}) {
      expect_same(one, phase4(p.space, p.problem, p.opening_lists, p.centers, threads));
    }
  }
}

// Each entry is its clustering's own task result, in point indices; a complete choice
// meets the openings, the neighborhoods and the color intervals.
TEST(Phase4, EntriesAreTheTaskResultsPlacedByClustering) {
  std::mt19937 rng(9);
  // Counts the entries that hold new centers. The check at the end keeps the test from passing
  // when every entry was empty and the loop body was skipped.
  int present = 0;
  for (int round = 0; round < 150; ++round) {
    const Pipeline p = random_pipeline(rng);
    const std::uint64_t k = p.problem.k;
    const PhaseFourResult result = phase4(p.space, p.problem, p.opening_lists, p.centers, 3);
    ASSERT_EQ(result.new_centers.size(), k);
    ASSERT_EQ(result.flow_problems.size(), k);
    const Neighborhoods neighborhoods = determine_neighborhood(p.space, p.problem, p.centers);
    for (std::uint64_t j = 0; j < k; ++j) {
      // The expected result comes from a direct call on whole lists and unsorted neighborhoods.
      // Its centers are positions in point_indices, whereas the entry already holds points, hence
      // the lookup further down.
      const ShiftResult direct =
          shift_centers(p.problem, lower_sum_of(p.problem), j, neighborhoods,
                        whole_lists(p.opening_lists[j]));
      EXPECT_EQ(result.flow_problems[j], direct.flow_problems);
      const std::optional<NewCenters>& entry = result.new_centers[j];
      ASSERT_EQ(entry.has_value(), direct.best.has_value());
      if (!entry) continue;
      ++present;
      EXPECT_EQ(entry->forrest_radius, direct.best->forrest_radius);
      EXPECT_EQ(entry->assignment_radius, direct.best->assignment_radius);
      ASSERT_EQ(entry->centers.size(), direct.best->centers.size());
      EXPECT_LE(entry->centers.size(), k);
      ASSERT_EQ(entry->centers_in_cluster.size(), j + 1);
      // Counts how often each new center appears across the clusters. Each count must end at 1, so
      // centers_in_cluster splits the new centers with none missing or listed twice.
      std::vector<int> listed(entry->centers.size(), 0);
      std::map<std::uint64_t, std::uint64_t> per_color;
      for (std::uint64_t u = 0; u <= j; ++u) {
        const auto& positions = entry->centers_in_cluster[u];
        EXPECT_FALSE(positions.empty()) << "old center " << u << " without a new center";
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
        for (const std::uint64_t t : positions) {
          ++listed[t];
          const std::uint64_t point = entry->centers[t];
          EXPECT_EQ(point, direct.point_indices[direct.best->centers[t]]);
          EXPECT_EQ(u, direct.best->opened_for[t]);
          const auto& neighborhood = neighborhoods[u];
          const auto edge = std::find_if(neighborhood.begin(), neighborhood.end(),
                                         [&](const ColorEdge& e) { return e.point == point; });
          // Must stop the test on failure, as the next line dereferences the iterator.
          ASSERT_NE(edge, neighborhood.end());
          EXPECT_LE(edge->dist, entry->assignment_radius);
          ++per_color[p.space.colors[point]];
        }
      }
      for (const int count : listed) EXPECT_EQ(count, 1);
      // A color without a new center is read from the map as 0, so it still fails a positive lower
      // bound.
      for (std::uint64_t c = 0; c < p.problem.rep_intervals.size(); ++c) {
        EXPECT_GE(per_color[c], p.problem.rep_intervals[c].lower);
        EXPECT_LE(per_color[c], p.problem.rep_intervals[c].upper);
      }
    }
  }
  EXPECT_GT(present, 0);
}

// The list allows three openings, but with k = 1 the neighborhood has a single candidate, so one
// center is opened at distance 0 after one flow problem.
TEST(Phase4, SingleCenter) {
  std::mt19937 rng(2);
  const SpaceND space = testing::random_space(rng, 6, 2, 5, 2);
  const ClusteringProblem problem{1, 2, {}};
  const Centers centers = gonzalez_heuristic(space, 1);
  const PhaseFourResult result =
      phase4(space, problem, {steps_of({OpeningList{{3}, 0.0f}})}, centers, 2);
  ASSERT_EQ(result.new_centers.size(), 1u);
  ASSERT_TRUE(result.new_centers[0]);
  const NewCenters& entry = *result.new_centers[0];
  ASSERT_EQ(entry.centers_in_cluster.size(), 1u);
  EXPECT_EQ(entry.centers_in_cluster[0].size(), entry.centers.size());
  // The neighborhood of the only center is the center itself.
  EXPECT_EQ(entry.centers.indices, centers.indices);
  EXPECT_EQ(entry.assignment_radius, 0.0f);
  EXPECT_EQ(result.flow_problems, std::vector<std::uint64_t>{1});
}

TEST(Phase4, ClusteringWithoutACompleteFlowHasNoNewCenters) {
  // Two red centers are needed; C_0's only list opens one, so it is skipped, while C_1
  // can open one at each of its two positions.
  std::vector<std::vector<float>> rows{{0}, {1}, {10}, {11}};
  const SpaceND space = SpaceND::by_ndpoints(PointRows::from_rows(rows), {0, 0, 0, 0});
  const ClusteringProblem problem{2, 2, {{2, 2}}};
  Centers centers;
  centers.indices = {0, 2};
  const std::vector<OpeningListSteps> lists = steps_per_clustering(
      {{OpeningList{{1}, 0.0f}}, {OpeningList{{1, 1}, 0.0f}}});
  const PhaseFourResult result = phase4(space, problem, lists, centers, 2);
  EXPECT_FALSE(result.new_centers[0].has_value());
  ASSERT_TRUE(result.new_centers[1].has_value());
  EXPECT_EQ(result.new_centers[1]->centers.indices, (std::vector<std::uint64_t>{0, 2}));
  // C_0 offers 1 opening against a lower sum of 2 and is dropped before any flow is computed,
  // hence 0. C_1 offers 1 + 1 = 2 and takes one flow.
  EXPECT_EQ(result.flow_problems, (std::vector<std::uint64_t>{0, 1}));
}

TEST(Phase4, Failures) {
  std::vector<std::vector<float>> rows{{0}, {1}, {10}};
  const SpaceND space = SpaceND::by_ndpoints(PointRows::from_rows(rows), {0, 0, 1});
  Centers centers;
  centers.indices = {0, 2};
  const std::vector<OpeningListSteps> lists = steps_per_clustering(
      {{OpeningList{{1}, 0.0f}}, {OpeningList{{1, 1}, 0.0f}}});
  // Valid together with the lists and centers above, so each call below fails for the one thing it
  // changes.
  const ClusteringProblem problem{2, 1, {}};
  // Zero threads are refused.
  EXPECT_THROW(phase4(space, problem, lists, centers, 0), InternalError);
  // One entry of lists for k = 2.
  EXPECT_THROW(phase4(space, problem, {lists[0]}, centers, 2), InternalError);
  // The lower bounds add up to 2 + 1 = 3, more than k = 2, although the space has enough points of
  // both colors.
  EXPECT_THROW(phase4(space, ClusteringProblem{2, 1, {{2, 2}, {1, 1}}}, lists, centers, 2),
               InternalError);
  // A task's failure reaches the caller: the second clustering's list is too short.
  EXPECT_THROW(phase4(space, problem, {lists[0], steps_of({OpeningList{{1}, 0.0f}})}, centers, 2),
               InternalError);
}

}  // namespace
}  // namespace lomvar
