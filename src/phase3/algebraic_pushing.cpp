#include "phase3/algebraic_pushing.hpp"

#include <limits>

#include "phase3/spanning_trees.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

OpeningList shifting_of_sizes(std::uint64_t privacy_bound, std::vector<std::uint64_t> load,
                              std::size_t index, const RootedSpanningTree& tree, float radius);

template <class C>
PhaseThreeResult pushing(const SpaceND& space, const ClusteringProblem& problem,
                         const std::vector<C>& clusterings) {
  PhaseThreeResult result;
  result.trees = compute_spanning_trees(space, clusterings);
  result.opening_lists.reserve(result.trees.size());
  for (std::size_t i = 0; i < result.trees.size(); ++i) {
    const RootedSpanningTree& tree = result.trees[i];
    std::vector<float> radii{0.0f};
    for (const float length : sorted_edge_lengths(tree)) radii.push_back(length);
    std::vector<OpeningList> lists;
    lists.reserve(radii.size());
    for (const float radius : radii) {
      lists.push_back(algebraic_shifting(problem.privacy_bound, clusterings[i], i, tree, radius));
    }
    result.opening_lists.push_back(std::move(lists));
  }
  return result;
}

OpeningList shifting_of_sizes(std::uint64_t privacy_bound, std::vector<std::uint64_t> load,
                              std::size_t index, const RootedSpanningTree& tree, float radius) {
  // Every node of the breadth-first order is settled exactly once; kUnset marks the
  // entries not yet settled (an opening never reaches it: it is at most a load).
  constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> openings(index + 1, kUnset);
  const std::vector<std::size_t> order = build_bfs_stack(tree, radius);
  // From the back, every node comes after all its children within the radius, so its
  // load is final when it is reached.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::size_t v = *it;
    const std::optional<std::size_t> parent = get_parent(tree, v, radius);
    std::uint64_t& own = checked_at(load, v);
    const std::uint64_t opened = privacy_bound == 0 ? own : own / privacy_bound;
    checked_at(openings, v) = opened;
    const std::uint64_t excess = own - privacy_bound * opened;
    if (excess != 0 && parent) {
      checked_at(load, *parent) += excess;
      own -= excess;
    }
  }
  for (const std::uint64_t opened : openings) {
    if (opened == kUnset) fail_missing("an opening of every center");
  }
  return OpeningList{std::move(openings), radius};
}

}  // namespace

PhaseThreeResult algebraic_pushing(const SpaceND& space, const ClusteringProblem& problem,
                                   const std::vector<Clustering>& clusterings) {
  return pushing(space, problem, clusterings);
}

PhaseThreeResult algebraic_pushing(const SpaceND& space, const ClusteringProblem& problem,
                                   const std::vector<CompactClustering>& clusterings) {
  return pushing(space, problem, clusterings);
}

OpeningList algebraic_shifting(std::uint64_t privacy_bound, const Clustering& clustering,
                               std::size_t index, const RootedSpanningTree& tree, float radius) {
  return shifting_of_sizes(privacy_bound, clustering.sizes, index, tree, radius);
}

OpeningList algebraic_shifting(std::uint64_t privacy_bound, const CompactClustering& clustering,
                               std::size_t index, const RootedSpanningTree& tree, float radius) {
  return shifting_of_sizes(privacy_bound, clustering.sizes, index, tree, radius);
}

}  // namespace lomvar
