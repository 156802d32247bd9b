// A clustering held at four bytes per point: the record of the private clusterings that
// phase 2 makes and phases 3 to 5 read.
//
// Problem it solves: the k prefix clusterings C_0..C_{k-1} live from phase 2 to the end
// of the run; as full `Clustering`s (a 64-bit center and a 64-bit list entry per point)
// they would cost 16 bytes per point each. Here each keeps only one 32-bit entry per
// point; the cluster lists are rebuilt by a counting pass when a phase needs them
// (`expand`).
//
// Invariants: `center_of` has one entry per point of the space; an entry is kNoCenter or
// a position j < m (m = centers.size() < kFilledBit), possibly with kFilledBit set:
// the point was given its nearest center after the private assignment (entries without
// the bit are that assignment's own). sizes[j] counts the entries of position j, with or
// without the bit. `radius` is the exact largest distance of an assigned point to its
// center. Every consumer that rebuilds the lists does it in one order: per center, first
// the points of the private assignment by index, then the filled points by index — the
// order `Clustering::make` followed by `Clustering::fill_up` gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "clustering/centers.hpp"
#include "clustering/clustering.hpp"
#include "space/space.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar {

struct CompactClustering {
  static constexpr std::uint32_t kNoCenter = 0xFFFFFFFFu;
  static constexpr std::uint32_t kFilledBit = 0x80000000u;

  Centers centers;
  std::vector<std::uint32_t> center_of;  // per point: position, | kFilledBit, or kNoCenter
  std::vector<std::uint64_t> sizes;      // per position: assigned points
  float radius = kMinF32;
  bool radius_up_to_date = true;  // always true: the radius is exact

  std::size_t number_of_centers() const { return centers.size(); }
  float get_radius() const { return radius; }

  // The position of point p, kUnassigned for none.
  std::uint64_t position_of(std::size_t p) const {
    const std::uint32_t entry = center_of[p];
    return entry == kNoCenter ? kUnassigned : (entry & ~kFilledBit);
  }

  // The full clustering: center_of widened, the lists in the order above, sizes and
  // radius taken over (no distance is computed). With a pool, the lists are built by
  // ranges of points on it (cluster_lists.hpp); the result is the same. Fails when the
  // record is inconsistent with the space.
  Clustering expand(const SpaceND& space, ThreadPool* pool = nullptr) const;
};

// Fails unless m centers can be named by an entry of CompactClustering::center_of.
void check_compact_positions(std::uint64_t m);

}  // namespace lomvar
