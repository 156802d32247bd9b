// Small random inputs for the phase-4 tests.
#pragma once

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "clustering/centers.hpp"
#include "problem/problem.hpp"
#include "space/space.hpp"

namespace lomvar::testing {

// n points on a small integer grid (many equal distances, some coinciding points) with
// labels below `labels`.
inline SpaceND random_space(std::mt19937& rng, std::size_t n, std::size_t dim, int grid,
                            std::uint64_t labels) {
  std::uniform_int_distribution<int> coordinate(0, grid);
  std::vector<std::vector<float>> rows(n);
  std::vector<std::uint64_t> colors(n);
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t d = 0; d < dim; ++d) rows[p].push_back(static_cast<float>(coordinate(rng)));
    colors[p] = rng() % labels;
  }
  return SpaceND::by_ndpoints(PointRows::from_rows(rows), std::move(colors));
}

// A problem with k centers that passes assert_clustering_problem on `space`: intervals
// for some of the labels (sometimes more entries than labels, sometimes fewer), with
// lower bounds summing to at most k and enough admissible points.
inline ClusteringProblem random_problem(std::mt19937& rng, const SpaceND& space, std::uint64_t k,
                                        std::uint64_t privacy_bound) {
  // Without intervals a problem is valid once n ≥ k·L, and that draw comes up often.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    ClusteringProblem problem{k, privacy_bound, {}};
    const std::size_t entries = rng() % (space.gamma + 2);
    for (std::size_t c = 0; c < entries; ++c) {
      const std::uint64_t upper = rng() % (k + 2);
      const std::uint64_t lower = rng() % 3 == 0 ? 0 : rng() % (upper + 1);
      problem.rep_intervals.push_back({lower, upper});
    }
    if (!assert_clustering_problem(space, problem)) return problem;
  }
  throw std::logic_error("no valid problem for this space");
}

inline Centers random_centers(std::mt19937& rng, const SpaceND& space, std::size_t count) {
  Centers centers;
  for (std::size_t i = 0; i < count; ++i) centers.push_back(rng() % space.size());
  return centers;
}

}  // namespace lomvar::testing
