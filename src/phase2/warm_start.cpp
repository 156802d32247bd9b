#include "phase2/warm_start.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "clustering/compact_clustering.hpp"
#include "phase2/batches.hpp"
#include "phase2/sweep.hpp"
#include "space/blocked_distance.hpp"
#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"
#include "utilities/system.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace lomvar::phase2 {
namespace {

// Distances held per distance block of a task (its points times the centers).
constexpr std::size_t kBlockDistances = std::size_t{1} << 16;
// Queue counts held over all tasks: bounds the tasks where m² is large.
constexpr std::size_t kMaxQueueCounts = std::size_t{1} << 21;
// Sample distances above the bound that the tail reaches at first: about this share of
// 2^-16 of all edges, where the search from the bound usually needs a handful.
constexpr std::ptrdiff_t kTailSamples = 16;

}  // namespace

template <class I>
WarmState<I> warm_state(ThreadPool& pool, const SpaceND& space, std::uint64_t privacy_bound,
                        const std::vector<Point>& centers, const EdgeSlabs<I>& earlier,
                        const std::vector<std::size_t>& from_earlier,
                        const std::vector<std::uint32_t>& start, float bound) {
  using Key = typename EdgeSlabs<I>::Key;
  constexpr int kIdBits = EdgeSlabs<I>::kIdBits;
  const std::size_t n = space.size();
  const std::size_t m = centers.size();
  if (privacy_bound == 0) fail("A warm start needs a privacy bound of at least 1.");
  if (start.size() != n) fail_eq(start.size(), n, "The start assignment has an entry for each point");
  // to[g]: the position here of the earlier run's center g, or m for none.
  std::vector<std::size_t> to(earlier.centers.size(), m);
  std::vector<Point> fresh;
  std::vector<std::size_t> fresh_position;
  bool valid = from_earlier.size() == m && earlier.space == &space && earlier.n == n &&
               (earlier.complete || (earlier.started && bound <= earlier.upper));
  for (std::size_t r = 0; valid && r < m; ++r) {
    const std::size_t g = from_earlier[r];
    if (g == kNotShared) {
      fresh.push_back(centers[r]);
      fresh_position.push_back(r);
      continue;
    }
    valid = g < to.size() && to[g] == m && earlier.centers[g] == centers[r];
    if (valid) to[g] = r;
  }
  if (!valid) fail("The shared edges must be those of the same centers of the same points, up to the bound.");
  WarmState<I> out{initialize_state<I>(n, m, false), make_edge_slabs<I>(space, centers, privacy_bound)};
  State<I>& state = out.state;
  EdgeSlabs<I>& tail = out.tail;
  if (n == 0 || m == 0) return out;

  // The tail's first slab: [bound, hi], or every edge from the bound on; it reaches no
  // further than the earlier edges do.
  const auto above = std::upper_bound(tail.sample.begin(), tail.sample.end(), bound);
  float hi = tail.sample.end() - above <= kTailSamples ? std::numeric_limits<float>::infinity()
                                                       : *(above + kTailSamples);
  if (!earlier.complete) hi = std::min(hi, earlier.upper);
  const bool tail_complete = earlier.complete && std::isinf(hi);

  // The shared centers' edges below the bound and inside the tail are the earlier run's,
  // renamed: their presence bits are set from the earlier keys, a part of the keys per task
  // (bits of one word may come from several parts: set with an atomic OR, whose result
  // does not depend on the order).
  const auto key_of = [&](float d, std::size_t c, std::size_t p) {
    return (static_cast<Key>(std::bit_cast<std::uint32_t>(d)) << kIdBits) | (static_cast<Key>(c) * n + p);
  };
  const auto first_at = [&](float d) {
    const Key lowest = static_cast<Key>(std::bit_cast<std::uint32_t>(d)) << kIdBits;
    return static_cast<std::size_t>(std::lower_bound(earlier.keys.begin(), earlier.keys.end(), lowest) -
                                    earlier.keys.begin());
  };
  const std::size_t below = first_at(bound);
  const std::size_t tail_end =
      std::isinf(hi) ? earlier.keys.size()
                     : static_cast<std::size_t>(
                           std::upper_bound(earlier.keys.begin(), earlier.keys.end(),
                                            (static_cast<Key>(std::bit_cast<std::uint32_t>(hi)) << kIdBits) |
                                                ((Key{1} << kIdBits) - 1)) -
                           earlier.keys.begin());
  constexpr std::size_t kKeysPerTask = std::size_t{1} << 16;
  const std::size_t key_tasks = (tail_end + kKeysPerTask - 1) / kKeysPerTask;
  std::vector<std::vector<Key>> tail_parts(key_tasks);
  run_batch(pool, key_tasks, tail_end, [&](std::size_t t) {
    const std::size_t end = std::min(tail_end, (t + 1) * kKeysPerTask);
    for (std::size_t e = t * kKeysPerTask; e < end; ++e) {
      const Edge<I> edge = earlier[e];
      const std::size_t c = to[edge.center_idx];
      if (c == m) continue;
      if (e < below) {
        const std::size_t bit = static_cast<std::size_t>(edge.point) * m + c;
        std::atomic_ref<std::uint64_t>(state.edge_bits[bit / 64])
            .fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_relaxed);
      } else {
        tail_parts[t].push_back(key_of(edge.dist, c, edge.point));
      }
    }
  });

  // Tasks own whole ranges of points; a range starts at a multiple of 64 points, so that
  // its presence bits (m per point) fill words of its own.
  const std::size_t queues = m * m + m;
  const std::size_t most_tasks =
      std::max<std::size_t>(1, std::min(4 * pool.size(), kMaxQueueCounts / queues));
  const std::size_t range =
      std::max<std::size_t>(64, ((n + most_tasks - 1) / most_tasks + 63) / 64 * 64);
  const std::size_t tasks = (n + range - 1) / range;
  const std::size_t f = fresh.size();
  const std::size_t block = std::min(
      range, std::max(kDistanceTile, kBlockDistances / std::max<std::size_t>(f, 1) / kDistanceTile *
                                         kDistanceTile));
  // counts[t · queues + q]: entries of queue q from range t (reassign[c][d] at c·m + d,
  // unassigned[d] at m·m + d), then where range t writes its next one.
  std::vector<std::size_t> counts(tasks * queues, 0);
  std::vector<std::uint64_t> assigned(tasks * m, 0);
  tail_parts.resize(key_tasks + tasks);
  std::vector<char> bad(tasks, 0);  // 1: a NaN distance, 2: a start entry out of range
  run_batch(pool, tasks, n * std::max<std::size_t>(f, 1), [&](std::size_t t) {
    check_stop();
    const std::size_t begin = t * range;
    const std::size_t end = std::min(n, begin + range);
    std::size_t* count = counts.data() + t * queues;
    std::uint64_t* held = assigned.data() + t * m;
    std::vector<float> distances(f * block);
    std::vector<Key>& keys = tail_parts[key_tasks + t];
    bool nan = false;
    for (std::size_t b = begin; b < end; b += block) {
      const std::size_t width = std::min(end, b + block) - b;
      if (f != 0) dist_block(space, fresh, b, b + width, distances.data(), block);
      // Few edges lie below the bound or inside the tail: four distances are compared at
      // once with the tail's end, and only the lanes not above it (NaN included) are
      // visited. The loop holds nothing across the visits, so nothing spills.
      for (std::size_t j = 0; j < f; ++j) {
        const float* row = distances.data() + j * block;
        const std::size_t c = fresh_position[j];
        const auto visit = [&](std::size_t q) {
          const float d = row[q];
          if (std::isnan(d)) {
            nan = true;
          } else if (d < bound) {
            const std::size_t bit = (b + q) * m + c;
            state.edge_bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
          } else {
            keys.push_back(key_of(d, c, b + q));
          }
        };
        std::size_t q = 0;
#if defined(__SSE2__)
        for (; q + 4 <= width; q += 4) {
          int lanes = _mm_movemask_ps(_mm_cmpngt_ps(_mm_loadu_ps(row + q), _mm_set1_ps(hi)));
          for (; lanes != 0; lanes &= lanes - 1) {
            visit(q + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(lanes))));
          }
        }
#endif
        for (; q < width; ++q) {
          if (!(row[q] > hi)) visit(q);
        }
      }
      for (std::size_t p = b; p < b + width; ++p) {
        const std::uint32_t s = start[p];
        std::size_t a = m;  // none
        if (s != CompactClustering::kNoCenter) {
          if (s >= m) {
            bad[t] = 2;
          } else if (state.has_edge(s, p)) {
            a = s;
          }
        }
        if (a == m) {
          for_each_edge_of(state, p, m - 1, [&](std::size_t d) { ++count[m * m + d]; });
          continue;
        }
        state.assignment[p] = static_cast<I>(a);
        ++held[a];
        for_each_edge_of(state, p, m - 1, [&](std::size_t d) {
          if (d != a) ++count[a * m + d];
        });
      }
    }
    if (nan) bad[t] = 1;
  });
  for (const char b : bad) {
    if (b == 1) fail_unordered();
    if (b == 2) fail("A start assignment names a position beyond the " + std::to_string(m) + " centers.");
  }
  for (std::size_t c = 0; c < m; ++c) {
    std::uint64_t total = 0;
    for (std::size_t t = 0; t < tasks; ++t) total += assigned[t * m + c];
    if (total > privacy_bound) {
      fail("A start assignment gives center " + std::to_string(c) + " " + std::to_string(total) +
           " points, more than " + std::to_string(privacy_bound) + ".");
    }
    state.assigned_count[c] = total;
    state.flow += total;
  }
  // Every queue sized to its entries; each range writes its own part of it, in range order.
  for (std::size_t q = 0; q < queues; ++q) {
    std::size_t offset = 0;
    for (std::size_t t = 0; t < tasks; ++t) offset += std::exchange(counts[t * queues + q], offset);
    FifoQueue<I>& queue = q < m * m ? state.reassign[q] : state.unassigned[q - m * m];
    queue.items.resize(offset);
    if (q < m * m && offset != 0) {
      const std::size_t c = q / m;
      const std::size_t d = q % m;
      state.reassign_held[d * state.words + c / 64] |= std::uint64_t{1} << (c % 64);
    }
  }
  run_batch(pool, tasks, n * m, [&](std::size_t t) {
    std::size_t* next = counts.data() + t * queues;
    const std::size_t end = std::min(n, (t + 1) * range);
    for (std::size_t p = t * range; p < end; ++p) {
      const I a = state.assignment[p];
      if (a == State<I>::kNone) {
        for_each_edge_of(state, p, m - 1, [&](std::size_t d) {
          state.unassigned[d].items[next[m * m + d]++] = static_cast<I>(p);
        });
      } else {
        for_each_edge_of(state, p, m - 1, [&](std::size_t d) {
          if (d != a) state.reassign[a * m + d].items[next[a * m + d]++] = static_cast<I>(p);
        });
      }
    }
  });
  rebuild_reachability(m - 1, privacy_bound, state);

  std::size_t tail_size = 0;
  for (const std::vector<Key>& part : tail_parts) tail_size += part.size();
  tail.keys.reserve(tail_size);
  for (std::vector<Key>& part : tail_parts) {
    tail.keys.insert(tail.keys.end(), part.begin(), part.end());
    std::vector<Key>().swap(part);
  }
  std::sort(tail.keys.begin(), tail.keys.end());
  tail.started = true;
  tail.complete = tail_complete;
  if (!tail_complete) {
    tail.upper = hi;
    // A further slab, where the tail falls short, reaches a quarter more of the edges
    // than lie below the tail's end.
    const double reached = static_cast<double>(above - tail.sample.begin() + kTailSamples + 1) /
                           static_cast<double>(tail.sample.size());
    tail.share = std::max(tail.share, 1.25 * reached);
    tail.growth = 2.0;
  }
  return out;
}

template <class I>
std::optional<std::vector<std::uint32_t>> warm_private_assignment(
    ThreadPool& pool, const SpaceND& space, std::uint64_t privacy_bound,
    const std::vector<Point>& centers, const EdgeSlabs<I>& earlier,
    const std::vector<std::size_t>& from_earlier, const std::vector<std::uint32_t>& start,
    float bound) {
  const std::size_t n = space.size();
  const std::size_t m = centers.size();
  if (m == 0) fail("There need to be at least one center.");
  WarmState<I> warm =
      warm_state<I>(pool, space, privacy_bound, centers, earlier, from_earlier, start, bound);
  State<I>& state = warm.state;
  const std::uint64_t target = flow_target(m - 1, privacy_bound);
  for (std::size_t step = 0; state.flow < target; ++step) {
    if (step % 4096 == 0) check_stop();
    if (!augment_flow(privacy_bound, m - 1, state)) break;
  }
  if (state.flow >= target) return std::nullopt;
  std::size_t next = 0;
  read_edges_until<I>(pool, warm.tail, next, m - 1, privacy_bound, target, nullptr, state);
  warm.tail.settle();
  std::vector<std::uint32_t> entries;
  resize_large(entries, n);
  const std::size_t chunk = std::size_t{1} << 16;
  run_batch(pool, (n + chunk - 1) / chunk, n, [&](std::size_t t) {
    const std::size_t end = std::min(n, (t + 1) * chunk);
    for (std::size_t p = t * chunk; p < end; ++p) {
      const I a = state.assignment[p];
      entries[p] = a == State<I>::kNone ? CompactClustering::kNoCenter : static_cast<std::uint32_t>(a);
    }
  });
  return entries;
}

#define LOMVAR_PHASE2_WARM(I)                                                                  \
  template WarmState<I> warm_state<I>(ThreadPool&, const SpaceND&, std::uint64_t,              \
                                      const std::vector<Point>&, const EdgeSlabs<I>&,          \
                                      const std::vector<std::size_t>&,                         \
                                      const std::vector<std::uint32_t>&, float);               \
  template std::optional<std::vector<std::uint32_t>> warm_private_assignment<I>(               \
      ThreadPool&, const SpaceND&, std::uint64_t, const std::vector<Point>&, const EdgeSlabs<I>&, \
      const std::vector<std::size_t>&, const std::vector<std::uint32_t>&, float);

LOMVAR_PHASE2_WARM(std::uint32_t)
LOMVAR_PHASE2_WARM(std::uint64_t)
#undef LOMVAR_PHASE2_WARM

}  // namespace lomvar::phase2
