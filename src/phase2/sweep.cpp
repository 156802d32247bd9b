#include "phase2/sweep.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "phase2/batches.hpp"
#include "space/blocked_distance.hpp"
#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"
#include "utilities/system.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace lomvar::phase2 {
namespace {

// Distances held per task of the completion (its points times the centers).
constexpr std::size_t kCompletionBlock = std::size_t{1} << 16;

// The assignment entry of a record: the center's position, or kNoCenter for none.
template <class I>
std::uint32_t compact_entry(I c) {
  return c == State<I>::kNone ? CompactClustering::kNoCenter : static_cast<std::uint32_t>(c);
}

template <class I>
std::vector<std::uint32_t> compact_assignment(const std::vector<I>& assignment) {
  std::vector<std::uint32_t> out(assignment.size());
  for (std::size_t p = 0; p < assignment.size(); ++p) out[p] = compact_entry(assignment[p]);
  return out;
}

// Changes per part when they are grouped by range of points.
constexpr std::size_t kGroupPart = std::size_t{1} << 18;

// Record entries (k·n) from which their first touch runs beside the sweep: below, it is
// cheaper than starting a thread for it.
constexpr std::size_t kTouchAside = std::size_t{1} << 20;

// Edges ahead of the one being added whose point's entries are fetched into the cache: the
// sweep reads edges in distance order, so every edge touches a random point.
constexpr std::size_t kPrefetchAhead = 8;

}  // namespace

std::size_t completion_chunk(std::size_t k) {
  return std::max(kDistanceTile, kCompletionBlock / std::max<std::size_t>(k, 1) / kDistanceTile *
                                     kDistanceTile);
}

// A stable counting sort on the pool: every part of the list counts and then scatters its
// own changes at offsets ordered by range, then part.
template <class I>
GroupedChanges<I> group_changes(ThreadPool& pool, std::size_t n, std::size_t chunk,
                                std::vector<Change<I>> changes) {
  GroupedChanges<I> out;
  out.chunk = chunk;
  std::vector<std::size_t>& start = out.start;
  const std::size_t ranges = (n + chunk - 1) / chunk;
  const std::size_t parts = std::max<std::size_t>(1, (changes.size() + kGroupPart - 1) / kGroupPart);
  const auto part_begin = [&](std::size_t t) { return t * changes.size() / parts; };
  // at[t · ranges + g]: first the count of part t's changes in range g, then where its
  // next one goes.
  std::vector<std::size_t> at(parts * ranges, 0);
  run_batch(pool, parts, changes.size(), [&](std::size_t t) {
    std::size_t* count = at.data() + t * ranges;
    for (std::size_t e = part_begin(t); e < part_begin(t + 1); ++e) ++count[changes[e].point / chunk];
  });
  start.assign(ranges + 1, 0);
  std::size_t offset = 0;
  for (std::size_t g = 0; g < ranges; ++g) {
    start[g] = offset;
    for (std::size_t t = 0; t < parts; ++t) offset += std::exchange(at[t * ranges + g], offset);
  }
  start[ranges] = offset;
  std::vector<Change<I>>& grouped = out.changes;
  grouped.resize(changes.size());
  run_batch(pool, parts, changes.size(), [&](std::size_t t) {
    std::size_t* next = at.data() + t * ranges;
    for (std::size_t e = part_begin(t); e < part_begin(t + 1); ++e) {
      grouped[next[changes[e].point / chunk]++] = changes[e];
    }
  });
  return out;
}

template <class I>
std::vector<std::uint32_t> replay_changes(ThreadPool& pool, const GroupedChanges<I>& grouped,
                                          std::size_t n, std::size_t step) {
  const std::size_t chunk = grouped.chunk;
  if (chunk == 0 || grouped.start.size() != (n + chunk - 1) / chunk + 1) {
    fail("The grouped changes do not match the " + std::to_string(n) + " points.");
  }
  std::vector<std::uint32_t> entries;
  resize_large(entries, n);
  const std::size_t ranges = grouped.start.size() - 1;
  run_batch(pool, ranges, n + grouped.changes.size(), [&](std::size_t g) {
    const std::size_t begin = g * chunk;
    std::fill(entries.begin() + static_cast<std::ptrdiff_t>(begin),
              entries.begin() + static_cast<std::ptrdiff_t>(std::min(n, begin + chunk)),
              CompactClustering::kNoCenter);
    for (std::size_t e = grouped.start[g]; e < grouped.start[g + 1]; ++e) {
      const Change<I>& change = grouped.changes[e];
      if (change.step > step) break;
      entries[change.point] = change.entry;
    }
  });
  return entries;
}

bool fits_compact_indices(std::uint64_t n, std::uint64_t k) {
  constexpr std::uint64_t kSentinel = std::numeric_limits<std::uint32_t>::max();
  if (n >= kSentinel || k >= kSentinel) return false;
  // Edge positions run up to k·n - 1.
  return n == 0 || k <= kSentinel / n;
}

std::uint64_t flow_target(std::size_t i, std::uint64_t privacy_bound) {
  const std::uint64_t open = static_cast<std::uint64_t>(i) + 1;
  if (privacy_bound != 0 && open > std::numeric_limits<std::uint64_t>::max() / privacy_bound) {
    fail("The flow target " + std::to_string(open) + " times " + std::to_string(privacy_bound) +
         " does not fit into 64 bits.");
  }
  return open * privacy_bound;
}

template <class I>
void read_edges_until(ThreadPool& pool, EdgeSlabs<I>& slabs, std::size_t& next, std::size_t i,
                      std::uint64_t privacy_bound, std::uint64_t target,
                      std::vector<std::vector<I>>* pending, State<I>& state) {
  // Keys below `end` are in their final order; the rest of the slab may still be sorting.
  std::size_t end = slabs.ready_end();
  while (state.flow < target) {
    while (next == end) {
      if (slabs.advance(pool)) {
        end = slabs.ready_end();
      } else {
        fail("The sweep ran past the last of " + std::to_string(slabs.size()) +
             " edges with a flow of " + std::to_string(state.flow) + " below the target " +
             std::to_string(target) + " for " + std::to_string(i + 1) + " centers.");
      }
    }
    if (next % 4096 == 0) check_stop();
    if (next + kPrefetchAhead < end) {
      const Edge<I> ahead = slabs[next + kPrefetchAhead];
      state.prefetch_edge(ahead.center_idx, ahead.point);
    }
    const Edge<I> edge = slabs[next];
    if (edge.center_idx > i) {
      if (pending == nullptr) fail_index(i + 1, edge.center_idx);
      (*pending)[edge.center_idx].push_back(edge.point);
    } else {
      add_edge(edge, i, privacy_bound, state);
    }
    ++next;
  }
}

template <class I>
SweepResult<I> sweep(ThreadPool& pool, std::uint64_t privacy_bound, std::size_t k,
                     EdgeSlabs<I>& slabs, bool every_step) {
  const std::size_t n = static_cast<std::size_t>(slabs.n);
  std::vector<std::vector<I>> pending(k);
  State<I> state = initialize_state<I>(n, k, privacy_bound == 0);
  // With every step, each step's record is kept as the changes of its assignment (the
  // points it wrote, with their entries at the end of the step), written out afterwards.
  std::vector<I> touched;
  SweepResult<I> result;
  std::vector<Change<I>>& changes = result.changes;
  if (every_step) state.touched = &touched;
  result.bounds.reserve(k);
  std::size_t next = 0;
  for (std::size_t i = 0; i < k; ++i) {
    check_stop();
    // The points of the edges met while center i was closed, in the order met; add_edge
    // reads only an edge's center and point.
    const std::vector<I> met = std::exchange(pending[i], {});
    for (std::size_t e = 0; e < met.size(); ++e) {
      if (e + kPrefetchAhead < met.size()) state.prefetch_edge(i, met[e + kPrefetchAhead]);
      add_edge(Edge<I>{0.0f, static_cast<I>(i), met[e]}, i, privacy_bound, state);
    }
    read_edges_until(pool, slabs, next, i, privacy_bound, flow_target(i, privacy_bound), &pending,
                     state);
    result.bounds.push_back(next == 0 ? kMinF32 : slabs[next - 1].dist);
    if (every_step) {
      for (const I p : touched) {
        changes.push_back(Change<I>{p, static_cast<std::uint32_t>(i), compact_entry(state.assignment[p])});
      }
      touched.clear();
    }
  }
  slabs.settle();
  if (!every_step) result.last = compact_assignment(state.assignment);
  return result;
}

namespace {

// Completes the records (see complete_clusterings). Before record r is completed on a range
// of points, fill(t, r, begin, entries) may write its private assignment there: entries
// points at center_of[begin] of record r, range t starts at point `begin`; ranges are
// completion_chunk(k) points long and every range sees its records in ascending r.
template <class Fill>
void complete_records(ThreadPool& pool, std::vector<CompactClustering>& records,
                      const SpaceND& space, const std::vector<Point>& center_points,
                      const Fill& fill) {
  const std::size_t n = space.size();
  const std::size_t count = records.size();
  if (count == 0) return;
  std::vector<std::size_t> m(count);
  for (std::size_t r = 0; r < count; ++r) {
    m[r] = records[r].number_of_centers();
    if (records[r].center_of.size() != n) {
      fail_eq(records[r].center_of.size(), n, "A private assignment has an entry for each point");
    }
    if (m[r] == 0 || m[r] > center_points.size() || (r > 0 && m[r] <= m[r - 1])) {
      fail("The records to complete must use strictly more centers one after the other, at most " +
           std::to_string(center_points.size()) + ".");
    }
  }
  const std::size_t k = m.back();
  const std::span<const Point> used(center_points.data(), k);
  const std::size_t chunk = completion_chunk(k);
  const std::size_t tasks = (n + chunk - 1) / chunk;
  // Per task and record: the farthest private point and the farthest filled one. The
  // maxima are combined after the pass; a maximum does not depend on the order.
  std::vector<float> private_far(tasks * count, kMinF32);
  std::vector<float> filled_far(tasks * count, kMinF32);
  // A NaN distance ends the run, as it does wherever edges are ordered: per task, whether
  // one was met (the completion sees every point-center distance, also when the sweep
  // needed no edge at all).
  std::vector<char> unordered(tasks, 0);
  run_batch(pool, tasks, k * n, [&](std::size_t t) {
    const std::size_t begin = t * chunk;
    const std::size_t width = std::min(n, begin + chunk) - begin;
    std::vector<float> distances(k * chunk);
    dist_block(space, used, begin, begin + width, distances.data(), chunk);
    // The nearest center among positions 0..j of every point, j ascending, with the
    // comparisons of fill_up: strict, from kMaxF32 at position 0.
    std::vector<float> best(width, kMaxF32);
    std::vector<std::uint32_t> best_position(width, 0);
    std::size_t r = 0;
    bool nan = false;
    for (std::size_t j = 0; j < k; ++j) {
      const float* row = distances.data() + j * chunk;
      const auto position = static_cast<std::uint32_t>(j);
      std::size_t q = 0;
#if defined(__SSE2__)
      // Four points at once, with the same strict comparison.
      const __m128i positions = _mm_set1_epi32(static_cast<int>(position));
      __m128 lanes_nan = _mm_setzero_ps();
      for (; q + 4 <= width; q += 4) {
        const __m128 d = _mm_loadu_ps(row + q);
        lanes_nan = _mm_or_ps(lanes_nan, _mm_cmpunord_ps(d, d));
        const __m128 old = _mm_loadu_ps(best.data() + q);
        const __m128 nearer = _mm_cmplt_ps(d, old);
        _mm_storeu_ps(best.data() + q, _mm_or_ps(_mm_and_ps(nearer, d), _mm_andnot_ps(nearer, old)));
        __m128i* at = reinterpret_cast<__m128i*>(best_position.data() + q);
        const __m128i mask = _mm_castps_si128(nearer);
        _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(mask, positions),
                                          _mm_andnot_si128(mask, _mm_loadu_si128(at))));
      }
      nan |= _mm_movemask_ps(lanes_nan) != 0;
#endif
      for (; q < width; ++q) {
        nan |= std::isnan(row[q]);
        const bool nearer = row[q] < best[q];
        best[q] = nearer ? row[q] : best[q];
        best_position[q] = nearer ? position : best_position[q];
      }
      for (; r < count && m[r] == j + 1; ++r) {
        std::uint32_t* entries = records[r].center_of.data() + begin;
        fill(t, r, begin, entries);
        float own_far = private_far[t * count + r];
        float fill_far = filled_far[t * count + r];
        const auto private_point = [&](std::size_t q, std::uint32_t entry) {
          if (entry >= m[r]) fail_index(m[r], entry);
          const float own = distances[entry * chunk + q];
          if (own_far < own) own_far = own;
        };
        std::size_t q = 0;
#if defined(__SSE2__)
        // Four points at once; most are outside the private assignment, and the few inside
        // it are looked at one by one. `best` is never NaN (a NaN distance never replaces
        // it), so the lane maxima give the maximum of the strict comparison.
        const __m128i none = _mm_set1_epi32(-1);
        const __m128i filled_bit = _mm_set1_epi32(static_cast<int>(CompactClustering::kFilledBit));
        const __m128 lowest = _mm_set1_ps(kMinF32);
        __m128 lanes_far = _mm_set1_ps(fill_far);
        for (; q + 4 <= width; q += 4) {
          __m128i* at = reinterpret_cast<__m128i*>(entries + q);
          const __m128i entry = _mm_loadu_si128(at);
          const __m128i unassigned = _mm_cmpeq_epi32(entry, none);
          const int lanes = _mm_movemask_ps(_mm_castsi128_ps(unassigned));
          if (lanes != 0xF) {
            for (int l = 0; l < 4; ++l) {
              if (((lanes >> l) & 1) == 0) private_point(q + l, entries[q + l]);
            }
          }
          if (lanes == 0) continue;
          const __m128i filled = _mm_or_si128(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(best_position.data() + q)), filled_bit);
          _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(unassigned, filled),
                                            _mm_andnot_si128(unassigned, entry)));
          const __m128 mask = _mm_castsi128_ps(unassigned);
          const __m128 candidate = _mm_or_ps(_mm_and_ps(mask, _mm_loadu_ps(best.data() + q)),
                                             _mm_andnot_ps(mask, lowest));
          lanes_far = _mm_max_ps(lanes_far, candidate);
        }
        alignas(16) float lane_far[4];
        _mm_store_ps(lane_far, lanes_far);
        for (const float far : lane_far) {
          if (far > fill_far) fill_far = far;
        }
#endif
        for (; q < width; ++q) {
          const std::uint32_t entry = entries[q];
          if (entry == CompactClustering::kNoCenter) {
            entries[q] = best_position[q] | CompactClustering::kFilledBit;
            if (best[q] > fill_far) fill_far = best[q];
            continue;
          }
          private_point(q, entry);
        }
        private_far[t * count + r] = own_far;
        filled_far[t * count + r] = fill_far;
      }
    }
    unordered[t] = nan ? 1 : 0;
  });
  if (std::find(unordered.begin(), unordered.end(), 1) != unordered.end()) fail_unordered();
  run_batch(pool, count, count * n, [&](std::size_t r) {
    CompactClustering& record = records[r];
    // Four interleaved counts: consecutive points of one center would otherwise wait on
    // each other's increment of the same count.
    const std::size_t positions = m[r];
    std::vector<std::uint64_t> counts(4 * positions, 0);
    const std::uint32_t* entry = record.center_of.data();
    constexpr std::uint32_t kPosition = ~CompactClustering::kFilledBit;
    std::size_t p = 0;
    for (; p + 4 <= n; p += 4) {
      ++counts[entry[p] & kPosition];
      ++counts[positions + (entry[p + 1] & kPosition)];
      ++counts[2 * positions + (entry[p + 2] & kPosition)];
      ++counts[3 * positions + (entry[p + 3] & kPosition)];
    }
    for (; p < n; ++p) ++counts[entry[p] & kPosition];
    record.sizes.assign(positions, 0);
    for (std::size_t c = 0; c < positions; ++c) {
      record.sizes[c] = counts[c] + counts[positions + c] + counts[2 * positions + c] +
                        counts[3 * positions + c];
    }
    float radius = kMinF32;
    for (std::size_t t = 0; t < tasks; ++t) {
      if (radius < private_far[t * count + r]) radius = private_far[t * count + r];
    }
    for (std::size_t t = 0; t < tasks; ++t) {
      if (filled_far[t * count + r] > radius) radius = filled_far[t * count + r];
    }
    record.radius = radius;
    record.radius_up_to_date = true;
  });
}

// The completion of a record whose private assignment holds every point (k·L = n): nothing
// is left to fill, so only each point's distance to its own center is needed for the radius,
// not the distances to every center. The same sizes and radius as complete_records (a
// maximum and counts do not depend on the order of the ranges; a NaN distance has ended the
// run in the slabs' passes, which see every distance). False, with nothing written, when
// some point is unassigned.
bool complete_full_assignment(ThreadPool& pool, CompactClustering& record, const SpaceND& space,
                              const std::vector<Point>& center_points) {
  const std::size_t n = space.size();
  const std::size_t m = record.number_of_centers();
  const std::vector<std::uint32_t>& entries = record.center_of;
  if (entries.size() != n || m > center_points.size()) return false;
  const std::size_t ranges = (n + kCompletionBlock - 1) / kCompletionBlock;
  std::vector<float> far(ranges, kMinF32);
  std::vector<std::uint64_t> counts(ranges * m, 0);
  std::vector<char> full(ranges, 1);
  run_batch(pool, ranges, n, [&](std::size_t g) {
    const std::size_t end = std::min(n, (g + 1) * kCompletionBlock);
    std::uint64_t* count = counts.data() + g * m;
    float own_far = kMinF32;
    for (std::size_t p = g * kCompletionBlock; p < end; ++p) {
      const std::uint32_t entry = entries[p];
      if (entry >= m) {
        full[g] = 0;
        return;
      }
      ++count[entry];
      const float own = space.dist(Point{p}, center_points[entry]);
      if (own_far < own) own_far = own;
    }
    far[g] = own_far;
  });
  if (std::find(full.begin(), full.end(), 0) != full.end()) return false;
  record.sizes.assign(m, 0);
  float radius = kMinF32;
  for (std::size_t g = 0; g < ranges; ++g) {
    for (std::size_t c = 0; c < m; ++c) record.sizes[c] += counts[g * m + c];
    if (radius < far[g]) radius = far[g];
  }
  record.radius = radius;
  record.radius_up_to_date = true;
  return true;
}

}  // namespace

void complete_clusterings(ThreadPool& pool, std::vector<CompactClustering>& records,
                          const SpaceND& space, const std::vector<Point>& center_points) {
  complete_records(pool, records, space, center_points,
                   [](std::size_t, std::size_t, std::size_t, std::uint32_t*) {});
}

template <class I>
void complete_from_changes(ThreadPool& pool, std::vector<CompactClustering>& records,
                           const SpaceND& space, const std::vector<Point>& center_points,
                           std::vector<Change<I>> changes) {
  if (records.empty()) return;
  const GroupedChanges<I> grouped =
      group_changes(pool, space.size(), completion_chunk(records.back().number_of_centers()),
                    std::move(changes));
  complete_from_grouped(pool, records, space, center_points, grouped);
}

template <class I>
void complete_from_grouped(ThreadPool& pool, std::vector<CompactClustering>& records,
                           const SpaceND& space, const std::vector<Point>& center_points,
                           const GroupedChanges<I>& grouped) {
  const std::size_t n = space.size();
  if (records.empty()) return;
  const std::size_t chunk = completion_chunk(records.back().number_of_centers());
  if (grouped.chunk != chunk || grouped.start.size() != (n + chunk - 1) / chunk + 1) {
    fail("The changes must be grouped by the completion's ranges.");
  }
  const std::vector<std::size_t>& start = grouped.start;
  const std::vector<Change<I>>& changes = grouped.changes;
  // The records' entries are all written by the fill below; they are sized on the pool.
  run_batch(pool, records.size(), records.size() * n,
            [&](std::size_t r) { resize_large(records[r].center_of, n); });
  // Per range: the entries of its points after the steps replayed so far, and the next
  // change to replay. A range is completed by one task, so its slot has one writer.
  const std::size_t ranges = start.size() - 1;
  std::vector<std::vector<std::uint32_t>> now(ranges);
  std::vector<std::size_t> replayed(start.begin(), start.end() - 1);
  complete_records(pool, records, space, center_points,
                   [&](std::size_t t, std::size_t r, std::size_t begin, std::uint32_t* entries) {
                     const std::size_t width = std::min(n, begin + chunk) - begin;
                     std::vector<std::uint32_t>& entry = now[t];
                     if (entry.empty()) entry.assign(width, CompactClustering::kNoCenter);
                     const std::size_t steps = records[r].number_of_centers();
                     std::size_t& e = replayed[t];
                     for (; e < start[t + 1] && changes[e].step < steps; ++e) {
                       entry[changes[e].point - begin] = changes[e].entry;
                     }
                     std::copy(entry.begin(), entry.end(), entries);
                     if (r + 1 == records.size()) std::vector<std::uint32_t>().swap(entry);
                   });
}

namespace {

// Sizes the entries of `records` to n points on `helpers` threads of their own (each takes
// the next record not taken yet), from construction to destruction (which joins them): the
// buffers are reserved on the constructing thread, so that they come from its allocator as
// they would without the threads, and only their first writes (value-initialisation) happen
// on the others. The records must not be touched in between. Nothing in it can throw once
// the threads run; where the system refuses a thread, those started do all the records, and
// with none the completion sizes them itself, as without.
class RecordsFirstTouch {
 public:
  RecordsFirstTouch(std::vector<CompactClustering>& records, std::size_t n, std::size_t helpers)
      : records_(records), n_(n) {
    for (CompactClustering& record : records) reserve_large(record.center_of, n);
    threads_.reserve(helpers);
    try {
      for (std::size_t h = 0; h < helpers; ++h) threads_.emplace_back([this] { touch(); });
    } catch (const std::system_error&) {
      // A thread refused: the ones started take every record (see above).
    }
  }

 private:
  void touch() {
    for (std::size_t r = next_.fetch_add(1); r < records_.size(); r = next_.fetch_add(1)) {
      records_[r].center_of.resize(n_);
    }
  }

  std::vector<CompactClustering>& records_;
  const std::size_t n_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::jthread> threads_;  // last member: joined before the others go
};

}  // namespace

template <class I>
std::vector<CompactClustering> make_private_with(const SpaceND& space, std::uint64_t privacy_bound,
                                                 const Centers& centers, std::size_t thread_count,
                                                 bool last_only, const EdgeSlabs<I>* earlier,
                                                 const std::vector<std::size_t>* from_earlier,
                                                 KeptRun<I>* keep) {
  std::vector<Point> center_points = centers.get_all(space);
  const std::size_t k = centers.size();
  check_compact_positions(k);
  // The workers sleep during the sweep, which runs on this thread.
  ThreadPool pool(thread_count);
  const std::size_t first = last_only ? k - 1 : 0;
  std::vector<CompactClustering> records(k - first);
  for (std::size_t r = 0; r < records.size(); ++r) {
    records[r].centers.indices.assign(
        centers.indices.begin(), centers.indices.begin() + static_cast<std::ptrdiff_t>(first + r + 1));
  }
  SweepResult<I> settled;
  {
    EdgeSlabs<I> slabs =
        earlier != nullptr && from_earlier != nullptr
            ? make_edge_slabs_sharing<I>(pool, space, center_points, privacy_bound, *earlier,
                                         *from_earlier)
            : make_edge_slabs<I>(space, center_points, privacy_bound);
    // The records' entries are written only by the completion after the sweep, but their
    // first touch (the system clearing k·n·4 fresh bytes, about as long as the completion
    // itself on two cores) needs nothing from the sweep: it runs on threads of their own
    // while the sweep keeps one core busy. The first slab is made before, on the whole pool
    // (the one the sweep's first read would make), so that the touch meets only the sweep.
    std::optional<RecordsFirstTouch> touch;
    if (!last_only && pool.size() > 1 && records.size() * space.size() >= kTouchAside) {
      if (privacy_bound != 0 && slabs.ready_end() == 0) slabs.advance(pool);
      // The workers sleep while the sweep runs; up to three of their cores touch.
      touch.emplace(records, space.size(), std::min<std::size_t>(3, pool.size() - 1));
    }
    settled = sweep(pool, privacy_bound, k, slabs, !last_only);
    if (keep != nullptr) keep->slabs = std::move(slabs);
  }
  if (last_only) {
    records.back().center_of = std::move(settled.last);
    if (!complete_full_assignment(pool, records.back(), space, center_points)) {
      complete_clusterings(pool, records, space, center_points);
    }
  } else {
    GroupedChanges<I> grouped = group_changes(pool, space.size(), completion_chunk(k),
                                              std::move(settled.changes));
    complete_from_grouped(pool, records, space, center_points, grouped);
    if (keep != nullptr) {
      keep->changes = std::move(grouped);
      keep->bounds = std::move(settled.bounds);
    }
  }
  return records;
}

#define LOMVAR_PHASE2_SWEEP(I)                                                                \
  template SweepResult<I> sweep<I>(ThreadPool&, std::uint64_t, std::size_t, EdgeSlabs<I>&,    \
                                   bool);                                                     \
  template void read_edges_until<I>(ThreadPool&, EdgeSlabs<I>&, std::size_t&, std::size_t,    \
                                    std::uint64_t, std::uint64_t,                             \
                                    std::vector<std::vector<I>>*, State<I>&);                 \
  template GroupedChanges<I> group_changes<I>(ThreadPool&, std::size_t, std::size_t,          \
                                              std::vector<Change<I>>);                        \
  template std::vector<std::uint32_t> replay_changes<I>(ThreadPool&, const GroupedChanges<I>&, \
                                                        std::size_t, std::size_t);            \
  template void complete_from_changes<I>(ThreadPool&, std::vector<CompactClustering>&,        \
                                         const SpaceND&, const std::vector<Point>&,           \
                                         std::vector<Change<I>>);                             \
  template void complete_from_grouped<I>(ThreadPool&, std::vector<CompactClustering>&,        \
                                         const SpaceND&, const std::vector<Point>&,           \
                                         const GroupedChanges<I>&);                           \
  template std::vector<CompactClustering> make_private_with<I>(                               \
      const SpaceND&, std::uint64_t, const Centers&, std::size_t, bool, const EdgeSlabs<I>*, \
      const std::vector<std::size_t>*, KeptRun<I>*);

LOMVAR_PHASE2_SWEEP(std::uint32_t)
LOMVAR_PHASE2_SWEEP(std::uint64_t)
#undef LOMVAR_PHASE2_SWEEP

}  // namespace lomvar::phase2
