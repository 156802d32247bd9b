// The colored metric space: n points in d-dimensional Euclidean space, each with an
// unsigned color label.
//
// Coordinates are single-precision and stored row-major in one block of n·d values;
// the row of point p is values[p·d .. p·d+d). A space is immutable after construction
// and read by many threads at once without locking.
//
// Every distance of the system is `dist`: the single-precision sum of squared
// coordinate differences, taken in coordinate order, then the single-precision square
// root. The build forbids contraction into fused multiply-adds and any reordering of
// that sum, so distances are bit-identical on every machine. Speed comes from
// evaluating many point pairs at once (`dist_to_all`), never from reordering one sum.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lomvar {

// The largest finite single-precision value, the start of every running minimum of
// distances; its negation starts every running maximum.
inline constexpr float kMaxF32 = std::numeric_limits<float>::max();
inline constexpr float kMinF32 = -std::numeric_limits<float>::max();

// Color labels above this are rejected when a space is built: per-color tables are
// sized by the largest label, so a label is an index, not an identifier.
inline constexpr std::uint64_t kMaxColorLabel = (std::uint64_t{1} << 24) - 1;

// A handle to a point of a space; two points are the same exactly when their idx is.
struct Point {
  std::uint64_t idx = 0;
  friend bool operator==(Point, Point) = default;
};

// The coordinate rows handed to `SpaceND::by_ndpoints`, already in one row-major
// block. `ragged` names the first row whose length differs from row 0's, if any; such
// input is rejected by by_ndpoints (after the checks that come before it).
struct RaggedRow {
  std::uint64_t row = 0;
  std::uint64_t length = 0;
};

struct PointRows {
  std::vector<float> values;  // count·dim coordinates when no row is ragged
  std::uint64_t count = 0;    // number of rows n
  std::uint64_t dim = 0;      // length of row 0
  std::optional<RaggedRow> ragged;

  // From separate rows (tests and small inputs).
  static PointRows from_rows(const std::vector<std::vector<float>>& rows);
};

struct SpaceND {
  std::vector<float> values;           // n·dim coordinates, row-major
  std::uint64_t dim = 0;               // d, may be 0
  std::vector<std::uint64_t> colors;   // one label per point
  std::uint64_t gamma = 0;             // largest label + 1

  // Checks in this order: at least one row; as many labels as rows; every label at
  // most kMaxColorLabel; all rows as long as row 0. Fails with an InternalError.
  static SpaceND by_ndpoints(PointRows rows, std::vector<std::uint64_t> colors);

  // Reads a point file: one point per line, comma-separated coordinates, the color
  // label last. `expected` only sizes the first allocation. With `verbose` a success
  // line goes to standard output. Fails with an InternalError (point_file.cpp).
  // gamma of a non-empty label list: the largest label + 1. Fails when a label is above
  // kMaxColorLabel.
  static std::uint64_t gamma_of(const std::vector<std::uint64_t>& colors);

  static SpaceND by_file(const std::string& path, std::uint64_t expected, bool verbose);

  std::uint64_t size() const { return colors.size(); }

  std::optional<Point> get_point(std::uint64_t i) const {
    if (i < size()) return Point{i};
    return std::nullopt;
  }

  std::uint64_t color(Point x) const { return colors[x.idx]; }

  std::span<const float> row(Point x) const {
    return {values.data() + x.idx * dim, static_cast<std::size_t>(dim)};
  }

  float dist(Point x, Point y) const {
    const float* a = values.data() + x.idx * dim;
    const float* b = values.data() + y.idx * dim;
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < dim; ++i) {
      const float diff = a[i] - b[i];
      sum += diff * diff;
    }
    return std::sqrt(sum);
  }

  // Smallest dist(x, y) over `set`; kMaxF32 for an empty set. A NaN never replaces
  // the running minimum.
  float dist_set(Point x, std::span<const Point> set) const;

  // out[p] = dist(x, Point{p}) for every point p, bit-identical to `dist`.
  void dist_to_all(Point x, std::span<float> out) const;

  // out[p - begin] = dist(x, Point{p}) for the points p of [begin, end).
  void dist_to_all_range(Point x, std::uint64_t begin, std::uint64_t end,
                         std::span<float> out) const;
};

}  // namespace lomvar
