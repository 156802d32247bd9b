/*
 * Puts the element of rank c in its sorted place by shrinking an active range [lo, hi) around c
 * and leaving the remainder to a sequential step. Each round draws two pivots from a sorted sample
 * and calls partition_in_blocks for the low one and, if c does not fall below it, for the high
 * one. That function partitions blocks as separate tasks, records the misplaced stretches in two
 * Segments and swaps them pair by pair through Cursors.
 */
#include "phase2/blocked_select.hpp"

#include <algorithm>
#include <vector>

#include "phase2/batches.hpp"
#include "utilities/error.hpp"
#include "utilities/select.hpp"

namespace lomvar::phase2 {
namespace {

struct Segment {
  std::size_t start = 0;
  std::size_t length = 0;  // > 0
};

// Non-empty segments taken one position after the other, with before[s] = number of
// positions in the segments ahead of s.
struct Segments {
  std::vector<Segment> list;
  std::vector<std::size_t> before;
  std::size_t total = 0;

  // Drops empty and reversed ranges, which the clipping in partition_in_blocks produces. This
  // keeps before strictly increasing: lengths 3, 2 and 4 give before 0, 3, 5 and total 9.
  void add(std::size_t start, std::size_t end) {
    if (end <= start) return;
    list.push_back(Segment{start, end - start});
    before.push_back(total);
    total += end - start;
  }
};

// Walks the positions of a Segments from its t-th one on.
struct Cursor {
  const Segments& segments;
  std::size_t s;
  std::size_t offset;

  // Needs t < all.total. The last segment with before[s] <= t holds position t: with before 0, 3,
  // 5 and t = 4, upper_bound gives index 2, so s = 1 and offset = 1.
  Cursor(const Segments& all, std::size_t t) : segments(all) {
    s = static_cast<std::size_t>(std::upper_bound(all.before.begin(), all.before.end(), t) -
                                 all.before.begin()) -
        1;
    offset = t - all.before[s];
  }
  std::size_t position() const { return segments.list[s].start + offset; }
  void next() {
    if (++offset == segments.list[s].length) {
      ++s;
      offset = 0;
    }
  }
};

// Reorders the list so that the elements satisfying `pred` come first and returns their
// number. Deterministic for any pool size (see the header).
template <class T, class Pred>
std::size_t partition_in_blocks(ThreadPool& pool, std::span<T> list,
                                const BlockedSelectSizes& sizes, Pred pred) {
  const std::size_t m = list.size();
  const std::size_t block = sizes.block;
  const std::size_t blocks = (m + block - 1) / block;
  std::vector<std::size_t> trues(blocks, 0);
  run_batch(pool, blocks, m, [&](std::size_t j) {
    const std::span<T> part = list.subspan(j * block, std::min(block, m - j * block));
    trues[j] = static_cast<std::size_t>(std::partition(part.begin(), part.end(), pred) -
                                        part.begin());
  });
  std::size_t split = 0;
  for (const std::size_t t : trues) split += t;

  // After the block partitions, block j is [start, start + trues[j]) true, then false.
  Segments false_left;  // false elements before the split, in position order
  Segments true_right;  // true elements from the split on, in position order
  for (std::size_t j = 0; j < blocks; ++j) {
    const std::size_t start = j * block;
    const std::size_t end = std::min(m, start + block);
    const std::size_t true_end = start + trues[j];
    // Example with blocks of 4, m = 8 and trues 1 and 3: split is 4, block 0 adds [1, 4) to
    // false_left, block 1 adds [4, 7) to true_right, and the swaps are 1-4, 2-5 and 3-6.
    false_left.add(true_end, std::min(end, split));
    true_right.add(std::max(start, split), true_end);
  }
  // Exactly split elements are true, so each false one before the split leaves a true one behind
  // it. Unequal totals would run a Cursor past its last segment.
  if (false_left.total != true_right.total) {
    fail_eq(false_left.total, true_right.total,
            "A partition must find as many misplaced elements on each side");
  }
  const std::size_t pairs = false_left.total;
  const std::size_t chunks = (pairs + block - 1) / block;
  // Pair numbers of different chunks do not overlap, so no two tasks touch the same element.
  run_batch(pool, chunks, pairs, [&](std::size_t t) {
    const std::size_t first = t * block;
    const std::size_t last = std::min(pairs, first + block);
    Cursor left(false_left, first);
    Cursor right(true_right, first);
    for (std::size_t u = first; u < last; ++u) {
      std::swap(list[left.position()], list[right.position()]);
      left.next();
      right.next();
    }
  });
  return split;
}

}  // namespace

template <class T>
void blocked_select(ThreadPool& pool, std::span<T> list, std::size_t c,
                    const BlockedSelectSizes& sizes) {
  if (c > list.size()) fail_index(list.size(), c);
  if (c == 0 || c == list.size()) return;
  if (sizes.block == 0 || sizes.sample < 2) fail("A blocked selection needs blocks and a sample.");
  const OrderedLess less;
  // Bounds the work when a round cannot shrink the range, as when both pivots equal its smallest
  // element and both counts are 0.
  const std::size_t kRounds = 4;
  std::size_t lo = 0;
  std::size_t hi = list.size();
  std::vector<T> sample;
  sample.reserve(sizes.sample);
  for (std::size_t round = 0;
       round < kRounds && hi - lo >= std::max(sizes.sequential_below, sizes.sample); ++round) {
    const std::span<T> active = list.subspan(lo, hi - lo);
    const std::size_t m = active.size();
    const std::size_t target = c - lo;
    const std::size_t count = sizes.sample;
    sample.clear();
    for (std::size_t j = 0; j < count; ++j) {
      // Spans the first to the last element; the product is taken in 128 bits so that it cannot
      // overflow. For m = 1048576 and count = 1024 the step is 1025.
      sample.push_back(active[static_cast<std::size_t>(static_cast<unsigned __int128>(j) *
                                                       (m - 1) / (count - 1))]);
    }
    std::sort(sample.begin(), sample.end(), less);
    // Scales the target to the sample and stays below count because target < m. With m = 1048576,
    // target = 524288 and the default sizes, rank is 512 and the pivots are sample[480] and
    // sample[544].
    const std::size_t rank =
        static_cast<std::size_t>(static_cast<unsigned __int128>(target) * count / m);
    const T low = sample[rank >= sizes.gap ? rank - sizes.gap : 0];
    const T high = sample[std::min(count - 1, rank + sizes.gap)];

    const std::size_t below_low =
        partition_in_blocks(pool, active, sizes, [&](const T& e) { return less(e, low); });
    if (target < below_low) {
      hi = lo + below_low;
      continue;
    }
    const std::size_t below_high = partition_in_blocks(
        pool, active.subspan(below_low), sizes, [&](const T& e) { return less(e, high); });
    if (target < below_low + below_high) {
      // Both bounds are offsets from the old lo, so hi must be set before lo moves.
      hi = lo + below_low + below_high;
      lo += below_low;
    } else {
      lo += below_low + below_high;
    }
  }
  // c lies in [lo, hi), which holds exactly the elements of ranks lo .. hi-1.
  const std::span<T> rest = list.subspan(lo, hi - lo);
  // A selection with count 0 would leave the list alone, so the smallest element is brought to the
  // front here.
  if (c == lo) {
    std::iter_swap(rest.begin(), std::min_element(rest.begin(), rest.end(), less));
  } else {
    smallest_to_front(rest, c - lo);
  }
}

template void blocked_select<Edge<std::uint32_t>>(ThreadPool&, std::span<Edge<std::uint32_t>>,
                                                  std::size_t, const BlockedSelectSizes&);
template void blocked_select<Edge<std::uint64_t>>(ThreadPool&, std::span<Edge<std::uint64_t>>,
                                                  std::size_t, const BlockedSelectSizes&);

}  // namespace lomvar::phase2
