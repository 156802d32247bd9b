// The pipeline driver: checks the run options and the problem, runs the phases in
// order, times them, writes the progress log and returns the final clustering.
//
// The run honours the hooks installed on the calling thread (run_hooks.hpp): the log goes
// to their receiver, each phase is reported as a progress step as it starts ("phase 1" to
// "phase 5", then "rerun" when it runs), and a stop request ends the run with Stopped at
// the next check, at the latest at the next phase boundary.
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
  std::optional<std::uint64_t> start_point;    // first farthest-first center; 0 when absent
};

struct SolveResult {
  Clustering clustering;
  double running_time = 0.0;  // seconds, from the first clock reading to the last
};

SolveResult compute_privacy_preserving_representative_k_center(
    const SpaceND& space, const ClusteringProblem& problem,
    const std::optional<OptionalParameters>& options);

}  // namespace lomvar
