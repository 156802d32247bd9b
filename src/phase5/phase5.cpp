#include "phase5/phase5.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "phase5/assignment.hpp"
#include "phase5/links.hpp"
#include "phase5/shifted_record.hpp"
#include "phase5/spreading.hpp"
#include "utilities/gate.hpp"
#include "utilities/error.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar {
namespace {

// Shifts or spreadings that hold lists of a point each, at most, at any one time.
constexpr std::size_t kConcurrentExpansions = 2;

// From this many candidates on, the covering radii are first bounded from one block of
// points in kSampleEvery, and computed in full only for the candidates the choice reaches.
constexpr std::size_t kSampledFrom = 16;
constexpr std::size_t kSampleEvery = 16;


}  // namespace

PhaseFiveResult phase5(const SpaceND& space, const ClusteringProblem& problem,
                       std::vector<std::optional<NewCenters>> new_centers,
                       std::vector<CompactClustering>& records, const std::vector<bool>& keep,
                       std::vector<RootedSpanningTree> trees, std::size_t thread_count,
                       bool phase_5_gonzalez) {
  if (keep.size() != records.size()) {
    fail_eq(keep.size(), records.size(), "One choice per record is expected");
  }
  // Task t works on clustering candidates[t]; every candidate has its record and tree.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < new_centers.size(); ++i) {
    if (!new_centers[i]) continue;
    if (i >= records.size()) fail_index(records.size(), i);
    if (i >= trees.size()) fail_index(trees.size(), i);
    candidates.push_back(i);
  }
  if (candidates.empty()) fail("Phase 5 received no new centers to assign points to.");

  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!keep[i] && (i >= new_centers.size() || !new_centers[i])) records[i] = CompactClustering{};
  }
  const std::uint64_t L = problem.privacy_bound;
  ThreadPool pool(thread_count);
  // Every candidate's record is shifted (and its centers spread); its tree is not needed
  // afterwards. A record the caller keeps is shifted as a copy, every other one in place,
  // and records of other clusterings are released. Each task touches only its own entries.
  // Shifts that move points and spreading need lists of up to one entry per point (a full
  // clustering for spreading); the gate lets kConcurrentExpansions of them run at once,
  // so that their memory does not grow with the thread count.
  Gate gate(kConcurrentExpansions);
  std::vector<ShiftedRecord> shifted(records.size());
  // A kept record that the shift leaves as it is lends its entries to the shifted record
  // instead of being copied, and gets them back when the shifted record is released (at
  // large k nearly every record is kept and none moves, and a copy would double them).
  std::vector<char> lent(records.size(), 0);
  pool.run_indexed(candidates.size(), [&](std::size_t t) {
    const std::size_t i = candidates[t];
    NewCenters& entry = *new_centers[i];
    lent[i] = keep[i] && !shift_moves_points(L, records[i].sizes, trees[i], entry.forrest_radius);
    CompactClustering record = keep[i] && !lent[i] ? records[i] : std::move(records[i]);
    if (!keep[i]) records[i] = CompactClustering{};
    shifted[i] = shift_record(space, L, std::move(record), trees[i], entry.forrest_radius, &gate);
    trees[i] = RootedSpanningTree{};
    if (phase_5_gonzalez) {
      const GateSlot slot(&gate);
      entry = spread_centers_within_cluster(space, shifted[i].expand(space), entry);
    }
  });
  std::vector<LinkCandidate> views;
  views.reserve(candidates.size());
  for (const std::size_t i : candidates) {
    views.push_back({.record = &shifted[i], .new_centers = &*new_centers[i]});
  }
  bool exact = true;
  const std::vector<float> bounds =
      covering_radii(space, views, &pool, views.size() >= kSampledFrom ? kSampleEvery : 1, &exact);

  // The choice is the smallest radius below the largest finite value (infinite and NaN
  // radii never win), ties to the lower index: a strict minimum over (radius, index).
  // A candidate's covering radius bounds its radius from below, so candidates are
  // assigned in ascending (bound, index) order, one at a time, and a candidate is skipped
  // when its bound already loses against the best so far: a bound above the best radius,
  // or equal to it at a higher index. Skipping never changes the minimum, and the order
  // is fixed by the bounds, so the choice is the same for every thread count.
  //
  // With many candidates the bounds start as sampled lower bounds. The candidate with the
  // smallest (bound, t) is taken next; if its bound is sampled and already loses it is
  // skipped (its covering radius loses as well), else its covering radius is computed and
  // it waits again with it. A covering radius is taken only when every other bound,
  // sampled or not, is at least as large, so the candidates are assigned or skipped in
  // exactly the order of their covering radii. The point that gives a covering radius
  // often gives the others theirs (candidates share their farthest points), so its link
  // distance raises every sampled bound; only the candidates the choice reaches pay for a
  // full pass.
  const auto release = [&](std::size_t i) {
    if (lent[i]) {
      records[i].centers = std::move(shifted[i].centers);
      records[i].center_of = std::move(shifted[i].entry);
      records[i].sizes = std::move(shifted[i].sizes);
    }
    shifted[i] = ShiftedRecord{};
  };
  std::vector<float> key = bounds;
  std::vector<char> exact_key(candidates.size(), exact ? 1 : 0);
  std::vector<char> done(candidates.size(), 0);
  std::optional<std::size_t> best;
  AssignmentResult best_result;
  for (std::size_t left = candidates.size(); left != 0;) {
    std::size_t t = candidates.size();
    for (std::size_t u = 0; u < candidates.size(); ++u) {
      if (!done[u] && (t == candidates.size() || key[u] < key[t])) t = u;
    }
    const std::size_t i = candidates[t];
    const float bound = key[t];
    const bool loses = !(bound < kMaxF32) ||
                       (best && (bound > best_result.radius ||
                                 (bound == best_result.radius && i > *best)));
    if (loses) {
      release(i);
      done[t] = 1;
      --left;
      continue;
    }
    if (!exact_key[t]) {
      std::vector<std::uint64_t> farthest;
      key[t] = covering_radii(space, std::span(&views[t], 1), &pool, 1, nullptr, &farthest)[0];
      exact_key[t] = 1;
      if (farthest[0] != kUnassigned) {
        for (std::size_t u = 0; u < candidates.size(); ++u) {
          if (done[u] || exact_key[u]) continue;
          key[u] = std::max(key[u], link_distance(space, views[u], farthest[0]));
        }
      }
      continue;
    }
    done[t] = 1;
    --left;
    AssignmentResult result = assign_points_to_new_centers(
        space, problem, i, shifted[i], std::move(*new_centers[i]), &pool);
    release(i);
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
