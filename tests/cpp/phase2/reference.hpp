// Slow, obviously correct references for the phase-2 tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "clustering/centers.hpp"
#include "space/space.hpp"

namespace lomvar::phase2::testing {

// Maximum number of points that can be given a center, each center taking at most
// `capacity` points, each point only a center it has an edge to (edge[c][p]). Kuhn's
// augmenting paths: every point in turn searches a center with room, re-routing points
// already placed; a center is visited once per search.
inline std::uint64_t max_assignment(const std::vector<std::vector<bool>>& edge,
                                    std::uint64_t capacity) {
  const std::size_t k = edge.size();
  const std::size_t n = k == 0 ? 0 : edge[0].size();
  std::vector<std::size_t> center_of(n, k);
  std::vector<std::uint64_t> count(k, 0);
  std::vector<bool> visited(k);
  auto place = [&](auto&& self, std::size_t p) -> bool {
    for (std::size_t c = 0; c < k; ++c) {
      if (!edge[c][p] || visited[c]) continue;
      visited[c] = true;
      if (count[c] < capacity) {
        center_of[p] = c;
        ++count[c];
        return true;
      }
      for (std::size_t q = 0; q < n; ++q) {
        if (center_of[q] != c) continue;
        // q moves to another center and p takes its place at c.
        --count[c];
        if (self(self, q)) {
          center_of[p] = c;
          ++count[c];
          return true;
        }
        ++count[c];
        center_of[q] = c;
      }
    }
    return false;
  };
  std::uint64_t flow = 0;
  for (std::size_t p = 0; p < n; ++p) {
    std::fill(visited.begin(), visited.end(), false);
    if (place(place, p)) ++flow;
  }
  return flow;
}

// Smallest r such that centers 0..i can each receive L points within distance r;
// kMinF32 when L is 0, +infinity when no r suffices.
inline float optimal_flow_radius(const SpaceND& space, const Centers& centers, std::size_t i,
                                 std::uint64_t privacy_bound) {
  if (privacy_bound == 0) return kMinF32;
  const std::size_t n = space.size();
  std::vector<float> thresholds;
  for (std::size_t c = 0; c <= i; ++c) {
    for (std::size_t p = 0; p < n; ++p) {
      thresholds.push_back(space.dist(Point{centers[c]}, Point{p}));
    }
  }
  std::sort(thresholds.begin(), thresholds.end());
  thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
  auto enough = [&](float r) {
    std::vector<std::vector<bool>> edge(i + 1, std::vector<bool>(n));
    for (std::size_t c = 0; c <= i; ++c) {
      for (std::size_t p = 0; p < n; ++p) {
        edge[c][p] = space.dist(Point{centers[c]}, Point{p}) <= r;
      }
    }
    return max_assignment(edge, privacy_bound) >= (i + 1) * privacy_bound;
  };
  // More admissible edges never lower the maximum: bisect for the first sufficient one.
  std::size_t lo = 0;
  std::size_t hi = thresholds.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (enough(thresholds[mid])) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo < thresholds.size() ? thresholds[lo] : std::numeric_limits<float>::infinity();
}

// The distance of p to its nearest center among 0..i.
inline float nearest_center_distance(const SpaceND& space, const Centers& centers,
                                     std::size_t i, std::size_t p) {
  float best = kMaxF32;
  for (std::size_t c = 0; c <= i; ++c) {
    best = std::min(best, space.dist(Point{centers[c]}, Point{p}));
  }
  return best;
}

// n points in `dim` dimensions: small integer coordinates (ties and duplicate points
// are common) or uniform ones.
inline SpaceND random_space(std::mt19937_64& rng, std::size_t n, std::size_t dim,
                            bool integer_grid) {
  PointRows rows;
  rows.count = n;
  rows.dim = dim;
  std::uniform_int_distribution<int> grid(0, 4);
  std::uniform_real_distribution<float> uniform(-10.0f, 10.0f);
  for (std::size_t v = 0; v < n * dim; ++v) {
    rows.values.push_back(integer_grid ? static_cast<float>(grid(rng)) : uniform(rng));
  }
  return SpaceND::by_ndpoints(std::move(rows), std::vector<std::uint64_t>(n, 0));
}

inline SpaceND space_of(const std::vector<std::vector<float>>& rows) {
  return SpaceND::by_ndpoints(PointRows::from_rows(rows),
                              std::vector<std::uint64_t>(rows.size(), 0));
}

}  // namespace lomvar::phase2::testing
