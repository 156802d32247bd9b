// Distances from a range of points to a list of centers, many points at once.
//
// Problem: out[c·stride + (p − begin)] = dist(Point{p}, centers[c]) for every point p of
// [begin, end) and every center c, bit-identical to `SpaceND::dist`.
//
// Method: the range is cut into tiles of kDistanceTile points whose coordinates are
// copied into a coordinate-major scratch block (one row per coordinate); for every center,
// each lane of a vector register then accumulates one point's sum, coordinate by
// coordinate in order, followed by the square root. Every lane performs exactly the
// single-precision operations of `dist` (sum from 0, one square per coordinate added in
// coordinate order, then sqrt; (a−b)² equals (b−a)² exactly), so the many-at-once form
// never changes a distance. The transposition of a tile is shared by all centers, which
// is what makes the kernel cheaper than one row per center when there are several.
// Dimensions above kDistanceTileDim use the pair-by-pair `dist`.
//
// Where the same points meet many centers one at a time (the farthest-first passes), the
// transposition would be paid again for every center: `tile_points` writes the tiles of a
// range once, and `dist_tiled` computes from them directly, with the same lanes.
//
// Cost: O((end − begin)·|centers|·d) arithmetic, no allocation; safe to call from many
// threads on the same space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "space/space.hpp"

namespace lomvar {

inline constexpr std::size_t kDistanceTile = 64;
inline constexpr std::size_t kDistanceTileDim = 32;

// `out` holds at least stride·|centers| values and stride ≥ end − begin. Points and
// centers must be points of the space (not checked here: callers check at their
// boundary).
void dist_block(const SpaceND& space, std::span<const Point> centers, std::uint64_t begin,
                std::uint64_t end, float* out, std::size_t stride);

// Floats of the tiles of `count` points of dimension d (whole tiles).
std::size_t tiled_size(std::uint64_t count, std::size_t d);

// Writes the tiles of points [begin, end) to `out` (tiled_size(end − begin, d) floats):
// tile t holds points begin + t·kDistanceTile onward, coordinate i of its points in row i
// of kDistanceTile values, unused lanes zero. Requires d ≤ kDistanceTileDim.
void tile_points(const SpaceND& space, std::uint64_t begin, std::uint64_t end, float* out);

// dist_block for `count` points already in tiles (`tiles` at the first tile of the range,
// as written by tile_points): out[c·stride + q] = dist(point q of the range, centers[c]),
// bit-identical to `SpaceND::dist`. Requires d ≤ kDistanceTileDim.
void dist_tiled(const SpaceND& space, const float* tiles, std::uint64_t count,
                std::span<const Point> centers, float* out, std::size_t stride);

// The same kernel for points and centers outside a space: out[c·stride + p] is the
// distance of row p of `rows` (count rows of d values, row-major) to row c of `centers`
// (center_count rows of d values), bit-identical to `SpaceND::dist` between them.
void dist_rows(const float* rows, std::uint64_t count, std::size_t d, const float* centers,
               std::size_t center_count, float* out, std::size_t stride);

}  // namespace lomvar
