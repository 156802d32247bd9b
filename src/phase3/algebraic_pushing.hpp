// Phase 3: opening lists per clustering, by pushing cluster loads along the spanning
// forest of its centers at radius 0 and at every tree edge length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "clustering/clustering.hpp"
#include "clustering/compact_clustering.hpp"
#include "datastructures/opening_list.hpp"
#include "datastructures/rooted_spanning_tree.hpp"
#include "problem/problem.hpp"
#include "space/space.hpp"

namespace lomvar {

struct PhaseThreeResult {
  std::vector<RootedSpanningTree> trees;                // one per clustering
  std::vector<std::vector<OpeningList>> opening_lists;  // entry i: i+1 lists of C_i
};

// Reads only each clustering's centers and sizes, so the compact records of phase 2 and
// full clusterings serve alike.
PhaseThreeResult algebraic_pushing(const SpaceND& space, const ClusteringProblem& problem,
                                   const std::vector<Clustering>& clusterings);
PhaseThreeResult algebraic_pushing(const SpaceND& space, const ClusteringProblem& problem,
                                   const std::vector<CompactClustering>& clusterings);

OpeningList algebraic_shifting(std::uint64_t privacy_bound, const Clustering& clustering,
                               std::size_t index, const RootedSpanningTree& tree, float radius);
OpeningList algebraic_shifting(std::uint64_t privacy_bound, const CompactClustering& clustering,
                               std::size_t index, const RootedSpanningTree& tree, float radius);

}  // namespace lomvar
