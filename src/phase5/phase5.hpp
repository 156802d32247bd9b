// Phase 5: every phase-4 candidate becomes a complete clustering; the smallest radius wins.
//
// Every candidate's compact record is shifted (point shifting, optionally spreading)
// first, one task per candidate, and stays compact (shifted_record.hpp). One pass over the
// points then gives every candidate's covering radius, a lower bound of its radius
// (links.hpp). Candidates are assigned one at a time in ascending (bound, index) order,
// each straight from its shifted record (no full clustering of it is made) with its
// assignment spread over the pool, and a candidate whose bound cannot beat the best result
// so far is never assigned. At most one assignment is in progress, so the memory beyond the
// shifted records is that of one assignment and the best result, whatever the thread count.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "clustering/clustering.hpp"
#include "clustering/compact_clustering.hpp"
#include "datastructures/new_centers.hpp"
#include "datastructures/rooted_spanning_tree.hpp"
#include "problem/problem.hpp"
#include "space/space.hpp"

namespace lomvar {

struct PhaseFiveResult {
  std::size_t index = 0;  // i of the clustering C_i the choice is based on
  Clustering clustering;
  float radius = 0.0f;
};

// Candidates are the present entries of `new_centers`; entry i belongs to records[i] and
// trees[i]. records[i] stays as it is where keep[i] holds and is released otherwise (keep
// has one entry per record). Runs on a pool of exactly `thread_count` workers; the choice
// is the strict minimum over (radius, index) among radii below the largest finite float.
PhaseFiveResult phase5(const SpaceND& space, const ClusteringProblem& problem,
                       std::vector<std::optional<NewCenters>> new_centers,
                       std::vector<CompactClustering>& records, const std::vector<bool>& keep,
                       std::vector<RootedSpanningTree> trees, std::size_t thread_count,
                       bool phase_5_gonzalez);

}  // namespace lomvar
