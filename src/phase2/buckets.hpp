// Edge buckets: the edge list cut, in place, into consecutive groups that are ordered
// among each other but not inside.
//
// The sweep of the private assignment search needs its edges in order of increasing
// (dist, center, point), but it stops as soon as the flow target is met and then looks
// for the exact threshold only inside the group where that happened. A full sort is
// therefore more than it needs: the list is split by repeated selection. A piece of
// length m > s is reordered so that the edge at position c = ceil(m/2) is the one a full
// sort would put there (everything before it ≤ it, everything after it ≥ it), and both
// halves are split again; pieces of at most s edges are the buckets. s is the smallest
// whole number not below 4·n / k^exponent (the callers pass exponent 2).
//
// Guarantees: the buckets cover the list front to back without overlap; each holds
// between 1 and s edges; every edge of a bucket is ≤ every edge of a later bucket. The
// order inside a bucket is whatever the selections left behind.
//
// Parallelism and determinism: the split runs level by level; the pieces of one level are
// disjoint sub-ranges, selected in parallel by a pool of exactly thread_count workers.
// Every piece gets the same selection on the same contents as in a sequential
// recursion, so the buckets, their boundaries and even the order inside them are the
// same for every thread count. Cost: O(k·n) expected work per level over about
// log2(k³/4) levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "phase2/flow.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar::phase2 {

// A view into the edge list: edges[start .. start + length).
struct Bucket {
  std::size_t start = 0;
  std::size_t length = 0;
  friend bool operator==(const Bucket&, const Bucket&) = default;
};

template <class I>
std::span<Edge<I>> bucket_edges(std::span<Edge<I>> edges, const Bucket& bucket) {
  return edges.subspan(bucket.start, bucket.length);
}

// The largest bucket size s = floor((4·n - 1) / k^exponent) + 1 (1 for n = 0). Fails
// with "There need to be at least one center." for k = 0.
std::uint64_t max_bucket_size(std::uint64_t n, std::uint64_t k, std::uint64_t exponent);

// Partitions the edges of one run (n points, k centers) on a pool made for the call.
template <class I>
std::vector<Bucket> put_into_buckets(std::span<Edge<I>> edges, std::uint64_t n, std::uint64_t k,
                                     std::uint64_t exponent, std::size_t thread_count);

// The same on a pool the caller owns (and keeps for other batches of the same call).
template <class I>
std::vector<Bucket> put_into_buckets_on(ThreadPool& pool, std::span<Edge<I>> edges,
                                        std::uint64_t n, std::uint64_t k,
                                        std::uint64_t exponent);

// The sequential recursion on one slice (offset = the slice's start in the edge list):
// the reference form of the split, with the same result as the leveled parallel one.
template <class I>
std::vector<Bucket> put_into_buckets_recursion(std::span<Edge<I>> slice, std::uint64_t s,
                                               std::size_t offset = 0);

}  // namespace lomvar::phase2
