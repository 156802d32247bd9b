// Phase 4: per clustering, new centers that meet the color intervals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "clustering/centers.hpp"
#include "datastructures/new_centers.hpp"
#include "datastructures/opening_list.hpp"
#include "problem/problem.hpp"
#include "space/space.hpp"

namespace lomvar {

struct PhaseFourResult {
  // Entry j for C_j; absent when no opening list of C_j gave a complete color flow.
  std::vector<std::optional<NewCenters>> new_centers;
  // Entry j: the number of color flows the task of C_j solved.
  std::vector<std::uint64_t> flow_problems;
};

// Reads the opening lists of every clustering (entry j: those of C_j); runs one task per clustering (largest first) on a pool
// of exactly `thread_count` workers; results are placed by clustering index.
PhaseFourResult phase4(const SpaceND& space, const ClusteringProblem& problem,
                       const std::vector<OpeningListSteps>& opening_lists,
                       const Centers& centers, std::size_t thread_count);

}  // namespace lomvar
