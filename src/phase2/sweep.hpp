// The one sweep of the private assignment search that serves every prefix of the
// center list.
//
// The k·n point-center edges are partitioned into buckets (buckets.hpp). Step i opens
// center i and asks for a flow of (i+1)·L: it first hands the flow the edges of center i
// that earlier steps met while center i was still closed, then scans buckets from the one
// the previous step stopped in (bucket o), adding edges of open centers and filing the
// others as pending under their center and bucket, until the target is reached. `settle`
// then finds the exact threshold inside bucket o, copies out the flow's assignment there
// and takes the bucket's edges out again; their pending copies are dropped, since the next step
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
// Memory: the edges (12 bytes each with 32-bit indices), the presence bits, pending
// entries of one index each (the position of the edge in the list, which stays valid:
// only bucket o is ever reordered after the partition, and its pending entries are
// dropped before that matters), and one compact assignment per step. The k clusterings
// themselves (16 bytes per point each) are made only after the edges are released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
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

// Leaves elements of trivially constructible types uninitialised on resize and on the
// sized constructor; every other construction is the ordinary one.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The k·n edges of one run, at k·n·12 bytes with 32-bit indices the largest record.
template <class I>
using EdgeList = std::vector<Edge<I>, UninitializedAllocator<Edge<I>>>;

// True when n, k and the k·n edge positions all fit below the 32-bit sentinel.
bool fits_compact_indices(std::uint64_t n, std::uint64_t k);

// All k·n edges, center by center and, for each, point by point, built in parallel over
// the centers (placed by index, so the list is the same for every thread count).
template <class I>
EdgeList<I> build_edges(ThreadPool& pool, const SpaceND& space,
                        const std::vector<Point>& center_points);

// The steps of the sweep over partitioned edges. Returns, per step i, the flow's
// assignment at the threshold of C_i (see `settle`); without `every_step`, only that of
// the last step.
template <class I>
std::vector<std::vector<I>> sweep(std::uint64_t privacy_bound, std::size_t n, std::size_t k,
                                  std::span<Edge<I>> edges, const std::vector<Bucket>& buckets,
                                  bool every_step = true);

// C_0..C_{k-1} from the settled assignments, one clustering per task on the pool, each
// assignment released as soon as its clustering is made (points outside the flow
// unassigned).
template <class I>
std::vector<Clustering> clusterings_of(ThreadPool& pool, std::vector<std::vector<I>> assignments,
                                       const Centers& centers, const SpaceND& space);

// Assigns every unassigned point of each C_i to its nearest center among 0..i (ties to
// the lower position) with the same result as `Clustering::fill_up`, but one distance per
// point and center for all k clusterings together, spread over the pool (ranges of
// points, then one clustering per task; results placed by index).
void complete_clusterings(ThreadPool& pool, std::vector<Clustering>& clusterings,
                          const SpaceND& space, const std::vector<Point>& center_points);

// make_private with the index type fixed (the checks of make_private already done). With
// `last_only` the result holds only C_{k-1}.
template <class I>
std::vector<Clustering> make_private_with(const SpaceND& space, std::uint64_t privacy_bound,
                                          const Centers& centers, std::size_t thread_count,
                                          bool last_only);

}  // namespace lomvar::phase2
