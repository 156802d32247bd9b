#include "phase5/phase5.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "phase5/assignment.hpp"
#include "phase5/links.hpp"
#include "phase5/point_shifting.hpp"
#include "phase5/spreading.hpp"
#include "utilities/error.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar {

PhaseFiveResult phase5(const SpaceND& space, const ClusteringProblem& problem,
                       std::vector<std::optional<NewCenters>> new_centers,
                       std::vector<Clustering> clusterings, std::vector<RootedSpanningTree> trees,
                       std::size_t thread_count, bool phase_5_gonzalez) {
  // Task t works on clustering candidates[t]; every candidate has its clustering and tree.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < new_centers.size(); ++i) {
    if (!new_centers[i]) continue;
    if (i >= clusterings.size()) fail_index(clusterings.size(), i);
    if (i >= trees.size()) fail_index(trees.size(), i);
    candidates.push_back(i);
  }
  if (candidates.empty()) fail("Phase 5 received no new centers to assign points to.");
  for (std::size_t i = 0; i < clusterings.size(); ++i) {
    if (i >= new_centers.size() || !new_centers[i]) clusterings[i] = Clustering{};
  }

  const std::uint64_t L = problem.privacy_bound;
  ThreadPool pool(thread_count);
  // Every candidate's clustering is shifted (and its centers spread) in place; its tree is
  // not needed afterwards. Each task touches only its own entries.
  pool.run_indexed(candidates.size(), [&](std::size_t t) {
    const std::size_t i = candidates[t];
    NewCenters& entry = *new_centers[i];
    point_shifting(space, L, clusterings[i], trees[i], entry.forrest_radius);
    trees[i] = RootedSpanningTree{};
    if (phase_5_gonzalez) entry = spread_centers_within_cluster(space, clusterings[i], entry);
  });
  std::vector<LinkCandidate> views;
  views.reserve(candidates.size());
  for (const std::size_t i : candidates) views.push_back({&clusterings[i], &*new_centers[i]});
  const std::vector<float> bounds = covering_radii(space, views, &pool);

  // The choice is the smallest radius below the largest finite value (infinite and NaN
  // radii never win), ties to the lower index: a strict minimum over (radius, index).
  // A candidate's covering radius bounds its radius from below, so candidates are
  // assigned in ascending (bound, index) order, one at a time, and a candidate is skipped
  // when its bound already loses against the best so far: a bound above the best radius,
  // or equal to it at a higher index. Skipping never changes the minimum, and the order
  // is fixed by the bounds, so the choice is the same for every thread count.
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t t = 0; t < order.size(); ++t) order[t] = t;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return bounds[a] < bounds[b] || (bounds[a] == bounds[b] && a < b);
  });
  std::optional<std::size_t> best;
  AssignmentResult best_result;
  for (const std::size_t t : order) {
    const std::size_t i = candidates[t];
    const float bound = bounds[t];
    const bool loses = !(bound < kMaxF32) ||
                       (best && (bound > best_result.radius ||
                                 (bound == best_result.radius && i > *best)));
    if (loses) {
      clusterings[i] = Clustering{};
      continue;
    }
    AssignmentResult result = assign_points_to_new_centers(
        space, problem, i, std::move(clusterings[i]), std::move(*new_centers[i]), &pool);
    if (!(result.radius < kMaxF32)) continue;
    if (!best || result.radius < best_result.radius ||
        (result.radius == best_result.radius && i < *best)) {
      best = i;
      best_result = std::move(result);
    }
  }
  if (!best) fail("No candidate of phase 5 has a radius below 3.4028235e38.");
  return PhaseFiveResult{*best, std::move(best_result.clustering), best_result.radius};
}

}  // namespace lomvar
