// Assigning the points of every old cluster to the new centers opened for it.
//
// Phase 4 attached every new center to one old center e of C_i. The points that C_i
// (after point shifting) holds at e are handed out to e's new centers only, aiming at
// L = privacy_bound points per new center. Each point is linked to its nearest new
// center of e; the links are then handled in batches, farthest first: in a batch of
// the `chunk` largest remaining links, a point takes its linked center while that center
// is below L or the cluster still has points to spare (the surplus), and otherwise the
// nearest center that is still below L.
//
// Invariant of one old cluster: surplus = |P| - L·|cand| minus the number of points
// placed on a center that already had L, and the open list holds, in candidate order,
// the candidates whose count has not reached L. So when |P| ≥ L·|cand| every candidate
// ends with at least L points and the open list is empty exactly when all are full.
//
// Links come from `link_to_nearest` (links.hpp). A link is handled as one 64-bit key, the
// link distance's bits above the point index: for non-negative floats the bits order like
// the values, and every point has one link, so the keys order exactly like the links
// (dist, point, center) and the selections make the same comparisons as on the links.
// The linked position waits in the point's assignment entry until the point is placed.
//
// The keys of an old cluster come in the order of its list. From a full clustering they are
// read through the lists; from a shifted record (shifted_record.hpp), whose expansion lists
// each old cluster's own points by index and then its arrivals, they are counted and
// written in two passes over the points in index order, with no expansion, and the result
// is the same as on record.expand(space).
//
// Cost: the links (at most |P|·|cand| distances per old cluster), then per old cluster one
// recursive selection over 8-byte keys that puts every batch in place,
// O(|P| · log(|P| / chunk)). The final clustering's radius is the largest placement
// distance, without another pass. With a pool, the links and the key passes are spread over
// its workers and the old clusters are placed one per task (they share no point and no new
// center).
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "clustering/clustering.hpp"
#include "datastructures/new_centers.hpp"
#include "phase5/shifted_record.hpp"
#include "problem/problem.hpp"
#include "space/space.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar {

// Points of a link key are 32-bit: larger spaces are refused by phase 4 already.
inline constexpr std::uint64_t kMaxKeyPoint = 0xFFFFFFFFu;

// The key of a link: dist's bits (dist ≥ 0, never NaN; zero of either sign as +0) above
// the point index.
inline std::uint64_t link_key(float dist, std::uint64_t point) {
  const std::uint32_t bits = dist == 0.0f ? 0u : std::bit_cast<std::uint32_t>(dist);
  return (std::uint64_t{bits} << 32) | point;
}
inline float key_dist(std::uint64_t key) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(key >> 32));
}
inline std::uint64_t key_point(std::uint64_t key) { return key & kMaxKeyPoint; }

// A point and a center position it may go to; the center is a new center here and the
// parent's old center in point shifting.
struct PointCenterLink {
  Point point;
  std::size_t center = 0;
  float dist = 0.0f;  // dist(point, point of center)

  // By dist, then point index, then center, all ascending; a NaN dist leaves a pair
  // unordered, which the selections report as an internal error.
  friend std::partial_ordering operator<=>(const PointCenterLink& a, const PointCenterLink& b) {
    if (const auto c = a.dist <=> b.dist; c != 0) return c;
    if (const auto c = a.point.idx <=> b.point.idx; c != 0) return c;
    return a.center <=> b.center;
  }
  friend bool operator==(const PointCenterLink& a, const PointCenterLink& b) {
    return (a <=> b) == 0;
  }
};

// Reorders `links` so that, counting batches of `chunk` from the back, every batch holds the
// links a full sort would put there: for t = size - chunk, size - 2·chunk, ... (while
// positive) positions t.. hold the next chunk largest links, and position t the link a full
// sort puts at t. The order inside a batch is unspecified. chunk = 0 is an internal error.
void split_into_batches(std::span<PointCenterLink> links, std::size_t chunk);
void split_into_batches(std::span<std::uint64_t> keys, std::size_t chunk);

struct AssignmentResult {
  // The largest distance a point was placed at; kMinF32 when no old cluster held a point.
  float radius = kMinF32;
  Clustering clustering;  // over new_centers.centers; points outside every old cluster unassigned
};

// `clustering` is the (shifted) C_index with old center positions 0..index, and
// `new_centers` its new centers; both are consumed. Reads k and privacy_bound of
// `problem`; k = 0 is rejected. An old cluster holding points but no new center is an
// internal error; an old cluster without points is skipped. With a pool, the links and the
// old clusters are spread over its workers; the result is the same.
AssignmentResult assign_points_to_new_centers(const SpaceND& space,
                                              const ClusteringProblem& problem,
                                              std::size_t index, Clustering clustering,
                                              NewCenters new_centers,
                                              ThreadPool* pool = nullptr);

// The same on the shifted record of C_index (old positions 0..index), as on
// record.expand(space); the record is only read, and its keys need no expansion.
AssignmentResult assign_points_to_new_centers(const SpaceND& space,
                                              const ClusteringProblem& problem,
                                              std::size_t index, const ShiftedRecord& record,
                                              NewCenters new_centers,
                                              ThreadPool* pool = nullptr);

}  // namespace lomvar
