#include "phase5/phase5.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "phase5/assignment.hpp"
#include "phase5/point_shifting.hpp"
#include "phase5/spreading.hpp"
#include "utilities/error.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar {
namespace {

// `clustering_of(i)` hands task i the clustering C_i to work on; it is called once per
// candidate, from the task.
template <class Take>
PhaseFiveResult choose(const SpaceND& space, const ClusteringProblem& problem,
                       std::vector<std::optional<NewCenters>> new_centers,
                       std::size_t clustering_count, const Take& clustering_of,
                       std::vector<RootedSpanningTree> trees, std::size_t thread_count,
                       bool phase_5_gonzalez) {
  // Task t works on clustering candidates[t]; every candidate has its clustering and tree.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < new_centers.size(); ++i) {
    if (!new_centers[i]) continue;
    if (i >= clustering_count) fail_index(clustering_count, i);
    if (i >= trees.size()) fail_index(trees.size(), i);
    candidates.push_back(i);
  }
  if (candidates.empty()) fail("Phase 5 received no new centers to assign points to.");

  // The choice is the smallest radius below the largest finite value (infinite and NaN
  // radii never win), ties to the lower index: a strict minimum over (radius, index), so
  // keeping the best so far as tasks finish gives the same choice whatever their order,
  // and every other result is released at once instead of being held to the end.
  std::mutex mutex;
  std::optional<std::size_t> best;  // guarded by mutex, like best_result
  AssignmentResult best_result;
  ThreadPool pool(thread_count);
  pool.run_indexed(candidates.size(), [&](std::size_t t) {
    const std::size_t i = candidates[t];
    // The tasks move their inputs out of distinct entries of the lists, which are never
    // resized while the pool runs.
    Clustering clustering = clustering_of(i);
    const RootedSpanningTree tree = std::move(trees[i]);
    NewCenters entry = std::move(*new_centers[i]);
    point_shifting(space, problem.privacy_bound, clustering, tree, entry.forrest_radius);
    if (phase_5_gonzalez) entry = spread_centers_within_cluster(space, clustering, entry);
    AssignmentResult result =
        assign_points_to_new_centers(space, problem, i, std::move(clustering), std::move(entry));
    if (!(result.radius < kMaxF32)) return;
    std::lock_guard lock(mutex);
    if (!best || result.radius < best_result.radius ||
        (result.radius == best_result.radius && i < *best)) {
      best = i;
      best_result = std::move(result);
    }
  });
  if (!best) fail("No candidate of phase 5 has a radius below 3.4028235e38.");
  return PhaseFiveResult{*best, std::move(best_result.clustering), best_result.radius};
}

}  // namespace

PhaseFiveResult phase5(const SpaceND& space, const ClusteringProblem& problem,
                       std::vector<std::optional<NewCenters>> new_centers,
                       std::vector<Clustering> clusterings, std::vector<RootedSpanningTree> trees,
                       std::size_t thread_count, bool phase_5_gonzalez) {
  return choose(
      space, problem, std::move(new_centers), clusterings.size(),
      [&](std::size_t i) { return std::move(clusterings[i]); }, std::move(trees), thread_count,
      phase_5_gonzalez);
}

PhaseFiveResult phase5(const SpaceND& space, const ClusteringProblem& problem,
                       std::vector<std::optional<NewCenters>> new_centers,
                       const std::vector<CompactClustering>& clusterings,
                       std::vector<RootedSpanningTree> trees, std::size_t thread_count,
                       bool phase_5_gonzalez) {
  return choose(
      space, problem, std::move(new_centers), clusterings.size(),
      [&](std::size_t i) { return clusterings[i].expand(space); }, std::move(trees), thread_count,
      phase_5_gonzalez);
}

}  // namespace lomvar
