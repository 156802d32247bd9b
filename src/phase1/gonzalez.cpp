#include "phase1/gonzalez.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar {
namespace {

// Points per task of one pass. A pass is cheap per point (one distance), so tasks are
// large enough that handing them out costs nothing noticeable.
constexpr std::uint64_t kChunk = 1 << 15;

// The best point of a range: largest working distance, the earliest point on ties.
struct Candidate {
  float distance = kMinF32;
  std::uint64_t point = 0;
  bool found = false;
};

// Applies center c to the working distances of points [begin, end) and returns the
// range's candidate. Comparisons are those of one sequential sweep: strictly greater
// replaces, so within a range the earliest point wins ties.
Candidate sweep_range(const SpaceND& space, Point c, std::vector<float>& nearest,
                      std::vector<float>& distance, std::uint64_t begin, std::uint64_t end) {
  space.dist_to_all_range(c, begin, end, std::span<float>(distance.data() + begin, end - begin));
  Candidate best;
  for (std::uint64_t p = begin; p < end; ++p) {
    if (nearest[p] > distance[p]) nearest[p] = distance[p];
    if (nearest[p] > best.distance) {
      best.distance = nearest[p];
      best.point = p;
      best.found = true;
    }
  }
  return best;
}

}  // namespace

Centers gonzalez_heuristic(const SpaceND& space, std::uint64_t k, ThreadPool* pool,
                           std::uint64_t start) {
  const std::uint64_t n = space.size();
  if (n == 0) fail("No points in metric.");
  if (start >= n) {
    fail("The start point " + std::to_string(start) + " is not a point of the space (" +
         std::to_string(n) + " points).");
  }
  Centers centers;
  centers.indices.reserve(k == 0 ? 1 : k);
  centers.push_back(start);
  if (k <= 1) return centers;

  std::vector<float> nearest(n);
  std::vector<float> distance(n);
  space.dist_to_all(centers.get(0, space), nearest);
  const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<Candidate> candidates(chunks);
  for (std::uint64_t j = 0; j + 1 < k; ++j) {
    // Pass j re-applies center j: the first pass re-applies the first center.
    check_stop();
    const Point c = centers.get(j, space);
    auto pass = [&](std::size_t r) {
      const std::uint64_t begin = r * kChunk;
      candidates[r] = sweep_range(space, c, nearest, distance, begin, std::min(n, begin + kChunk));
    };
    if (pool != nullptr && chunks > 1) {
      pool->run_indexed(chunks, pass);
    } else {
      for (std::uint64_t r = 0; r < chunks; ++r) pass(r);
    }
    // Ranges in point order, strictly greater replaces: the same choice as one sweep.
    Candidate best;
    for (const Candidate& candidate : candidates) {
      if (candidate.found && candidate.distance > best.distance) best = candidate;
    }
    if (!best.found) fail("No new center could be found, i.e., current_point = None");
    centers.push_back(best.point);
  }
  return centers;
}

}  // namespace lomvar
