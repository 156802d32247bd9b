// The one sweep of the private assignment search that serves every prefix of the
// center list.
//
// The point-center edges are read in their exact order (dist, center, point) from the
// edge slabs (edge_slabs.hpp), which are built only as far as the sweep gets. Step i
// opens center i and asks for a flow of (i+1)·L: it first hands the flow the edges of
// center i that earlier steps met while center i was still closed, in the order met, then
// reads further edges, adding those of open centers and filing the others as pending
// under their center, until the target is reached. The flow's assignment at that moment
// is C_i's private assignment.
//
// Invariant at the start of step i, with `next` the position of the first unread edge:
// the flow holds exactly the edges before `next` whose center is below i, and the pending
// list of every center c ≥ i holds, in order, exactly its edges before `next`. Since the
// flow is maximal after every edge (flow.hpp) and edges come in order, the step stops at
// the shortest prefix of the ordered edges with which centers 0..i can each receive L
// points: C_i gets the smallest radius at which that is possible (its other points then
// go to their nearest center). The threshold never decreases from one step to the next
// (with more centers the prefix must also serve the smaller target), so the next step
// rightly starts where this one stopped. Each step's assignment depends only on the order
// of the edges, which is fixed by the input: the result is the same for every thread
// count, and a run on the first m centers of a list makes exactly the C_{m-1} of a run on
// the whole list.
//
// The sweep keeps no copy of the assignment per step: the flow lists every point whose
// assignment it writes, and at the end of a step each listed point is recorded with its
// entry then. After the last step the records of all steps are written from these changes
// by the completion's pass (complete_from_changes), one range of points per task, so that
// the k·n entries never pass through the sweep's thread and are written once. The sweep fetches the entries of the edges a few positions ahead into
// the cache (edges come in distance order, so each touches a random point).
//
// Memory: the slabs read so far (8 bytes per edge with 32-bit indices), the presence bits,
// pending entries of one index each, the changes (12 bytes each with 32-bit indices, one
// or more per point that moves) and one four-byte entry per point per step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "clustering/centers.hpp"
#include "clustering/compact_clustering.hpp"
#include "phase2/edge_slabs.hpp"
#include "phase2/flow.hpp"
#include "space/space.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar::phase2 {

// True when n, k and the k·n edge positions all fit below the 32-bit sentinel.
bool fits_compact_indices(std::uint64_t n, std::uint64_t k);

// (i+1)·L, the flow that centers 0..i need; fails when it does not fit in 64 bits.
std::uint64_t flow_target(std::size_t i, std::uint64_t privacy_bound);

// A point's entry at the end of a step of the sweep: the value its assignment had then
// (a position or CompactClustering::kNoCenter).
template <class I>
struct Change {
  I point;
  std::uint32_t step;
  std::uint32_t entry;
};

// What a sweep settled. With every step, `changes` lists in step order every point whose
// assignment a step wrote, with its entry at the end of that step: C_i's private assignment
// is each point's last change up to step i (kNoCenter for a point never changed). Without,
// `last` is the last step's assignment. bounds[i] is the distance of the last edge read
// up to the end of step i (kMinF32 when none was): C_i's private assignment uses only edges
// up to it, and the edges of centers 0..i below it cannot serve (i+1)·L points.
template <class I>
struct SweepResult {
  std::vector<Change<I>> changes;
  std::vector<std::uint32_t> last;
  std::vector<float> bounds;
};

// The steps of the sweep (without `every_step`, only the last one's assignment is kept).
// Extends the slabs on the pool when it reads past them.
template <class I>
SweepResult<I> sweep(ThreadPool& pool, std::uint64_t privacy_bound, std::size_t k,
                     EdgeSlabs<I>& slabs, bool every_step = true);

// The reading part of a step: edges from position `next` on go to the flow with centers
// 0..i open, and the point of each edge of a closed center onto pending[center] (`pending`
// may be null when every center of the slabs is open), until the flow reaches `target`; the
// slabs are extended on the pool when it reads past them. `next` is left at the first
// unread edge.
// Fails when the slabs end below the target.
template <class I>
void read_edges_until(ThreadPool& pool, EdgeSlabs<I>& slabs, std::size_t& next, std::size_t i,
                      std::uint64_t privacy_bound, std::uint64_t target,
                      std::vector<std::vector<I>>* pending, State<I>& state);

// A sweep's changes grouped by ranges of `chunk` points, in step order within a range:
// changes[start[g] .. start[g + 1]) are those of the points g·chunk .. (g+1)·chunk - 1.
template <class I>
struct GroupedChanges {
  std::size_t chunk = 0;
  std::vector<std::size_t> start;
  std::vector<Change<I>> changes;
};

// Groups the changes of a sweep on n points (a stable counting sort on the pool).
template <class I>
GroupedChanges<I> group_changes(ThreadPool& pool, std::size_t n, std::size_t chunk,
                                std::vector<Change<I>> changes);

// C_step's private assignment, replayed from grouped changes one range per task: per point
// its position among centers 0..step, or CompactClustering::kNoCenter.
template <class I>
std::vector<std::uint32_t> replay_changes(ThreadPool& pool, const GroupedChanges<I>& grouped,
                                          std::size_t n, std::size_t step);

// What a make_private run keeps for a later run on a list that shares centers with it: the
// slabs its sweep read, its changes grouped and the bound of every step.
template <class I>
struct KeptRun {
  EdgeSlabs<I> slabs;
  GroupedChanges<I> changes;
  std::vector<float> bounds;
};

// Completes private assignments into clusterings: records[r] holds the first m_r
// centers (m_r strictly increasing in r, all ≤ center_points.size()) and its private
// assignment; every unassigned point gets its nearest center among its m_r (ties to the
// lower position) and kFilledBit, with the comparisons of `Clustering::fill_up`; sizes
// and the exact radius are set. One pass of the blocked distance kernel over ranges of
// points serves all records (results placed by index).
void complete_clusterings(ThreadPool& pool, std::vector<CompactClustering>& records,
                          const SpaceND& space, const std::vector<Point>& center_points);

// The same completion for records whose private assignments are still the sweep's changes:
// records[r] holds its centers only (r + 1 of them, for every r up to the sweep's steps), and
// its entries are written from `changes` range by range inside the completion's own pass, so
// that the k records of n entries are written once, by the pool.
template <class I>
void complete_from_changes(ThreadPool& pool, std::vector<CompactClustering>& records,
                           const SpaceND& space, const std::vector<Point>& center_points,
                           std::vector<Change<I>> changes);

// The same from changes already grouped (by completion_chunk of the last record's centers).
template <class I>
void complete_from_grouped(ThreadPool& pool, std::vector<CompactClustering>& records,
                           const SpaceND& space, const std::vector<Point>& center_points,
                           const GroupedChanges<I>& grouped);

// Points per range of the completion for records of at most k centers.
std::size_t completion_chunk(std::size_t k);

// make_private with the index type fixed (the checks of make_private already done). With
// `last_only` the result holds only C_{k-1}. With `earlier`, the slabs of an earlier run
// some of whose centers are these (`from_earlier`, see make_edge_slabs_sharing), only the
// other centers' edges are computed; the result is the same. With `keep` (and every step),
// the slabs read by the sweep, its grouped changes and its bounds are moved there for such a
// later run.
template <class I>
std::vector<CompactClustering> make_private_with(const SpaceND& space, std::uint64_t privacy_bound,
                                                 const Centers& centers, std::size_t thread_count,
                                                 bool last_only,
                                                 const EdgeSlabs<I>* earlier = nullptr,
                                                 const std::vector<std::size_t>* from_earlier = nullptr,
                                                 KeptRun<I>* keep = nullptr);

}  // namespace lomvar::phase2
