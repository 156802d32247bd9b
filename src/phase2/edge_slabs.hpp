// Edge slabs: the point-center edges of the private assignment search in their exact
// order, built only as far as the sweep reads them.
//
// Problem. The sweep (sweep.hpp) reads the k·n edges (dist, center, point) in increasing
// order and stops once the last clustering's flow target is met — typically after a few
// percent of them. Building, and ordering, all k·n edges would cost memory and time
// proportional to k·n for work that only reaches a small fraction of it.
//
// Method. A fixed sample of the distances (evenly spaced points against every center)
// gives thresholds t_1 < t_2 < ...; slab j holds the edges with t_{j-1} < dist ≤ t_j (the
// last slab every edge above the previous threshold). A slab is made by one pass of the
// blocked distance kernel over all points and centers that keeps only the edges inside
// it, and is sorted on one integer key per edge:
//     key = bits(dist) · 2^w + (center · n + point),
// where bits(dist) is the IEEE pattern of a non-negative float, which orders like the
// value, and w is 32 (64 when k·n does not fit into 32 bits, with a 128-bit key). The
// key order is exactly (dist, center, point), so the concatenated slabs are the prefix
// of the fully sorted edge list, and which edge stands at which position depends on
// nothing but the input (never on the thread count or on where a slab was cut). The
// first slab reaches max(2, k^0.75/2) times the share of edges the last flow target needs
// (L/n), each further slab four times the share of the one before: a pass costs about as
// much as sorting a few million keys, so one slab a little too large beats one more pass.
// Where k·L comes near n, the last target needs an edge of nearly every point, and the
// sample's share of the edges up to the (k·L/n)-quantile of the nearest-center distances
// (with a margin) sizes the first slab instead; the slab after it then grows by a quarter,
// since that estimate runs only a few percent short.
//
// Invariant: `keys` holds, in order, exactly the edges with dist ≤ `upper` (all edges
// once `complete`); positions into it stay valid as slabs are appended.
//
// A NaN distance (a coordinate that is not finite) has no place in the order: a pass
// that meets one ends the run as an unordered comparison does. Cost per slab: one n×k
// distance pass, plus sorting the slab (a radix sort on the distance digits that vary,
// then each run of equal distances on its ids), on the pool: the slab is cut at sample distances into buckets of about equal size, which are
// filled from every part of the pass and sorted one per task.
//
// Overlap. A slab the sweep asks for (`advance`) is not sorted before it returns: its
// buckets are sorted on the pool, driven from a helper thread, in ascending order, while
// the sweep reads those already sorted. `ready` is the end of the sorted prefix; `advance`
// moves it over the next bucket, sorting that bucket on the sweep's thread when no worker
// has taken it yet, or waiting (mutex and condition variable) for the worker that has. A
// bucket's keys are the same whoever sorts them, so the sweep reads the same keys in the
// same order as with a slab sorted at once. `settle` joins the helper; it runs before the
// pool is used for anything else and before the sweep returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "phase2/flow.hpp"
#include "space/space.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar::phase2 {

// 2^64 / n rounded up for 2 ≤ n < 2^32 (see EdgeSlabs::inverse), 0 for any other n.
inline std::uint64_t split_inverse(std::uint64_t n) {
  return n >= 2 && n <= 0xFFFFFFFFu ? std::numeric_limits<std::uint64_t>::max() / n + 1 : 0;
}

// The sorting of a slab's buckets that runs while the sweep reads (see Overlap above).
struct SlabSorting {
  enum : std::uint8_t { kFree = 0, kTaken = 1, kSorted = 2 };
  std::vector<std::size_t> start;  // bucket b holds the keys [start[b], start[b+1])
  std::unique_ptr<std::atomic<std::uint8_t>[]> state;  // kFree, kTaken or kSorted, by bucket
  std::function<void(std::size_t)> sort;  // sorts bucket b in place
  std::size_t next = 0;                   // the sweep's first bucket not known sorted
  std::mutex mutex;
  std::condition_variable sorted;
  // Guarded by mutex: whether the pool's batch has ended, its error, waiters on `sorted`.
  bool ended = false;
  std::exception_ptr error;
  std::size_t waiting = 0;
  std::thread driver;  // runs the batch on the pool

  // Takes bucket b and sorts it, unless another thread has taken it.
  void take(std::size_t b);
  // Joins the driver; rethrows the batch's error.
  void join();
  ~SlabSorting();
};

template <class I>
struct EdgeSlabs {
  using Key = std::conditional_t<std::is_same_v<I, std::uint32_t>, std::uint64_t, unsigned __int128>;
  static constexpr int kIdBits = std::is_same_v<I, std::uint32_t> ? 32 : 64;

  const SpaceND* space = nullptr;
  std::vector<Point> centers;  // the run's center points, by position
  std::uint64_t n = 0;
  std::vector<float> sample;   // sorted sample distances, the source of the thresholds
  double share = 0.0;          // share of all edges the next slab should reach
  double growth = 4.0;         // the factor of the share from one slab to the next
  float upper = 0.0f;          // every edge with dist ≤ upper is in keys (once started)
  bool started = false;
  bool complete = false;       // every edge is in keys
  std::vector<Key> keys;       // the edges built so far, in order
  std::size_t passes = 0;      // slabs built, for the benchmarks
  std::size_t ready = 0;       // while sorting: keys[0, ready) are in their final order
  std::unique_ptr<SlabSorting> sorting;  // the slab being sorted, if any

  // With 32-bit ids and n ≥ 2: 2^64 / n rounded up, so that center·n + point splits by one
  // multiplication instead of a division (the sweep splits every edge it reads). For every
  // id below 2^32 and n below 2^32, floor(id · inverse / 2^64) = floor(id / n) exactly
  // (Lemire, Kaser and Kurz, "Faster remainder by direct computation", 2019). 0 otherwise.
  std::uint64_t inverse = 0;

  std::size_t size() const { return keys.size(); }
  // The end of the keys in their final order: keys[0, ready_end()) may be read.
  std::size_t ready_end() const { return sorting ? ready : keys.size(); }

  Edge<I> operator[](std::size_t position) const {
    const Key key = keys[position];
    const auto id = static_cast<std::uint64_t>(key);  // the low kIdBits bits
    const std::uint64_t low = kIdBits == 32 ? (id & 0xFFFFFFFFu) : id;
    const std::uint64_t center =
        inverse != 0 ? static_cast<std::uint64_t>((static_cast<unsigned __int128>(inverse) * low) >> 64)
                     : low / n;
    return Edge<I>{std::bit_cast<float>(static_cast<std::uint32_t>(key >> kIdBits)),
                   static_cast<I>(center), static_cast<I>(low - center * n)};
  }

  // Appends the next non-empty slab; false (nothing appended) once complete. With
  // `overlap` its sorting may still run when this returns (see Overlap).
  bool extend(ThreadPool& pool, bool overlap = false);

  // Moves `ready` forward (over the next sorted bucket, or by extending); false once every
  // edge is ready.
  bool advance(ThreadPool& pool);

  // Every key in its final order, the helper joined (rethrows a sorting error).
  void settle();

  // Appends the slab (lo, hi] (with `last`, every edge above lo, and the slabs are
  // complete) by one pass; the center at index c of `centers` has position positions[c]
  // in the keys (c itself when `positions` is empty). With `overlap` the sorting may still
  // run on the pool when it returns (see Overlap).
  void append_slab(ThreadPool& pool, float lo, float hi, bool last,
                   const std::vector<std::size_t>& positions, bool overlap = false);
};

// The slabs of a run with these centers (none built yet): draws the sample. The flow
// target of the last step, k·L, sets the share of the first slab.
template <class I>
EdgeSlabs<I> make_edge_slabs(const SpaceND& space, std::vector<Point> centers,
                             std::uint64_t privacy_bound);

// No earlier position (see make_edge_slabs_sharing).
inline constexpr std::size_t kNotShared = std::numeric_limits<std::size_t>::max();

// The slabs of a run some of whose centers are centers of an earlier run's slabs `earlier`
// on the same points: from_earlier[r] is the earlier position of this run's center r, or
// kNotShared, and the earlier positions ascend with r. The same edges as make_edge_slabs
// followed by extending up to earlier.upper, in the same order, but only the other centers
// need a distance pass. An edge's key is its distance, its center's position and its
// point, so an earlier key of a shared center, given the center's new position, is this
// run's key; as the positions keep their order, the earlier keys keep theirs, and they are
// merged with those of one pass over the other centers up to the same bound. Fails when a
// center differs or the positions do not ascend.
template <class I>
EdgeSlabs<I> make_edge_slabs_sharing(ThreadPool& pool, const SpaceND& space,
                                     std::vector<Point> centers, std::uint64_t privacy_bound,
                                     const EdgeSlabs<I>& earlier,
                                     const std::vector<std::size_t>& from_earlier);

// Keys a bucket of a slab should hold: with the scratch of its radix sort it stays in a
// core's own cache. Buckets per slab: at least enough for every worker of a large machine
// to have several, at most so many that the scatter into them stays cheap.
constexpr std::size_t kBucketKeys = std::size_t{1} << 14;
constexpr std::size_t kMinBuckets = 64;
constexpr std::size_t kMaxBuckets = 1024;
// Bucket counts held per slab (one per part and bucket), whatever the number of parts.
constexpr std::size_t kMaxCounts = std::size_t{1} << 20;

// The buckets of a slab (lo, hi]: a key goes to bucket b, the number of cuts below its
// distance bits (a non-negative float's pattern orders like its value). The cuts are
// sample distances inside the slab, evenly spaced in the sample, so that the buckets hold
// about as many keys each; with fewer sample distances inside than kMinBuckets the slab is
// one bucket. The last cut is the largest pattern. At L = n/k most distances of a pass
// fall into the slab, so the search must be cheap: a table over equal ranges of patterns
// from the first cut on (kCellsPerBucket per bucket) gives the cuts below each range's
// start, and the few cuts inside the key's range are passed by a short scan.
struct SlabBuckets {
  std::vector<std::uint32_t> cuts{std::numeric_limits<std::uint32_t>::max()};
  // first[j]: the cuts below base + j·2^shift (so never more than below any pattern of
  // range j, nor of a pattern below base, under which no cut lies).
  std::vector<std::uint16_t> first{0};
  std::uint32_t base = 0;
  int shift = 0;

  std::size_t count() const { return cuts.size(); }

  std::size_t of(float dist) const {
    const auto bits = std::bit_cast<std::uint32_t>(dist);
    const std::uint32_t offset = bits > base ? bits - base : 0;
    std::size_t below = first[std::min<std::size_t>(offset >> shift, first.size() - 1)];
    // A range holds a cut for about one key in kCellsPerBucket: the first step without a
    // branch (which would be mispredicted that often), the rare further ones in a loop.
    below += cuts[below] < bits ? 1 : 0;
    while (cuts[below] < bits) ++below;
    return below;
  }
};

// Table ranges per bucket: enough that a range rarely holds a cut, few enough that the
// table stays in the first-level cache.
constexpr std::size_t kCellsPerBucket = 8;

// The buckets of the slab (lo, hi] of these sorted sample distances. `edges` is the number
// of all edges, n·k: the share of the sample inside the slab estimates its keys; `parts` is
// the number of parts of the slab's pass, each of which counts its keys per bucket.
SlabBuckets slab_buckets(const std::vector<float>& sample, float lo, float hi, double edges,
                         std::size_t parts);

// Sorts 64-bit keys in place (scratch: a buffer of the same length, contents ignored).
void sort_keys(std::vector<std::uint64_t>& keys, std::size_t from,
               std::vector<std::uint64_t>& scratch);
void sort_keys(std::uint64_t* first, std::uint64_t* last, std::vector<std::uint64_t>& scratch);

}  // namespace lomvar::phase2
