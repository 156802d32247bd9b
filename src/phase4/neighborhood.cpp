#include "phase4/neighborhood.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <span>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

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

// The colors from label m on (those without an interval) meet only in the pool cut, where
// the `remaining` nearest of all of them together survive. As one group, a center keeps
// those directly instead of first the `remaining` nearest of every such color (a pass over
// three such colors kept three times the points). The neighborhoods are the same: the
// nearest of the union are among the nearest of their own color, and the cut then takes the
// `remaining` smallest under the edge order either way. The group keeps the smallest of its
// labels, so it still counts as a color without an interval.
ColorGrouping pool_colors_together(ColorGrouping grouping, std::size_t m) {
  std::vector<ColorGroup>& groups = grouping.groups;
  const auto first = std::find_if(groups.begin(), groups.end(),
                                  [&](const ColorGroup& group) { return group.label >= m; });
  if (groups.end() - first <= 1) return grouping;
  first->end = groups.back().end;
  groups.erase(first + 1, groups.end());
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
// when the group holds no more). `seen` holds, in point order, every point that was no
// farther than `limit` when it came; `limit` starts at a guess from a sample (or +inf) and
// after each compaction is the cap-th smallest distance of `seen`. A compaction never takes
// it below the cap-th smallest distance so far, so `seen` keeps every point within the
// final limit, whatever the ties; when the guess was below the group's cap-th smallest
// distance, `seen` ends with fewer than cap points and the group is taken again in full. A compaction (a selection over `seen`, then dropping what lies
// beyond the new limit) runs when `seen` doubles, so a point costs O(1) on average
// instead of the sifts of a heap.
struct GroupPass {
  std::uint64_t cap = 0;
  bool all = false;  // the group holds at most cap points
  bool nan = false;  // a distance of the group is NaN
  float limit = std::numeric_limits<float>::infinity();
  std::size_t compact_at = 0;  // the size of `seen` that starts the next compaction
  std::vector<std::pair<std::uint32_t, float>> seen;
};

// The cap-th smallest distance in `seen` (which holds at least cap ≥ 1 NaN-free entries).
float cap_th_smallest(const std::vector<std::pair<std::uint32_t, float>>& seen, std::uint64_t cap,
                      std::vector<float>& scratch) {
  scratch.clear();
  for (const auto& entry : seen) scratch.push_back(entry.second);
  const auto at = scratch.begin() + static_cast<std::ptrdiff_t>(cap - 1);
  std::nth_element(scratch.begin(), at, scratch.end());
  return *at;
}

void compact(GroupPass& pass, std::vector<float>& scratch) {
  pass.limit = cap_th_smallest(pass.seen, pass.cap, scratch);
  std::erase_if(pass.seen, [&](const auto& entry) { return entry.second > pass.limit; });
  pass.compact_at = static_cast<std::size_t>(std::max<std::uint64_t>(2 * pass.cap, 2 * pass.seen.size()));
}

// Points per center whose distances, taken at an even stride, give each color group a
// first limit before the pass.
constexpr std::size_t kSamplePoints = 2048;

// Sets each group's first limit from a strided sample of the points: a distance that about
// twice cap of the group's points lie within (estimated from the sample), so that the pass
// keeps a few cap points from its first block on instead of every point until 2·cap are
// seen. The limit is only a guess: a group that ends the pass with fewer than cap points
// within it is taken again in full (take_group_in_full), so the result never depends on it.
// NaN distances are left out of the sample (the pass meets them as before).
void set_first_limits(const SpaceND& space, const ColorGrouping& grouping, Point center,
                      std::vector<GroupPass>& groups, std::vector<std::vector<float>>& sample) {
  const std::uint64_t n = space.size();
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, kSamplePoints));
  if (count == 0) return;
  sample.resize(groups.size());
  for (std::vector<float>& distances : sample) distances.clear();
  for (std::size_t s = 0; s < count; ++s) {
    const std::uint64_t p = s * n / count;
    const float d = space.dist(center, Point{p});
    if (d == d) sample[grouping.group_of[p]].push_back(d);
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    GroupPass& pass = groups[g];
    if (pass.all || pass.cap == 0) continue;
    const std::uint64_t size = grouping.groups[g].end - grouping.groups[g].begin;
    std::vector<float>& distances = sample[g];
    // The rank in the sample of the distance that about 2·cap of the group lie within.
    const std::uint64_t rank = (2 * pass.cap * distances.size() + size - 1) / size + 8;
    if (rank >= distances.size()) continue;
    const auto at = distances.begin() + static_cast<std::ptrdiff_t>(rank);
    std::nth_element(distances.begin(), at, distances.end());
    pass.limit = *at;
  }
}

// The group's pass redone without a limit: every point of the group, in point order.
void take_group_in_full(const SpaceND& space, const ColorGroup& group,
                        const ColorGrouping& grouping, Point center, GroupPass& pass) {
  pass.seen.clear();
  for (std::size_t at = group.begin; at < group.end; ++at) {
    const std::uint32_t q = grouping.order[at];
    const float d = space.dist(center, Point{q});
    if (d != d) pass.nan = true;
    pass.seen.emplace_back(q, d);
  }
}

// Centers whose distances one pass computes together (the blocked kernel transposes a
// block of points once for all of them).
constexpr std::size_t kCentersPerPass = 8;

// Takes one center's distances to the points [begin, begin + len) into its groups' passes;
// true when a distance was NaN.
bool feed(const ColorGrouping& grouping, std::uint64_t begin, std::size_t len,
          const float* distances, std::vector<GroupPass>& groups, std::vector<float>& scratch,
          std::vector<std::uint32_t>& near) {
  // A point farther than every group's limit at the start of the block changes nothing
  // (limits only fall), so one comparison skips it; a NaN never compares greater and is
  // taken to its group as before. A group that takes everything has no limit.
  float limit = 0.0f;
  for (const GroupPass& pass : groups) {
    if (pass.cap == 0) continue;
    limit = std::max(limit, pass.all ? std::numeric_limits<float>::infinity() : pass.limit);
  }
  // The points within that limit, ascending, found first by a loop of its own. Few points
  // of a block are within (a few cap of n), so eight distances are tested at once and only
  // a group with a point within is looked at; the rest of the block goes without a branch
  // (every position is written, the count grows only for a point within). A NaN is not
  // greater than the limit, so it is listed in both.
  near.resize(len);
  std::size_t within = 0;
  std::size_t at = 0;
#if defined(__SSE2__)
  const __m128 bound = _mm_set1_ps(limit);
  for (; at + 8 <= len; at += 8) {
    const int low = _mm_movemask_ps(_mm_cmpngt_ps(_mm_loadu_ps(distances + at), bound));
    const int high = _mm_movemask_ps(_mm_cmpngt_ps(_mm_loadu_ps(distances + at + 4), bound));
    auto lanes = static_cast<unsigned>(low | (high << 4));
    while (lanes != 0) {
      near[within++] = static_cast<std::uint32_t>(at + static_cast<std::size_t>(std::countr_zero(lanes)));
      lanes &= lanes - 1;
    }
  }
#endif
  for (; at < len; ++at) {
    near[within] = static_cast<std::uint32_t>(at);
    within += !(distances[at] > limit) ? 1 : 0;
  }
  bool any_nan = false;
  for (std::size_t t = 0; t < within; ++t) {
    const std::size_t at = near[t];
    const std::uint64_t p = begin + at;
    GroupPass& pass = groups[grouping.group_of[p]];
    if (pass.cap == 0) continue;
    const float d = distances[at];
    const auto q = static_cast<std::uint32_t>(p);
    if (pass.all) {
      pass.seen.emplace_back(q, d);
    } else if (d != d) {
      pass.nan = any_nan = true;
    } else if (d <= pass.limit) {
      pass.seen.emplace_back(q, d);
      if (pass.seen.size() >= pass.compact_at) compact(pass, scratch);
    }
  }
  return any_nan;
}

// The neighborhood of center i from its groups' passes.
std::vector<ColorEdge> finish(const SpaceND& space, const ClusteringProblem& problem,
                              const ColorGrouping& grouping, std::size_t m, std::uint64_t remaining,
                              std::uint32_t i, Point center, bool any_nan,
                              std::vector<GroupPass>& groups) {
  const auto edge = [&](std::uint32_t p, float d) {
    return ColorEdge{d, i, p, static_cast<std::uint32_t>(space.colors[p])};
  };
  if (any_nan) {
    // Rare: the groups with a NaN take every point, with its distance.
    for (std::size_t g = 0; g < grouping.groups.size(); ++g) {
      GroupPass& pass = groups[g];
      if (!pass.nan) continue;
      pass.seen.clear();
      const ColorGroup& group = grouping.groups[g];
      for (std::size_t at = group.begin; at < group.end; ++at) {
        const std::uint32_t q = grouping.order[at];
        pass.seen.emplace_back(q, space.dist(center, Point{q}));
      }
    }
  }
  std::vector<float> scratch;
  const auto take = [&](const GroupPass& pass, std::vector<ColorEdge>& out) {
    // The cap-th smallest distance of the whole group: `seen` holds every point up to it.
    const float limit = pass.all || pass.nan || pass.cap == 0 || pass.seen.size() < pass.cap
                            ? kMaxF32
                            : cap_th_smallest(pass.seen, pass.cap, scratch);
    for (const auto& [q, d] : pass.seen) {
      if (pass.all || pass.nan || d <= limit) out.push_back(edge(q, d));
    }
  };

  std::vector<ColorEdge> kept;
  kept.reserve(problem.k);
  std::vector<ColorEdge> cut;
  std::vector<ColorEdge> pool;
  for (std::size_t g = 0; g < grouping.groups.size(); ++g) {
    const ColorGroup& group = grouping.groups[g];
    if (group.label >= m) {
      // Only the `remaining` nearest of the group can survive the pool cut.
      take(groups[g], pool);
      continue;
    }
    const RepInterval interval = problem.rep_intervals[group.label];
    cut.clear();
    take(groups[g], cut);
    const std::size_t kept_count = keep_smallest_in_front(cut, interval.upper);
    const auto lower = static_cast<std::size_t>(interval.lower);  // ≤ kept_count, checked
    smallest_to_front(std::span<ColorEdge>(cut).first(kept_count), lower);
    kept.insert(kept.end(), cut.begin(), cut.begin() + lower);
    if (remaining != 0) pool.insert(pool.end(), cut.begin() + lower, cut.begin() + kept_count);
  }
  keep_smallest(pool, static_cast<std::size_t>(remaining));
  kept.insert(kept.end(), pool.begin(), pool.end());
  stable_sort_ordered(std::span<ColorEdge>(kept));
  return kept;
}

// The neighborhoods of the centers [first, first + count), count ≤ kCentersPerPass, from
// one pass over blocks of points.
//
// Per color group, the edges that can be among its cap nearest: all of them when there are
// at most cap, none when cap = 0, else those no farther than the cap-th smallest distance,
// which holds all cap nearest under the edge order whatever the ties. With a NaN distance
// every edge of the group is taken, so that the selection that follows compares the NaN and
// fails, as it would on the whole group.
void neighborhoods_of(const SpaceND& space, const ClusteringProblem& problem,
                      const Centers& centers, const ColorGrouping& grouping, std::size_t m,
                      std::uint64_t remaining, std::uint32_t first, std::size_t count,
                      Neighborhoods& out) {
  const std::uint64_t n = space.size();
  std::vector<Point> points;
  for (std::size_t c = 0; c < count; ++c) points.push_back(centers.get(first + c, space));
  std::vector<std::vector<GroupPass>> passes(count);
  for (std::vector<GroupPass>& groups : passes) {
    groups.resize(grouping.groups.size());
    for (std::size_t g = 0; g < grouping.groups.size(); ++g) {
      const ColorGroup& group = grouping.groups[g];
      groups[g].cap = group.label >= m ? remaining : problem.rep_intervals[group.label].upper;
      groups[g].all = group.end - group.begin <= groups[g].cap;
      groups[g].compact_at = static_cast<std::size_t>(2 * groups[g].cap);
    }
  }
  std::vector<std::vector<float>> sample;
  for (std::size_t c = 0; c < count; ++c) {
    set_first_limits(space, grouping, points[c], passes[c], sample);
  }
  std::vector<char> any_nan(count, 0);
  std::vector<float> scratch;
  std::vector<std::uint32_t> near;
  std::vector<float> block(count * kNeighborhoodBlock);
  for (std::uint64_t begin = 0; begin < n; begin += kNeighborhoodBlock) {
    const std::uint64_t end = std::min<std::uint64_t>(n, begin + kNeighborhoodBlock);
    dist_block(space, points, begin, end, block.data(), kNeighborhoodBlock);
    for (std::size_t c = 0; c < count; ++c) {
      const float* distances = block.data() + c * kNeighborhoodBlock;
      if (feed(grouping, begin, static_cast<std::size_t>(end - begin), distances, passes[c],
               scratch, near)) {
        any_nan[c] = 1;
      }
    }
  }
  for (std::size_t c = 0; c < count; ++c) {
    // A first limit below the cap-th smallest distance of its group: taken in full.
    for (std::size_t g = 0; g < grouping.groups.size(); ++g) {
      GroupPass& pass = passes[c][g];
      if (pass.all || pass.cap == 0 || pass.nan || pass.seen.size() >= pass.cap) continue;
      take_group_in_full(space, grouping.groups[g], grouping, points[c], pass);
      if (pass.nan) any_nan[c] = 1;
    }
    const auto i = static_cast<std::uint32_t>(first + c);
    out[i] = finish(space, problem, grouping, m, remaining, i, points[c], any_nan[c] != 0,
                    passes[c]);
  }
}

}  // namespace

Neighborhoods determine_neighborhood(const SpaceND& space, const ClusteringProblem& problem,
                                     const Centers& centers, ThreadPool* pool) {
  const std::uint64_t k = problem.k;
  if (k > centers.size()) fail_index(centers.size(), k);
  const std::uint64_t n = space.size();
  if (n > kMax32 || k > kMax32) fail("Too many points or centers for the neighborhoods");

  const std::size_t m = static_cast<std::size_t>(
      std::min<std::uint64_t>(space.gamma, problem.rep_intervals.size()));
  const ColorGrouping grouping = pool_colors_together(group_by_color(space), m);
  // Centers are looked up before any work, so a center outside the space is reported
  // the same way whatever the thread count.
  for (std::uint32_t i = 0; i < k; ++i) centers.get(i, space);
  const std::uint64_t remaining = k == 0 ? 0 : pool_size(problem, grouping, m);

  Neighborhoods neighborhoods(k);
  // Each center's neighborhood depends on nothing but the center: computed in parallel,
  // in passes over a few centers at once, and placed by position, it is the same for any
  // number of threads and any grouping of centers into passes. About two passes per worker.
  const std::size_t workers = pool == nullptr ? 1 : pool->size();
  const std::size_t per_pass =
      std::clamp<std::size_t>((k + 2 * workers - 1) / (2 * workers), 1, kCentersPerPass);
  const std::size_t passes = (k + per_pass - 1) / per_pass;
  const auto task = [&](std::size_t t) {
    const std::size_t first = t * per_pass;
    const std::size_t count = std::min<std::size_t>(per_pass, k - first);
    neighborhoods_of(space, problem, centers, grouping, m, remaining,
                     static_cast<std::uint32_t>(first), count, neighborhoods);
  };
  if (pool == nullptr) {
    for (std::size_t t = 0; t < passes; ++t) task(t);
  } else {
    pool->run_indexed(passes, task);
  }
  return neighborhoods;
}

}  // namespace lomvar
