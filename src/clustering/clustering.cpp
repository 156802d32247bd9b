/*
 * Builds a full clustering from one position per point, then lets callers move points, attach the
 * leftover ones and read members back. `center_of` decides membership: after `make` the lists only
 * grow, so reading one filters it by `center_of`. The radius is exact after `make` but may become
 * a mere upper bound once `assign` moves a point away.
 */
#include "clustering/clustering.hpp"

#include <algorithm>

#include "clustering/cluster_lists.hpp"
#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar {

Clustering Clustering::make(Centers centers, std::vector<std::uint64_t> center_of,
                            const SpaceND& space, ThreadPool* pool) {
  if (center_of.size() != space.size()) {
    fail_eq(center_of.size(), space.size(),
            "The assignment center_of must have an entry for each point");
  }
  Clustering c;
  const std::size_t m = centers.size();
  c.centers = std::move(centers);
  c.center_of = std::move(center_of);
  const std::vector<Point> points = c.centers.get_all(space);
  const std::size_t n = c.center_of.size();
  // With a single class every list is in ascending point index. A position of m or more fails
  // here, which lets the radius pass below index `points` without a check of its own.
  build_cluster_lists(
      pool, n, m, 1, [&](std::size_t p) { return ListEntry{c.center_of[p], 0}; }, nullptr,
      c.clusters);
  c.sizes.resize(m);
  for (std::size_t j = 0; j < m; ++j) c.sizes[j] = c.clusters[j].size();
  // The largest distance of an assigned point, per range and then over the ranges, with
  // the same strict comparison (a NaN distance never counts).
  const std::size_t tasks = (n + kListRange - 1) / kListRange;
  std::vector<float> far(tasks, kMinF32);
  // For 70000 points there are two tasks, points 0 to 65535 and 65536 to 69999, each writing only
  // its own entry of `far`.
  run_ranges(pool, tasks, [&](std::size_t t) {
    float radius = kMinF32;
    const std::size_t end = std::min(n, (t + 1) * kListRange);
    for (std::size_t p = t * kListRange; p < end; ++p) {
      const std::uint64_t j = c.center_of[p];
      if (j == kUnassigned) continue;
      const float d = space.dist(Point{p}, points[j]);
      if (radius < d) radius = d;
    }
    far[t] = radius;
  });
  c.radius = kMinF32;
  for (const float radius : far) {
    if (c.radius < radius) c.radius = radius;
  }
  c.radius_up_to_date = true;
  return c;
}

void Clustering::assign(Point p, std::size_t j, const SpaceND& space) {
  if (j >= centers.size()) fail_index(centers.size(), j);
  std::uint64_t& entry = checked_at(center_of, p.idx);
  if (entry != kUnassigned) {
    const float old_distance = space.dist(p, centers.get(entry, space));
    // With radius 5, a point leaving from distance 5 may be the one that set it, so 5 stays as an
    // upper bound only. Landing at distance 6 makes the radius exact again below, since no other
    // point lies beyond 5.
    if (old_distance >= radius) radius_up_to_date = false;
    --sizes[entry];
  }
  entry = j;
  clusters[j].push_back(p.idx);
  ++sizes[j];
  const float new_distance = space.dist(p, centers.get(j, space));
  if (new_distance >= radius) {
    radius = new_distance;
    radius_up_to_date = true;
  }
}

void Clustering::fill_up(const SpaceND& space) {
  const std::vector<Point> points = centers.get_all(space);
  for (std::uint64_t p = 0; p < center_of.size(); ++p) {
    if (center_of[p] != kUnassigned) continue;
    float best = kMaxF32;
    std::size_t best_position = 0;
    for (std::size_t j = 0; j < points.size(); ++j) {
      const float d = space.dist(Point{p}, points[j]);
      if (d < best) {
        best = d;
        best_position = j;
      }
    }
    // Without centers the search leaves position 0, which is refused here before the point is
    // written anywhere.
    if (best_position >= clusters.size()) fail_index(clusters.size(), best_position);
    center_of[p] = best_position;
    clusters[best_position].push_back(p);
    ++sizes[best_position];
    if (best > radius) radius = best;
  }
}

std::vector<Point> Clustering::get_cluster(std::size_t center_idx, const SpaceND& space) const {
  if (center_idx >= clusters.size()) fail("center_idx must be between 0 and m-1");
  std::vector<Point> points;
  points.reserve(sizes[center_idx]);
  for (const std::uint64_t idx : clusters[center_idx]) {
    const auto point = space.get_point(idx);
    if (!point) fail("Some point is not part of the metric space anymore");
    // Stale entries are dropped here, but even their index must still be a point of the space.
    if (center_of[idx] == center_idx) points.push_back(*point);
  }
  return points;
}

float Clustering::get_radius() const {
  if (!radius_up_to_date) {
    write_log("Radius is outdated and needs to be computed again! Please call update_radius(space).\n");
  }
  return radius;
}

}  // namespace lomvar
