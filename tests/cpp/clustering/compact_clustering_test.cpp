/*
 * Checks how a compact record, holding one 32-bit entry per point, expands into a full Clustering
 * with a list of points per center. An entry is the position of the point's center, with
 * kFilledBit added for a filled point, or kNone for an unassigned one. The expected lists are
 * built independently of expand, by hand or by plain passes over the entries, and runs on a pool
 * must equal them exactly. Records that contradict themselves or the space must raise
 * InternalError.
 */
#include "clustering/compact_clustering.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/internal_error.hpp"
#include "utilities/error.hpp"

namespace lomvar {
namespace {

SpaceND line(std::size_t n) {
  std::vector<std::vector<float>> rows;
  for (std::size_t p = 0; p < n; ++p) rows.push_back({static_cast<float>(p)});
  return SpaceND::by_ndpoints(PointRows::from_rows(rows), std::vector<std::uint64_t>(n, 0));
}

constexpr std::uint32_t kFilled = CompactClustering::kFilledBit;
constexpr std::uint32_t kNone = CompactClustering::kNoCenter;

// The lists come out as make followed by fill_up builds them: per center the points of the
// private assignment by index, then the filled points by index; flags never reach center_of.
TEST(CompactClustering, ExpandsLikeMakeThenFillUp) {
  const SpaceND space = line(7);
  CompactClustering record;
  record.centers = Centers{{1, 5}};
  // Center position 0 owns point 1 privately and 0 and 3 as filled points, so its list must be {1,
  // 0, 3}, not the sorted one. Both kinds count towards the sizes.
  record.center_of = {0 | kFilled, 0, 1, 0 | kFilled, 1 | kFilled, 1, 1};
  record.sizes = {3, 4};
  // No point lies at distance 4 from its center, so the check below holds only if expand takes the
  // radius from the record.
  record.radius = 4.0f;
  const Clustering full = record.expand(space);

  Clustering expected =
      Clustering::make(Centers{{1, 5}}, {kUnassigned, 0, 1, kUnassigned, kUnassigned, 1, 1}, space);
  expected.center_of[0] = 0;
  expected.center_of[3] = 0;
  expected.center_of[4] = 1;
  expected.clusters[0].insert(expected.clusters[0].end(), {0, 3});
  expected.clusters[1].push_back(4);
  EXPECT_EQ(full.center_of, (std::vector<std::uint64_t>{0, 0, 1, 0, 1, 1, 1}));
  EXPECT_EQ(full.clusters, expected.clusters);
  EXPECT_EQ(full.sizes, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(full.radius, 4.0f);
  EXPECT_TRUE(full.radius_up_to_date);
  // The entry of point 3 carries the flag, which position_of has to strip.
  EXPECT_EQ(record.position_of(3), 0u);
}

TEST(CompactClustering, UnassignedPointsStayUnassigned) {
  const SpaceND space = line(3);
  // Center 2 is itself unassigned here, which is allowed; the size 1 counts point 1 alone.
  const CompactClustering record{Centers{{2}}, {kNone, 0, kNone}, {1}, 1.0f, true};
  const Clustering full = record.expand(space);
  EXPECT_EQ(full.center_of, (std::vector<std::uint64_t>{kUnassigned, 0, kUnassigned}));
  EXPECT_EQ(record.position_of(0), kUnassigned);
}

// On a pool the lists are built by ranges of points: over several ranges they must be
// exactly those of one pass per class, and Clustering::make's lists and radius those of
// one pass by index; a position beyond the centers is reported at its first point.
TEST(CompactClustering, ListsOnAPoolAreThoseOfOnePassPerClass) {
  std::mt19937_64 rng(5);
  const std::size_t n = 150'001;
  const SpaceND space = line(n);
  CompactClustering record;
  record.centers = Centers{{3, 70'000, 140'000, 9, 100'000}};
  const std::size_t m = record.centers.size();
  record.sizes.assign(m, 0);
  std::vector<std::vector<std::uint64_t>> expected(m);
  std::vector<std::uint64_t> positions(n, kUnassigned);
  for (std::size_t p = 0; p < n; ++p) {
    // The value m stands for "no center", so about one point in six stays unassigned.
    const std::uint32_t j = static_cast<std::uint32_t>(rng() % (m + 1));
    record.center_of.push_back(j == m ? kNone : (rng() % 3 == 0 ? j | kFilled : j));
    if (j == m) continue;
    positions[p] = j;
    ++record.sizes[j];
  }
  // The first pass collects the private points, the second appends the filled ones. kNone must be
  // ruled out before the entry is masked and used as an index.
  for (const std::uint32_t bit : {0u, kFilled}) {
    for (std::size_t p = 0; p < n; ++p) {
      const std::uint32_t e = record.center_of[p];
      if (e != kNone && (e & kFilled) == bit) expected[e & ~kFilled].push_back(p);
    }
  }
  const Clustering plain = Clustering::make(record.centers, positions, space);
  for (const std::size_t threads : {1, 3}) {
    ThreadPool pool(threads);
    const Clustering full = record.expand(space, &pool);
    EXPECT_EQ(full.center_of, positions);
    EXPECT_EQ(full.clusters, expected);
    EXPECT_EQ(full.sizes, record.sizes);
    const Clustering made = Clustering::make(record.centers, positions, space, &pool);
    // make sees positions without flags, so its lists run purely by index and are compared with
    // plain, not with expected.
    EXPECT_EQ(made.clusters, plain.clusters);
    EXPECT_EQ(made.sizes, record.sizes);
    EXPECT_EQ(made.radius, plain.radius);
    std::vector<std::uint64_t> wrong = positions;
    // Two bad positions, 9 and 6, sit far apart. A pass by index meets point 80'000 first, and the
    // run on the pool must report the same one.
    wrong[149'000] = m + 4;
    wrong[80'000] = m + 1;
    EXPECT_EQ(testing_support::internal_error_message([&] { Clustering::make(record.centers, wrong, space, &pool); }),
              testing_support::internal_error_message([&] { Clustering::make(record.centers, wrong, space); }));
  }
  float radius = kMinF32;
  for (std::size_t p = 0; p < n; ++p) {
    if (positions[p] != kUnassigned) {
      radius = std::max(radius, space.dist(Point{p}, Point{record.centers[positions[p]]}));
    }
  }
  // Exact float equality is fine: both sides take a maximum of the same distances, and its value
  // does not depend on the order.
  EXPECT_EQ(plain.radius, radius);
}

TEST(CompactClustering, InconsistentRecordsAreInternalErrors) {
  const SpaceND space = line(3);
  const struct {
    CompactClustering record;
    const char* why;
  } cases[] = {
      {{Centers{{0}}, {0, 0}, {2}, 0.0f, true}, "an entry missing"},
      {{Centers{{0}}, {0, 1, 0}, {3}, 0.0f, true}, "a position beyond the centers"},
      {{Centers{{0}}, {0, 0, 0}, {2}, 0.0f, true}, "a size that does not count its points"},
      {{Centers{{0}}, {0, 0, 0}, {3, 0}, 0.0f, true}, "a size per center"},
      {{Centers{{9}}, {0, 0, 0}, {3}, 0.0f, true}, "a center outside the space"},
  };
  for (const auto& c : cases) EXPECT_THROW(c.record.expand(space), InternalError) << c.why;
  // Positions must leave the flag bit free, so kFilledBit is refused and one less is still
  // accepted.
  EXPECT_THROW(check_compact_positions(kFilled), InternalError);
  EXPECT_NO_THROW(check_compact_positions(kFilled - 1));
}

}  // namespace
}  // namespace lomvar
