// Phase 1: farthest-first (Gonzalez) traversal.
//
// Starts at point 0; every further center is the point whose distance to the nearest
// chosen center is largest (ties to the earlier point). Returns max(k, 1) centers in the
// order chosen. O(k·n·d) time, one working distance per point, no distance matrix.
#pragma once

#include <cstdint>

#include "clustering/centers.hpp"
#include "space/space.hpp"

namespace lomvar {

Centers gonzalez_heuristic(const SpaceND& space, std::uint64_t k);

}  // namespace lomvar
