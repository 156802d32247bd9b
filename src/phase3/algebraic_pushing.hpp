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
#include "utilities/thread_pool.hpp"

namespace lomvar {

struct PhaseThreeResult {
  std::vector<RootedSpanningTree> trees;                // one per clustering
  std::vector<OpeningListSteps> opening_lists;  // entry i: the lists of C_i
};

// With a pool, the trees and then the lists of each clustering are computed on its
// workers and placed by index; the result is the same.
// Reads only each clustering's centers and sizes, so the compact records of phase 2 and
// full clusterings serve alike.
PhaseThreeResult algebraic_pushing(const SpaceND& space, const ClusteringProblem& problem,
                                   const std::vector<Clustering>& clusterings,
                                   ThreadPool* pool = nullptr);
PhaseThreeResult algebraic_pushing(const SpaceND& space, const ClusteringProblem& problem,
                                   const std::vector<CompactClustering>& clusterings,
                                   ThreadPool* pool = nullptr);

// The opening lists of C_index at radius 0 and at every tree edge length, ascending
// (equal lengths give equal lists): the same as algebraic_shifting at each of them. The
// forest grows edge by edge in ascending length; attaching a root below p changes only
// the subtree sums, and so the loads and openings, from p up to its root, so a clustering
// costs those paths, and the steps hold only the openings that differ from the list
// before. A tree or sizes of another shape than index + 1 centers is left to
// algebraic_shifting and its checks.
OpeningListSteps opening_list_steps(std::uint64_t privacy_bound, const Clustering& clustering,
                                    std::size_t index, const RootedSpanningTree& tree);

// The same lists in full.
std::vector<OpeningList> opening_lists(std::uint64_t privacy_bound, const Clustering& clustering,
                                       std::size_t index, const RootedSpanningTree& tree);

OpeningList algebraic_shifting(std::uint64_t privacy_bound, const Clustering& clustering,
                               std::size_t index, const RootedSpanningTree& tree, float radius);
OpeningList algebraic_shifting(std::uint64_t privacy_bound, const CompactClustering& clustering,
                               std::size_t index, const RootedSpanningTree& tree, float radius);

}  // namespace lomvar
