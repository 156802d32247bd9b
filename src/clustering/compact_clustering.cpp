/*
 * Widens the 32-bit record into a full clustering by decoding each entry into a position and a
 * class for the list building, and limits how many centers such entries can name.
 */
#include "clustering/compact_clustering.hpp"

#include <string>

#include "clustering/cluster_lists.hpp"
#include "utilities/error.hpp"

namespace lomvar {

void check_compact_positions(std::uint64_t m) {
  // The largest m let through is 0x7FFFFFFF, so the last position with the filled bit set is
  // 0xFFFFFFFE and cannot be mistaken for kNoCenter.
  if (m >= CompactClustering::kFilledBit) {
    fail("A clustering record names at most " + std::to_string(CompactClustering::kFilledBit - 1) +
         " centers, not " + std::to_string(m) + ".");
  }
}

Clustering CompactClustering::expand(const SpaceND& space, ThreadPool* pool) const {
  if (center_of.size() != space.size()) {
    fail_eq(center_of.size(), space.size(),
            "The assignment center_of must have an entry for each point");
  }
  const std::size_t m = centers.size();
  if (sizes.size() != m) fail_eq(sizes.size(), m, "One size per center is expected");
  // Fails with "Error: Some center is not a point of the current space." as make does.
  centers.get_all(space);
  Clustering c;
  c.centers = centers;
  // Class 0: the private assignment's points, class 1: the filled ones.
  build_cluster_lists(
      pool, center_of.size(), m, 2,
      [&](std::size_t p) {
        const std::uint32_t entry = center_of[p];
        // kNoCenter has the filled bit set too, so it must be caught before the masking. An entry
        // 0x80000003 becomes position 3, class 1.
        if (entry == kNoCenter) return ListEntry{};
        return ListEntry{entry & ~kFilledBit, (entry & kFilledBit) == 0 ? 0u : 1u};
      },
      &c.center_of, c.clusters);
  for (std::size_t j = 0; j < m; ++j) {
    if (c.clusters[j].size() != sizes[j]) {
      fail_eq(c.clusters[j].size(), sizes[j], "The size of a cluster must count its points");
    }
  }
  c.sizes = sizes;
  c.radius = radius;
  c.radius_up_to_date = true;
  return c;
}

}  // namespace lomvar
