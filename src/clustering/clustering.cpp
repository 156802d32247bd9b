#include "clustering/clustering.hpp"

#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar {

Clustering Clustering::make(Centers centers, std::vector<std::uint64_t> center_of,
                            const SpaceND& space) {
  if (center_of.size() != space.size()) {
    fail_eq(center_of.size(), space.size(),
            "The assignment center_of must have an entry for each point");
  }
  Clustering c;
  const std::size_t m = centers.size();
  c.centers = std::move(centers);
  c.center_of = std::move(center_of);
  c.clusters.assign(m, {});
  c.sizes.assign(m, 0);
  c.radius = kMinF32;
  const std::vector<Point> points = c.centers.get_all(space);
  for (const std::uint64_t j : c.center_of) {
    if (j == kUnassigned) continue;
    if (j >= m) fail_index(m, j);
    ++c.sizes[j];
  }
  for (std::size_t j = 0; j < m; ++j) c.clusters[j].reserve(c.sizes[j]);
  for (std::uint64_t p = 0; p < c.center_of.size(); ++p) {
    const std::uint64_t j = c.center_of[p];
    if (j == kUnassigned) continue;
    c.clusters[j].push_back(p);
    const float d = space.dist(Point{p}, points[j]);
    if (c.radius < d) c.radius = d;
  }
  c.radius_up_to_date = true;
  return c;
}

void Clustering::assign(Point p, std::size_t j, const SpaceND& space) {
  if (j >= centers.size()) fail_index(centers.size(), j);
  std::uint64_t& entry = checked_at(center_of, p.idx);
  if (entry != kUnassigned) {
    const float old_distance = space.dist(p, centers.get(entry, space));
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
