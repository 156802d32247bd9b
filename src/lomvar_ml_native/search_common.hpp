// What the local search's kernels share: the coordinate-major points and the engine's
// single-precision distance from one point to a tile of points.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lomvar_ml_native/block_common.hpp"
#include "lomvar_ml_native/native_errors.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "utilities/system.hpp"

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
