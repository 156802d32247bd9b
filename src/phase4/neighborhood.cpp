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
  std::uint64_t labels = 0;  // largest label + 1
  for (const std::uint64_t label : space.colors) {
    if (label > kMax32) fail("A color label is too large for the neighborhoods");
    labels = std::max(labels, label + 1);
  }
  ColorGrouping grouping;
  grouping.order.resize(n);
  if (labels <= n) {
    // A counting pass: a table with an entry per label costs no more than the points.
    std::vector<std::size_t> start(labels + 1, 0);
    for (const std::uint64_t label : space.colors) ++start[label + 1];
    for (std::uint64_t c = 0; c < labels; ++c) {
      if (start[c + 1] != 0) grouping.groups.push_back({static_cast<std::uint32_t>(c), 0, 0});
      start[c + 1] += start[c];
    }
    for (ColorGroup& group : grouping.groups) {
      group.begin = start[group.label];
      group.end = start[group.label + 1];
    }
    for (std::uint64_t p = 0; p < n; ++p) {
      grouping.order[start[space.colors[p]]++] = static_cast<std::uint32_t>(p);
    }
    return grouping;
  }
  std::vector<std::uint64_t> keys(n);
  for (std::uint64_t p = 0; p < n; ++p) keys[p] = (space.colors[p] << 32) | p;
  std::sort(keys.begin(), keys.end());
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

// Appends to `out` the edges of one color group (center i, points `points`) that can be
// among its n nearest: all of them when there are at most n, none when n = 0, else those
// no farther than the n-th smallest distance, which holds all n nearest under the edge
// order whatever the ties. With a NaN distance every edge is appended, so that the
// selection that follows compares the NaN and fails, as it would on the whole list.
void append_candidates(std::span<const std::uint32_t> points, const std::vector<float>& distances,
                       const SpaceND& space, std::uint32_t i, std::uint64_t n,
                       std::vector<float>& scratch, std::vector<ColorEdge>& out) {
  if (n == 0) return;
  const auto edge = [&](std::uint32_t p) {
    return ColorEdge{distances[p], i, p, static_cast<std::uint32_t>(space.colors[p])};
  };
  if (points.size() <= n) {
    for (const std::uint32_t p : points) out.push_back(edge(p));
    return;
  }
  // The n smallest distances in a max-heap: its top is then the n-th smallest, the same
  // value a selection over all of them gives. Most distances lose against the top at once.
  bool has_nan = false;
  scratch.clear();
  for (const std::uint32_t p : points) {
    const float d = distances[p];
    if (d != d) {
      has_nan = true;
      break;
    }
    if (scratch.size() < n) {
      scratch.push_back(d);
      std::push_heap(scratch.begin(), scratch.end());
    } else if (d < scratch.front()) {
      std::pop_heap(scratch.begin(), scratch.end());
      scratch.back() = d;
      std::push_heap(scratch.begin(), scratch.end());
    }
  }
  if (has_nan) {
    for (const std::uint32_t p : points) out.push_back(edge(p));
    return;
  }
  const float limit = scratch.front();
  for (const std::uint32_t p : points) {
    if (distances[p] <= limit) out.push_back(edge(p));
  }
}

// Scratch space of one worker; reused across the centers it handles.
struct NeighborhoodScratch {
  std::vector<float> distances;
  std::vector<float> floats;
  std::vector<ColorEdge> cut;
  std::vector<ColorEdge> pool;
};

std::vector<ColorEdge> neighborhood_of(const SpaceND& space, const ClusteringProblem& problem,
                                       const Centers& centers, const ColorGrouping& grouping,
                                       std::size_t m, std::uint64_t remaining, std::uint32_t i,
                                       NeighborhoodScratch& work) {
  const std::uint64_t k = problem.k;
  const Point center = centers.get(i, space);
  work.distances.resize(space.size());
  space.dist_to_all(center, work.distances);

  std::vector<ColorEdge> kept;
  kept.reserve(k);
  work.pool.clear();
  for (const ColorGroup& group : grouping.groups) {
    const std::span<const std::uint32_t> points(grouping.order.data() + group.begin,
                                                group.end - group.begin);
    if (group.label >= m) {
      // Only the `remaining` nearest of the group can survive the pool cut.
      append_candidates(points, work.distances, space, i, remaining, work.floats, work.pool);
      continue;
    }
    const RepInterval interval = problem.rep_intervals[group.label];
    work.cut.clear();
    append_candidates(points, work.distances, space, i, interval.upper, work.floats, work.cut);
    const std::size_t kept_count = keep_smallest_in_front(work.cut, interval.upper);
    const auto lower = static_cast<std::size_t>(interval.lower);  // ≤ kept_count, checked
    smallest_to_front(std::span<ColorEdge>(work.cut).first(kept_count), lower);
    kept.insert(kept.end(), work.cut.begin(), work.cut.begin() + lower);
    if (remaining != 0) {
      work.pool.insert(work.pool.end(), work.cut.begin() + lower, work.cut.begin() + kept_count);
    }
  }
  keep_smallest(work.pool, static_cast<std::size_t>(remaining));
  kept.insert(kept.end(), work.pool.begin(), work.pool.end());
  stable_sort_ordered(std::span<ColorEdge>(kept));
  return kept;
}

}  // namespace

Neighborhoods determine_neighborhood(const SpaceND& space, const ClusteringProblem& problem,
                                     const Centers& centers, ThreadPool* pool) {
  const std::uint64_t k = problem.k;
  if (k > centers.size()) fail_index(centers.size(), k);
  const std::uint64_t n = space.size();
  if (n > kMax32 || k > kMax32) fail("Too many points or centers for the neighborhoods");

  const ColorGrouping grouping = group_by_color(space);
  const std::size_t m = static_cast<std::size_t>(
      std::min<std::uint64_t>(space.gamma, problem.rep_intervals.size()));
  // Centers are looked up before any work, so a center outside the space is reported
  // the same way whatever the thread count.
  for (std::uint32_t i = 0; i < k; ++i) centers.get(i, space);
  const std::uint64_t remaining = k == 0 ? 0 : pool_size(problem, grouping, m);

  Neighborhoods neighborhoods(k);
  if (pool == nullptr) {
    NeighborhoodScratch work;
    for (std::uint32_t i = 0; i < k; ++i) {
      neighborhoods[i] = neighborhood_of(space, problem, centers, grouping, m, remaining, i, work);
    }
    return neighborhoods;
  }
  // Each center's neighborhood depends on nothing but the center: computed in parallel
  // and placed by position, it is the same for any number of threads. A task's scratch
  // space lives for the task (its n distances dominate; at most one per worker exists).
  pool->run_indexed(k, [&](std::size_t i) {
    NeighborhoodScratch work;
    neighborhoods[i] = neighborhood_of(space, problem, centers, grouping, m, remaining,
                                       static_cast<std::uint32_t>(i), work);
  });
  return neighborhoods;
}

}  // namespace lomvar
