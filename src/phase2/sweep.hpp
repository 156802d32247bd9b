// The one sweep of the private assignment search that serves every prefix of the
// center list.
//
// The k·n point-center edges are partitioned into buckets (buckets.hpp). Step i opens
// center i and asks for a flow of (i+1)·L: it first hands the flow the edges of center i
// that earlier steps met while center i was still closed, then scans buckets from the one
// the previous step stopped in (bucket o), adding edges of open centers and filing the
// others as pending under their center and bucket, until the target is reached. `settle`
// then finds the exact threshold inside bucket o, records the clustering and takes the
// bucket's edges out again; their pending copies are dropped, since the next step
// rescans bucket o.
//
// Invariant at the start of step i: the flow holds every edge of the buckets before o
// whose center is below i, and the pending list of every center c ≥ i holds, in the order
// they were met, exactly its edges from the buckets before o. No edge of bucket o is
// present. With a flow that is maximal after every edge, the threshold of step i is never
// below that of step i-1, so the search of step i really starts in bucket o, and each C_i
// gets the smallest radius at which every open center can receive L points (the rest of
// the points then go to their nearest center).
//
// Memory: the edges (12 bytes each with 32-bit indices), the presence bits, and pending
// entries of one index each (the position of the edge in the list, which stays valid:
// only bucket o is ever reordered after the partition, and its pending entries are
// dropped before that matters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "clustering/centers.hpp"
#include "clustering/clustering.hpp"
#include "phase2/buckets.hpp"
#include "phase2/flow.hpp"
#include "space/space.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar::phase2 {

// Edges met before their center opened, per center in the order met. Entries are edge
// positions in the edge list. Along one center's list the bucket indices never
// decrease, so the entries of one (center, bucket) pair are a run, and the entries of the
// bucket being settled are always the tail of the list.
template <class I>
struct PendingQueues {
  std::vector<std::vector<I>> positions;   // per center
  std::vector<std::size_t> tail_bucket;    // per center: bucket of the last run
  std::vector<std::size_t> tail_start;     // per center: where that run begins

  explicit PendingQueues(std::size_t k) : positions(k), tail_bucket(k, 0), tail_start(k, 0) {}

  // Files the edge at `position` under (center, bucket). Fails when the bucket is below
  // the last one filed for that center.
  void push(std::size_t center, std::size_t bucket, I position);

  // Drops the entries filed under (center, bucket), if any.
  void discard(std::size_t center, std::size_t bucket);

  // Hands over every entry of `center` (all filed under buckets below `bucket`), front
  // first, and frees its list.
  std::vector<I> take(std::size_t center, std::size_t bucket);
};

// True when n, k and the k·n edge positions all fit below the 32-bit sentinel.
bool fits_compact_indices(std::uint64_t n, std::uint64_t k);

// All k·n edges, center by center and, for each, point by point, built in parallel over
// the centers (placed by index, so the list is the same for every thread count).
template <class I>
std::vector<Edge<I>> build_edges(ThreadPool& pool, const SpaceND& space,
                                 const std::vector<Point>& center_points);

// The steps of the sweep over partitioned edges. Returns C_0..C_{k-1} as the flow left
// them (points outside the flow unassigned).
template <class I>
std::vector<Clustering> sweep(const SpaceND& space, std::uint64_t privacy_bound,
                              const Centers& centers, std::span<Edge<I>> edges,
                              const std::vector<Bucket>& buckets);

// Assigns every unassigned point of each C_i to its nearest center among 0..i (ties to
// the lower position), exactly as `Clustering::fill_up`, with one distance per point and
// center for all k clusterings together.
void complete_clusterings(std::vector<Clustering>& clusterings, const SpaceND& space,
                          const std::vector<Point>& center_points);

// make_private with the index type fixed (the checks of make_private already done).
template <class I>
std::vector<Clustering> make_private_with(const SpaceND& space, std::uint64_t privacy_bound,
                                          const Centers& centers, std::size_t thread_count);

}  // namespace lomvar::phase2
