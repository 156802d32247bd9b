#include "clustering/compact_clustering.hpp"

#include <string>

#include "utilities/error.hpp"

namespace lomvar {

void check_compact_positions(std::uint64_t m) {
  if (m >= CompactClustering::kFilledBit) {
    fail("A clustering record names at most " + std::to_string(CompactClustering::kFilledBit - 1) +
         " centers, not " + std::to_string(m) + ".");
  }
}

Clustering CompactClustering::expand(const SpaceND& space) const {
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
  c.center_of.resize(center_of.size());
  c.clusters.assign(m, {});
  for (std::size_t j = 0; j < m; ++j) c.clusters[j].reserve(sizes[j]);
  for (std::uint64_t p = 0; p < center_of.size(); ++p) {
    const std::uint32_t entry = center_of[p];
    if (entry == kNoCenter) {
      c.center_of[p] = kUnassigned;
      continue;
    }
    const std::uint32_t j = entry & ~kFilledBit;
    if (j >= m) fail_index(m, j);
    c.center_of[p] = j;
    if ((entry & kFilledBit) == 0) c.clusters[j].push_back(p);
  }
  for (std::uint64_t p = 0; p < center_of.size(); ++p) {
    const std::uint32_t entry = center_of[p];
    if (entry != kNoCenter && (entry & kFilledBit) != 0) c.clusters[entry & ~kFilledBit].push_back(p);
  }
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
