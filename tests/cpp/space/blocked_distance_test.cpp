#include "space/blocked_distance.hpp"

#include "utilities/error.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

namespace lomvar {
namespace {

SpaceND random_space(std::mt19937_64& rng, std::size_t n, std::size_t dim) {
  std::uniform_real_distribution<float> coordinate(-1e3f, 1e3f);
  PointRows rows;
  rows.count = n;
  rows.dim = dim;
  for (std::size_t v = 0; v < n * dim; ++v) {
    // Some huge coordinates, so that sums overflow to infinity in a few lanes.
    rows.values.push_back(rng() % 97 == 0 ? 3e19f : coordinate(rng));
  }
  return SpaceND::by_ndpoints(std::move(rows), std::vector<std::uint64_t>(n, 0));
}

// Every dimension through the fast widths and past the tile limit, ranges that start and
// end inside tiles and inside vector groups, repeated centers: each value has the bits of
// the pair-by-pair distance.
TEST(DistBlock, BitIdenticalToDistForEveryShape) {
  std::mt19937_64 rng(7);
  for (std::size_t dim = 0; dim <= kDistanceTileDim + 2; ++dim) {
    const std::size_t n = 1 + rng() % 300;
    const SpaceND space = random_space(rng, n, dim);
    std::vector<Point> centers;
    for (std::size_t c = 0; c < 1 + rng() % 5; ++c) centers.push_back(Point{rng() % n});
    centers.push_back(centers.front());
    const std::uint64_t begin = rng() % n;
    const std::uint64_t end = begin + 1 + rng() % (n - begin);
    const std::size_t stride = end - begin + rng() % 3;
    std::vector<float> out(stride * centers.size(), -1.0f);
    dist_block(space, centers, begin, end, out.data(), stride);
    for (std::size_t c = 0; c < centers.size(); ++c) {
      for (std::uint64_t p = begin; p < end; ++p) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[c * stride + (p - begin)]),
                  std::bit_cast<std::uint32_t>(space.dist(Point{p}, centers[c])))
            << "dim " << dim << " center " << c << " point " << p;
      }
      // The gap between rows is left alone.
      for (std::size_t q = end - begin; q < stride; ++q) ASSERT_EQ(out[c * stride + q], -1.0f);
    }
  }
}

// Tiles written once for a range that starts at a tile, then read from any tile on; partial
// last tiles; every dimension the tiles hold. Wider spaces are refused.
TEST(DistTiled, BitIdenticalToDistFromEveryTile) {
  std::mt19937_64 rng(9);
  for (std::size_t dim = 0; dim <= kDistanceTileDim; ++dim) {
    const std::size_t n = 1 + rng() % 400;
    const SpaceND space = random_space(rng, n, dim);
    const std::uint64_t begin = (rng() % n) / kDistanceTile * kDistanceTile;
    std::vector<float> tiles(tiled_size(n - begin, dim), -1.0f);
    tile_points(space, begin, n, tiles.data());
    std::vector<Point> centers;
    for (std::size_t c = 0; c < 1 + rng() % 4; ++c) centers.push_back(Point{rng() % n});
    const std::uint64_t skip = (rng() % (n - begin)) / kDistanceTile;  // tiles passed over
    const std::uint64_t first = begin + skip * kDistanceTile;
    const std::uint64_t count = 1 + rng() % (n - first);
    std::vector<float> out(count * centers.size(), -1.0f);
    dist_tiled(space, tiles.data() + skip * kDistanceTile * dim, count, centers, out.data(), count);
    for (std::size_t c = 0; c < centers.size(); ++c) {
      for (std::uint64_t q = 0; q < count; ++q) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[c * count + q]),
                  std::bit_cast<std::uint32_t>(space.dist(Point{first + q}, centers[c])))
            << "dim " << dim << " center " << c << " point " << first + q;
      }
    }
  }
  const SpaceND wide = random_space(rng, 3, kDistanceTileDim + 1);
  std::vector<float> tiles(tiled_size(3, kDistanceTileDim + 1));
  EXPECT_THROW(tile_points(wide, 0, 3, tiles.data()), InternalError);
}

TEST(DistBlock, EmptyRangeWritesNothing) {
  std::mt19937_64 rng(8);
  const SpaceND space = random_space(rng, 10, 3);
  const std::vector<Point> centers{Point{1}};
  std::vector<float> out(4, -1.0f);
  dist_block(space, centers, 5, 5, out.data(), 4);
  EXPECT_EQ(out, std::vector<float>(4, -1.0f));
}

// The kernel on rows outside a space (the distributed route's blocks) gives the bits of
// `dist` between the same coordinates, through the tiles and past the tile limit.
TEST(DistRows, BitIdenticalToDistOnTheSameCoordinates) {
  std::mt19937_64 rng(9);
  for (const std::size_t dim : {std::size_t{1}, std::size_t{5}, kDistanceTileDim + 3}) {
    const std::size_t n = 1 + rng() % 200, m = 1 + rng() % 4;
    const SpaceND space = random_space(rng, n + m, dim);
    std::vector<float> out(n * m, -1.0f);
    dist_rows(space.values.data(), n, dim, space.values.data() + n * dim, m, out.data(), n);
    for (std::size_t c = 0; c < m; ++c) {
      for (std::size_t p = 0; p < n; ++p) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[c * n + p]),
                  std::bit_cast<std::uint32_t>(space.dist(Point{p}, Point{n + c})))
            << "dim " << dim << " center " << c << " point " << p;
      }
    }
  }
}

}  // namespace
}  // namespace lomvar
