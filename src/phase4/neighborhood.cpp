#include "phase4/neighborhood.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "space/blocked_distance.hpp"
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
  std::vector<std::uint32_t> group_of;  // per point: its group's index in `groups`
};

ColorGrouping with_group_of(ColorGrouping grouping) {
  grouping.group_of.resize(grouping.order.size());
  for (std::size_t g = 0; g < grouping.groups.size(); ++g) {
    for (std::size_t at = grouping.groups[g].begin; at < grouping.groups[g].end; ++at) {
      grouping.group_of[grouping.order[at]] = static_cast<std::uint32_t>(g);
    }
  }
  return grouping;
}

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
    return with_group_of(std::move(grouping));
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
  return with_group_of(std::move(grouping));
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

// Points of a block of the space whose distances one pass computes at once.
constexpr std::size_t kNeighborhoodBlock = 4096;

// One color group of one center during the pass: `cap` of its nearest can survive (all
// when the group holds no more); the heap keeps the cap smallest distances so far, its top
// being the cap-th smallest; `seen` every point that was, when it came, no farther than
// that top, which includes every point within the final limit whatever the ties.
struct GroupPass {
  std::uint64_t cap = 0;
  bool all = false;  // the group holds at most cap points
  bool nan = false;  // a distance of the group is NaN
  std::vector<float> heap;
  std::vector<std::pair<std::uint32_t, float>> seen;
};

// Scratch space of one task.
struct NeighborhoodScratch {
  std::vector<float> block;
  std::vector<GroupPass> groups;
  std::vector<ColorEdge> cut;
  std::vector<ColorEdge> pool;
};

std::vector<ColorEdge> neighborhood_of(const SpaceND& space, const ClusteringProblem& problem,
                                       const Centers& centers, const ColorGrouping& grouping,
                                       std::size_t m, std::uint64_t remaining, std::uint32_t i,
                                       NeighborhoodScratch& work) {
  const std::uint64_t k = problem.k;
  const std::uint64_t n = space.size();
  const Point center = centers.get(i, space);
  const auto edge = [&](std::uint32_t p, float d) {
    return ColorEdge{d, i, p, static_cast<std::uint32_t>(space.colors[p])};
  };

  // Per group, the edges that can be among its cap nearest: all of them when there are at
  // most cap, none when cap = 0, else those no farther than the cap-th smallest distance,
  // which holds all cap nearest under the edge order whatever the ties. With a NaN
  // distance every edge of the group is taken, so that the selection that follows
  // compares the NaN and fails, as it would on the whole group.
  work.groups.resize(grouping.groups.size());
  for (std::size_t g = 0; g < grouping.groups.size(); ++g) {
    const ColorGroup& group = grouping.groups[g];
    GroupPass& pass = work.groups[g];
    pass.cap = group.label >= m ? remaining : problem.rep_intervals[group.label].upper;
    pass.all = group.end - group.begin <= pass.cap;
    pass.nan = false;
    pass.heap.clear();
    pass.seen.clear();
  }
  work.block.resize(kNeighborhoodBlock);
  bool any_nan = false;
  for (std::uint64_t begin = 0; begin < n; begin += kNeighborhoodBlock) {
    const std::uint64_t end = std::min<std::uint64_t>(n, begin + kNeighborhoodBlock);
    dist_block(space, std::span<const Point>(&center, 1), begin, end, work.block.data(),
               kNeighborhoodBlock);
    for (std::uint64_t p = begin; p < end; ++p) {
      GroupPass& pass = work.groups[grouping.group_of[p]];
      if (pass.cap == 0) continue;
      const float d = work.block[p - begin];
      const auto q = static_cast<std::uint32_t>(p);
      if (pass.all) {
        pass.seen.emplace_back(q, d);
      } else if (d != d) {
        pass.nan = any_nan = true;
      } else if (pass.heap.size() < pass.cap) {
        pass.heap.push_back(d);
        std::push_heap(pass.heap.begin(), pass.heap.end());
        pass.seen.emplace_back(q, d);
      } else if (d <= pass.heap.front()) {
        pass.seen.emplace_back(q, d);
        if (d < pass.heap.front()) {
          std::pop_heap(pass.heap.begin(), pass.heap.end());
          pass.heap.back() = d;
          std::push_heap(pass.heap.begin(), pass.heap.end());
        }
      }
    }
  }
  if (any_nan) {
    // Rare: the groups with a NaN take every point, with its distance.
    for (std::size_t g = 0; g < grouping.groups.size(); ++g) {
      GroupPass& pass = work.groups[g];
      if (!pass.nan) continue;
      pass.seen.clear();
      const ColorGroup& group = grouping.groups[g];
      for (std::size_t at = group.begin; at < group.end; ++at) {
        const std::uint32_t q = grouping.order[at];
        pass.seen.emplace_back(q, space.dist(center, Point{q}));
      }
    }
  }
  const auto take = [&](const GroupPass& pass, std::vector<ColorEdge>& out) {
    const float limit = pass.all || pass.nan || pass.heap.empty() ? kMaxF32 : pass.heap.front();
    for (const auto& [q, d] : pass.seen) {
      if (pass.all || pass.nan || d <= limit) out.push_back(edge(q, d));
    }
  };

  std::vector<ColorEdge> kept;
  kept.reserve(k);
  work.pool.clear();
  for (std::size_t g = 0; g < grouping.groups.size(); ++g) {
    const ColorGroup& group = grouping.groups[g];
    if (group.label >= m) {
      // Only the `remaining` nearest of the group can survive the pool cut.
      take(work.groups[g], work.pool);
      continue;
    }
    const RepInterval interval = problem.rep_intervals[group.label];
    work.cut.clear();
    take(work.groups[g], work.cut);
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
