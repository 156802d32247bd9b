#include "phase5/assignment.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "utilities/error.hpp"
#include "utilities/select.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar {
namespace {

// A candidate still below L points, with its point so that the nearest one is found
// without going back to the center list.
struct OpenCandidate {
  std::size_t position = 0;
  Point point;
};

// The working state of one old cluster. Buffers are reused from cluster to cluster.
struct ClusterState {
  std::vector<std::size_t> cand;        // new center positions of the old cluster
  std::vector<Point> cand_points;       // their points, same order
  std::vector<OpenCandidate> open;      // candidates below L, in candidate order
  std::vector<std::uint64_t> count;     // per new center position: points placed so far
  std::vector<PointCenterLink> links;   // one per point of the old cluster
  std::uint64_t surplus = 0;            // points that may still go to a full center
  bool unlimited = false;               // the cluster cannot fill every candidate
};

// Handles one link and returns the distance the point was placed at.
float place(ClusterState& s, const PointCenterLink& link, std::uint64_t L,
            std::vector<std::uint64_t>& assignment, const SpaceND& space) {
  std::size_t chosen = s.cand.front();
  float used = kMaxF32;
  const std::uint64_t linked_count = checked_at(s.count, link.center);
  if (linked_count < L || s.unlimited || s.surplus != 0) {
    chosen = link.center;
    used = link.dist;
    if (linked_count >= L && !s.unlimited) --s.surplus;
  } else if (!s.open.empty()) {
    // The nearest open candidate; the first one wins ties and a NaN never wins.
    float best = kMaxF32;
    for (const OpenCandidate& o : s.open) {
      const float d = space.dist(link.point, o.point);
      if (d < best) {
        best = d;
        chosen = o.position;
      }
    }
    used = best;
  }
  checked_at(assignment, link.point.idx) = chosen;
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

// Links every point of the cluster to its nearest candidate; the last of equally near ones
// wins and a NaN distance never replaces the choice. A cluster holding half of the space or
// more is measured by whole passes over the space, one per candidate, which cost less than
// the scattered single distances.
void link_to_nearest(const SpaceND& space, const std::vector<Point>& cluster, ClusterState& s,
                     std::vector<float>& distances) {
  s.links.clear();
  for (const Point p : cluster) s.links.push_back(PointCenterLink{p, s.cand.front(), kMaxF32});
  const bool batched = 2 * cluster.size() >= space.size();
  if (batched) distances.resize(space.size());
  for (std::size_t t = 0; t < s.cand.size(); ++t) {
    check_stop();
    const Point c = s.cand_points[t];
    if (batched) space.dist_to_all(c, distances);
    for (PointCenterLink& link : s.links) {
      const float d = batched ? distances[link.point.idx] : space.dist(link.point, c);
      if (d <= link.dist) {
        link.dist = d;
        link.center = s.cand[t];
      }
    }
  }
}

// Fixes every batch boundary in [lo, hi): selects at the middle one, b, whose link then
// stands where a full sort puts it, and recurses on both sides of b, which the selections
// there do not touch. Each level of the recursion reads the links once.
void split_range(std::span<PointCenterLink> links, std::size_t lo, std::size_t hi,
                 std::size_t chunk) {
  if (lo >= hi) return;
  // Boundaries are b_j = total - j·chunk > 0 for j ≥ 1; those in [lo, hi) have j in
  // [j_min, j_max].
  const std::size_t total = links.size();
  const std::size_t j_min = (total - hi) / chunk + 1;
  const std::size_t j_max = std::min((total - lo) / chunk, (total - 1) / chunk);
  if (j_min > j_max) return;
  const std::size_t b = total - (j_min + (j_max - j_min) / 2) * chunk;
  const std::span<PointCenterLink> range = links.subspan(lo, hi - lo);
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

AssignmentResult assign_points_to_new_centers(const SpaceND& space,
                                              const ClusteringProblem& problem,
                                              std::size_t index, Clustering clustering,
                                              NewCenters new_centers) {
  const std::uint64_t n = space.size();
  const std::uint64_t k = problem.k;
  const std::uint64_t L = problem.privacy_bound;
  if (k == 0) fail("We have k = 0! There should be at least one center.");
  // At least one link per batch: with L = 0 and fewer than 10·k points the batch size
  // would otherwise be 0 and the batches would never shrink the remaining links.
  const std::uint64_t chunk = std::max<std::uint64_t>({n / (10 * k), L, 1});

  std::vector<std::uint64_t> assignment(n, kUnassigned);
  float radius = kMinF32;
  ClusterState s;
  s.count.assign(new_centers.centers.size(), 0);
  std::vector<float> distances;  // dist to every point of the space, for large clusters

  for (std::size_t e = 0; e <= index; ++e) {
    check_stop();
    const std::vector<Point> cluster = clustering.get_cluster(e, space);
    const std::vector<std::uint64_t>& entry = checked_at(new_centers.centers_in_cluster, e);
    if (cluster.empty()) continue;
    if (entry.empty()) fail_index(0, 0);

    s.cand.assign(entry.begin(), entry.end());
    s.cand_points.clear();
    for (const std::size_t c : s.cand) s.cand_points.push_back(new_centers.centers.get(c, space));

    link_to_nearest(space, cluster, s, distances);

    s.open.clear();
    for (std::size_t t = 0; t < s.cand.size(); ++t) {
      checked_at(s.count, s.cand[t]) = 0;
      s.open.push_back(OpenCandidate{s.cand[t], s.cand_points[t]});
    }
    // surplus = |P| - L·|cand|, unlimited when negative (written to avoid overflow).
    const std::uint64_t size = cluster.size();
    s.unlimited = L != 0 && s.cand.size() > size / L;
    s.surplus = s.unlimited ? 0 : size - L * s.cand.size();

    // Farthest first: the batches of the `chunk` largest remaining links, from the back.
    split_into_batches(s.links, chunk);
    for (std::size_t o = s.links.size(); o > 0;) {
      check_stop();
      const std::size_t t = o > chunk ? o - chunk : 0;
      for (std::size_t pos = t; pos < o; ++pos) {
        const float used = place(s, s.links[pos], L, assignment, space);
        if (used > radius) radius = used;
      }
      o = t;
    }
  }

  AssignmentResult result;
  result.radius = radius;
  result.clustering = Clustering::make(std::move(new_centers.centers), std::move(assignment), space);
  return result;
}

}  // namespace lomvar
