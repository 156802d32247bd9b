#include "phase3/algebraic_pushing.hpp"

#include <algorithm>
#include <limits>

#include "phase3/spanning_trees.hpp"
#include "utilities/error.hpp"

namespace lomvar {

namespace {

OpeningList shifting_of_sizes(std::uint64_t privacy_bound, std::vector<std::uint64_t> load,
                              std::size_t index, const RootedSpanningTree& tree, float radius);

OpeningListSteps lists_of_sizes(std::uint64_t privacy_bound, const std::vector<std::uint64_t>& sizes,
                                std::size_t index, const RootedSpanningTree& tree) {
  const std::uint64_t L = privacy_bound;
  const std::size_t m = index + 1;
  std::vector<float> radii{0.0f};
  for (const float length : sorted_edge_lengths(tree)) radii.push_back(length);
  if (tree.size() != m || sizes.size() < m) {
    // Not the shape the walk below assumes: every list on its own, with its checks.
    std::vector<OpeningList> lists;
    lists.reserve(radii.size());
    for (const float radius : radii) {
      lists.push_back(shifting_of_sizes(L, sizes, index, tree, radius));
    }
    return steps_of(lists);
  }
  if (m > std::numeric_limits<std::uint32_t>::max()) {
    fail("Too many center positions for an opening list");
  }

  // What a node passes up when its subtree holds `sum` points, and what it opens with
  // `load` points; with L = 0 a node passes everything up.
  const auto rest = [&](std::uint64_t sum) { return L == 0 ? sum : sum % L; };
  const auto opened = [&](std::uint64_t load) { return L == 0 ? load : load / L; };
  // Per node: the points of its subtree in the current forest, the rests its attached
  // children pass up, and whether its own up edge is in the forest. The shifting gives
  // a node load = size + received (by induction a subtree's load leaves the rest of its
  // sum), so attaching a root c below p changes exactly the nodes from p up to p's root.
  std::vector<std::uint64_t> sum(sizes.begin(), sizes.begin() + m);
  std::vector<std::uint64_t> received(m, 0);
  std::vector<char> attached(m, 0);
  std::vector<std::uint64_t> openings(m);
  for (std::size_t v = 0; v < m; ++v) openings[v] = opened(sum[v]);

  OpeningListSteps steps;
  steps.radii = radii;
  steps.starts.reserve(radii.size() + 1);
  // The nodes whose opening was written during the current list's step, with the opening
  // they had before it (listed once per step: `step_of` holds the step that listed them).
  constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> step_of(m, kNever);
  std::vector<std::uint64_t> before(m, 0);
  std::vector<std::uint32_t> written;

  // Up edges by ascending length (a NaN length never joins: no radius reaches it).
  std::vector<UpEdge> edges;
  for (const auto& edge : tree.up_edges) {
    if (edge) edges.push_back(*edge);
  }
  std::stable_sort(edges.begin(), edges.end(),
                   [](const UpEdge& a, const UpEdge& b) { return a.dist < b.dist; });
  std::size_t next = 0;
  for (std::size_t t = 0; t < radii.size(); ++t) {
    const float radius = radii[t];
    written.clear();
    for (; next < edges.size() && edges[next].dist <= radius; ++next) {
      const UpEdge& edge = edges[next];
      const std::uint64_t joined = sum[edge.child];
      attached[edge.child] = 1;
      std::uint64_t old_rest = 0;
      std::uint64_t new_rest = rest(joined);
      for (std::size_t u = edge.parent;;) {
        received[u] = received[u] - old_rest + new_rest;
        old_rest = rest(sum[u]);
        sum[u] += joined;
        new_rest = rest(sum[u]);
        if (step_of[u] != t) {
          step_of[u] = t;
          before[u] = openings[u];
          written.push_back(static_cast<std::uint32_t>(u));
        }
        openings[u] = opened(checked_at(sizes, u) + received[u]);
        if (!attached[u]) break;
        u = tree.up_edges[u]->parent;
      }
    }
    // Edges of length 0 already belong to the first list.
    if (t == 0) {
      steps.first = openings;
    } else {
      for (const std::uint32_t u : written) {
        if (openings[u] != before[u]) steps.changes.push_back({before[u], openings[u], u});
      }
    }
    steps.starts.push_back(steps.changes.size());
  }
  return steps;
}

template <class C>
PhaseThreeResult pushing(const SpaceND& space, const ClusteringProblem& problem,
                         const std::vector<C>& clusterings, ThreadPool* pool) {
  PhaseThreeResult result;
  result.trees = compute_spanning_trees(space, clusterings, pool);
  result.opening_lists.resize(result.trees.size());
  // The lists of clustering i depend on its tree and sizes alone; task t writes only
  // entry size - 1 - t (the largest clusterings first).
  const auto task = [&](std::size_t t) {
    const std::size_t i = result.trees.size() - 1 - t;
    result.opening_lists[i] =
        lists_of_sizes(problem.privacy_bound, clusterings[i].sizes, i, result.trees[i]);
  };
  if (pool == nullptr) {
    for (std::size_t t = 0; t < result.trees.size(); ++t) task(t);
  } else {
    pool->run_indexed(result.trees.size(), task);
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
                                   const std::vector<Clustering>& clusterings, ThreadPool* pool) {
  return pushing(space, problem, clusterings, pool);
}

PhaseThreeResult algebraic_pushing(const SpaceND& space, const ClusteringProblem& problem,
                                   const std::vector<CompactClustering>& clusterings,
                                   ThreadPool* pool) {
  return pushing(space, problem, clusterings, pool);
}

OpeningListSteps opening_list_steps(std::uint64_t privacy_bound, const Clustering& clustering,
                                    std::size_t index, const RootedSpanningTree& tree) {
  return lists_of_sizes(privacy_bound, clustering.sizes, index, tree);
}

std::vector<OpeningList> opening_lists(std::uint64_t privacy_bound, const Clustering& clustering,
                                       std::size_t index, const RootedSpanningTree& tree) {
  return whole_lists(opening_list_steps(privacy_bound, clustering, index, tree));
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
