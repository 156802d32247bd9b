#include "phase1/gonzalez.hpp"

#include <vector>

#include "utilities/error.hpp"

namespace lomvar {

Centers gonzalez_heuristic(const SpaceND& space, std::uint64_t k) {
  const std::uint64_t n = space.size();
  if (n == 0) fail("No points in metric.");
  Centers centers;
  centers.indices.reserve(k == 0 ? 1 : k);
  centers.push_back(0);
  if (k <= 1) return centers;

  std::vector<float> nearest(n);
  std::vector<float> distance(n);
  space.dist_to_all(centers.get(0, space), nearest);
  for (std::uint64_t j = 0; j + 1 < k; ++j) {
    // Pass j re-applies center j: the first pass re-applies the first center.
    space.dist_to_all(centers.get(j, space), distance);
    float best = kMinF32;
    std::uint64_t candidate = n;
    for (std::uint64_t p = 0; p < n; ++p) {
      if (nearest[p] > distance[p]) nearest[p] = distance[p];
      if (nearest[p] > best) {
        best = nearest[p];
        candidate = p;
      }
    }
    if (candidate == n) fail("No new center could be found, i.e., current_point = None");
    centers.push_back(candidate);
  }
  return centers;
}

}  // namespace lomvar
