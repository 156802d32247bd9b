#include "phase5/assignment.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "phase5/links.hpp"
#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"
#include "utilities/select.hpp"
#include "utilities/system.hpp"

namespace lomvar {
namespace {

// How many entries ahead the loops over scattered points ask for the entries they will read.
constexpr std::size_t kPrefetch = 16;

// A candidate still below L points, with its point so that the nearest one is found
// without going back to the center list.
struct OpenCandidate {
  std::size_t position = 0;
  Point point;
};

// The working state of one old cluster.
struct ClusterState {
  std::vector<std::size_t> cand;        // new center positions of the old cluster
  std::vector<OpenCandidate> open;      // candidates below L, in candidate order
  std::vector<std::uint64_t> count;     // per new center position: points placed so far
  std::vector<std::uint64_t> keys;      // link_key of every point of the old cluster
  std::uint64_t surplus = 0;            // points that may still go to a full center
  bool unlimited = false;               // the cluster cannot fill every candidate
};

// Places the point of one link key; `assignment[point]` holds its linked position until
// then. Returns the distance the point was placed at.
float place(ClusterState& s, std::uint64_t key, std::uint64_t L,
            std::vector<std::uint64_t>& assignment, const SpaceND& space) {
  const Point point{key_point(key)};
  std::uint64_t& entry = assignment[point.idx];
  const std::size_t linked = static_cast<std::size_t>(entry);
  std::size_t chosen = s.cand.front();
  float used = kMaxF32;
  const std::uint64_t linked_count = checked_at(s.count, linked);
  if (linked_count < L || s.unlimited || s.surplus != 0) {
    chosen = linked;
    used = key_dist(key);
    if (linked_count >= L && !s.unlimited) --s.surplus;
  } else if (!s.open.empty()) {
    // The nearest open candidate; the first one wins ties and a NaN never wins.
    float best = kMaxF32;
    for (const OpenCandidate& o : s.open) {
      const float d = space.dist(point, o.point);
      if (d < best) {
        best = d;
        chosen = o.position;
      }
    }
    used = best;
  }
  entry = chosen;
  std::uint64_t& placed = checked_at(s.count, chosen);
  ++placed;
  if (placed == L) {
    const auto it = std::find_if(s.open.begin(), s.open.end(),
                                 [&](const OpenCandidate& o) { return o.position == chosen; });
    if (it == s.open.end()) fail_missing("the open candidate that just became full");
    s.open.erase(it);
  }
  return used;
}

// Fixes every batch boundary in [lo, hi): selects at the middle one, b, whose link then
// stands where a full sort puts it, and recurses on both sides of b, which the selections
// there do not touch. Each level of the recursion reads the links once.
template <class T>
void split_range(std::span<T> links, std::size_t lo, std::size_t hi,
                 std::size_t chunk) {
  if (lo >= hi) return;
  // Boundaries are b_j = total - j·chunk > 0 for j ≥ 1; those in [lo, hi) have j in
  // [j_min, j_max].
  const std::size_t total = links.size();
  const std::size_t j_min = (total - hi) / chunk + 1;
  const std::size_t j_max = std::min((total - lo) / chunk, (total - 1) / chunk);
  if (j_min > j_max) return;
  const std::size_t b = total - (j_min + (j_max - j_min) / 2) * chunk;
  const std::span<T> range = links.subspan(lo, hi - lo);
  if (b > lo) {
    smallest_to_front(range, b - lo);
  } else {
    std::iter_swap(range.begin(), std::min_element(range.begin(), range.end(), OrderedLess{}));
  }
  split_range(links, lo, b, chunk);
  split_range(links, b + 1, hi, chunk);
}

}  // namespace

void split_into_batches(std::span<PointCenterLink> links, std::size_t chunk) {
  if (chunk == 0) fail("The batch size must be at least 1.");
  split_range(links, 0, links.size(), chunk);
}

void split_into_batches(std::span<std::uint64_t> keys, std::size_t chunk) {
  if (chunk == 0) fail("The batch size must be at least 1.");
  split_range(keys, 0, keys.size(), chunk);
}

AssignmentResult assign_points_to_new_centers(const SpaceND& space,
                                              const ClusteringProblem& problem,
                                              std::size_t index, Clustering clustering,
                                              NewCenters new_centers, ThreadPool* pool) {
  const std::uint64_t n = space.size();
  const std::uint64_t k = problem.k;
  const std::uint64_t L = problem.privacy_bound;
  if (k == 0) fail("We have k = 0! There should be at least one center.");
  if (n > kMaxKeyPoint) fail("Too many points for the phase-5 assignment");
  if (index >= clustering.clusters.size()) fail("center_idx must be between 0 and m-1");
  // At least one link per batch: with L = 0 and fewer than 10·k points the batch size
  // would otherwise be 0 and the batches would never shrink the remaining links.
  const std::uint64_t chunk = std::max<std::uint64_t>({n / (10 * k), L, 1});

  // Until a point is placed, its entry holds the position of its link.
  std::vector<std::uint64_t> assignment;
  resize_large(assignment, n, kUnassigned);
  std::vector<float> distance;
  resize_large(distance, n, kMaxF32);
  const LinkCandidate candidate{.clustering = &clustering, .new_centers = &new_centers};
  link_to_nearest(space, candidate, pool, assignment, distance);

  // Old clusters touch disjoint points and disjoint new center positions, so each is placed
  // by a task of its own with a state of its own (the placement of one never reads another
  // one's entries); a task's keys (8 bytes per point of its cluster) live while it runs, so
  // at any time only the clusters being placed hold keys.
  std::vector<float> radii(index + 1, kMinF32);
  const auto place_cluster = [&](std::size_t e) {
    check_stop();
    ClusterState s;
    const std::vector<std::uint64_t>& members = clustering.clusters[e];
    s.keys.reserve(members.size());
    // The lists and the keys come in no order of the point entries they read, so those
    // are requested kPrefetch steps ahead; the reads themselves are unchanged.
    for (std::size_t at = 0; at < members.size(); ++at) {
      if (at + kPrefetch < members.size()) {
        __builtin_prefetch(&clustering.center_of[members[at + kPrefetch]]);
        __builtin_prefetch(&distance[members[at + kPrefetch]]);
      }
      const std::uint64_t idx = members[at];
      if (clustering.center_of[idx] == e) s.keys.push_back(link_key(distance[idx], idx));
    }
    if (s.keys.empty()) return;
    const std::vector<std::uint64_t>& entry = checked_at(new_centers.centers_in_cluster, e);
    s.cand.assign(entry.begin(), entry.end());
    s.count.assign(new_centers.centers.size(), 0);
    for (const std::size_t c : s.cand) {
      s.open.push_back(OpenCandidate{c, new_centers.centers.get(c, space)});
    }
    // surplus = |P| - L·|cand|, unlimited when negative (written to avoid overflow).
    const std::uint64_t size = s.keys.size();
    s.unlimited = L != 0 && s.cand.size() > size / L;
    s.surplus = s.unlimited ? 0 : size - L * s.cand.size();

    // Farthest first: the batches of the `chunk` largest remaining links, from the back.
    split_into_batches(std::span<std::uint64_t>(s.keys), chunk);
    float radius = kMinF32;
    for (std::size_t o = s.keys.size(); o > 0;) {
      check_stop();
      const std::size_t t = o > chunk ? o - chunk : 0;
      for (std::size_t pos = t; pos < o; ++pos) {
        if (pos + kPrefetch < o) {
          __builtin_prefetch(&assignment[key_point(s.keys[pos + kPrefetch])]);
        }
        const float used = place(s, s.keys[pos], L, assignment, space);
        if (used > radius) radius = used;
      }
      o = t;
    }
    radii[e] = radius;
  };
  if (pool != nullptr && index > 0) {
    pool->run_indexed(index + 1, place_cluster);
  } else {
    for (std::size_t e = 0; e <= index; ++e) place_cluster(e);
  }
  // Points of old clusters beyond `index` are not placed: they stay unassigned.
  for (std::uint64_t p = 0; p < n; ++p) {
    const std::uint64_t e = clustering.center_of[p];
    if (e != kUnassigned && e > index) assignment[p] = kUnassigned;
  }

  AssignmentResult result;
  result.radius = *std::max_element(radii.begin(), radii.end());
  result.clustering =
      Clustering::make(std::move(new_centers.centers), std::move(assignment), space, pool);
  return result;
}

}  // namespace lomvar
