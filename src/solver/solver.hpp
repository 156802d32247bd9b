// The pipeline driver: checks the run options and the problem, runs the phases in
// order, times them, writes the progress log and returns the final clustering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "clustering/clustering.hpp"
#include "problem/problem.hpp"
#include "space/space.hpp"

namespace lomvar {

struct OptionalParameters {
  std::optional<std::uint8_t> verbose;         // 1 when absent; 0, 1 or 2
  std::optional<std::size_t> thread_count;     // available CPUs (at least 2) when absent
  std::optional<bool> phase_2_rerun;           // true when absent
  std::optional<bool> phase_5_gonzalez;        // false when absent
};

struct SolveResult {
  Clustering clustering;
  double running_time = 0.0;  // seconds, from the first clock reading to the last
};

SolveResult compute_privacy_preserving_representative_k_center(
    const SpaceND& space, const ClusteringProblem& problem,
    const std::optional<OptionalParameters>& options);

}  // namespace lomvar
