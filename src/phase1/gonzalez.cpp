#include "phase1/gonzalez.hpp"

#include <algorithm>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "space/blocked_distance.hpp"
#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"
#include "utilities/system.hpp"

namespace lomvar {
namespace {

// Points per task of one pass (a multiple of kDistanceTile, so that ranges start at a tile).
// A pass is cheap per point (one distance), so tasks are large enough that handing them
// out costs nothing noticeable.
constexpr std::uint64_t kChunk = 1 << 15;

// The best point of a range: largest working distance, the earliest point on ties.
struct Candidate {
  float distance = kMinF32;
  std::uint64_t point = 0;
  bool found = false;
};

// Points whose distances one kernel call computes into a buffer on the stack: the
// distances never go through memory, the working distances are read and written once.
constexpr std::size_t kBlock = 1024;

// The range candidate of lanes that each kept the first point of their largest working
// distance: the largest of them, the earliest point on ties, which is what one
// sequential sweep with "strictly greater replaces" finds among those points.
void merge_lane(Candidate& best, float distance, std::uint64_t point) {
  if (distance > best.distance || (best.found && distance == best.distance && point < best.point)) {
    best.distance = distance;
    best.point = point;
    best.found = true;
  }
}

// How a pass treats the working distances: the first pass sets them to the first
// center's distances, every later pass lowers them to those of its center.
enum class Pass { kFirst, kLater };

// Applies center c to the working distances of points [begin, end) and returns the range's
// candidate. Comparisons are those of one sequential sweep: a distance replaces the working
// one only when strictly smaller (so a NaN never does), strictly greater replaces the
// candidate, so the earliest point wins ties. With `tiles` (the points' tiles, see
// tile_points; begin a multiple of kDistanceTile), the first pass writes the range's tiles
// and every pass reads its distances from them.
Candidate sweep_range(const SpaceND& space, Point c, Pass pass, float* nearest, float* tiles,
                      std::uint64_t begin, std::uint64_t end) {
  const bool first = pass == Pass::kFirst;
  if (tiles != nullptr && first) tile_points(space, begin, end, tiles + begin * space.dim);
  float distance[kBlock];
  // The points after the last whole group of four; they come after every point of the
  // lanes, so on equal distances the lanes win.
  Candidate rest;
#if defined(__SSE2__)
  __m128 lane_best = _mm_set1_ps(kMinF32);
  __m128i lane_point = _mm_setzero_si128();  // offsets from `begin`, below kChunk
  const __m128i four = _mm_set1_epi32(4);
#endif
  for (std::uint64_t block = begin; block < end; block += kBlock) {
    const std::uint64_t block_end = std::min<std::uint64_t>(end, block + kBlock);
    const std::span<const Point> center(&c, 1);
    if (tiles != nullptr) {
      dist_tiled(space, tiles + block * space.dim, block_end - block, center, distance, kBlock);
    } else {
      dist_block(space, center, block, block_end, distance, kBlock);
    }
    std::uint64_t p = block;
#if defined(__SSE2__)
    __m128i point = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(block - begin)),
                                  _mm_set_epi32(3, 2, 1, 0));
    for (; p + 4 <= block_end; p += 4) {
      const __m128 d = _mm_loadu_ps(distance + (p - block));
      __m128 work = d;
      if (!first) {
        work = _mm_loadu_ps(nearest + p);
        const __m128 smaller = _mm_cmpgt_ps(work, d);
        work = _mm_or_ps(_mm_and_ps(smaller, d), _mm_andnot_ps(smaller, work));
      }
      _mm_storeu_ps(nearest + p, work);
      const __m128 greater = _mm_cmpgt_ps(work, lane_best);
      lane_best = _mm_or_ps(_mm_and_ps(greater, work), _mm_andnot_ps(greater, lane_best));
      const __m128i mask = _mm_castps_si128(greater);
      lane_point = _mm_or_si128(_mm_and_si128(mask, point), _mm_andnot_si128(mask, lane_point));
      point = _mm_add_epi32(point, four);
    }
#endif
    // Without SSE every point goes here; with it only a remainder of the last block.
    for (; p < block_end; ++p) {
      if (first || nearest[p] > distance[p - block]) nearest[p] = distance[p - block];
      if (nearest[p] > rest.distance) {
        rest.distance = nearest[p];
        rest.point = p;
        rest.found = true;
      }
    }
  }
  Candidate best;
#if defined(__SSE2__)
  alignas(16) float lane_distance[4];
  alignas(16) std::int32_t lane_offset[4];
  _mm_store_ps(lane_distance, lane_best);
  _mm_store_si128(reinterpret_cast<__m128i*>(lane_offset), lane_point);
  for (int l = 0; l < 4; ++l) {
    if (lane_distance[l] > kMinF32) {
      merge_lane(best, lane_distance[l], begin + static_cast<std::uint64_t>(lane_offset[l]));
    }
  }
#endif
  if (rest.found && rest.distance > best.distance) best = rest;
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

  // The working distances and, where the kernel takes tiles, the points' tiles, written
  // by the first pass (the points meet every center one at a time: transposed once).
  std::vector<float> nearest;
  resize_large(nearest, n);
  std::vector<float> tiles;
  if (space.dim <= kDistanceTileDim) resize_large(tiles, tiled_size(n, space.dim));
  float* const tiled = tiles.empty() ? nullptr : tiles.data();
  const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<Candidate> candidates(chunks);
  for (std::uint64_t j = 0; j + 1 < k; ++j) {
    // Pass j applies center j.
    check_stop();
    const Point c = centers.get(j, space);
    auto pass = [&](std::size_t r) {
      const std::uint64_t begin = r * kChunk;
      candidates[r] = sweep_range(space, c, j == 0 ? Pass::kFirst : Pass::kLater, nearest.data(),
                                  tiled, begin, std::min(n, begin + kChunk));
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
