/*
 * Computes Euclidean distances between a range of points and a list of centers, several points at
 * a time. Points are first rearranged into tiles in which one row holds the same coordinate of
 * neighbouring points, so that a vector register can work on several points at once; each center
 * then fills its own output row, and rows lie stride floats apart. dist_block and dist_rows build
 * their tiles on the stack as they go, while tile_points stores them in the caller's memory for
 * dist_tiled to read. Above kDistanceTileDim coordinates the first two fall back to plain loops
 * and the other two fail.
 */
#include "space/blocked_distance.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "utilities/error.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace lomvar {
namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Defined only for compilers that offer the target attribute and __builtin_cpu_supports, so
// tile_distances names the AVX version only where it exists.
#define LOMVAR_DISTANCE_AVX 1
// The same tile with eight lanes where the processor has AVX (checked once at run time):
// the lanes perform the same single-precision operations, so the values are the same.
template <class CenterRow>
__attribute__((target("avx"))) void tile_distances_avx(std::size_t d, std::size_t center_count,
                                                       CenterRow center_row, std::size_t count,
                                                       const float* tile, float* out,
                                                       std::size_t stride) {
  for (std::size_t c = 0; c < center_count; ++c) {
    const float* a = center_row(c);
    float* row = out + c * stride;
    for (std::size_t q = 0; q < count; q += 8) {
      __m256 sum = _mm256_setzero_ps();
      for (std::size_t i = 0; i < d; ++i) {
        // The loads are unaligned because dist_tiled passes tiles from the caller's memory. The
        // last step may load lanes past count, which stays inside the row as long as kDistanceTile
        // is a multiple of 8.
        const __m256 diff =
            _mm256_sub_ps(_mm256_set1_ps(a[i]), _mm256_loadu_ps(tile + i * kDistanceTile + q));
        // Multiplication and addition stay separate: a fused operation rounds once instead of
        // twice and could differ in the last bits from the other loops.
        sum = _mm256_add_ps(sum, _mm256_mul_ps(diff, diff));
      }
      const __m256 root = _mm256_sqrt_ps(sum);
      if (q + 8 <= count) {
        _mm256_storeu_ps(row + q, root);
      } else {
        // With count 13, the step at q = 8 has 5 points left. Storing all eight lanes would write
        // three floats past this tile's results, where the next center's row may begin, so the
        // lanes go through a buffer and only 5 are copied.
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, root);
        for (std::size_t l = 0; q + l < count; ++l) row[q + l] = lanes[l];
      }
    }
  }
}

bool has_avx() {
  // The static is initialised on the first call, and the language makes that safe when several
  // threads arrive together; later calls only read the flag.
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}
#endif

// One tile: `count` ≤ kDistanceTile points starting at `first`, their coordinates in
// `tile` (row i holds coordinate i of every point, unused lanes zero); center_row(c)
// gives the d coordinates of center c.
template <class CenterRow>
void tile_distances(std::size_t d, std::size_t center_count, CenterRow center_row,
                    std::size_t count, const float* tile, float* out, std::size_t stride) {
#if defined(LOMVAR_DISTANCE_AVX)
  if (has_avx()) {
    return tile_distances_avx(d, center_count, center_row, count, tile, out, stride);
  }
#endif
  for (std::size_t c = 0; c < center_count; ++c) {
    const float* a = center_row(c);
    float* row = out + c * stride;
#if defined(__SSE2__)
    std::size_t q = 0;
    for (; q < kDistanceTile && q < count; q += 4) {
      __m128 sum = _mm_setzero_ps();
      for (std::size_t i = 0; i < d; ++i) {
        const __m128 diff = _mm_sub_ps(_mm_set1_ps(a[i]), _mm_loadu_ps(tile + i * kDistanceTile + q));
        sum = _mm_add_ps(sum, _mm_mul_ps(diff, diff));
      }
      const __m128 root = _mm_sqrt_ps(sum);
      // As in the eight-lane version, only lanes that belong to real points reach the output: with
      // count 6, the step at q = 4 copies two.
      if (q + 4 <= count) {
        _mm_storeu_ps(row + q, root);
      } else {
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, root);
        for (std::size_t l = 0; q + l < count; ++l) row[q + l] = lanes[l];
      }
    }
#else
    // Each point sums its squares in coordinate order, just as a vector lane does, because another
    // order could round differently.
    for (std::size_t q = 0; q < count; ++q) {
      float sum = 0.0f;
      for (std::size_t i = 0; i < d; ++i) {
        const float diff = a[i] - tile[i * kDistanceTile + q];
        sum += diff * diff;
      }
      row[q] = std::sqrt(sum);
    }
#endif
  }
}

// Tile layout of rows [0, count) of `rows` (row-major, d values a row) for count ≤
// kDistanceTile: row i of `tile` holds coordinate i, unused lanes zero.
void fill_tile(const float* rows, std::size_t count, std::size_t d, float* tile) {
  for (std::size_t q = 0; q < count; ++q) {
    // This transposes the rows: with d = 2, the points (1, 2) and (3, 4) put 1 and 3 at the start
    // of row 0, and 2 and 4 at the start of row 1.
    for (std::size_t i = 0; i < d; ++i) tile[i * kDistanceTile + q] = rows[q * d + i];
  }
  // The stack tile starts uninitialised and is reused, so a short last tile would otherwise keep
  // old values in its spare lanes. The vector loops do compute on these lanes, but their results
  // are not copied out.
  for (std::size_t q = count; q < kDistanceTile; ++q) {
    for (std::size_t i = 0; i < d; ++i) tile[i * kDistanceTile + q] = 0.0f;
  }
}

// The tiled loop over the rows [0, count) of `rows` (row-major, d values a row).
template <class CenterRow>
void tiled_distances(const float* rows, std::uint64_t count, std::size_t d,
                     std::size_t center_count, CenterRow center_row, float* out,
                     std::size_t stride) {
  // Sized for the largest permitted dimension, so no allocation is needed; callers must have ruled
  // out d above kDistanceTileDim, or fill_tile would write past the end.
  alignas(32) float tile[kDistanceTileDim * kDistanceTile];
  for (std::uint64_t first = 0; first < count; first += kDistanceTile) {
    // The last tile takes what remains: 2 * kDistanceTile + 3 points make two full tiles and one
    // of 3.
    const auto tile_count =
        static_cast<std::size_t>(std::min<std::uint64_t>(kDistanceTile, count - first));
    fill_tile(rows + first * d, tile_count, d, tile);
    tile_distances(d, center_count, center_row, tile_count, tile, out + first, stride);
  }
}

}  // namespace

// The distance from centers[c] to point p lands in out[c * stride + (p - begin)], so with several
// centers stride must be at least end - begin, or the rows overwrite each other.
void dist_block(const SpaceND& space, std::span<const Point> centers, std::uint64_t begin,
                std::uint64_t end, float* out, std::size_t stride) {
  const std::size_t d = space.dim;
  // This has to come before end - begin is formed, since that unsigned difference would wrap
  // around for a reversed range.
  if (end <= begin) return;
  if (d > kDistanceTileDim) {
    for (std::size_t c = 0; c < centers.size(); ++c) {
      for (std::uint64_t p = begin; p < end; ++p) {
        out[c * stride + (p - begin)] = space.dist(Point{p}, centers[c]);
      }
    }
    return;
  }
  tiled_distances(
      space.values.data() + begin * d, end - begin, d, centers.size(),
      [&](std::size_t c) { return space.values.data() + centers[c].idx * d; }, out, stride);
}

// Gives the number of floats tile_points writes for count points. The count is rounded up to whole
// tiles, so a single point already takes kDistanceTile * d floats and zero points take none.
std::size_t tiled_size(std::uint64_t count, std::size_t d) {
  return static_cast<std::size_t>((count + kDistanceTile - 1) / kDistanceTile) * kDistanceTile * d;
}

void tile_points(const SpaceND& space, std::uint64_t begin, std::uint64_t end, float* out) {
  const std::size_t d = space.dim;
  if (d > kDistanceTileDim) fail("Tiles hold at most " + std::to_string(kDistanceTileDim) + " coordinates.");
  for (std::uint64_t first = begin; first < end; first += kDistanceTile) {
    const auto tile_count = static_cast<std::size_t>(std::min<std::uint64_t>(kDistanceTile, end - first));
    fill_tile(space.values.data() + first * d, tile_count, d, out);
    // The step is a full tile even after a short one, which matches tiled_size and the way
    // dist_tiled walks the tiles.
    out += kDistanceTile * d;
  }
}

// The points come only from the tiles, while the centers are still read from space, so the tiles
// must have been made with the same dimension and hold at least count points. Output positions
// count from the first tiled point, not from the start of the space.
void dist_tiled(const SpaceND& space, const float* tiles, std::uint64_t count,
                std::span<const Point> centers, float* out, std::size_t stride) {
  const std::size_t d = space.dim;
  if (d > kDistanceTileDim) fail("Tiles hold at most " + std::to_string(kDistanceTileDim) + " coordinates.");
  const auto center_row = [&](std::size_t c) { return space.values.data() + centers[c].idx * d; };
  for (std::uint64_t first = 0; first < count; first += kDistanceTile) {
    const auto tile_count =
        static_cast<std::size_t>(std::min<std::uint64_t>(kDistanceTile, count - first));
    tile_distances(d, centers.size(), center_row, tile_count, tiles, out + first, stride);
    tiles += kDistanceTile * d;
  }
}

void dist_rows(const float* rows, std::uint64_t count, std::size_t d, const float* centers,
               std::size_t center_count, float* out, std::size_t stride) {
  if (count == 0) return;
  if (d > kDistanceTileDim) {
    for (std::size_t c = 0; c < center_count; ++c) {
      const float* a = centers + c * d;
      for (std::uint64_t p = 0; p < count; ++p) {
        const float* b = rows + p * d;
        float sum = 0.0f;  // as SpaceND::dist: in coordinate order, then the root
        for (std::size_t i = 0; i < d; ++i) {
          // The tile loops subtract the other way round; squaring removes the sign, so the value
          // is the same.
          const float diff = b[i] - a[i];
          sum += diff * diff;
        }
        out[c * stride + p] = std::sqrt(sum);
      }
    }
    return;
  }
  tiled_distances(
      rows, count, d, center_count, [&](std::size_t c) { return centers + c * d; }, out, stride);
}

}  // namespace lomvar
