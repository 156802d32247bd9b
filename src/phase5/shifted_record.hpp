// A phase-5 candidate's clustering after point shifting, held at four bytes per point.
//
// Phase 5 shifts every candidate before it compares them; as full `Clustering`s all of
// them together would cost 16 bytes per point each. A shifted record keeps the compact
// record's entry per point (its position, kFilledBit as the record had it), marks every
// point that point shifting moved with kMovedBit, and lists per position the points that
// arrived there, in the order they arrived.
//
// Invariant: the full clustering that point shifting (point_shifting.hpp) makes of the
// record's expansion lists at position e first the record's own points of e that are
// still there (private ones by index, then filled ones by index), then the points that
// arrived at e and are still there, in arrival order. Points only move from a node to its
// parent, never back, so a point at e is either one of e's own (no kMovedBit) or one that
// arrived. `expand` rebuilds exactly that clustering, so every later step reads the same
// clusters in the same order as on the full clustering.
//
// Cost of shift_record: nothing when the loads move no point; otherwise one counting pass
// over the entries (a transient list of 4 bytes per point) and the distances of the
// shifted clusters to their parents, as point_shifting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "clustering/centers.hpp"
#include "clustering/clustering.hpp"
#include "clustering/compact_clustering.hpp"
#include "datastructures/rooted_spanning_tree.hpp"
#include "space/space.hpp"
#include "utilities/gate.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar {

struct ShiftedRecord {
  static constexpr std::uint32_t kNoCenter = CompactClustering::kNoCenter;
  static constexpr std::uint32_t kFilledBit = CompactClustering::kFilledBit;
  static constexpr std::uint32_t kMovedBit = 0x40000000u;
  static constexpr std::uint32_t kPositionMask = 0x3FFFFFFFu;

  Centers centers;
  std::vector<std::uint32_t> entry;                  // per point: position | bits, or kNoCenter
  std::vector<std::uint64_t> sizes;                  // per position: points there now
  std::vector<std::vector<std::uint32_t>> arrivals;  // per position: moved in, in order

  std::size_t number_of_centers() const { return centers.size(); }

  // The position of point p, kUnassigned for none.
  std::uint64_t position_of(std::size_t p) const {
    const std::uint32_t e = entry[p];
    return e == kNoCenter ? kUnassigned : (e & kPositionMask);
  }

  // The full shifted clustering (see the invariant). Its radius is not computed: it is
  // kMinF32 and marked outdated. Fails when the record is inconsistent with the space.
  Clustering expand(const SpaceND& space, ThreadPool* pool = nullptr) const;
};

// Point shifting on a record, which is consumed: the same moves as point_shifting on
// record.expand(space). Fails when the record names more than kPositionMask centers or is
// inconsistent with the space. With a gate, the lists of points that moves need are built
// only while holding one of its slots, so concurrent shifts hold at most that many.
ShiftedRecord shift_record(const SpaceND& space, std::uint64_t privacy_bound,
                           CompactClustering record, const RootedSpanningTree& tree, float radius,
                           Gate* gate = nullptr);

// Whether shift_record moves any point of a record with these sizes (when none moves, the
// shifted record holds the record's own entries and sizes).
bool shift_moves_points(std::uint64_t privacy_bound, const std::vector<std::uint64_t>& sizes,
                        const RootedSpanningTree& tree, float radius);

}  // namespace lomvar
