#include "phase5/assignment.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <span>
#include <vector>

#include "clustering/cluster_lists.hpp"
#include "phase5/links.hpp"
#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"
#include "utilities/select.hpp"
#include "utilities/system.hpp"

namespace lomvar {
namespace {

// How many entries ahead the loops over scattered points ask for the entries they will read.
constexpr std::size_t kPrefetch = 16;

// A candidate still below L points, with its point so that the nearest one is found
// without going back to the center list.
struct OpenCandidate {
  std::size_t position = 0;
  Point point;
};

// The working state of one old cluster.
struct ClusterState {
  std::vector<std::size_t> cand;        // new center positions of the old cluster
  std::vector<OpenCandidate> open;      // candidates below L, in candidate order
  std::vector<std::uint64_t> count;     // per new center position: points placed so far
  std::vector<std::uint64_t> keys;      // link_key of every point of the old cluster
  std::uint64_t surplus = 0;            // points that may still go to a full center
  bool unlimited = false;               // the cluster cannot fill every candidate
};

// Places the point of one link key; `assignment[point]` holds its linked position until
// then. Returns the distance the point was placed at.
float place(ClusterState& s, std::uint64_t key, std::uint64_t L,
            std::vector<std::uint64_t>& assignment, const SpaceND& space) {
  const Point point{key_point(key)};
  std::uint64_t& entry = assignment[point.idx];
  const std::size_t linked = static_cast<std::size_t>(entry);
  std::size_t chosen = s.cand.front();
  float used = kMaxF32;
  const std::uint64_t linked_count = checked_at(s.count, linked);
  if (linked_count < L || s.unlimited || s.surplus != 0) {
    chosen = linked;
    used = key_dist(key);
    if (linked_count >= L && !s.unlimited) --s.surplus;
  } else if (!s.open.empty()) {
    // The nearest open candidate; the first one wins ties and a NaN never wins.
    float best = kMaxF32;
    for (const OpenCandidate& o : s.open) {
      const float d = space.dist(point, o.point);
      if (d < best) {
        best = d;
        chosen = o.position;
      }
    }
    used = best;
  }
  entry = chosen;
  std::uint64_t& placed = checked_at(s.count, chosen);
  ++placed;
  if (placed == L) {
    const auto it = std::find_if(s.open.begin(), s.open.end(),
                                 [&](const OpenCandidate& o) { return o.position == chosen; });
    if (it == s.open.end()) fail_missing("the open candidate that just became full");
    s.open.erase(it);
  }
  return used;
}

// Fixes every batch boundary in [lo, hi): selects at the middle one, b, whose link then
// stands where a full sort puts it, and recurses on both sides of b, which the selections
// there do not touch. Each level of the recursion reads the links once.
template <class T>
void split_range(std::span<T> links, std::size_t lo, std::size_t hi,
                 std::size_t chunk) {
  if (lo >= hi) return;
  // Boundaries are b_j = total - j·chunk > 0 for j ≥ 1; those in [lo, hi) have j in
  // [j_min, j_max].
  const std::size_t total = links.size();
  const std::size_t j_min = (total - hi) / chunk + 1;
  const std::size_t j_max = std::min((total - lo) / chunk, (total - 1) / chunk);
  if (j_min > j_max) return;
  const std::size_t b = total - (j_min + (j_max - j_min) / 2) * chunk;
  const std::span<T> range = links.subspan(lo, hi - lo);
  if (b > lo) {
    smallest_to_front(range, b - lo);
  } else {
    std::iter_swap(range.begin(), std::min_element(range.begin(), range.end(), OrderedLess{}));
  }
  split_range(links, lo, b, chunk);
  split_range(links, b + 1, hi, chunk);
}

}  // namespace

void split_into_batches(std::span<PointCenterLink> links, std::size_t chunk) {
  if (chunk == 0) fail("The batch size must be at least 1.");
  split_range(links, 0, links.size(), chunk);
}

void split_into_batches(std::span<std::uint64_t> keys, std::size_t chunk) {
  if (chunk == 0) fail("The batch size must be at least 1.");
  split_range(keys, 0, keys.size(), chunk);
}

namespace {

// Points per range of the passes that build the keys of a shifted record.
constexpr std::size_t kKeyRange = std::size_t{1} << 16;

// The batch size: at least one link per batch, since with L = 0 and fewer than 10·k points
// n / (10·k) would be 0 and the batches would never shrink the remaining links.
std::uint64_t batch_size(const SpaceND& space, const ClusteringProblem& problem,
                         std::size_t index, std::size_t old_centers) {
  const std::uint64_t k = problem.k;
  if (k == 0) fail("We have k = 0! There should be at least one center.");
  if (space.size() > kMaxKeyPoint) fail("Too many points for the phase-5 assignment");
  if (index >= old_centers) fail("center_idx must be between 0 and m-1");
  return std::max<std::uint64_t>({space.size() / (10 * k), problem.privacy_bound, 1});
}

// Places the points of old cluster e whose link keys are `keys`, in that order of the
// cluster's list, and returns the largest distance a point was placed at (kMinF32 for
// none). assignment[p] holds p's linked position and receives its center.
float place_cluster(std::vector<std::uint64_t> keys, std::size_t e, const NewCenters& new_centers,
                    std::uint64_t L, std::uint64_t chunk, std::vector<std::uint64_t>& assignment,
                    const SpaceND& space) {
  if (keys.empty()) return kMinF32;
  ClusterState s;
  s.keys = std::move(keys);
  const std::vector<std::uint64_t>& entry = checked_at(new_centers.centers_in_cluster, e);
  s.cand.assign(entry.begin(), entry.end());
  s.count.assign(new_centers.centers.size(), 0);
  for (const std::size_t c : s.cand) {
    s.open.push_back(OpenCandidate{c, new_centers.centers.get(c, space)});
  }
  // surplus = |P| - L·|cand|, unlimited when negative (written to avoid overflow).
  const std::uint64_t size = s.keys.size();
  s.unlimited = L != 0 && s.cand.size() > size / L;
  s.surplus = s.unlimited ? 0 : size - L * s.cand.size();

  // Farthest first: the batches of the `chunk` largest remaining links, from the back.
  split_into_batches(std::span<std::uint64_t>(s.keys), chunk);
  float radius = kMinF32;
  for (std::size_t o = s.keys.size(); o > 0;) {
    check_stop();
    const std::size_t t = o > chunk ? o - chunk : 0;
    for (std::size_t pos = t; pos < o; ++pos) {
      if (pos + kPrefetch < o) {
        __builtin_prefetch(&assignment[key_point(s.keys[pos + kPrefetch])]);
      }
      const float used = place(s, s.keys[pos], L, assignment, space);
      if (used > radius) radius = used;
    }
    o = t;
  }
  return radius;
}

// Runs place_cluster for e = 0..index, one task each with a pool; keys_of(e) gives the keys
// of old cluster e (the task's keys live while it runs) and size[e] about how many. The
// tasks are handed out largest first, so that no large cluster starts last and leaves the
// other workers idle; each result goes to its cluster's slot.
template <class KeysOf>
float place_all(const NewCenters& new_centers, std::size_t index, std::uint64_t L,
                std::uint64_t chunk, std::vector<std::uint64_t>& assignment,
                const SpaceND& space, ThreadPool* pool, const std::vector<std::uint64_t>& size,
                const KeysOf& keys_of) {
  std::vector<float> radii(index + 1, kMinF32);
  std::vector<std::size_t> order(index + 1);
  for (std::size_t e = 0; e <= index; ++e) order[e] = e;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return size[a] != size[b] ? size[a] > size[b] : a < b;
  });
  const auto task = [&](std::size_t t) {
    check_stop();
    const std::size_t e = order[t];
    radii[e] = place_cluster(keys_of(e), e, new_centers, L, chunk, assignment, space);
  };
  if (pool != nullptr && index > 0) {
    pool->run_indexed(index + 1, task);
  } else {
    for (std::size_t t = 0; t <= index; ++t) task(t);
  }
  return *std::max_element(radii.begin(), radii.end());
}

// The result over the new centers. Every placed point's distance to its center is the
// distance it was placed at, so the clustering's radius is `radius` without another pass
// (a radius of kMaxF32 or more loses in phase 5 and is recomputed here, as make does).
AssignmentResult result_of(NewCenters new_centers, std::vector<std::uint64_t> assignment,
                           float radius, const SpaceND& space, ThreadPool* pool) {
  AssignmentResult result;
  result.radius = radius;
  if (!(radius < kMaxF32)) {
    result.clustering =
        Clustering::make(std::move(new_centers.centers), std::move(assignment), space, pool);
    return result;
  }
  Clustering& c = result.clustering;
  const std::size_t m = new_centers.centers.size();
  c.centers = std::move(new_centers.centers);
  c.center_of = std::move(assignment);
  build_cluster_lists(
      pool, c.center_of.size(), m, 1, [&](std::size_t p) { return ListEntry{c.center_of[p], 0}; },
      nullptr, c.clusters);
  c.sizes.resize(m);
  for (std::size_t j = 0; j < m; ++j) c.sizes[j] = c.clusters[j].size();
  c.radius = radius;
  c.radius_up_to_date = true;
  return result;
}

}  // namespace

AssignmentResult assign_points_to_new_centers(const SpaceND& space,
                                              const ClusteringProblem& problem,
                                              std::size_t index, Clustering clustering,
                                              NewCenters new_centers, ThreadPool* pool) {
  const std::uint64_t n = space.size();
  const std::uint64_t L = problem.privacy_bound;
  const std::uint64_t chunk = batch_size(space, problem, index, clustering.clusters.size());

  // Until a point is placed, its entry holds the position of its link.
  std::vector<std::uint64_t> assignment;
  resize_large(assignment, n, kUnassigned);
  std::vector<float> distance;
  resize_large(distance, n, kMaxF32);
  const LinkCandidate candidate{.clustering = &clustering, .new_centers = &new_centers};
  link_to_nearest(space, candidate, pool, assignment, distance);

  // Old clusters touch disjoint points and disjoint new center positions, so each is placed
  // by a task of its own with a state of its own (the placement of one never reads another
  // one's entries).
  std::vector<std::uint64_t> size(index + 1);
  for (std::size_t e = 0; e <= index; ++e) size[e] = clustering.clusters[e].size();
  const float radius = place_all(new_centers, index, L, chunk, assignment, space, pool, size,
                                 [&](std::size_t e) {
    const std::vector<std::uint64_t>& members = clustering.clusters[e];
    std::vector<std::uint64_t> keys;
    keys.reserve(members.size());
    // The lists and the keys come in no order of the point entries they read, so those
    // are requested kPrefetch steps ahead; the reads themselves are unchanged.
    for (std::size_t at = 0; at < members.size(); ++at) {
      if (at + kPrefetch < members.size()) {
        __builtin_prefetch(&clustering.center_of[members[at + kPrefetch]]);
        __builtin_prefetch(&distance[members[at + kPrefetch]]);
      }
      const std::uint64_t idx = members[at];
      if (clustering.center_of[idx] == e) keys.push_back(link_key(distance[idx], idx));
    }
    return keys;
  });
  // Points of old clusters beyond `index` are not placed: they stay unassigned.
  for (std::uint64_t p = 0; p < n; ++p) {
    const std::uint64_t e = clustering.center_of[p];
    if (e != kUnassigned && e > index) assignment[p] = kUnassigned;
  }
  return result_of(std::move(new_centers), std::move(assignment), radius, space, pool);
}

AssignmentResult assign_points_to_new_centers(const SpaceND& space,
                                              const ClusteringProblem& problem,
                                              std::size_t index, const ShiftedRecord& record,
                                              NewCenters new_centers, ThreadPool* pool) {
  const std::uint64_t n = space.size();
  const std::uint64_t L = problem.privacy_bound;
  const std::size_t m = record.number_of_centers();
  const std::uint64_t chunk = batch_size(space, problem, index, m);
  if (record.arrivals.size() != m) {
    fail_eq(record.arrivals.size(), m, "One arrival list per center is expected");
  }

  // The link pass writes every entry of both lists; the distances are not initialised
  // here, so the pass touches them first, on the pool's workers.
  std::vector<std::uint64_t> assignment;
  resize_large(assignment, n, kUnassigned);
  const std::unique_ptr<float[]> distance(new float[n]);
  const LinkCandidate candidate{.record = &record, .new_centers = &new_centers};
  link_to_nearest(space, candidate, pool, assignment, std::span<float>(distance.get(), n));

  // The keys of old cluster e in the order of its list in record.expand: its own private
  // points by index, its own filled points by index (both counted and written by ranges of
  // points, in range order), then its arrivals still there. Class c of e has slot
  // 2·e + c; at[r · slots + slot] is first range r's count, then its next offset.
  const std::size_t ranges = static_cast<std::size_t>((n + kKeyRange - 1) / kKeyRange);
  const std::size_t slots = 2 * (index + 1);
  const auto slot_of = [&](std::uint64_t p) {
    const std::uint32_t e = record.entry[p];
    if (e == ShiftedRecord::kNoCenter || (e & ShiftedRecord::kMovedBit) != 0) return slots;
    const std::size_t position = e & ShiftedRecord::kPositionMask;
    if (position > index) return slots;
    return 2 * position + ((e & ShiftedRecord::kFilledBit) != 0 ? 1 : 0);
  };
  std::vector<std::size_t> at(ranges * slots, 0);
  run_ranges(pool, ranges, [&](std::size_t r) {
    std::size_t* count = at.data() + r * slots;
    const std::uint64_t end = std::min<std::uint64_t>(n, (r + 1) * kKeyRange);
    for (std::uint64_t p = r * kKeyRange; p < end; ++p) {
      const std::size_t slot = slot_of(p);
      if (slot != slots) ++count[slot];
    }
  });
  std::vector<std::vector<std::uint64_t>> keys(index + 1);
  run_ranges(pool, index + 1, [&](std::size_t e) {
    std::size_t offset = 0;
    for (std::size_t slot = 2 * e; slot < 2 * e + 2; ++slot) {
      for (std::size_t r = 0; r < ranges; ++r) {
        offset += std::exchange(at[r * slots + slot], offset);
      }
    }
    keys[e].reserve(offset + record.arrivals[e].size());
    keys[e].resize(offset);
  });
  run_ranges(pool, ranges, [&](std::size_t r) {
    std::size_t* next = at.data() + r * slots;
    const std::uint64_t end = std::min<std::uint64_t>(n, (r + 1) * kKeyRange);
    for (std::uint64_t p = r * kKeyRange; p < end; ++p) {
      const std::size_t slot = slot_of(p);
      if (slot != slots) keys[slot / 2][next[slot]++] = link_key(distance[p], p);
    }
  });

  std::vector<std::uint64_t> size(index + 1);
  for (std::size_t e = 0; e <= index; ++e) size[e] = keys[e].size() + record.arrivals[e].size();
  const float radius = place_all(new_centers, index, L, chunk, assignment, space, pool, size,
                                 [&](std::size_t e) {
    std::vector<std::uint64_t> own = std::move(keys[e]);
    for (const std::uint32_t q : record.arrivals[e]) {
      if (q >= n) fail_index(n, q);
      if (record.position_of(q) == e) own.push_back(link_key(distance[q], q));
    }
    return own;
  });
  // Points of old clusters beyond `index` are not placed: they stay unassigned.
  if (m > index + 1) {
    for (std::uint64_t p = 0; p < n; ++p) {
      const std::uint64_t e = record.position_of(p);
      if (e != kUnassigned && e > index) assignment[p] = kUnassigned;
    }
  }
  return result_of(std::move(new_centers), std::move(assignment), radius, space, pool);
}

}  // namespace lomvar
