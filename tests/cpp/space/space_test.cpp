/*
 * Pins down how SpaceND is built from rows and labels, and how it measures distances, to the last
 * bit of a float. Each test builds its space through make_space, and the rejection table goes
 * through failure_of, which turns a thrown InternalError into its text. Distances are compared
 * with exact equality, so a change of rounding or of summation order in the single-pair or the
 * batch path shows up here.
 */
#include "space/space.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "utilities/error.hpp"

namespace lomvar {
namespace {

SpaceND make_space(const std::vector<std::vector<float>>& rows, std::vector<std::uint64_t> colors) {
  return SpaceND::by_ndpoints(PointRows::from_rows(rows), std::move(colors));
}

// A construction that succeeds gives "no failure", so a case that should have been rejected shows
// up as a text mismatch. Exceptions of other types pass through and fail the test.
std::string failure_of(const std::vector<std::vector<float>>& rows, std::vector<std::uint64_t> colors) {
  try {
    make_space(rows, std::move(colors));
  } catch (const InternalError& e) {
    return e.message();
  }
  return "no failure";
}

TEST(Dist, EuclideanInSinglePrecision) {
  // The 3-4-5 triangle keeps each step exact in single precision: 9 + 16 = 25, whose root is 5.
  const SpaceND space = make_space({{0, 0}, {3, 4}}, {0, 0});
  EXPECT_EQ(space.dist(Point{0}, Point{1}), 5.0f);
  EXPECT_EQ(space.dist(Point{1}, Point{0}), 5.0f);
  EXPECT_EQ(space.dist(Point{1}, Point{1}), 0.0f);
}

TEST(Dist, SumsSquaresInCoordinateOrderWithoutFusedMultiplyAdd) {
  // For this point a fused multiply-add, or summing the squares in reverse order, gives
  // 3.4450643; the step-by-step single-precision sum gives 3.4450645.
  const SpaceND space = make_space({{0.07092975080013275f, 2.702782154083252f, -2.135042428970337f},
                                    {0.0f, 0.0f, 0.0f}},
                                   {0, 0});
  // The two candidate results are neighbouring floats. EXPECT_FLOAT_EQ accepts a gap of 4 units in
  // the last place and would let both through, so the comparison has to be EXPECT_EQ.
  const float expected = 3.4450645446777344f;
  EXPECT_EQ(space.dist(Point{0}, Point{1}), expected);
  std::vector<float> all(2);
  space.dist_to_all(Point{1}, all);
  EXPECT_EQ(all[0], expected);
}

TEST(Dist, DimensionZeroGivesZero) {
  // Rows without coordinates are valid input. The sum of squares is empty, so even different
  // points lie at distance 0.
  const SpaceND space = make_space({{}, {}, {}}, {0, 1, 2});
  EXPECT_EQ(space.dim, 0u);
  EXPECT_EQ(space.dist(Point{0}, Point{2}), 0.0f);
}

TEST(DistToAll, BitIdenticalToDist) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f);
  for (const std::size_t d : {1u, 2u, 5u, 9u}) {
    // 257 points leave one over for any block width that is a power of two from 2 to 256, so a
    // batch loop with such blocks must also handle its remainder. The last point, 256, serves as a
    // query too.
    std::vector<std::vector<float>> rows(257, std::vector<float>(d));
    for (auto& row : rows)
      for (auto& v : row) v = coordinate(rng);
    const SpaceND space = make_space(rows, std::vector<std::uint64_t>(rows.size(), 0));
    std::vector<float> all(rows.size());
    for (const std::uint64_t x : {0u, 100u, 256u}) {
      space.dist_to_all(Point{x}, all);
      for (std::uint64_t p = 0; p < rows.size(); ++p) {
        ASSERT_EQ(all[p], space.dist(Point{x}, Point{p})) << d << " " << x << " " << p;
      }
      std::vector<float> part(57);
      // The range is half-open: 157 - 100 = 57 results, with point p at part[p - 100], so point
      // 100 lands in part[0].
      space.dist_to_all_range(Point{x}, 100, 157, part);
      for (std::uint64_t p = 100; p < 157; ++p) ASSERT_EQ(part[p - 100], all[p]);
    }
  }
}

TEST(DistSet, SmallestDistanceOrMaxForEmpty) {
  const SpaceND space = make_space({{0}, {2}, {-2}, {5}}, {0, 0, 0, 0});
  EXPECT_EQ(space.dist_set(Point{0}, {}), kMaxF32);
  const std::vector<Point> equal{Point{1}, Point{2}};
  EXPECT_EQ(space.dist_set(Point{0}, equal), 2.0f);
  // The farther point comes first (distance 5, then 2), so returning the first distance would
  // fail.
  const std::vector<Point> mixed{Point{3}, Point{1}};
  EXPECT_EQ(space.dist_set(Point{0}, mixed), 2.0f);
}

TEST(DistSet, NanNeverReplacesTheMinimum) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const SpaceND space = make_space({{0}, {nan}, {3}}, {0, 0, 0});
  // The NaN comes first on purpose of the check: a minimum seeded from the first element would
  // stay NaN, because comparisons with NaN are false.
  const std::vector<Point> set{Point{1}, Point{2}};
  EXPECT_EQ(space.dist_set(Point{0}, set), 3.0f);
}

// Gamma depends on the largest label, not on how many labels occur: {0, 2} gives 2 + 1 = 3
// although label 1 is unused.
TEST(ByNdpoints, GammaIsLargestLabelPlusOne) {
  EXPECT_EQ(make_space({{0}, {1}}, {0, 2}).gamma, 3u);
  EXPECT_EQ(make_space({{0}}, {5}).gamma, 6u);
  const SpaceND one = make_space({{1, 2}}, {0});
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.get_point(0), Point{0});
  EXPECT_FALSE(one.get_point(1).has_value());
}

TEST(ByNdpoints, RejectsBadInputInOrder) {
  // The cases fix which complaint wins when several apply: no positions comes before the count,
  // and the count before the row lengths. Row 0 sets the dimension that later rows are held to.
  // For the label UINT64_MAX, adding 1 to get gamma would wrap to 0, so the bound has to be
  // checked on the label itself.
  const struct {
    std::vector<std::vector<float>> rows;
    std::vector<std::uint64_t> colors;
    std::string message;
  } cases[] = {
      {{}, {}, "There need to be at least one position given."},
      {{}, {1}, "There need to be at least one position given."},
      {{{0}, {1}, {2}},
       {0, 0},
       "assertion failed: `(left == right)`\n  left: `3`,\n right: `2`: The number of points in "
       "position must equal the number of colors!"},
      // The count check comes before the row lengths.
      {{{0}, {1, 2}, {2}},
       {0, 0},
       "assertion failed: `(left == right)`\n  left: `3`,\n right: `2`: The number of points in "
       "position must equal the number of colors!"},
      {{{0, 0}, {1}, {2, 2}},
       {0, 0, 0},
       "assertion failed: `(left == right)`\n  left: `1`,\n right: `2`: Dimension is 2, but "
       "positions[1] has only 1 entries"},
      {{{0}, {1, 2}},
       {0, 0},
       "assertion failed: `(left == right)`\n  left: `2`,\n right: `1`: Dimension is 1, but "
       "positions[1] has only 2 entries"},
      {{{0}, {1}},
       {0, kMaxColorLabel + 1},
       "Color label 16777216 is too large: labels must be at most 16777215 (consecutive labels "
       "from 0 are expected)."},
      {{{0}}, {UINT64_MAX}, "Color label 18446744073709551615 is too large: labels must be at most 16777215 (consecutive labels from 0 are expected)."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.rows, c.colors), c.message);
}

TEST(ByNdpoints, KeepsCoordinatesAndLabelsUnchanged) {
  const SpaceND space = make_space({{1.5f, -2}, {3, 4}}, {7, 0});
  EXPECT_EQ(space.dim, 2u);
  // The iterators come from two separate calls of row, so both calls must refer to the same stored
  // coordinates.
  EXPECT_EQ(std::vector<float>(space.row(Point{1}).begin(), space.row(Point{1}).end()),
            (std::vector<float>{3, 4}));
  EXPECT_EQ(space.color(Point{0}), 7u);
  EXPECT_EQ(space.gamma, 8u);
}

}  // namespace
}  // namespace lomvar
