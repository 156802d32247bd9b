#include "phase2/sweep.hpp"

#include <limits>
#include <utility>

#include "phase2/settle.hpp"
#include "utilities/error.hpp"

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
std::vector<Edge<I>> build_edges(ThreadPool& pool, const SpaceND& space,
                                 const std::vector<Point>& center_points) {
  const std::size_t n = space.size();
  const std::size_t k = center_points.size();
  std::vector<Edge<I>> edges(k * n);
  pool.run_indexed(k, [&](std::size_t j) {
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
std::vector<Clustering> sweep(const SpaceND& space, std::uint64_t privacy_bound,
                              const Centers& centers, std::span<Edge<I>> edges,
                              const std::vector<Bucket>& buckets) {
  const std::size_t k = centers.size();
  PendingQueues<I> pending(k);
  State<I> state = initialize_state<I>(space.size(), k, privacy_bound == 0);
  std::vector<Clustering> result;
  result.reserve(k);
  std::size_t o = 0;
  for (std::size_t i = 0; i < k; ++i) {
    for (const I position : pending.take(i, o)) add_edge(edges[position], i, privacy_bound, state);
    const std::uint64_t target = flow_target(i, privacy_bound);
    std::size_t pos = 0;
    for (bool reached = state.flow >= target; !reached; ++o) {
      if (o >= buckets.size()) break;
      const std::span<Edge<I>> bucket = bucket_edges(edges, buckets[o]);
      for (pos = 0; pos < bucket.size() && !reached; ++pos) {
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
    result.push_back(
        settle(pos, bucket_edges(edges, buckets[o]), i, privacy_bound, state, centers, space));
    for (std::size_t c = i; c < k; ++c) pending.discard(c, o);
  }
  return result;
}

void complete_clusterings(std::vector<Clustering>& clusterings, const SpaceND& space,
                          const std::vector<Point>& center_points) {
  const std::size_t n = space.size();
  std::vector<float> best(n, kMaxF32);
  std::vector<std::size_t> best_position(n, 0);
  std::vector<float> distances(n);
  if (clusterings.size() > center_points.size()) {
    fail_eq(clusterings.size(), center_points.size(), "One clustering per center is expected");
  }
  for (std::size_t i = 0; i < clusterings.size(); ++i) {
    Clustering& clustering = clusterings[i];
    if (clustering.number_of_centers() != i + 1 || clustering.center_of.size() != n) {
      fail_eq(clustering.number_of_centers(), i + 1,
              "Clustering i of the sweep must have the first i+1 centers and every point");
    }
    space.dist_to_all(center_points[i], distances);
    for (std::size_t p = 0; p < n; ++p) {
      if (distances[p] < best[p]) {
        best[p] = distances[p];
        best_position[p] = i;
      }
    }
    for (std::size_t p = 0; p < n; ++p) {
      if (clustering.center_of[p] != kUnassigned) continue;
      const std::size_t j = best_position[p];
      clustering.center_of[p] = j;
      clustering.clusters[j].push_back(p);
      ++clustering.sizes[j];
      if (best[p] > clustering.radius) clustering.radius = best[p];
    }
  }
}

template <class I>
std::vector<Clustering> make_private_with(const SpaceND& space, std::uint64_t privacy_bound,
                                          const Centers& centers, std::size_t thread_count) {
  const std::vector<Point> center_points = centers.get_all(space);
  std::vector<Clustering> result;
  {
    std::vector<Edge<I>> edges;
    std::vector<Bucket> buckets;
    {
      ThreadPool pool(thread_count);
      edges = build_edges<I>(pool, space, center_points);
      buckets = put_into_buckets_on(pool, std::span<Edge<I>>(edges), space.size(), centers.size(),
                                    2);
    }
    result = sweep(space, privacy_bound, centers, std::span<Edge<I>>(edges), buckets);
  }
  complete_clusterings(result, space, center_points);
  return result;
}

#define LOMVAR_PHASE2_SWEEP(I)                                                                \
  template struct PendingQueues<I>;                                                          \
  template std::vector<Edge<I>> build_edges<I>(ThreadPool&, const SpaceND&,                  \
                                               const std::vector<Point>&);                   \
  template std::vector<Clustering> sweep<I>(const SpaceND&, std::uint64_t, const Centers&,   \
                                            std::span<Edge<I>>, const std::vector<Bucket>&); \
  template std::vector<Clustering> make_private_with<I>(const SpaceND&, std::uint64_t,       \
                                                        const Centers&, std::size_t);

LOMVAR_PHASE2_SWEEP(std::uint32_t)
LOMVAR_PHASE2_SWEEP(std::uint64_t)
#undef LOMVAR_PHASE2_SWEEP

}  // namespace lomvar::phase2
