#include "phase5/phase5.hpp"

#include <string>
#include <utility>

#include "phase5/assignment.hpp"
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

  // Slot t is written only by task t; the tasks move their inputs out of distinct
  // entries of the lists, which are never resized while the pool runs.
  std::vector<std::optional<AssignmentResult>> results(candidates.size());
  ThreadPool pool(thread_count);
  pool.run_indexed(candidates.size(), [&](std::size_t t) {
    const std::size_t i = candidates[t];
    Clustering clustering = std::move(clusterings[i]);
    const RootedSpanningTree tree = std::move(trees[i]);
    NewCenters entry = std::move(*new_centers[i]);
    point_shifting(space, problem.privacy_bound, clustering, tree, entry.forrest_radius);
    if (phase_5_gonzalez) entry = spread_centers_within_cluster(space, clustering, entry);
    results[t] = assign_points_to_new_centers(space, problem, i, std::move(clustering),
                                              std::move(entry));
  });

  // By index: a strictly smaller radius wins, so ties go to the lower index, and a radius
  // that is not below the largest finite value (infinite, NaN) never wins.
  std::optional<std::size_t> best;
  float best_radius = kMaxF32;
  for (std::size_t t = 0; t < results.size(); ++t) {
    if (!results[t]) fail_missing("the result of a phase 5 task");
    if (results[t]->radius < best_radius) {
      best = t;
      best_radius = results[t]->radius;
    }
  }
  if (!best) fail("No candidate of phase 5 has a radius below 3.4028235e38.");
  return PhaseFiveResult{candidates[*best], std::move(results[*best]->clustering), best_radius};
}

}  // namespace lomvar
