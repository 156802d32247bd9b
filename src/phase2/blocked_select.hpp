// Selection on a very long list with the work spread over a pool.
//
// Contract: that of `smallest_to_front(list, c)`: afterwards the element at position c is
// the one a full sort would put there, every element before it is ≤ it and every one
// after it ≥ it; c = 0 and c = length leave the list alone, c above the length is an
// index error, and an unordered pair (a NaN distance) ends the call with an
// InternalError.
//
// Method. A sorted, evenly spaced sample gives two pivots that bracket rank c closely.
// The list is partitioned by "< low pivot" and the upper part by "< high pivot", which
// leaves the rank-c element in a short middle part (about 2·kGap/kSample of the list)
// that a sequential selection finishes; when the sample misjudged the rank, the part
// that holds it is bracketed again, and after a few rounds the sequential selection takes
// whatever is left. Invariant between rounds: everything before the active range is ≤
// everything in it, which is ≤ everything after it, and c lies in it.
//
// Each partition works in fixed blocks: every block is partitioned on its own (in
// parallel), then the elements on the wrong side of the global split are paired in
// position order — the t-th "false" left of the split with the t-th "true" right of
// it — and swapped, in parallel chunks of pairs. Blocks, chunks and pivots depend only
// on the list, never on the number of threads, so the result is the same for every
// pool size. Cost: a few parallel passes over the list, no extra memory beyond the
// sample and per-block counts.
#pragma once

#include <cstddef>
#include <span>

#include "phase2/flow.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar::phase2 {

struct BlockedSelectSizes {
  std::size_t block = std::size_t{1} << 16;  // elements per block of a partition
  std::size_t sample = 1024;                 // sample elements for the pivots
  std::size_t gap = 32;                      // sample ranks between rank c and a pivot
  std::size_t sequential_below = std::size_t{1} << 18;  // active ranges shorter than this
                                                         // go to the sequential selection
};

template <class T>
void blocked_select(ThreadPool& pool, std::span<T> list, std::size_t c,
                    const BlockedSelectSizes& sizes = {});

}  // namespace lomvar::phase2
