// Phase 1: farthest-first (Gonzalez) traversal.
//
// Starts at point `start` (0 unless a caller chooses another); every further center is the point whose distance to the nearest
// chosen center is largest (ties to the earlier point). Returns max(k, 1) centers in the
// order chosen. O(k·n·d) time, one working distance per point, no distance matrix.
#pragma once

#include <cstdint>

#include "clustering/centers.hpp"
#include "space/space.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar {

// With a pool, every pass is spread over ranges of points; the centers are the same.
// Precondition: start < space.size() (checked).
Centers gonzalez_heuristic(const SpaceND& space, std::uint64_t k, ThreadPool* pool = nullptr,
                           std::uint64_t start = 0);

}  // namespace lomvar
