// What the local search's kernels share: the coordinate-major points and the engine's
// single-precision distance from one point to a tile of points.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lomvar_ml_native/block_common.hpp"
#include "lomvar_ml_native/native_errors.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "utilities/system.hpp"
#include "utilities/thread_pool.hpp"

namespace lomvar::ml::search_common {

// Points per tile: a tile's sums stay in the first-level cache.
inline constexpr std::size_t kTile = 256;

// The (d, n) float32 coordinates, one contiguous row per coordinate.
struct Columns {
  const float* data;
  std::size_t d;
  std::uint64_t n;
};

inline Columns columns_of(const block_common::ArrayBuffer<float>& items) {
  return Columns{items.data(), items.extent(0), items.extent(1)};
}

// out[i] = dist(q, start + i) for i < width: per point the single-precision sum of the
// squared differences from 0 in coordinate order, then the root, as `SpaceND::dist`; the
// loop over points is innermost, so the compiler makes vector code of it without changing
// any one sum.
inline void tile_distances(const Columns& columns, std::uint64_t q, std::uint64_t start,
                           std::size_t width, float* out) {
  for (std::size_t i = 0; i < width; ++i) out[i] = 0.0f;
  for (std::size_t c = 0; c < columns.d; ++c) {
    const float* column = columns.data + c * columns.n;
    const float at = column[q];
    const float* values = column + start;
    for (std::size_t i = 0; i < width; ++i) {
      const float diff = values[i] - at;
      out[i] += diff * diff;
    }
  }
  // The correctly rounded root four lanes at a time (std::sqrt keeps errno handling that
  // stops the compiler from vectorising it; the value is the same).
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= width; i += 4) _mm_storeu_ps(out + i, _mm_sqrt_ps(_mm_loadu_ps(out + i)));
#endif
  for (; i < width; ++i) out[i] = std::sqrt(out[i]);
}

// The distances from q to every point, tile by tile.
inline void row_distances(const Columns& columns, std::uint64_t q, float* out) {
  for (std::uint64_t start = 0; start < columns.n; start += kTile) {
    const auto width = static_cast<std::size_t>(std::min<std::uint64_t>(kTile, columns.n - start));
    tile_distances(columns, q, start, width, out + start);
  }
}

// Points per task (a task of a cover pass keeps m partial maxima and counts of its own):
// large, since a pool costs about as much as a pass over tens of thousands of points.
inline constexpr std::uint64_t kRange = 1 << 16;

// Runs task(r) for the ranges r of [0, n) of kRange points; on the calling thread when one
// worker would do.
inline void over_ranges(std::uint64_t n, std::size_t threads,
                        const std::function<void(std::size_t, std::uint64_t, std::uint64_t)>& task) {
  const std::size_t ranges = static_cast<std::size_t>((n + kRange - 1) / kRange);
  const auto one = [&](std::size_t r) {
    const std::uint64_t begin = r * kRange;
    task(r, begin, std::min(n, begin + kRange));
  };
  if (threads <= 1 || ranges <= 1) {
    for (std::size_t r = 0; r < ranges; ++r) one(r);
  } else {
    run_indexed(std::min(threads, ranges), ranges, one);
  }
}

// The pass from a candidate q over the points [begin, end): row[p] = d(p, q) and, per
// position j, the largest kept distance min(d(p, q), first(p)) and fallback distance
// min(d(p, q), second(p)) over the points p with nearest(p) = j, and how many of each are
// at least the radius; kmax, fmax, kat, fat hold m values each and are raised and counted
// on (not reset).
inline void cover_pass(const Columns& columns, std::uint64_t q, const float* first,
                       const float* second, const std::int64_t* nearest, float radius,
                       std::uint64_t begin, std::uint64_t end, float* row, float* kmax,
                       float* fmax, std::int64_t* kat, std::int64_t* fat) {
  float kept[kTile], fallback[kTile];
  for (std::uint64_t start = begin; start < end; start += kTile) {
    const auto width = static_cast<std::size_t>(std::min<std::uint64_t>(kTile, end - start));
    float* out = row + start;
    tile_distances(columns, q, start, width, out);
    // The minima a tile at a time (vector code), then the maxima per position; a point
    // rarely raises its position's maximum or reaches the radius, so that loop mostly reads.
    for (std::size_t i = 0; i < width; ++i) {
      kept[i] = std::min(out[i], first[start + i]);
      fallback[i] = std::min(out[i], second[start + i]);
    }
    for (std::size_t i = 0; i < width; ++i) {
      const auto j = static_cast<std::size_t>(nearest[start + i]);
      if (kept[i] > kmax[j]) kmax[j] = kept[i];
      if (fallback[i] > fmax[j]) fmax[j] = fallback[i];
      if (kept[i] >= radius) ++kat[j];
      if (fallback[i] >= radius) ++fat[j];
    }
  }
}

// cover_pass over all points on `threads` (ranges combined by max and sums, so the values
// do not depend on the threads); the outputs are resized to n and m values.
inline void cover_sums(const Columns& columns, std::uint64_t q, const float* first,
                       const float* second, const std::int64_t* nearest, std::size_t m,
                       float radius, std::size_t threads, std::vector<float>& row,
                       std::vector<float>& kept_max, std::vector<float>& fallback_max,
                       std::vector<std::int64_t>& kept_at, std::vector<std::int64_t>& fallback_at) {
  const std::uint64_t n = columns.n;
  const float inf = std::numeric_limits<float>::infinity();
  const std::size_t ranges = static_cast<std::size_t>((n + kRange - 1) / kRange);
  row.resize(n);
  kept_max.assign(std::max<std::size_t>(1, ranges) * m, -inf);
  fallback_max.assign(kept_max.size(), -inf);
  kept_at.assign(kept_max.size(), 0);
  fallback_at.assign(kept_max.size(), 0);
  over_ranges(n, threads, [&](std::size_t r, std::uint64_t begin, std::uint64_t end) {
    cover_pass(columns, q, first, second, nearest, radius, begin, end, row.data(),
               kept_max.data() + r * m, fallback_max.data() + r * m, kept_at.data() + r * m,
               fallback_at.data() + r * m);
  });
  for (std::size_t r = 1; r < ranges; ++r) {
    for (std::size_t j = 0; j < m; ++j) {
      kept_max[j] = std::max(kept_max[j], kept_max[r * m + j]);
      fallback_max[j] = std::max(fallback_max[j], fallback_max[r * m + j]);
      kept_at[j] += kept_at[r * m + j];
      fallback_at[j] += fallback_at[r * m + j];
    }
  }
  kept_max.resize(m);
  fallback_max.resize(m);
  kept_at.resize(m);
  fallback_at.resize(m);
}

inline std::size_t threads_of(const PyRef& given) {
  const std::uint64_t threads = convert_or("thread_count", given, std::uint64_t{0}, to_count);
  return threads == 0 ? available_cpus() : static_cast<std::size_t>(threads);
}

inline void require_length(std::string_view name, std::size_t length, std::size_t n) {
  if (length != n) {
    raise_problem(std::string(name) + " has " + std::to_string(length) +
                  " values, the space " + std::to_string(n) + " points");
  }
}

inline std::uint64_t checked_point(std::uint64_t p, std::uint64_t n) {
  if (p >= n) {
    raise_problem("point " + std::to_string(p) + " is not a point index below n = " +
                  std::to_string(n));
  }
  return p;
}

// The nearest state of the search as the kernels receive it: first and second n values,
// nearest n positions below m.
inline void check_nearest(const block_common::ArrayBuffer<float>& first,
                          const block_common::ArrayBuffer<float>& second,
                          const block_common::ArrayBuffer<std::int64_t>& nearest,
                          std::uint64_t n, std::uint64_t m) {
  require_length("first", first.extent(0), n);
  require_length("second", second.extent(0), n);
  require_length("nearest", nearest.extent(0), n);
  for (std::uint64_t p = 0; p < n; ++p) {
    if (nearest.data()[p] < 0 || static_cast<std::uint64_t>(nearest.data()[p]) >= m) {
      raise_problem("nearest holds a position outside 0..m-1 at point " + std::to_string(p));
    }
  }
}

}  // namespace lomvar::ml::search_common
