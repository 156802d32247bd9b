#include "phase1/gonzalez.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "utilities/error.hpp"

namespace lomvar {
namespace {

SpaceND space_of(const std::vector<std::vector<float>>& rows) {
  return SpaceND::by_ndpoints(PointRows::from_rows(rows), std::vector<std::uint64_t>(rows.size(), 0));
}

TEST(Gonzalez, EdgeCases) {
  const struct {
    std::vector<std::vector<float>> rows;
    std::uint64_t k;
    std::vector<std::uint64_t> centers;
  } cases[] = {
      {{{0}, {1}, {10}}, 0, {0}},
      {{{0}, {1}, {10}}, 1, {0}},
      {{{0}, {1}, {10}}, 2, {0, 2}},
      // Two points equally far from the first center: the earlier one wins.
      {{{0}, {-5}, {5}, {1}}, 2, {0, 1}},
      {{{0}, {-5}, {5}, {1}}, 3, {0, 1, 2}},
      // Fewer distinct positions than k: the first point is appended again.
      {{{2, 2}, {2, 2}, {2, 2}}, 3, {0, 0, 0}},
      {{{0}, {0}, {4}}, 4, {0, 2, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gonzalez_heuristic(space_of(c.rows), c.k).indices, c.centers) << c.k;
  }
}

// Uniform points, and grids whose many equal distances make the earliest point win ties
// (within the groups of points compared at once, across them, and in the remainder of a
// length that is not a multiple of four); the working distances start at the largest float.
TEST(Gonzalez, MatchesAPlainFarthestFirstTraversal) {
  const struct {
    std::size_t n, dim;
    bool grid;
  } cases[] = {{300, 3, false}, {1003, 2, true}, {37, 1, true}, {4099, 2, true}};
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    std::uniform_real_distribution<float> coordinate(0, 1);
    std::uniform_int_distribution<int> grid(0, 6);
    std::vector<std::vector<float>> rows(c.n, std::vector<float>(c.dim));
    for (auto& r : rows)
      for (auto& v : r) v = c.grid ? static_cast<float>(grid(rng)) : coordinate(rng);
    const SpaceND space = space_of(rows);
    const Centers centers = gonzalez_heuristic(space, 12);
    std::vector<std::uint64_t> expected{0};
    while (expected.size() < 12) {
      float best = -1;
      std::uint64_t pick = 0;
      for (std::uint64_t p = 0; p < rows.size(); ++p) {
        float nearest = std::numeric_limits<float>::max();
        for (const auto center : expected) nearest = std::min(nearest, space.dist(Point{p}, Point{center}));
        if (nearest > best) {
          best = nearest;
          pick = p;
        }
      }
      expected.push_back(pick);
    }
    EXPECT_EQ(centers.indices, expected) << c.n;
  }
}

TEST(Gonzalez, APoolGivesTheSameCenters) {
  // Several ranges of points, with ties of the largest distance across range borders:
  // coordinates on a coarse grid repeat every distance many times.
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> grid(0, 20);
  std::vector<std::vector<float>> rows(100000, std::vector<float>(2));
  for (auto& r : rows)
    for (auto& v : r) v = static_cast<float>(grid(rng));
  const SpaceND space = space_of(rows);
  ThreadPool pool(4);
  for (const std::uint64_t k : {1u, 2u, 7u, 30u}) {
    EXPECT_EQ(gonzalez_heuristic(space, k, &pool).indices, gonzalez_heuristic(space, k).indices) << k;
  }
}

TEST(Gonzalez, AllNanDistancesFindNoCandidate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const SpaceND space = space_of({{nan}, {1}});
  try {
    gonzalez_heuristic(space, 2);
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "No new center could be found, i.e., current_point = None");
  }
}

}  // namespace
}  // namespace lomvar
