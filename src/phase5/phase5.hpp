// Phase 5: every phase-4 candidate becomes a complete clustering; the smallest radius wins.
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

// Candidates are the present entries of `new_centers`; entry i belongs to clusterings[i]
// and trees[i]. Runs one task per candidate on a pool of exactly `thread_count` workers
// and chooses by index (strictly smaller radius wins).
PhaseFiveResult phase5(const SpaceND& space, const ClusteringProblem& problem,
                       std::vector<std::optional<NewCenters>> new_centers,
                       std::vector<Clustering> clusterings, std::vector<RootedSpanningTree> trees,
                       std::size_t thread_count, bool phase_5_gonzalez);

// The same on the compact records of phase 2, which stay untouched: each task expands
// the record it works on (and only while it works on it).
PhaseFiveResult phase5(const SpaceND& space, const ClusteringProblem& problem,
                       std::vector<std::optional<NewCenters>> new_centers,
                       const std::vector<CompactClustering>& clusterings,
                       std::vector<RootedSpanningTree> trees, std::size_t thread_count,
                       bool phase_5_gonzalez);

}  // namespace lomvar
