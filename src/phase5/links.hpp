// The nearest new center of every point, for many phase-5 candidates in one pass.
//
// Problem. A candidate is a (shifted) clustering C_i with old clusters P_0..P_i and, per
// old cluster e, the list S_e of new centers phase 4 opened for it. Every assigned point p
// of P_e is linked to its nearest center of S_e:
//   link(p) = the last c of S_e (in list order) with dist(p, c) ≤ every earlier running
//             minimum, starting from kMaxF32, so a NaN or infinite distance never links;
//   link distance = that minimum (kMaxF32 when no distance qualified).
// The covering radius of the candidate is the largest link distance over its assigned
// points: every point is later placed at a distance no smaller than its link distance, so
// the covering radius is a lower bound of the candidate's final radius.
//
// Method. The candidates of one run open few distinct center points, and most of them
// are opened by many candidates. One distance row per distinct point, computed block by
// block over the points of the space, serves every candidate that opened it, and the links
// are then looked up. When the rows would cost more distances than the pairs the links
// need (many distinct points, each serving small clusters), every pair is computed on its
// own instead. Both give bit-identical distances, so the choice never changes a link.
//
// Invariants: blocks are fixed ranges of point indices that depend only on n and the
// number of distinct points; each block's result goes to its own slot, and the only
// combination across blocks is a maximum, so nothing depends on the thread count.
//
// A covering radius is a maximum of minima, so the search over S_e for one point stops at
// the first distance no larger than the largest minimum of its block so far: that point
// cannot raise the maximum. Links themselves are always searched to the end.
//
// Cost: min(D·n, Σ_i Σ_e |P_e|·|S_e|) distances for D distinct points, at most
// Σ_i Σ_e |P_e|·|S_e| comparisons (far fewer for the covering radii); scratch of one block
// of rows per task (at most kRowScratch floats) and one float per block and candidate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "clustering/clustering.hpp"
#include "datastructures/new_centers.hpp"
#include "phase5/shifted_record.hpp"
#include "space/space.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar {

// A candidate as the link pass reads it: its old clusters from a full clustering or a
// shifted record (exactly one of the two), and its new centers. The pointers must outlive
// the pass.
struct LinkCandidate {
  const Clustering* clustering = nullptr;  // old center positions 0..m-1
  const ShiftedRecord* record = nullptr;   // or the same as a shifted record
  const NewCenters* new_centers = nullptr;  // centers_in_cluster has an entry per old center
};

// The covering radius of every candidate, in the order given (kMinF32 for a candidate
// without assigned points). Fails like the final assignment does: "Error: Center is not a
// point of the current space." for a new center outside the space, an index error for an
// old cluster that holds points but has no new center or a center_of entry beyond the old
// centers. With a pool the blocks are spread over its workers.
//
// With every > 1 only the blocks 0, every, 2·every, ... are read: each result is then the
// largest link distance over those points, a lower bound of the covering radius at about
// 1 / every of the cost. `exact`, when given, tells whether the results are the covering
// radii themselves (every = 1, or a single block of points). `farthest`, when given,
// receives per candidate a point whose link distance is the result (kUnassigned for a
// candidate without assigned points among those read).
std::vector<float> covering_radii(const SpaceND& space, std::span<const LinkCandidate> candidates,
                                  ThreadPool* pool, std::size_t every = 1,
                                  bool* exact = nullptr,
                                  std::vector<std::uint64_t>* farthest = nullptr);

// The link distance of point p in the candidate (kMinF32 when p is unassigned): a lower
// bound of its covering radius, from |S_e| distances.
float link_distance(const SpaceND& space, const LinkCandidate& candidate, std::uint64_t p);

// The links of one candidate: for every assigned point p, position[p] is the position in
// new_centers.centers of its link and distance[p] its link distance; unassigned points get
// kUnassigned and kMaxF32. Every entry is written, on the pool's workers, so the lists may
// be fresh memory that the pass touches first. Both lists have one entry per point. Fails
// as covering_radii.
void link_to_nearest(const SpaceND& space, const LinkCandidate& candidate, ThreadPool* pool,
                     std::span<std::uint64_t> position, std::span<float> distance);

}  // namespace lomvar
