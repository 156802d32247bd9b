#include "phase4/neighborhood.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "utilities/error.hpp"
#include "utilities/select.hpp"

namespace lomvar {
namespace {

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// The points of one color label, a range of the color-grouped point order.
struct ColorGroup {
  std::uint32_t label = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Points grouped by ascending label, ascending index inside a group: the order in which
// the per-color edge lists are laid out for every center.
struct ColorGrouping {
  std::vector<std::uint32_t> order;
  std::vector<ColorGroup> groups;
};

ColorGrouping group_by_color(const SpaceND& space) {
  const std::uint64_t n = space.size();
  std::vector<std::uint64_t> keys(n);
  for (std::uint64_t p = 0; p < n; ++p) {
    const std::uint64_t label = space.colors[p];
    if (label > kMax32) fail("A color label is too large for the neighborhoods");
    keys[p] = (label << 32) | p;
  }
  std::sort(keys.begin(), keys.end());
  ColorGrouping grouping;
  grouping.order.resize(n);
  for (std::size_t at = 0; at < n; ++at) {
    grouping.order[at] = static_cast<std::uint32_t>(keys[at] & kMax32);
    const auto label = static_cast<std::uint32_t>(keys[at] >> 32);
    if (grouping.groups.empty() || grouping.groups.back().label != label) {
      grouping.groups.push_back({label, at, at});
    }
    grouping.groups.back().end = at + 1;
  }
  return grouping;
}

// Checks that every color with an interval keeps its lower bound after the cut to its
// upper bound, and returns k minus the lower bounds of the colors below m: the size of
// the pool cut. The same for every center, so checked once.
std::uint64_t pool_size(const ClusteringProblem& problem, const ColorGrouping& grouping,
                        std::size_t m) {
  std::uint64_t remaining = problem.k;
  std::size_t g = 0;
  for (std::size_t c = 0; c < m; ++c) {
    while (g < grouping.groups.size() && grouping.groups[g].label < c) ++g;
    std::uint64_t count = 0;
    if (g < grouping.groups.size() && grouping.groups[g].label == c) {
      count = grouping.groups[g].end - grouping.groups[g].begin;
    }
    const RepInterval interval = problem.rep_intervals[c];
    if (std::min(count, interval.upper) < interval.lower) {
      fail("A color has fewer admissible points than its lower bound");
    }
    if (interval.lower > remaining) fail("The lower bounds add up to more than k");
    remaining -= interval.lower;
  }
  return remaining;
}

// Moves the `n` smallest edges of `list` to its front and returns how many were kept
// (all of them when there are no more than n).
std::size_t keep_smallest_in_front(std::span<ColorEdge> list, std::uint64_t n) {
  if (list.size() <= n) return list.size();
  if (n == 0) return 0;
  smallest_to_front(list, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

}  // namespace

Neighborhoods determine_neighborhood(const SpaceND& space, const ClusteringProblem& problem,
                                     const Centers& centers) {
  const std::uint64_t k = problem.k;
  if (k > centers.size()) fail_index(centers.size(), k);
  const std::uint64_t n = space.size();
  if (n > kMax32 || k > kMax32) fail("Too many points or centers for the neighborhoods");

  const ColorGrouping grouping = group_by_color(space);
  const std::size_t m = static_cast<std::size_t>(
      std::min<std::uint64_t>(space.gamma, problem.rep_intervals.size()));
  std::uint64_t remaining = 0;

  Neighborhoods neighborhoods;
  neighborhoods.reserve(k);
  std::vector<float> distances(n);
  std::vector<ColorEdge> edges(n);
  std::vector<ColorEdge> pool;
  pool.reserve(n);
  for (std::uint32_t i = 0; i < k; ++i) {
    const Point center = centers.get(i, space);
    if (i == 0) remaining = pool_size(problem, grouping, m);
    space.dist_to_all(center, distances);
    for (std::size_t at = 0; at < n; ++at) {
      const std::uint32_t p = grouping.order[at];
      edges[at] = ColorEdge{distances[p], i, p, static_cast<std::uint32_t>(space.colors[p])};
    }

    std::vector<ColorEdge> kept;
    kept.reserve(k);
    pool.clear();
    for (const ColorGroup& group : grouping.groups) {
      const std::span<ColorEdge> list(edges.data() + group.begin, group.end - group.begin);
      if (group.label >= m) {
        if (remaining != 0) pool.insert(pool.end(), list.begin(), list.end());
        continue;
      }
      const RepInterval interval = problem.rep_intervals[group.label];
      const std::size_t cut = keep_smallest_in_front(list, interval.upper);
      const auto lower = static_cast<std::size_t>(interval.lower);  // ≤ cut, checked above
      smallest_to_front(list.first(cut), lower);
      kept.insert(kept.end(), list.begin(), list.begin() + lower);
      if (remaining != 0) pool.insert(pool.end(), list.begin() + lower, list.begin() + cut);
    }
    keep_smallest(pool, static_cast<std::size_t>(remaining));
    kept.insert(kept.end(), pool.begin(), pool.end());
    stable_sort_ordered(std::span<ColorEdge>(kept));
    neighborhoods.push_back(std::move(kept));
  }
  return neighborhoods;
}

}  // namespace lomvar
