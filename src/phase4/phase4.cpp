#include "phase4/phase4.hpp"

#include <utility>

#include "phase4/neighborhood.hpp"
#include "phase4/shift_centers.hpp"
#include "utilities/error.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar {
namespace {

std::uint64_t sum_of_lowers(const ClusteringProblem& problem) {
  std::uint64_t sum = 0;
  for (const RepInterval& interval : problem.rep_intervals) {
    if (interval.lower > problem.k - sum) fail("The lower bounds add up to more than k");
    sum += interval.lower;
  }
  return sum;
}

// The new centers of C_j from its task's result, translated to point indices.
NewCenters new_centers_of(const SpaceND& space, std::uint64_t j, const ShiftResult& result) {
  const color_flow::ShiftedCenters& shifted = *result.best;
  NewCenters out;
  out.centers.indices.reserve(shifted.centers.size());
  out.centers_in_cluster.assign(j + 1, {});
  for (std::size_t t = 0; t < shifted.centers.size(); ++t) {
    const std::uint64_t idx = checked_at(result.point_indices, shifted.centers[t]);
    const std::optional<Point> point = space.get_point(idx);
    if (!point) fail_missing("the point of a new center");
    out.centers.push_back(point->idx);
    checked_at(out.centers_in_cluster, shifted.opened_for[t]).push_back(t);
  }
  out.forrest_radius = shifted.forrest_radius;
  out.assignment_radius = shifted.assignment_radius;
  return out;
}

}  // namespace

PhaseFourResult phase4(const SpaceND& space, const ClusteringProblem& problem,
                       const std::vector<OpeningListSteps>& opening_lists,
                       const Centers& centers, std::size_t thread_count) {
  const std::uint64_t k = problem.k;
  const std::uint64_t lower_sum = sum_of_lowers(problem);
  if (opening_lists.size() < k) fail_index(opening_lists.size(), k - 1);

  std::vector<ShiftResult> results(k);
  {
    ThreadPool pool(thread_count);
    // Computed once, before any task, then read by every task without locking.
    const Neighborhoods neighborhoods = determine_neighborhood(space, problem, centers, &pool);
    const SortedNeighborhoods sorted =
        k == 0 ? SortedNeighborhoods{} : sort_neighborhoods(neighborhoods, k - 1);
    // Task t handles C_{k-1-t}: the largest clusterings, with the most edges and opening
    // lists, are handed out first. Each task writes only its own slot.
    pool.run_indexed(k, [&](std::size_t t) {
      const std::uint64_t j = k - 1 - t;
      results[j] = shift_centers(problem, lower_sum, j, sorted, opening_lists[j]);
    });
  }

  PhaseFourResult out;
  out.new_centers.reserve(k);
  out.flow_problems.reserve(k);
  for (std::uint64_t j = 0; j < k; ++j) {
    const ShiftResult& result = results[j];
    if (result.best) {
      out.new_centers.push_back(new_centers_of(space, j, result));
    } else {
      out.new_centers.push_back(std::nullopt);
    }
    out.flow_problems.push_back(result.flow_problems);
  }
  return out;
}

}  // namespace lomvar
