#include "phase2/edge_slabs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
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

// Sample distances in all: enough for thresholds within a fraction of a percent of the
// share asked for, few enough to sort in well under a millisecond.
constexpr std::size_t kSampleDistances = std::size_t{1} << 16;
// The first slab's margin over the sampled share that every point's nearest edge needs.
constexpr double kReachMargin = 1.15;
// The share's first growth after a slab sized by that estimate.
constexpr double kReachGrowth = 1.25;

// The margin of a part's reserved keys over the share of the sample inside its slab.
constexpr double kReserveMargin = 1.25;
// The same for the room made for a slab's keys during its pass: the sample's estimate of a
// slab's share of the edges is close, and the few keys beyond it are made room for after
// the pass.
constexpr double kKeysMargin = 1.05;

// Distances held per task of a pass (its points times the centers).
constexpr std::size_t kPassBlock = std::size_t{1} << 16;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Calls keep(q), q ascending, for every q < width with lo < row[q] ≤ hi; returns false
// when some row[q] is NaN. Few values fall into a slab, so four are compared at once and
// a group without any is passed over in one step.
template <class Keep>
bool for_each_in_slab(const float* row, std::size_t width, float lo, float hi, const Keep& keep) {
  std::size_t q = 0;
  bool ordered = true;
#if defined(__SSE2__)
  const __m128 low = _mm_set1_ps(lo);
  const __m128 high = _mm_set1_ps(hi);
  __m128 nan = _mm_setzero_ps();
  for (; q + 4 <= width; q += 4) {
    const __m128 d = _mm_loadu_ps(row + q);
    nan = _mm_or_ps(nan, _mm_cmpunord_ps(d, d));
    int inside = _mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(d, high), _mm_cmpgt_ps(d, low)));
    while (inside != 0) {
      keep(q + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(inside))));
      inside &= inside - 1;
    }
  }
  ordered = _mm_movemask_ps(nan) == 0;
#endif
  for (; q < width; ++q) {
    const float d = row[q];
    if (std::isnan(d)) ordered = false;
    if (d <= hi && d > lo) keep(q);
  }
  return ordered;
}

// A key's bucket in its slab (below kMaxBuckets), noted by the pass that made the key.
using BucketId = std::uint16_t;
static_assert(kMaxBuckets - 1 <= std::numeric_limits<BucketId>::max());

// The keys one task of a slab's pass made, in the order made, each with its bucket. Written
// through plain pointers with room made per row of distances: the pass keeps most
// distances at L = n/k, and a check per key against the vector's end was the pass's
// largest cost.
template <class Key>
struct SlabPart {
  std::unique_ptr<Key[]> keys;
  std::unique_ptr<BucketId[]> buckets;
  std::size_t size = 0;
  std::size_t capacity = 0;

  // Room for `more` entries after the `size` held.
  void make_room(std::size_t more) {
    if (size + more <= capacity) return;
    const std::size_t grown = std::max(size + more, 2 * capacity);
    auto new_keys = std::make_unique_for_overwrite<Key[]>(grown);
    auto new_buckets = std::make_unique_for_overwrite<BucketId[]>(grown);
    std::copy(keys.get(), keys.get() + size, new_keys.get());
    std::copy(buckets.get(), buckets.get() + size, new_buckets.get());
    keys = std::move(new_keys);
    buckets = std::move(new_buckets);
    capacity = grown;
  }
};

// Appends the keys of `parts` (a slab, in any order) to `keys` in key order, where
// counts[t · buckets.count() + b] is the number of part t's keys in bucket b: each part
// scatters its keys into their buckets and every bucket is sorted on its own, on the pool.
// Buckets cover consecutive ranges of distances and keys are unique, so their
// concatenation is the one order of the keys, whatever the cuts.
// The keys beyond `old_size` (room made ahead, any number) are replaced by the slab's.
// With `overlap`, a slab large enough for the pool is left sorting there (see Overlap in
// the header): *overlap holds the sorting, whose helper is running when this returns.
template <class Key>
void append_sorted(ThreadPool& pool, const SlabBuckets& slab, std::vector<SlabPart<Key>>& parts,
                   std::vector<std::size_t>& counts, std::vector<Key>& keys, std::size_t old_size,
                   std::unique_ptr<SlabSorting>* overlap) {
  const std::size_t buckets = slab.count();
  const std::size_t part_count = parts.size();
  std::size_t total = 0;
  for (const SlabPart<Key>& part : parts) total += part.size;
  // From here on offsets[t · buckets + b]: where part t's next key of bucket b goes.
  std::vector<std::size_t>& offsets = counts;
  std::vector<std::size_t> bucket_start(buckets + 1, old_size);
  {
    std::size_t at = old_size;
    for (std::size_t b = 0; b < buckets; ++b) {
      bucket_start[b] = at;
      for (std::size_t t = 0; t < part_count; ++t) at += std::exchange(offsets[t * buckets + b], at);
    }
    bucket_start[buckets] = at;
  }
  resize_large(keys, old_size + total);
  run_batch(pool, part_count, total, [&](std::size_t t) {
    std::size_t* at = offsets.data() + t * buckets;
    const Key* const part = parts[t].keys.get();
    const BucketId* const ids = parts[t].buckets.get();
    Key* const out = keys.data();
    for (std::size_t e = 0; e < parts[t].size; ++e) out[at[ids[e]]++] = part[e];
    parts[t] = SlabPart<Key>{};
  });
  Key* const data = keys.data();
  const std::size_t* const start = bucket_start.data();
  const auto sort_bucket = [data, start](std::size_t b) {
    Key* const first = data + start[b];
    Key* const last = data + start[b + 1];
    if constexpr (std::is_same_v<Key, std::uint64_t>) {
      std::vector<std::uint64_t> scratch;
      sort_keys(first, last, scratch);
    } else {
      std::sort(first, last);
    }
  };
  if (overlap == nullptr || buckets <= 1 || total < kSmallBatch) {
    run_batch(pool, buckets, total, sort_bucket);
    return;
  }
  auto sorting = std::make_unique<SlabSorting>();
  SlabSorting& s = *sorting;
  s.start = std::move(bucket_start);  // the buffer `start` points into moves with it
  s.state = std::make_unique<std::atomic<std::uint8_t>[]>(buckets);
  for (std::size_t b = 0; b < buckets; ++b) s.state[b].store(SlabSorting::kFree, std::memory_order_relaxed);
  s.sort = sort_bucket;
  try {
    s.driver = std::thread([&pool, &s, buckets, hooks = current_run_hooks()] {
      const ScopedRunHooks installed(hooks);  // the run's stop flag and log, as on its thread
      std::exception_ptr error;
      try {
        pool.run_indexed(buckets, [&s](std::size_t b) { s.take(b); });
      } catch (...) {
        error = std::current_exception();
      }
      const std::lock_guard lock(s.mutex);
      s.ended = true;
      s.error = error;
      s.sorted.notify_all();
    });
  } catch (const std::system_error&) {
    // No helper thread: the sweep sorts every bucket itself as it reaches it.
    const std::lock_guard lock(s.mutex);
    s.ended = true;
  }
  *overlap = std::move(sorting);
}

// Keys of one part of the merge of shared and fresh keys.
constexpr std::size_t kMergePart = std::size_t{1} << 16;

// out = the keys of `earlier` whose center has a position in this run (moved[c], or
// kNotShared), with that position, merged with `fresh` (both sorted). `moved` ascends over
// the shared centers, so the moved keys keep their order. The parts are cut at keys of
// `earlier` evenly spaced by position, and `fresh` at the moved value of the first kept key
// at or after the cut; one pass counts each part's keys, a second writes every part at its
// offset, so the result does not depend on the parts.
template <class Key, int kIdBits>
void merge_shared(ThreadPool& pool, const std::vector<Key>& earlier, std::uint64_t n,
                  const std::vector<std::size_t>& moved, const std::vector<Key>& fresh,
                  std::vector<Key>& out) {
  const Key id_mask = (Key{1} << kIdBits) - 1;
  // The key with its center's position in this run, or none (false).
  const auto move = [&](Key key, Key& to) {
    const auto id = static_cast<std::uint64_t>(key & id_mask);
    const std::uint64_t c = id / n;
    if (moved[c] == kNotShared) return false;
    to = (key & ~id_mask) | static_cast<Key>(moved[c] * n + (id - c * n));
    return true;
  };
  const std::size_t parts = std::max<std::size_t>(1, earlier.size() / kMergePart);
  std::vector<std::size_t> from(parts + 1);
  for (std::size_t t = 0; t <= parts; ++t) from[t] = t * earlier.size() / parts;
  // fresh_from[t]: the fresh keys below the first kept key of parts t.. (all for none).
  std::vector<std::size_t> fresh_from(parts + 1, fresh.size()), count(parts + 1, 0);
  std::vector<char> any(parts, 0);
  std::vector<Key> first_kept(parts);
  const std::size_t total = earlier.size() + fresh.size();
  run_batch(pool, parts, total, [&](std::size_t t) {
    std::size_t kept = 0;
    Key to{};
    for (std::size_t e = from[t]; e < from[t + 1]; ++e) {
      if (!move(earlier[e], to)) continue;
      if (kept++ == 0) first_kept[t] = to;
    }
    any[t] = kept > 0;
    count[t + 1] = kept;
  });
  fresh_from[0] = 0;
  for (std::size_t t = parts; t-- > 1;) {
    fresh_from[t] = any[t] ? static_cast<std::size_t>(
                                 std::lower_bound(fresh.begin(), fresh.end(), first_kept[t]) -
                                 fresh.begin())
                           : fresh_from[t + 1];
  }
  for (std::size_t t = 0; t < parts; ++t) count[t + 1] += fresh_from[t + 1] - fresh_from[t];
  for (std::size_t t = 0; t < parts; ++t) count[t + 1] += count[t];
  out.resize(count[parts]);
  run_batch(pool, parts, total, [&](std::size_t t) {
    Key* at = out.data() + count[t];
    std::size_t f = fresh_from[t];
    Key key{};
    for (std::size_t e = from[t]; e < from[t + 1]; ++e) {
      if (!move(earlier[e], key)) continue;
      for (; f < fresh_from[t + 1] && fresh[f] < key; ++f) *at++ = fresh[f];
      *at++ = key;
    }
    for (; f < fresh_from[t + 1]; ++f) *at++ = fresh[f];
  });
}

// Sorts keys[0..m) by the bits of `digits` (stable: keys equal there keep their order),
// least significant digit first, skipping every digit in which no bit is set. Each half of
// the key is three digits of at most 11 bits, so a half is never split across a digit.
void radix_sort_digits(std::uint64_t* keys, std::size_t m, std::uint64_t digits,
                       std::vector<std::uint64_t>& scratch) {
  constexpr int kShift[] = {0, 11, 22, 32, 43, 54, 64};
  if (scratch.size() < m) scratch.resize(m);
  std::uint64_t* from_buffer = keys;
  std::uint64_t* to_buffer = scratch.data();
  std::size_t count[std::size_t{1} << 11];
  for (int digit = 0; digit < 6; ++digit) {
    const int shift = kShift[digit];
    const std::uint64_t mask = (std::uint64_t{1} << (kShift[digit + 1] - shift)) - 1;
    if (((digits >> shift) & mask) == 0) continue;
    std::fill(count, count + mask + 1, 0);
    for (std::size_t e = 0; e < m; ++e) ++count[(from_buffer[e] >> shift) & mask];
    std::size_t start = 0;
    for (std::size_t c = 0; c <= mask; ++c) start += std::exchange(count[c], start);
    for (std::size_t e = 0; e < m; ++e) {
      to_buffer[count[(from_buffer[e] >> shift) & mask]++] = from_buffer[e];
    }
    std::swap(from_buffer, to_buffer);
  }
  if (from_buffer != keys) std::copy(from_buffer, from_buffer + m, keys);
}

// Sorts distances that are not NaN (never negative: each is a square root): their IEEE
// patterns order like their values, so a radix sort of the patterns gives std::sort's
// order at a fraction of its comparisons.
void sort_distances(std::vector<float>& values) {
  std::vector<std::uint64_t> bits(values.size());
  std::uint64_t any = 0;
  for (std::size_t e = 0; e < values.size(); ++e) {
    bits[e] = std::bit_cast<std::uint32_t>(values[e]);
    any |= bits[e];
  }
  std::vector<std::uint64_t> scratch;
  radix_sort_digits(bits.data(), bits.size(), any, scratch);
  for (std::size_t e = 0; e < values.size(); ++e) {
    values[e] = std::bit_cast<float>(static_cast<std::uint32_t>(bits[e]));
  }
}

}  // namespace

SlabBuckets slab_buckets(const std::vector<float>& sample, float lo, float hi, double edges,
                         std::size_t parts) {
  SlabBuckets buckets;
  const auto first = std::upper_bound(sample.begin(), sample.end(), lo);
  const auto last = std::upper_bound(first, sample.end(), hi);
  const auto inside = static_cast<std::size_t>(last - first);
  if (inside < kMinBuckets) return buckets;
  const double expected = edges * static_cast<double>(inside) / static_cast<double>(sample.size());
  std::size_t count = kMinBuckets;
  while (count < kMaxBuckets && count * 2 <= inside && count * 2 * parts <= kMaxCounts &&
         static_cast<double>(count * kBucketKeys) < expected) {
    count *= 2;
  }
  buckets.cuts.assign(count, std::numeric_limits<std::uint32_t>::max());
  for (std::size_t b = 1; b < count; ++b) {
    buckets.cuts[b - 1] = std::bit_cast<std::uint32_t>(first[b * inside / count]);
  }
  buckets.base = buckets.cuts.front();
  const std::uint32_t span = buckets.cuts[count - 2] - buckets.base;
  const std::size_t cells = kCellsPerBucket * count;
  while ((span >> buckets.shift) >= cells) ++buckets.shift;
  buckets.first.assign(cells, 0);
  std::size_t below = 0;
  for (std::size_t j = 0; j < cells; ++j) {
    const std::uint64_t start = buckets.base + (std::uint64_t{j} << buckets.shift);
    while (below + 1 < count && buckets.cuts[below] < start) ++below;
    buckets.first[j] = static_cast<std::uint16_t>(below);
  }
  return buckets;
}

void sort_keys(std::vector<std::uint64_t>& keys, std::size_t from,
               std::vector<std::uint64_t>& scratch) {
  sort_keys(keys.data() + from, keys.data() + keys.size(), scratch);
}

void sort_keys(std::uint64_t* first, std::uint64_t* last, std::vector<std::uint64_t>& scratch) {
  const auto m = static_cast<std::size_t>(last - first);
  if (m < 512) {
    std::sort(first, first + m);
    return;
  }
  std::uint64_t any = 0;
  std::uint64_t every = ~std::uint64_t{0};
  for (std::size_t e = 0; e < m; ++e) {
    any |= first[e];
    every &= first[e];
  }
  const std::uint64_t varying = any ^ every;
  constexpr std::uint64_t kLow = 0xFFFFFFFFu;
  if ((varying & ~kLow) == 0) {
    radix_sort_digits(first, m, varying, scratch);
    return;
  }
  // The high halves (a slab key's distance) first; only keys with equal high halves (equal
  // distances, rare) then need their low halves ordered, run by run.
  radix_sort_digits(first, m, varying & ~kLow, scratch);
  for (std::size_t e = 0; e + 1 < m;) {
    std::size_t end = e + 1;
    while (end < m && (first[end] >> 32) == (first[e] >> 32)) ++end;
    if (end - e > 1) {
      if (end - e < 512) {
        std::sort(first + e, first + end);
      } else {
        std::uint64_t run_any = 0;
        std::uint64_t run_every = ~std::uint64_t{0};
        for (std::size_t r = e; r < end; ++r) {
          run_any |= first[r];
          run_every &= first[r];
        }
        radix_sort_digits(first + e, end - e, (run_any ^ run_every) & kLow, scratch);
      }
    }
    e = end;
  }
}

template <class I>
EdgeSlabs<I> make_edge_slabs(const SpaceND& space, std::vector<Point> centers,
                             std::uint64_t privacy_bound) {
  EdgeSlabs<I> slabs;
  slabs.space = &space;
  slabs.centers = std::move(centers);
  slabs.n = space.size();
  if (EdgeSlabs<I>::kIdBits == 32) slabs.inverse = split_inverse(slabs.n);
  const std::size_t k = slabs.centers.size();
  const std::uint64_t n = slabs.n;
  if (k == 0 || n == 0) {
    slabs.complete = true;
    return slabs;
  }
  const std::uint64_t points =
      std::min<std::uint64_t>(n, std::max<std::size_t>(64, kSampleDistances / k));
  slabs.sample.reserve(points * k);
  std::vector<float> nearest(points, kInfinity);  // per sampled point, its nearest center
  for (std::uint64_t s = 0; s < points; ++s) {
    const auto p = static_cast<std::uint64_t>(static_cast<unsigned __int128>(s) * n / points);
    for (const Point c : slabs.centers) {
      const float d = space.dist(Point{p}, c);
      if (std::isnan(d)) fail_unordered();
      slabs.sample.push_back(d);
      nearest[s] = std::min(nearest[s], d);
    }
  }
  sort_distances(slabs.sample);
  // The last flow target k·L needs at least the share L/n of all edges; the centers compete
  // for the points near several of them, and on the data measured (L = n/(4k)) the sweep
  // read 2 times L/n at k = 20, 4.5-8 times at k = 100, 28-50 times at k = 1000 and
  // 74-84 times at k = 2000: about k^0.75/2, which is what the first slab takes. A slab
  // too large costs sorting its surplus keys, one too small a whole further pass over the
  // n·k distances, which costs many times more than sorting the few percent of them
  // that a slab holds.
  slabs.share = std::max(2.0, std::pow(static_cast<double>(k), 0.75) / 2.0) *
                (static_cast<double>(privacy_bound) + 1.0) / static_cast<double>(n);
  // The last target also needs k·L points with an edge at all, so its threshold is at least
  // the (k·L/n)-quantile of the distances to the nearest center. Where that dominates (k·L
  // near n, every center nearly full) the sample's estimate of it sets the first slab: the
  // quantile above would fall far short, and the next slab, four times larger, would hold
  // about twice the edges the sweep reads. Only the slabs' sizes depend on it, never an
  // edge's position.
  const double served = std::min(1.0, static_cast<double>(k) * static_cast<double>(privacy_bound) /
                                          static_cast<double>(n));
  if (served > 0.0) {
    sort_distances(nearest);
    const auto rank = static_cast<std::size_t>(
        std::min(static_cast<double>(points - 1),
                 std::ceil(served * static_cast<double>(points)) - 1.0));
    const float reach = nearest[rank];
    const auto within = static_cast<std::size_t>(
        std::upper_bound(slabs.sample.begin(), slabs.sample.end(), reach) - slabs.sample.begin());
    const double reached = kReachMargin * static_cast<double>(within) /
                           static_cast<double>(slabs.sample.size());
    if (reached > slabs.share) {
      // The estimate is close (the sampled quantile runs a few percent short of the full
      // one): a slab that still falls short is followed by a small one, not by four times
      // the share, which would make nearly every edge.
      slabs.share = reached;
      slabs.growth = kReachGrowth;
    }
  }
  return slabs;
}

template <class I>
bool EdgeSlabs<I>::extend(ThreadPool& pool, bool overlap) {
  while (!complete) {
    // This slab: (lo, hi], the last one (lo, ∞] and NaN-free.
    const float lo = started ? upper : -kInfinity;
    const std::size_t count = sample.size();
    const double wanted = std::ceil(share * static_cast<double>(count));
    bool last = share >= 1.0 || wanted >= static_cast<double>(count);
    float hi = kInfinity;
    if (!last) {
      hi = sample[static_cast<std::size_t>(std::max(wanted, 1.0)) - 1];
      if (started && !(hi > lo)) {
        const auto above = std::upper_bound(sample.begin(), sample.end(), lo);
        if (above == sample.end()) {
          last = true;
          hi = kInfinity;
        } else {
          hi = *above;
        }
      }
    }
    share *= growth;
    growth = std::min(4.0, 2.0 * growth);
    const std::size_t old_size = keys.size();
    append_slab(pool, lo, hi, last, {}, overlap);
    if (keys.size() > old_size) return true;
  }
  return false;
}

void SlabSorting::take(std::size_t b) {
  std::uint8_t expected = kFree;
  if (!state[b].compare_exchange_strong(expected, kTaken, std::memory_order_relaxed)) return;
  sort(b);
  state[b].store(kSorted, std::memory_order_release);
  // A waiter checks the state under the mutex, so taking it here cannot miss one.
  const std::lock_guard lock(mutex);
  if (waiting > 0) sorted.notify_all();
}

void SlabSorting::join() {
  if (driver.joinable()) driver.join();
  if (error) std::rethrow_exception(std::exchange(error, nullptr));
}

SlabSorting::~SlabSorting() {
  if (driver.joinable()) driver.join();
}

template <class I>
bool EdgeSlabs<I>::advance(ThreadPool& pool) {
  if (!sorting) return extend(pool, true);
  SlabSorting& s = *sorting;
  const std::size_t b = s.next;
  const auto is_sorted = [&] { return s.state[b].load(std::memory_order_acquire) == SlabSorting::kSorted; };
  if (!is_sorted()) {
    s.take(b);
    if (!is_sorted()) {
      std::unique_lock lock(s.mutex);
      ++s.waiting;
      s.sorted.wait(lock, [&] { return is_sorted() || s.ended; });
      --s.waiting;
      if (!is_sorted()) {
        lock.unlock();
        settle();  // rethrows the error that left the bucket unsorted
        fail("A bucket of the edges was left unsorted.");
      }
    }
  }
  ready = s.start[b + 1];
  ++s.next;
  if (ready == keys.size()) settle();  // any buckets left are empty
  return true;
}

template <class I>
void EdgeSlabs<I>::settle() {
  const std::unique_ptr<SlabSorting> done = std::move(sorting);
  if (done) done->join();
  ready = keys.size();
}

template <class I>
void EdgeSlabs<I>::append_slab(ThreadPool& pool, float lo, float hi, bool last,
                               const std::vector<std::size_t>& positions, bool overlap) {
  settle();
  const std::size_t k = centers.size();
  const std::size_t chunk = std::max(
      kDistanceTile, kPassBlock / std::max<std::size_t>(k, 1) / kDistanceTile * kDistanceTile);
  const std::size_t tasks = static_cast<std::size_t>((n + chunk - 1) / chunk);
  const SlabBuckets buckets =
      slab_buckets(sample, lo, hi, static_cast<double>(n) * static_cast<double>(k), tasks);
  std::vector<SlabPart<Key>> parts(tasks);
  std::vector<std::size_t> counts(tasks * buckets.count(), 0);
  std::vector<char> unordered(tasks, 0);
  // The sample's share inside the slab, with a margin, reserves each part's keys: growing
  // the parts would copy most keys once more.
  const auto sampled = static_cast<double>(
      std::upper_bound(sample.begin(), sample.end(), hi) -
      std::upper_bound(sample.begin(), sample.end(), lo));
  const double inside =
      std::min(1.0, kReserveMargin * sampled / static_cast<double>(std::max<std::size_t>(sample.size(), 1)));
  // The slab's keys are made room for while the pass runs, by the worker that takes its
  // first index: a fresh buffer of many megabytes costs its page faults and zeroing once, and
  // on one thread after the pass that cost stood alone (in a fresh process as long as the
  // pass). The sample's share of the slab sizes it; the scatter fits it to the keys made.
  const std::size_t old_size = keys.size();
  const auto edges = static_cast<double>(n) * static_cast<double>(k);
  const auto expected_keys = static_cast<std::size_t>(
      std::min(edges, kKeysMargin * edges * sampled /
                          static_cast<double>(std::max<std::size_t>(sample.size(), 1))));
  const auto pass = [&](std::size_t task) {
    if (task == 0) {
      resize_large(keys, old_size + expected_keys);
      return;
    }
    const std::size_t t = task - 1;
    const std::uint64_t begin = t * chunk;
    const std::uint64_t end = std::min<std::uint64_t>(n, begin + chunk);
    const std::size_t width = static_cast<std::size_t>(end - begin);
    // Every distance read is written by dist_block first: the buffer is not zeroed.
    const auto distances = std::make_unique_for_overwrite<float[]>(k * chunk);
    dist_block(*space, centers, begin, end, distances.get(), chunk);
    SlabPart<Key>& out = parts[t];
    const auto expected = static_cast<std::size_t>(inside * static_cast<double>(width * k));
    out.make_room(std::min(width * k, expected + width));
    std::size_t* count = counts.data() + t * buckets.count();
    bool ordered = true;
    for (std::size_t c = 0; c < k; ++c) {
      const Key base = static_cast<Key>(positions.empty() ? c : positions[c]) * n + begin;
      const float* row = distances.get() + c * chunk;
      out.make_room(width);
      Key* key_at = out.keys.get() + out.size;
      BucketId* bucket_at = out.buckets.get() + out.size;
      ordered &= for_each_in_slab(row, width, lo, hi, [&](std::size_t q) {
        *key_at++ = (static_cast<Key>(std::bit_cast<std::uint32_t>(row[q])) << kIdBits) | (base + q);
        const std::size_t b = buckets.of(row[q]);
        *bucket_at++ = static_cast<BucketId>(b);
        ++count[b];
      });
      out.size = static_cast<std::size_t>(key_at - out.keys.get());
    }
    if (!ordered) unordered[t] = 1;
  };
  try {
    pool.run_indexed(tasks + 1, pass);
  } catch (...) {
    keys.resize(old_size);  // every key stays an edge of the slabs
    throw;
  }
  if (std::find(unordered.begin(), unordered.end(), 1) != unordered.end()) {
    keys.resize(old_size);
    fail_unordered();
  }
  append_sorted(pool, buckets, parts, counts, keys, old_size, overlap ? &sorting : nullptr);
  ready = sorting ? old_size : keys.size();
  ++passes;
  started = true;
  if (last) {
    complete = true;
  } else {
    upper = hi;
  }
}

template <class I>
EdgeSlabs<I> make_edge_slabs_sharing(ThreadPool& pool, const SpaceND& space,
                                     std::vector<Point> centers, std::uint64_t privacy_bound,
                                     const EdgeSlabs<I>& earlier,
                                     const std::vector<std::size_t>& from_earlier) {
  using Key = typename EdgeSlabs<I>::Key;
  // moved[c]: the position in this run of the earlier run's center c, or kNotShared.
  std::vector<std::size_t> moved(earlier.centers.size(), kNotShared);
  std::vector<Point> others;
  std::vector<std::size_t> other_positions;
  bool valid = from_earlier.size() == centers.size() && earlier.space == &space;
  std::size_t next = 0;  // the shared earlier positions must ascend
  bool any = false;
  for (std::size_t r = 0; valid && r < centers.size(); ++r) {
    const std::size_t c = from_earlier[r];
    if (c == kNotShared) {
      others.push_back(centers[r]);
      other_positions.push_back(r);
      continue;
    }
    valid = c >= next && c < moved.size() && earlier.centers[c] == centers[r];
    if (valid) moved[c] = r;
    next = c + 1;
    any = true;
  }
  if (!valid) fail("The shared edges must be those of the same centers of the same points, in the same order.");
  EdgeSlabs<I> slabs = make_edge_slabs<I>(space, std::move(centers), privacy_bound);
  if (!any || !earlier.started || slabs.n == 0) return slabs;
  // The other centers' edges up to the same bound, with their positions in this run.
  std::vector<Key> fresh_keys;
  if (!others.empty()) {
    EdgeSlabs<I> fresh = make_edge_slabs<I>(space, std::move(others), privacy_bound);
    fresh.append_slab(pool, -kInfinity, earlier.complete ? kInfinity : earlier.upper,
                      earlier.complete, other_positions);
    slabs.passes = fresh.passes;
    fresh_keys = std::move(fresh.keys);
  }
  merge_shared<Key, EdgeSlabs<I>::kIdBits>(pool, earlier.keys, slabs.n, moved, fresh_keys,
                                           slabs.keys);
  slabs.started = true;
  slabs.complete = earlier.complete;
  slabs.upper = earlier.upper;
  if (earlier.share > slabs.share) {
    slabs.share = earlier.share;
    slabs.growth = earlier.growth;
  }
  return slabs;
}

template EdgeSlabs<std::uint32_t> make_edge_slabs<std::uint32_t>(const SpaceND&, std::vector<Point>,
                                                                 std::uint64_t);
template EdgeSlabs<std::uint64_t> make_edge_slabs<std::uint64_t>(const SpaceND&, std::vector<Point>,
                                                                 std::uint64_t);
template EdgeSlabs<std::uint32_t> make_edge_slabs_sharing<std::uint32_t>(
    ThreadPool&, const SpaceND&, std::vector<Point>, std::uint64_t, const EdgeSlabs<std::uint32_t>&,
    const std::vector<std::size_t>&);
template EdgeSlabs<std::uint64_t> make_edge_slabs_sharing<std::uint64_t>(
    ThreadPool&, const SpaceND&, std::vector<Point>, std::uint64_t, const EdgeSlabs<std::uint64_t>&,
    const std::vector<std::size_t>&);
template struct EdgeSlabs<std::uint32_t>;
template struct EdgeSlabs<std::uint64_t>;

}  // namespace lomvar::phase2
