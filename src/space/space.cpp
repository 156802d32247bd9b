/*
 * Builds a SpaceND from coordinate rows and labels, and computes distances over it. Input passes
 * through by_ndpoints, which runs its checks before it moves the vectors into the space, so a
 * failure never yields a half-built one. The distance methods only read that block; the range
 * forms share one kernel that repeats the arithmetic of `dist` for consecutive points.
 */
#include "space/space.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

#include "utilities/error.hpp"

namespace lomvar {

PointRows PointRows::from_rows(const std::vector<std::vector<float>>& rows) {
  PointRows out;
  out.count = rows.size();
  if (rows.empty()) return out;
  out.dim = rows[0].size();
  out.values.reserve(rows.size() * rows[0].size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != out.dim) {
      // Only the first odd row is recorded, and odd rows add no values though count includes them.
      // Lengths 2, 3, 2 give ragged {1, 3}, count 3 and 4 values instead of 6.
      if (!out.ragged) out.ragged = RaggedRow{i, rows[i].size()};
      continue;
    }
    out.values.insert(out.values.end(), rows[i].begin(), rows[i].end());
  }
  return out;
}

SpaceND SpaceND::by_ndpoints(PointRows rows, std::vector<std::uint64_t> colors) {
  if (rows.count == 0) fail("There need to be at least one position given.");
  if (rows.count != colors.size()) {
    fail_eq(rows.count, colors.size(),
            "The number of points in position must equal the number of colors!");
  }
  // Must run before `colors` is moved from below, and before the ragged check so that a bad label
  // is reported first.
  const std::uint64_t gamma = gamma_of(colors);
  if (rows.ragged) {
    fail_eq(rows.ragged->length, rows.dim,
            "Dimension is " + std::to_string(rows.dim) + ", but positions[" +
                std::to_string(rows.ragged->row) + "] has only " +
                std::to_string(rows.ragged->length) + " entries");
  }
  // Reached only without a ragged row; it catches a PointRows filled by hand whose block does not
  // match its counts, which row() and dist() would index past.
  if (rows.values.size() != rows.count * rows.dim) {
    fail_eq(rows.values.size(), rows.count * rows.dim,
            "The coordinate block must hold n times d values");
  }
  SpaceND space;
  space.values = std::move(rows.values);
  space.dim = rows.dim;
  space.colors = std::move(colors);
  space.gamma = gamma;
  return space;
}

std::uint64_t SpaceND::gamma_of(const std::vector<std::uint64_t>& colors) {
  if (colors.empty()) fail("There need to be at least one position given.");
  const std::uint64_t largest = *std::max_element(colors.begin(), colors.end());
  if (largest > kMaxColorLabel) {
    fail("Color label " + std::to_string(largest) + " is too large: labels must be at most " +
         std::to_string(kMaxColorLabel) + " (consecutive labels from 0 are expected).");
  }
  // Labels 0 and 2 give 3: gaps count too. The bound above keeps the addition from overflowing.
  return largest + 1;
}

float SpaceND::dist_set(Point x, std::span<const Point> set) const {
  float best = kMaxF32;
  for (const Point y : set) {
    const float d = dist(x, y);
    // The comparison is false for NaN and for infinity, so a set with only such distances returns
    // kMaxF32, as an empty one does.
    if (d < best) best = d;
  }
  return best;
}

namespace {

// One single-precision sum per point, in coordinate order. With the dimension fixed at
// compile time (`Dim` an integral constant) the compiler unrolls the sum and keeps the
// center's coordinates in registers.
template <class Dim>
void distances(const float* values, Dim dim, const float* a, std::size_t n, float* out) {
  for (std::size_t p = 0; p < n; ++p) {
    const float* b = values + p * dim;
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < dim; ++i) {
      const float diff = a[i] - b[i];
      sum += diff * diff;
    }
    out[p] = std::sqrt(sum);
  }
}

// Converts implicitly to D, so the kernel's row offset and loop bound become constants.
template <std::uint64_t D>
using Fixed = std::integral_constant<std::uint64_t, D>;

}  // namespace

void SpaceND::dist_to_all(Point x, std::span<float> out) const {
  dist_to_all_range(x, 0, std::min<std::uint64_t>(out.size(), size()), out);
}

void SpaceND::dist_to_all_range(Point x, std::uint64_t begin, std::uint64_t end,
                                std::span<float> out) const {
  // Requires begin ≤ end ≤ size(), unchecked: the difference is unsigned. A shorter `out` cuts the
  // range from its end.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, out.size()));
  const float* a = values.data() + x.idx * dim;
  const float* v = values.data() + begin * dim;
  switch (dim) {
    case 1: return distances(v, Fixed<1>{}, a, n, out.data());
    case 2: return distances(v, Fixed<2>{}, a, n, out.data());
    case 3: return distances(v, Fixed<3>{}, a, n, out.data());
    case 4: return distances(v, Fixed<4>{}, a, n, out.data());
    case 5: return distances(v, Fixed<5>{}, a, n, out.data());
    case 6: return distances(v, Fixed<6>{}, a, n, out.data());
    case 7: return distances(v, Fixed<7>{}, a, n, out.data());
    case 8: return distances(v, Fixed<8>{}, a, n, out.data());
    // Dimension 0 and those above 8 run the same loop with a runtime bound; for 0 every distance
    // is 0.
    default: return distances(v, dim, a, n, out.data());
  }
}

}  // namespace lomvar
