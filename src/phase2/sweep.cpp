#include "phase2/sweep.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "phase2/batches.hpp"
#include "phase2/settle.hpp"
#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar::phase2 {

template <class I>
void PendingQueues<I>::push(std::size_t center, std::size_t bucket, I position) {
  std::vector<I>& list = checked_at(positions, center);
  if (list.empty() || bucket != tail_bucket[center]) {
    if (!list.empty() && bucket < tail_bucket[center]) {
      fail("Pending edges of center " + std::to_string(center) + " were filed under bucket " +
           std::to_string(bucket) + " after bucket " + std::to_string(tail_bucket[center]) + ".");
    }
    tail_bucket[center] = bucket;
    tail_start[center] = list.size();
  }
  list.push_back(position);
}

template <class I>
void PendingQueues<I>::discard(std::size_t center, std::size_t bucket) {
  std::vector<I>& list = checked_at(positions, center);
  if (!list.empty() && tail_bucket[center] == bucket) list.resize(tail_start[center]);
}

template <class I>
std::vector<I> PendingQueues<I>::take(std::size_t center, std::size_t bucket) {
  std::vector<I>& list = checked_at(positions, center);
  if (tail_start[center] < list.size() && tail_bucket[center] >= bucket) {
    fail("Pending edges of center " + std::to_string(center) + " from bucket " +
         std::to_string(tail_bucket[center]) + " were kept past its settling.");
  }
  tail_start[center] = 0;
  return std::exchange(list, {});
}

bool fits_compact_indices(std::uint64_t n, std::uint64_t k) {
  constexpr std::uint64_t kSentinel = std::numeric_limits<std::uint32_t>::max();
  if (n >= kSentinel || k >= kSentinel) return false;
  // Edge positions run up to k·n - 1.
  return n == 0 || k <= kSentinel / n;
}

template <class I>
EdgeList<I> build_edges(ThreadPool& pool, const SpaceND& space,
                        const std::vector<Point>& center_points) {
  const std::size_t n = space.size();
  const std::size_t k = center_points.size();
  EdgeList<I> edges(k * n);
  run_batch(pool, k, k * n, [&](std::size_t j) {
    std::vector<float> distances(n);
    space.dist_to_all(center_points[j], distances);
    Edge<I>* out = edges.data() + j * n;
    for (std::size_t p = 0; p < n; ++p) {
      out[p] = Edge<I>{distances[p], static_cast<I>(j), static_cast<I>(p)};
    }
  });
  return edges;
}

template <class I>
std::vector<std::vector<I>> sweep(std::uint64_t privacy_bound, std::size_t n, std::size_t k,
                                  std::span<Edge<I>> edges, const std::vector<Bucket>& buckets,
                                  bool every_step) {
  PendingQueues<I> pending(k);
  State<I> state = initialize_state<I>(n, k, privacy_bound == 0);
  std::vector<std::vector<I>> settled;
  settled.reserve(k);
  std::size_t o = 0;
  for (std::size_t i = 0; i < k; ++i) {
    for (const I position : pending.take(i, o)) add_edge(edges[position], i, privacy_bound, state);
    const std::uint64_t target = flow_target(i, privacy_bound);
    std::size_t pos = 0;
    for (bool reached = state.flow >= target; !reached; ++o) {
      check_stop();
      if (o >= buckets.size()) break;
      const std::span<Edge<I>> bucket = bucket_edges(edges, buckets[o]);
      for (pos = 0; pos < bucket.size() && !reached; ++pos) {
        if (pos % 4096 == 4095) check_stop();
        const Edge<I>& edge = bucket[pos];
        if (edge.center_idx > i) {
          pending.push(edge.center_idx, o, static_cast<I>(buckets[o].start + pos));
        } else {
          add_edge(edge, i, privacy_bound, state);
          reached = state.flow >= target;
        }
      }
      if (reached) break;
    }
    if (o >= buckets.size()) {
      fail("The sweep ran past the last of " + std::to_string(buckets.size()) +
           " buckets with a flow of " + std::to_string(state.flow) + " below the target " +
           std::to_string(target) + " for " + std::to_string(i + 1) + " centers.");
    }
    if (!every_step) settled.clear();
    settled.push_back(settle(pos, bucket_edges(edges, buckets[o]), i, privacy_bound, state));
    for (std::size_t c = i; c < k; ++c) pending.discard(c, o);
  }
  return settled;
}

template <class I>
std::vector<Clustering> clusterings_of(ThreadPool& pool, std::vector<std::vector<I>> assignments,
                                       const Centers& centers, const SpaceND& space) {
  std::vector<Clustering> result(assignments.size());
  const std::size_t n = assignments.empty() ? 0 : assignments[0].size();
  run_batch(pool, assignments.size(), assignments.size() * n, [&](std::size_t i) {
    result[i] = clustering_of(std::exchange(assignments[i], {}), i, centers, space);
  });
  return result;
}

void complete_clusterings(ThreadPool& pool, std::vector<Clustering>& clusterings,
                          const SpaceND& space, const std::vector<Point>& center_points) {
  const std::size_t n = space.size();
  const std::size_t k = clusterings.size();
  if (k > center_points.size()) {
    fail_eq(k, center_points.size(), "One clustering per center is expected");
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (clusterings[i].number_of_centers() != i + 1 || clusterings[i].center_of.size() != n) {
      fail_eq(clusterings[i].number_of_centers(), i + 1,
              "Clustering i of the sweep must have the first i+1 centers and every point");
    }
  }
  // Pass 1, over ranges of points: the nearest center of every prefix, written into the
  // entries of the points the flow left out, which are marked in `filled` (a row of whole
  // words per clustering, ranges of whole words, so no two tasks share a word). The
  // comparisons are those of fill_up: strict, ascending positions, from kMaxF32 at
  // position 0.
  constexpr std::size_t kRange = 64 * 256;
  const std::size_t words = (n + 63) / 64;
  const std::size_t ranges = (n + kRange - 1) / kRange;
  std::vector<std::uint64_t> filled(k * words, 0);
  std::vector<float> farthest(ranges * k, kMinF32);  // per range and clustering
  run_batch(pool, ranges, k * n, [&](std::size_t r) {
    const std::size_t end = std::min(n, (r + 1) * kRange);
    for (std::size_t p = r * kRange; p < end; ++p) {
      float best = kMaxF32;
      std::size_t best_position = 0;
      for (std::size_t i = 0; i < k; ++i) {
        const float d = space.dist(Point{p}, center_points[i]);
        if (d < best) {
          best = d;
          best_position = i;
        }
        std::uint64_t& entry = clusterings[i].center_of[p];
        if (entry != kUnassigned) continue;
        entry = best_position;
        filled[i * words + p / 64] |= std::uint64_t{1} << (p % 64);
        float& far = farthest[r * k + i];
        if (best > far) far = best;
      }
    }
  });
  // Pass 2, per clustering: sizes and lists, the filled points in index order after the
  // flow's own.
  run_batch(pool, k, k * n, [&](std::size_t i) {
    Clustering& clustering = clusterings[i];
    const std::uint64_t* row = filled.data() + i * words;
    auto for_each_filled = [&](auto f) {
      for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t bits = row[w]; bits != 0; bits &= bits - 1) {
          f(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
        }
      }
    };
    // Exact room first: grown by doubling, the lists would hold up to twice the memory
    // they need.
    std::vector<std::size_t> added(i + 1, 0);
    for_each_filled([&](std::size_t p) { ++added[clustering.center_of[p]]; });
    for (std::size_t j = 0; j <= i; ++j) {
      clustering.clusters[j].reserve(clustering.clusters[j].size() + added[j]);
      clustering.sizes[j] += added[j];
    }
    for_each_filled(
        [&](std::size_t p) { clustering.clusters[clustering.center_of[p]].push_back(p); });
    for (std::size_t r = 0; r < ranges; ++r) {
      if (farthest[r * k + i] > clustering.radius) clustering.radius = farthest[r * k + i];
    }
  });
}

template <class I>
std::vector<Clustering> make_private_with(const SpaceND& space, std::uint64_t privacy_bound,
                                          const Centers& centers, std::size_t thread_count,
                                          bool last_only) {
  const std::vector<Point> center_points = centers.get_all(space);
  const std::size_t n = space.size();
  const std::size_t k = centers.size();
  // The workers sleep during the sweep, which runs on this thread.
  ThreadPool pool(thread_count);
  std::vector<std::vector<I>> settled;
  {
    EdgeList<I> edges = build_edges<I>(pool, space, center_points);
    const std::vector<Bucket> buckets =
        put_into_buckets_on(pool, std::span<Edge<I>>(edges), n, k, 2);
    settled = sweep(privacy_bound, n, k, std::span<Edge<I>>(edges), buckets, !last_only);
  }
  if (last_only) {
    std::vector<Clustering> result;
    result.push_back(clustering_of(std::move(settled.back()), k - 1, centers, space));
    result.back().fill_up(space);
    return result;
  }
  std::vector<Clustering> result = clusterings_of(pool, std::move(settled), centers, space);
  complete_clusterings(pool, result, space, center_points);
  return result;
}

#define LOMVAR_PHASE2_SWEEP(I)                                                                \
  template struct PendingQueues<I>;                                                          \
  template EdgeList<I> build_edges<I>(ThreadPool&, const SpaceND&, const std::vector<Point>&); \
  template std::vector<std::vector<I>> sweep<I>(std::uint64_t, std::size_t, std::size_t,     \
                                                std::span<Edge<I>>, const std::vector<Bucket>&, \
                                                bool);                                       \
  template std::vector<Clustering> clusterings_of<I>(ThreadPool&, std::vector<std::vector<I>>, \
                                                     const Centers&, const SpaceND&);        \
  template std::vector<Clustering> make_private_with<I>(const SpaceND&, std::uint64_t,       \
                                                        const Centers&, std::size_t, bool);

LOMVAR_PHASE2_SWEEP(std::uint32_t)
LOMVAR_PHASE2_SWEEP(std::uint64_t)
#undef LOMVAR_PHASE2_SWEEP

}  // namespace lomvar::phase2
